// The DSP property protocol: check order, per-property lengths, channel
// mapping, partial application, clamping and the meter subscription.
#include <cmath>

#include "processor_harness.h"

namespace {

using namespace dspmixer;
using namespace dsptest;
using contract_fakes::FakeDspPluginHost;

// Each test gets a fresh host and harness, so gains, meter subscriptions and levels set by one
// test do not carry into the next.
class PropertyTest : public PoolLeakCheck {
protected:
    FakeDspPluginHost host;
    // DevOut 2, AppOut 3, VirtOut 1 rows; AppIn 2, DevIn 3, VirtIn 4 columns.
    Harness<std::int32_t> m{host, {2, 3, 4, 1}};

    // Both helpers send the whole vector, so the vector's size is the length the processor checks.
    // nullContext swaps the handle context for nullptr so the test can reach the context check.
    XSTATUS Get(std::vector<std::uint8_t>& b, bool nullContext = false) {
        return m.p->GetProperty(nullContext ? nullptr : &m.context, b.data(), static_cast<ULONG>(b.size()));
    }
    XSTATUS Set(std::vector<std::uint8_t>& b, bool nullContext = false) {
        return m.p->SetProperty(nullContext ? nullptr : &m.context, b.data(), static_cast<ULONG>(b.size()));
    }
};

// Each early row breaks two checks at once, and the expected status names the check that must come
// first. For example, a null context with length 4 must give INVALID_PARAMETER, not
// INVALID_BUFFER_SIZE. Later rows cover per-id rules: ids 42, 100–105 and 301 refuse Set, and a
// block too short for one whole record succeeds without touching anything. For example, 201 with
// length 13 leaves 5 bytes, which is less than one 6-byte record.
TEST_F(PropertyTest, HeaderChecksComeInOrder) {
    struct Row {
        const char* what;
        bool set;
        bool nullContext;
        std::uint32_t id;
        std::size_t length;
        std::uint32_t magic;
        XSTATUS expected;
    } rows[] = {
        {"null context before length", false, true, 100, 4, 77, XSTATUS_INVALID_PARAMETER},
        {"length below 8 before magic", false, false, 100, 7, 78, XSTATUS_INVALID_BUFFER_SIZE},
        {"length below 8 (set)", true, false, 200, 0, 77, XSTATUS_INVALID_BUFFER_SIZE},
        {"bad magic", false, false, 100, 12, 78, XSTATUS_INVALID_PARAMETER},
        {"bad magic (set)", true, false, 200, 16, 0, XSTATUS_INVALID_PARAMETER},
        {"unknown id", false, false, 999, 16, 77, XSTATUS_INVALID_PARAMETER},
        {"set of the version", true, false, 42, 16, 77, XSTATUS_INVALID_PARAMETER},
        {"set of a count", true, false, 100, 12, 77, XSTATUS_INVALID_PARAMETER},
        {"set of the levels", true, false, 301, 16, 77, XSTATUS_INVALID_PARAMETER},
        {"version needs 16", false, false, 42, 12, 77, XSTATUS_INVALID_BUFFER_SIZE},
        {"version with 16", false, false, 42, 16, 77, 0},
        {"version with 20", false, false, 42, 20, 77, 0},
        {"count needs exactly 12 (16)", false, false, 100, 16, 77, XSTATUS_INVALID_BUFFER_SIZE},
        {"count needs exactly 12 (11)", false, false, 105, 11, 77, XSTATUS_INVALID_BUFFER_SIZE},
        {"meter enable get needs 12", false, false, 300, 11, 77, XSTATUS_INVALID_BUFFER_SIZE},
        {"meter enable set needs 12", true, false, 300, 8, 77, XSTATUS_INVALID_BUFFER_SIZE},
        {"levels block of 8: no record", false, false, 301, 8, 77, 0},
        {"gains block of 8: no record", false, false, 200, 8, 77, 0},
        {"output gains block of 13: no record", true, false, 201, 13, 77, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto b = Block(row.id, row.length, row.magic);
        const auto before = b;
        EXPECT_EQ(row.set ? Set(b, row.nullContext) : Get(b, row.nullContext), row.expected);
        // A refused request must leave every byte of the block as it was, so no check may write
        // into the buffer before it fails.
        if (row.expected != 0) { EXPECT_EQ(b, before); }
    }
    // An uninitialised processor answers XSTATUS_NOT_POSSIBLE before anything else.
    FakeDspPluginHost h;
    MeterClients clients{0};
    ProcessorPtr<float> bare(MixerProcessorFloat::Create(&clients, &h));
    // A null context and length 4 would each be refused on their own, so NOT_POSSIBLE here shows
    // the initialisation check runs before both.
    auto b = Block(42, 4, 0);
    EXPECT_EQ(bare->GetProperty(nullptr, b.data(), 4), XSTATUS_NOT_POSSIBLE);
    EXPECT_EQ(bare->SetProperty(nullptr, b.data(), 4), XSTATUS_NOT_POSSIBLE);
}

TEST_F(PropertyTest, VersionAndCountsAnswerAtOffsetEight) {
    auto v = Block(42, 16);
    // Byte 12 is dirtied first, so the test proves that Get writes the second word as zero rather
    // than leaving it alone.
    v[12] = 0xAA;
    ASSERT_EQ(Get(v), 0u);
    EXPECT_EQ(At<std::uint32_t>(v, 8), 2u);
    EXPECT_EQ(At<std::uint32_t>(v, 12), 0u);
    // expected[id - 100] maps ids 100 to 105 in the order listed; for example, id 103 (AppOut)
    // answers 3.
    const std::uint32_t expected[] = {2, 3, 2, 3, 4, 1};  // DevOut, DevIn, AppIn, AppOut, VirtIn, VirtOut
    for (std::uint32_t id = 100; id <= 105; ++id) {
        SCOPED_TRACE(id);
        auto b = Block(id, 12);
        ASSERT_EQ(Get(b), 0u);
        EXPECT_EQ(At<std::uint32_t>(b, 8), expected[id - 100]);
    }
}

// Rows run DevOut 0–1, AppOut 2–4, VirtOut 5, and columns run AppIn 0–1, DevIn 2–4, VirtIn 5–8.
// Each position is the group's start plus the record's index. For example, Dev input 2 to App
// output 0 lands at row 0 + 2 = 2 and column 2 + 2 = 4.
TEST_F(PropertyTest, CrosspointMappingCoversEveryGroupAndRejectsBadRecords) {
    struct Row {
        Crosspoint record;
        XSTATUS expected;
        std::uint32_t row, column;
    } rows[] = {
        {{kKindApp, 1, kKindDev, 1, 0x100}, 0, 1, 1},
        {{kKindDev, 2, kKindApp, 0, 0x200}, 0, 2, 4},
        {{kKindVirt, 3, kKindVirt, 0, 0x300}, 0, 5, 8},
        {{kKindDev, 0, kKindApp, 2, 0x400}, 0, 4, 2},
        {{3, 0, kKindDev, 0, 1}, XSTATUS_INVALID_PARAMETER, 0, 0},      // bad input kind
        {{kKindDev, 0, 255, 0, 1}, XSTATUS_INVALID_PARAMETER, 0, 0},    // bad output kind
        {{kKindApp, 2, kKindDev, 0, 1}, XSTATUS_INVALID_INDEX, 0, 0},   // AppIn has 2
        {{kKindVirt, 4, kKindDev, 0, 1}, XSTATUS_INVALID_INDEX, 0, 0},  // VirtIn has 4
        {{kKindDev, 0, kKindDev, 2, 1}, XSTATUS_INVALID_INDEX, 0, 0},   // DevOut has 2
        {{kKindDev, 0, kKindVirt, 1, 1}, XSTATUS_INVALID_INDEX, 0, 0},  // VirtOut has 1
        {{kKindDev, 200, kKindDev, 0, 1}, XSTATUS_INVALID_INDEX, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.record.inKind) + ":" + std::to_string(row.record.inIndex) + " -> " +
                     std::to_string(row.record.outKind) + ":" + std::to_string(row.record.outIndex));
        // The block holds one 8-byte record after the 8-byte header, and the record's gain follows
        // its four kind and index bytes, so the gain read back sits at offset 12.
        auto b = CrosspointBlock({row.record});
        EXPECT_EQ(Set(b), row.expected);
        if (row.expected == 0) {
            EXPECT_EQ(m.p->Crosspoint(row.row, row.column)->setGain, row.record.gain);
            // The Get block carries the same address with gain 0, so the expected gain at offset
            // 12 can only have been written by the processor.
            auto g = CrosspointBlock({{row.record.inKind, row.record.inIndex, row.record.outKind, row.record.outIndex, 0}});
            ASSERT_EQ(Get(g), 0u);
            EXPECT_EQ(At<std::int32_t>(g, 12), row.record.gain);
        }
    }
}

// Records are applied in order until one fails. The first (Dev 0 to Dev 0) lands at row 0, column
// 2. The second fails on input index 200. The third (Dev 1, column 3) is never reached.
TEST_F(PropertyTest, FirstFailingRecordEndsTheRequestAndEarlierOnesStay) {
    auto b = CrosspointBlock({{kKindDev, 0, kKindDev, 0, 0x00400000}, {kKindDev, 200, kKindDev, 0, 0x00200000},
                              {kKindDev, 1, kKindDev, 0, 0x00100000}});
    EXPECT_EQ(Set(b), XSTATUS_INVALID_INDEX);
    EXPECT_EQ(m.p->Crosspoint(0, 2)->setGain, 0x00400000);
    EXPECT_EQ(m.p->Crosspoint(0, 3)->setGain, 0);  // after the failing record: untouched

    // Get stops the same way. The three records hold their gains at offsets 12, 20 and 28. The
    // second asks for App index 9, past the two AppIn channels, so the third keeps its -1.
    auto g = CrosspointBlock({{kKindDev, 0, kKindDev, 0, -1}, {kKindApp, 9, kKindDev, 0, -1}, {kKindDev, 1, kKindDev, 0, -1}});
    EXPECT_EQ(Get(g), XSTATUS_INVALID_INDEX);
    EXPECT_EQ(At<std::int32_t>(g, 12), 0x00400000);  // written
    EXPECT_EQ(At<std::int32_t>(g, 28), -1);          // not reached
}

TEST_F(PropertyTest, GainsAreClampedAndGetAnswersTheSetGainDuringARamp) {
    struct Row {
        std::int32_t requested, stored;
    } rows[] = {{0x7FFFFFFF, 0x04000000}, {0x04000001, 0x04000000}, {-1, 0}, {INT32_MIN, 0}, {0x00000001, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.requested);
        auto b = CrosspointBlock({{kKindDev, 0, kKindDev, 0, row.requested}});
        ASSERT_EQ(Set(b), 0u);
        auto g = CrosspointBlock({{kKindDev, 0, kKindDev, 0, 0}});
        ASSERT_EQ(Get(g), 0u);
        EXPECT_EQ(At<std::int32_t>(g, 12), row.stored);
        // Output gains use the same clamp. App output 2 is row 2 + 2 = 4, whose master gain is
        // checked.
        auto o = OutputGainBlock({{kKindApp, 2, row.requested}});
        ASSERT_EQ(Set(o), 0u);
        EXPECT_EQ(m.p->Row(4)->master.setGain, row.stored);
    }
    // During the ramp the answer is the set gain, not the current one.
    auto b = CrosspointBlock({{kKindApp, 0, kKindDev, 1, kUnityGain}});
    ASSERT_EQ(Set(b), 0u);
    // Two runs of 64 frames leave the crosspoint at row 1 (Dev output 1), column 0 (App input 0)
    // still ramping. The next assert confirms this before Get is tried.
    m.Run(64, 2);
    ASSERT_GT(m.p->Crosspoint(1, 0)->samplesLeft, 0);
    auto g = CrosspointBlock({{kKindApp, 0, kKindDev, 1, 0}});
    ASSERT_EQ(Get(g), 0u);
    EXPECT_EQ(At<std::int32_t>(g, 12), kUnityGain);
}

TEST_F(PropertyTest, OutputGainRecordsArePackedSixBytesWithAnUnalignedGain) {
    // Output gain records are 6 bytes: kind, index, then a 32-bit gain at record offset 2, so the
    // gains sit at bytes 10 and 16. With length 19 the second record has only 5 of its 6 bytes, so
    // it is ignored and Dev output 1 keeps unity gain.
    for (std::size_t length : {19u, 20u}) {
        SCOPED_TRACE(length);
        auto b = Block(201, length);
        b[8] = kKindDev; b[9] = 0; Put<std::int32_t>(b, 10, 0x00111111);
        b[14] = kKindDev; if (length >= 20) { b[15] = 1; Put<std::int32_t>(b, 16, 0x00222222); }
        ASSERT_EQ(Set(b), 0u);
        EXPECT_EQ(m.p->Row(0)->master.setGain, 0x00111111);
        EXPECT_EQ(m.p->Row(1)->master.setGain, length >= 20 ? 0x00222222 : kUnityGain);
        auto g = Block(201, length);
        g[8] = kKindDev; g[9] = 0; g[14] = kKindDev; g[15] = 1;
        ASSERT_EQ(Get(g), 0u);
        EXPECT_EQ(At<std::int32_t>(g, 10), 0x00111111);
        if (length >= 20) { EXPECT_EQ(At<std::int32_t>(g, 16), 0x00222222); }
        // reset for the next row
        auto r = OutputGainBlock({{kKindDev, 0, kUnityGain}, {kKindDev, 1, kUnityGain}});
        ASSERT_EQ(Set(r), 0u);
    }
}

TEST_F(PropertyTest, OversizedBlocksAreRefusedBeforeAnyRecord) {
    // 9 columns x 6 rows: the largest meaningful blocks are 8 + 8 x 54 (200),
    // 8 + 6 x 6 (201) and 8 + 8 x 15 (301).
    struct Row {
        std::uint32_t id;
        std::size_t largest;
    } rows[] = {{200, 8 + 8 * 54}, {201, 8 + 6 * 6}, {301, 8 + 8 * 15}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        auto ok = Block(row.id, row.largest);
        // Every record is filled with a valid address so the largest block can succeed as a whole.
        // The condition off + 6 <= largest stops the loop after the last whole record.
        for (std::size_t off = 8; off + 6 <= row.largest; off += row.id == 201 ? 6 : 8) {
            ok[off] = row.id == 301 ? 1 : kKindDev;  // valid records: output meter / Dev kind
            if (row.id == 301) ok[off + 4] = kKindDev;
            if (row.id == 200) ok[off + 2] = kKindDev;
        }
        EXPECT_EQ(Get(ok), 0u);
        // A block one byte over the limit is refused, even though the extra byte could not form a
        // record.
        auto big = Block(row.id, row.largest + 1);
        EXPECT_EQ(Get(big), XSTATUS_INVALID_BUFFER_SIZE);
        // Levels get no Set case because any Set of id 301 is already refused as read-only.
        if (row.id != 301) {
            auto bigSet = Block(row.id, 8 * 1024 * 1024);
            EXPECT_EQ(Set(bigSet), XSTATUS_INVALID_BUFFER_SIZE);
        }
    }
}

// Subscriptions are kept per handle context. Any nonzero value enables, so 5 acts like 1.
// Repeating the current state changes nothing, so clients.count counts handles, not calls.
TEST_F(PropertyTest, MeterEnableCountsEachHandleOnce) {
    UCHAR other = 0;
    auto enable = [&](UCHAR* ctx, std::uint32_t value) {
        auto b = Block(300, 12);
        Put<std::uint32_t>(b, 8, value);
        return m.p->SetProperty(ctx, b.data(), 12);
    };
    auto flag = [&](UCHAR* ctx) {
        auto b = Block(300, 12);
        EXPECT_EQ(m.p->GetProperty(ctx, b.data(), 12), 0u);
        return At<std::uint32_t>(b, 8);
    };
    EXPECT_EQ(enable(&m.context, 0), 0u);  // disable without enable: nothing
    EXPECT_EQ(m.clients.count, 0);
    EXPECT_EQ(enable(&m.context, 1), 0u);
    EXPECT_EQ(enable(&m.context, 5), 0u);  // same state again
    EXPECT_EQ(m.clients.count, 1);
    EXPECT_EQ(flag(&m.context), 1u);
    // The other context has never enabled, so its flag reads 0 while m.context reads 1.
    EXPECT_EQ(flag(&other), 0u);
    EXPECT_EQ(enable(&other, 1), 0u);
    EXPECT_EQ(m.clients.count, 2);
    EXPECT_EQ(enable(&m.context, 0), 0u);
    EXPECT_EQ(enable(&m.context, 0), 0u);
    EXPECT_EQ(m.clients.count, 1);
    EXPECT_EQ(m.context, 0);
}

TEST_F(PropertyTest, MeterLevelsMapToColumnsAndRowsAndKeepTheirValuesWhileUnsubscribed) {
    auto levels = [&]() {
        // input App 0, input Dev 1, output Dev 0, output App 1, output Virt 0
        auto b = Block(301, 8 + 8 * 5);
        // Each meter record is 8 bytes. Byte 0 selects input (0) or output, bytes 4 and 5 hold
        // kind and index, and the 16-bit level comes back at record offset 6, read here at 14 +
        // 8n.
        const std::uint8_t rec[5][3] = {{0, kKindApp, 0}, {0, kKindDev, 1}, {1, kKindDev, 0}, {1, kKindApp, 1}, {7, kKindVirt, 0}};
        for (int n = 0; n < 5; ++n) {
            b[8 + 8 * n] = rec[n][0];
            b[12 + 8 * n] = rec[n][1];
            b[13 + 8 * n] = rec[n][2];
        }
        EXPECT_EQ(Get(b), 0u);
        std::vector<std::int16_t> out;
        for (int n = 0; n < 5; ++n) out.push_back(At<std::int16_t>(b, 14 + 8 * n));
        return out;
    };
    // -12000 is the level every meter answers before any feed, and the level silent channels keep
    // below.
    EXPECT_EQ(levels(), std::vector<std::int16_t>(5, -12000));
    // 1 << 30 is half of the int32 full scale of 2^31, held as a constant DC level on DevIn 1.
    m.devIn[1].assign(m.devIn[1].size(), 1 << 30);  // DevIn 1 -> AppOut 1 (identity)
    m.Run(64, 50);                                    // nobody subscribed: meters not fed
    EXPECT_EQ(levels(), std::vector<std::int16_t>(5, -12000));

    auto on = Block(300, 12);
    Put<std::uint32_t>(on, 8, 1);
    ASSERT_EQ(Set(on), 0u);
    m.Run(64, 50);
    const auto fed = levels();
    EXPECT_EQ(fed[0], -12000);  // AppIn 0 silent
    EXPECT_GT(fed[1], -700);    // DevIn 1 at half scale DC
    EXPECT_EQ(fed[2], -12000);  // DevOut 0 silent
    EXPECT_EQ(fed[3], fed[1]);  // AppOut 1 = DevIn 1 after the fade-in
    EXPECT_EQ(fed[4], -12000);

    auto off = Block(300, 12);
    ASSERT_EQ(Set(off), 0u);
    m.devIn[1].assign(m.devIn[1].size(), 0);
    // The feed is cut and 50 more runs are made, so the levels would change if they were still
    // being updated while unsubscribed.
    m.Run(64, 50);
    EXPECT_EQ(levels(), fed);  // kept while unsubscribed
}

}  // namespace
