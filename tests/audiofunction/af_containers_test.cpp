// Containers, descriptor walkers, the minimum-length table and endpoint
// capacity. Guards against arrays that lose order or references when they
// grow, walks that read past the block, and table rows that can never apply.
#include "af_test_support.h"

#include <af_descriptors.h>

using namespace aftest;

namespace {

class ContainerTest : public KernelFixture {};

// A minimal reference-counted object that records its destruction.
struct Counted : AfRefObject {
    // The destructor bumps a counter the test owns, so the test can see the exact moment the last
    // reference goes away.
    explicit Counted(int* destroyed) : destroyed_(destroyed) {}
    ~Counted() override { ++*destroyed_; }
    int* destroyed_;
};

// The first Append allocates 16 slots. The 17th value does not fit, so capacity grows to 32, and
// the values 1..17 keep their order.
TEST_F(ContainerTest, ArrayGrowsInStepsAndKeepsOrder) {
    DynamicArray<ULONG> a;
    EXPECT_EQ(a.Capacity(), 0u);
    ASSERT_TRUE(a.Append(1));
    EXPECT_EQ(a.Capacity(), 16u);
    for (ULONG i = 2; i <= 17; ++i) ASSERT_TRUE(a.Append(i));
    EXPECT_EQ(a.Capacity(), 32u);
    ASSERT_EQ(a.Count(), 17u);
    for (ULONG i = 0; i < 17; ++i) EXPECT_EQ(a[i], i + 1);

    // index = count appends, count + 1 fails without change.
    EXPECT_TRUE(a.InsertAt(a.Count(), 99));
    // An index equal to Count acts as an append, while Count + 1 is refused, so the count stays at
    // 18.
    EXPECT_FALSE(a.InsertAt(a.Count() + 1, 100));
    EXPECT_EQ(a.Count(), 18u);
    // Inserting at 0 shifts every element right by one, so the old first value 1 moves to index 1.
    EXPECT_TRUE(a.InsertAt(0, 0));
    EXPECT_EQ(a[0], 0u);
    EXPECT_EQ(a[1], 1u);

    EXPECT_TRUE(a.AppendUnique(5));
    EXPECT_EQ(a.Count(), 19u);
    const ULONG range[] = {7, 8, 9};
    // The three values land at 1, 2 and 3 in their given order, which pushes the value 1 that was
    // at index 1 to index 4.
    EXPECT_TRUE(a.InsertRange(1, range, 3));
    EXPECT_EQ(a[1], 7u);
    EXPECT_EQ(a[4], 1u);
    // An empty range succeeds, and an index past Count is refused whatever the range holds.
    EXPECT_TRUE(a.InsertRange(0, range, 0));
    EXPECT_FALSE(a.InsertRange(a.Count() + 1, range, 1));
}

// Nine characters do not fit in a step of 8, so capacity becomes 16. Assigning the shorter "ab"
// afterwards keeps the 16-character block rather than shrinking it.
TEST_F(ContainerTest, StringAllocatesInStepsOfEightAndKeepsItsBlock) {
    WideString s;
    // A default-constructed string already yields a readable, empty text.
    EXPECT_EQ(s.Text()[0], 0);
    ASSERT_TRUE(s.AssignString(u"123456789"));
    EXPECT_EQ(s.Capacity(), 16u);
    EXPECT_EQ(std::u16string(s.Text()), u"123456789");
    ASSERT_TRUE(s.AssignString(u"ab"));
    EXPECT_EQ(s.Capacity(), 16u);
    EXPECT_EQ(std::u16string(s.Text()), u"ab");
    s.MakeEmpty();
    EXPECT_TRUE(s.IsEmpty());
}

TEST_F(ContainerTest, PoolFailureLeavesArrayUnchanged) {
    DynamicArray<ULONG> a;
    // Filling exactly 16 slots makes the next Append need a larger block.
    for (ULONG i = 0; i < 16; ++i) ASSERT_TRUE(a.Append(i));
    // Allocations under kAfBlockTag are made to fail, so the growth fails. The faults are cleared
    // before the checks, which show that count, capacity and contents are untouched.
    simk::InjectPoolFault(kAfBlockTag, 0, 1);
    EXPECT_FALSE(a.Append(16));
    simk::ClearFaults();
    EXPECT_EQ(a.Count(), 16u);
    EXPECT_EQ(a.Capacity(), 16u);
    EXPECT_EQ(a[15], 15u);
}

TEST_F(ContainerTest, ReferencesFollowArraysAndHolders) {
    int destroyed = 0;
    Counted* object = AfNewObject<Counted>(&destroyed);
    ASSERT_NE(object, nullptr);
    {
        RefObjectArray<Counted> list;
        ASSERT_TRUE(list.Append(object));
        RefHolder<Counted> holder;
        holder.Assign(object);
        // The array and the holder each hold one reference, giving a count of 2.
        EXPECT_EQ(object->RefCount(), 2);
        // Assigning the held object again changes nothing.
        holder.Assign(object);
        EXPECT_EQ(object->RefCount(), 2);
        // Removing the object from the array drops that array's reference. A second RemoveAt on
        // the now-empty array is refused.
        ASSERT_TRUE(list.RemoveAt(0));
        EXPECT_EQ(destroyed, 0);  // the holder keeps it
        EXPECT_FALSE(list.RemoveAt(0));
    }
    // Leaving the scope destroys the holder and the array, which drops the last reference.
    EXPECT_EQ(destroyed, 1);

    // Assign takes the new reference first: reassigning through an object
    // only the holder keeps alive never destroys it early.
    Counted* first = AfNewObject<Counted>(&destroyed);
    Counted* second = AfNewObject<Counted>(&destroyed);
    RefHolder<Counted> holder;
    holder.Assign(first);
    holder.Assign(second);
    // Assigning `second` released `first`, making two destructions counted in all.
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(holder.Get(), second);
    // Assigning nullptr releases the held object, which brings the count to 3.
    holder.Assign(nullptr);
    EXPECT_EQ(destroyed, 3);
}

TEST_F(ContainerTest, StringReferencesAreShared) {
    RefWideString* name = RefWideString::Create(u"Left");
    ASSERT_NE(name, nullptr);
    RefObjectArray<RefWideString> a;
    RefObjectArray<RefWideString> b;
    ASSERT_TRUE(a.Append(name));
    ASSERT_TRUE(b.Append(name));
    // One RefWideString is shared by both arrays rather than copied into each.
    EXPECT_EQ(name->RefCount(), 2);
    // Freeing `a` drops only a's reference, so b's entry still reads "Left".
    a.Free();
    EXPECT_EQ(std::u16string(b[0]->Text()), u"Left");
}

TEST(DescriptorWalk, ValidityAndInterfaceEnd) {
    // interface 0 alt 0, endpoint, interface 0 alt 1, interface 1.
    Bytes block = Cat({Interface(0, 0, 1, 1, 1, 0), Endpoint(0x81, 3, 8, 4), Interface(0, 1, 0, 1, 1, 0),
                       Interface(1, 0, 0, 1, 2, 0)});
    const UCHAR* p = block.data();
    const UCHAR* limit = p + block.size();
    EXPECT_TRUE(IsDescriptorValid(p, limit));
    // Pointers at the limit, one byte before it, or null are all refused, because none leaves room
    // to read a length byte.
    EXPECT_FALSE(IsDescriptorValid(limit, limit));
    EXPECT_FALSE(IsDescriptorValid(limit - 1, limit));
    EXPECT_FALSE(IsDescriptorValid(nullptr, limit));
    // Skipping 9 + 7 + 9 bytes lands on interface 1. The alternate setting of interface 0 does not
    // end interface 0.
    EXPECT_EQ(FindInterfaceEnd(p, limit), p + 9 + 7 + 9);
    // The last interface ends at the limit.
    EXPECT_EQ(FindInterfaceEnd(p + 9 + 7 + 9, limit), limit);

    struct Row {
        const char* name;
        Bytes bytes;
        bool valid;
    };
    const Row rows[] = {
        {"bLength 0", {0, 4}, false},
        {"bLength 1", {1, 4}, false},
        {"runs past limit", {9, 4, 0, 0}, false},
        {"exact fit", {3, 0x24, 1}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row is copied into an allocation of exactly its size, so any read past the
        // descriptor leaves the allocation.
        std::unique_ptr<UCHAR[]> exact(new UCHAR[row.bytes.size()]);
        std::copy(row.bytes.begin(), row.bytes.end(), exact.get());
        EXPECT_EQ(IsDescriptorValid(exact.get(), exact.get() + row.bytes.size()), row.valid);
    }
}

TEST(DescriptorWalk, AudioControlInterfaceNeedsStreamingOfItsKind) {
    Bytes uac1Midi = Cat({Interface(0, 0, 0, 1, 1, 0), Ac1Header(9, {1}), Interface(1, 0, 0, 1, 3, 0)});
    const UCHAR* p = uac1Midi.data();
    const UCHAR* limit = p + uac1Midi.size();
    // The class 1.0 block pairs its control interface only with the interface the variable name
    // marks as MIDI. So the search succeeds for kind 1 and fails for kind 0.
    EXPECT_EQ(FindAudioControlInterface(p, limit, 0, 1), nullptr);
    EXPECT_EQ(FindAudioControlInterface(p, limit, 1, 1), p);

    Bytes uac2 = Cat({Interface(0, 0, 0, 1, 1, 0x20), Ac2Header(9, 0), Interface(1, 0, 0, 1, 2, 0x20)});
    EXPECT_EQ(FindAudioControlInterface(uac2.data(), uac2.data() + uac2.size(), 0, 1), uac2.data());
    // Never for MIDI, and not for another interface class.
    EXPECT_EQ(FindAudioControlInterface(uac2.data(), uac2.data() + uac2.size(), 1, 1), nullptr);
    EXPECT_EQ(FindAudioControlInterface(uac2.data(), uac2.data() + uac2.size(), 0, 0xFF), nullptr);
}

// Every row of the minimum-length table is the one found for its own key,
// so none is shadowed by an earlier row.
TEST(DescriptorLengthTable, NoRowIsShadowed) {
    ULONG count = 0;
    // For each row, the test checks both versions, or only the row's own bcdADC when it is
    // non-zero. A row counts as reached if the lookup returns that very row for at least one
    // version.
    const AfDescriptorLengthRule* rules = AfDescriptorLengthRules(&count);
    ASSERT_GT(count, 0u);
    for (ULONG i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const AfDescriptorLengthRule& rule = rules[i];
        USHORT versions[] = {0x0100, 0x0200};
        bool reached = false;
        for (USHORT bcd : versions) {
            if (rule.bcdADC != 0 && rule.bcdADC != bcd) continue;
            // A subtype no row names reaches a catch-all row.
            UCHAR subtype = rule.subtype == 0xFF ? 0x7E : rule.subtype;
            if (AfFindDescriptorRule(rule.context, bcd, rule.type, subtype) == &rule) reached = true;
        }
        EXPECT_TRUE(reached);
    }
}

TEST(DescriptorLengthTable, ShortDescriptorsAreRefused) {
    struct Row {
        const char* name;
        AfDescriptorContext context;
        USHORT bcd;
        Bytes bytes;
        bool ok;
    };
    const Row rows[] = {
        {"interface of 8", AfDescriptorContext::Standard, 0x0200, {8, 4, 0, 0, 0, 1, 1, 0}, false},
        {"endpoint of 6", AfDescriptorContext::Standard, 0x0200, {6, 5, 0x81, 3, 8, 0}, false},
        {"class 1.0 stream endpoint of 7", AfDescriptorContext::StreamEndpoint, 0x0100, Endpoint(1, 9, 200, 1), false},
        {"class 1.0 stream endpoint of 9", AfDescriptorContext::StreamEndpoint, 0x0100, Endpoint10(1, 9, 200, 1), true},
        {"class 2.0 header of 8", AfDescriptorContext::AudioControl, 0x0200, {8, 0x24, 1, 0, 2, 8, 9, 0}, false},
        {"class 2.0 AS_GENERAL of 7", AfDescriptorContext::AudioStreaming, 0x0200, AsGeneral1(1, 1), false},
        {"class 1.0 AS_GENERAL of 7", AfDescriptorContext::AudioStreaming, 0x0100, AsGeneral1(1, 1), true},
        {"class 1.0 type I 10 rates in 14 bytes", AfDescriptorContext::AudioStreaming, 0x0100,
         {14, 0x24, 2, 1, 2, 2, 16, 10, 0x44, 0xAC, 0, 0x80, 0xBB, 0},
         false},
        {"class 1.0 type I continuous", AfDescriptorContext::AudioStreaming, 0x0100,
         FormatType1Continuous(2, 2, 16, 8000, 48000), true},
        {"class 1.0 type II is only identified", AfDescriptorContext::AudioStreaming, 0x0100, {4, 0x24, 2, 2}, true},
        {"class 2.0 type I of 5", AfDescriptorContext::AudioStreaming, 0x0200, {5, 0x24, 2, 1, 3}, false},
        {"clock selector short of pins", AfDescriptorContext::AudioControl, 0x0200, {8, 0x24, 0x0B, 0x20, 2, 1, 2, 0},
         false},
        {"extension unit short of pins", AfDescriptorContext::AudioControl, 0x0100, {8, 0x24, 8, 5, 1, 0, 2, 1},
         false},
        {"generic unit of 3", AfDescriptorContext::AudioControl, 0x0200, {3, 0x24, 4}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AfDescriptorLengthOk(row.context, row.bcd, row.bytes.data()), row.ok);
    }
}

// The same endpoint field gives 3072 at high speed, as three transactions, and 1024 at full speed.
// A companion with burst 2 and mult 1 gives 1024 × 3 × 2 = 6144. A 0x30 descriptor of the wrong
// length, or one cut by the limit, is not taken as a companion.
TEST_F(ContainerTest, BytesPerIntervalAndCompanion) {
    struct Row {
        const char* name;
        Bytes bytes;
        bool fast;
        ULONG expected;
        bool companion;
    };
    const Row rows[] = {
        {"high speed, 3 transactions", Endpoint(0x01, 0x05, 0x1400, 1), true, 3072, false},
        {"full speed, same field", Endpoint(0x01, 0x05, 0x1400, 1), false, 1024, false},
        {"companion burst 2 mult 1", Cat({Endpoint(0x01, 0x05, 1024, 1), Companion(2, 1)}), true, 6144, true},
        {"type 0x30 of another length", Cat({Endpoint(0x01, 0x05, 1024, 1), Bytes{5, 0x30, 2, 1, 0}}), true, 1024,
         false},
        {"companion past the limit", Cat({Endpoint(0x01, 0x05, 1024, 1), Bytes{6, 0x30, 2}}), true, 1024, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UsbEndpointDescriptor* ep = AfNewObject<UsbEndpointDescriptor>();
        ASSERT_NE(ep, nullptr);
        // The test takes its own reference for the row and gives it back with Release once the
        // checks are done.
        ep->AddRef();
        ep->Init(row.bytes.data(), row.bytes.data() + row.bytes.size());
        EXPECT_EQ(ep->HasCompanion(), row.companion);
        EXPECT_EQ(ep->GetBytesPerInterval(row.fast), row.expected);
        ep->Release();
    }
}

}  // namespace
