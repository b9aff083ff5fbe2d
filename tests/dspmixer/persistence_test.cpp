// Gains stored as registry values: names, what a SaveState writes, failures
// and retries, and loading at the next activation.
#include "dsp_format.h"
#include "processor_harness.h"

namespace {

using namespace dspmixer;
using namespace dsptest;
using contract_fakes::FakeDspPluginHost;

// Builds the little-endian byte form of a stored gain, low byte first. Each cast keeps only the
// low eight bits of its shift, so -1 gives four 0xFF bytes and 0x00654321 gives 21 43 65 00.
std::vector<UCHAR> Le32(std::int32_t v) {
    return {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16), static_cast<UCHAR>(v >> 24)};
}

// Copies the geometry's raw object bytes, which are stored under "MixerGeometry". Any padding
// inside the struct is copied as well.
std::vector<UCHAR> GeometryBytes(const MixerGeometry& g) {
    std::vector<UCHAR> b(sizeof(g));
    std::memcpy(b.data(), &g, sizeof(g));
    return b;
}

// Returns the names of the fake host's logged writes in the order they were made, so a test can
// check both which values were saved and their sequence.
std::vector<std::u16string> WrittenNames(const FakeDspPluginHost& h) {
    std::vector<std::u16string> names;
    for (const auto& w : h.Writes()) names.push_back(w.name);
    return names;
}

class PersistenceTest : public PoolLeakCheck {};

// FormatBounded returns the count of characters written, 9 for "w_o12_i34", or a negative value
// when the text is cut. Cut output is still terminated: five slots hold "w_o1" plus the
// terminator. A size of zero writes nothing, not even a terminator. %s takes wide strings.
TEST_F(PersistenceTest, FormatBoundedCutsAndTerminates) {
    WCHAR buf[32];
    EXPECT_EQ(FormatBounded(buf, 32, WIDE("w_o%u_i%u"), ULONG{12}, ULONG{34}), 9);
    EXPECT_EQ(std::u16string(buf), u"w_o12_i34");
    WCHAR small[5] = {u'x', u'x', u'x', u'x', u'x'};
    EXPECT_LT(FormatBounded(small, 5, WIDE("w_o%u_i%u"), ULONG{12}, ULONG{34}), 0);
    EXPECT_EQ(std::u16string(small), u"w_o1");
    WCHAR untouched[2] = {u'q', u'q'};
    FormatBounded(untouched, 0, WIDE("w_o%u_i%u"), ULONG{1}, ULONG{2});
    EXPECT_EQ(untouched[0], u'q');
    WCHAR named[32];
    FormatBounded(named, 32, WIDE("w_%s%u_%s%u"), WIDE("DevIn"), ULONG{2}, WIDE("AppOut"), ULONG{0});
    EXPECT_EQ(std::u16string(named), u"w_DevIn2_AppOut0");
}

// Formats 0 and 5 both give indexed names ("w_o8_i10"); format 1 gives names made of kinds and
// channel numbers. Dev 2 into App 0 is row 8, column 10 under this geometry. SaveState writes the
// crosspoint before the master and clears dirty. Setting an unchanged value again leaves nothing
// to write.
TEST_F(PersistenceTest, ASetWritesExactlyTheChangedValuesOnceUnderTheirNames) {
    struct Row {
        LONG format;
        const char16_t* crosspoint;
        const char16_t* master;
    } rows[] = {{0, u"w_o8_i10", u"w_l8"}, {1, u"w_DevIn2_AppOut0", u"w_AppOut0"}, {5, u"w_o8_i10", u"w_l8"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        FakeDspPluginHost host;
        host.PutDword(u"WeightRegistryFormat", static_cast<ULONG>(row.format));
        // The stored geometry matches the harness, so the first save writes only the changed
        // values and not the whole matrix.
        host.Put(u"MixerGeometry", GeometryBytes({8, 8, 0, 8, 8, 0}));  // stored gains belong to this geometry
        Harness<std::int32_t> m(host, {8, 8, 0, 0});
        ASSERT_EQ(m.initStatus, 0u);
        host.ClearLog();
        ASSERT_EQ(m.SetCrosspoint(kKindDev, 2, kKindApp, 0, 0x00654321), 0u);
        ASSERT_EQ(m.SetMaster(kKindApp, 0, 0x00200000), 0u);
        ASSERT_EQ(m.SetCrosspoint(kKindApp, 0, kKindDev, 0, kUnityGain), 0u);  // its set gain already: not dirty
        EXPECT_EQ(m.p->Crosspoint(8, 10)->dirty, 1);
        ASSERT_EQ(m.p->SaveState(), 0u);
        EXPECT_EQ(WrittenNames(host), (std::vector<std::u16string>{row.crosspoint, row.master}));
        EXPECT_EQ(host.Value(row.crosspoint), Le32(0x00654321));
        EXPECT_EQ(host.Value(row.master), Le32(0x00200000));
        EXPECT_EQ(m.p->Crosspoint(8, 10)->dirty, 0);
        host.ClearLog();
        ASSERT_EQ(m.SetCrosspoint(kKindDev, 2, kKindApp, 0, 0x00654321), 0u);  // same value again
        ASSERT_EQ(m.p->SaveState(), 0u);
        EXPECT_TRUE(host.Writes().empty());
    }
}

// The four gains are written in the order shown by the trailing names. SaveState goes on past a
// failed write, so the other values are still stored. It returns the status of the first failure
// in that order.
TEST_F(PersistenceTest, AFailedWriteLeavesOthersSavedAndIsRetried) {
    FakeDspPluginHost host;
    host.Put(u"MixerGeometry", GeometryBytes({2, 2, 0, 2, 2, 0}));
    Harness<std::int32_t> m(host, {2, 2, 0, 0});
    host.FailWrites(u"w_o0_i1", 0xC0000022u);
    host.FailWrites(u"w_l1", 0xC000009Au);
    m.SetCrosspoint(kKindApp, 1, kKindDev, 0, 0x1000);  // w_o0_i1
    m.SetCrosspoint(kKindDev, 0, kKindDev, 1, 0x2000);  // w_o1_i2
    m.SetMaster(kKindDev, 1, 0x3000);                    // w_l1
    m.SetMaster(kKindApp, 1, 0x4000);                    // w_l3
    EXPECT_EQ(m.p->SaveState(), 0xC0000022u);           // the first failure
    EXPECT_EQ(host.Value(u"w_o1_i2"), Le32(0x2000));
    EXPECT_EQ(host.Value(u"w_l3"), Le32(0x4000));
    EXPECT_FALSE(host.Value(u"w_o0_i1").has_value());
    // A failed value stays dirty, so the next SaveState retries it.
    EXPECT_EQ(m.p->Crosspoint(0, 1)->dirty, 1);
    // A status of 0 stops the fake host from failing writes under that name.
    host.FailWrites(u"w_o0_i1", 0);
    host.FailWrites(u"w_l1", 0);
    host.ClearLog();
    EXPECT_EQ(m.p->SaveState(), 0u);
    // Only the two values that failed before are written on the retry.
    EXPECT_EQ(WrittenNames(host), (std::vector<std::u16string>{u"w_o0_i1", u"w_l1"}));
}

// Loaded gains start silent. current is 0 and reaches target over 2400 samples, for both
// crosspoint and master. They are not marked dirty, so an immediate save writes nothing.
TEST_F(PersistenceTest, StoredGainsComeBackAtTheNextActivationWithAFadeIn) {
    FakeDspPluginHost host;
    {
        Harness<std::int32_t> m(host, {2, 2, 1, 1});
        m.SetCrosspoint(kKindVirt, 0, kKindDev, 1, 0x00800000);
        m.SetMaster(kKindVirt, 0, 0x00400000);
        // Stop saves the gains before the harness goes out of scope, so the second activation can
        // read them from the same host.
        m.p->Stop();  // saves
    }
    Harness<std::int32_t> again(host, {2, 2, 1, 1});
    ASSERT_EQ(again.initStatus, 0u);
    const MixerCrosspoint<std::int32_t>* xp = again.p->Crosspoint(1, 4);
    EXPECT_EQ(xp->setGain, 0x00800000);
    EXPECT_EQ(xp->current, 0);
    EXPECT_EQ(xp->target, 0x00800000);
    EXPECT_EQ(xp->samplesLeft, 2400);
    EXPECT_EQ(xp->dirty, 0);
    EXPECT_EQ(again.p->Row(4)->master.setGain, 0x00400000);
    EXPECT_EQ(again.p->Row(4)->master.samplesLeft, 2400);
    host.ClearLog();
    EXPECT_EQ(again.p->SaveState(), 0u);
    EXPECT_TRUE(host.Writes().empty());  // loaded values are not dirty
}

// Loaded values are clamped to 0 .. 0x04000000, so 0x08000000 becomes 0x04000000 and every
// negative value becomes 0. Only the first four bytes of a longer value are read. A shorter value
// is ignored and the default unity gain stays.
TEST_F(PersistenceTest, StoredValuesOutsideTheGainRangeAreClampedWhenLoaded) {
    struct Row {
        std::vector<UCHAR> stored;
        std::int32_t loaded;
    } rows[] = {
        {Le32(0x08000000), 0x04000000}, {Le32(-1), 0}, {Le32(INT32_MIN), 0}, {Le32(0x00123456), 0x00123456},
        {{0x56, 0x34, 0x12, 0x00, 0x99}, 0x00123456},  // 5 bytes read as 4
        {{0x56, 0x34, 0x12}, kUnityGain},              // 3 bytes: ignored, default stays
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.loaded);
        FakeDspPluginHost host;
        host.PutDword(u"WeightRegistryFormat", 1);
        host.Put(u"w_AppIn0_DevOut0", row.stored);
        Harness<float> m(host, {1, 1, 0, 0});
        ASSERT_EQ(m.initStatus, 0u);
        EXPECT_EQ(m.p->Crosspoint(0, 0)->setGain, row.loaded);
        // The float processor's target is the integer gain divided by 2^24.
        EXPECT_EQ(m.p->Crosspoint(0, 0)->target, row.loaded / 16777216.0f);
    }
}

// Indexed names depend on the geometry, so they are trusted only when the stored "MixerGeometry"
// matches the current one.
TEST_F(PersistenceTest, IndexedGainsLoadOnlyForTheGeometryTheyWereStoredFor) {
    FakeDspPluginHost host;
    {
        Harness<std::int32_t> m(host, {4, 2, 0, 0});
        m.SetCrosspoint(kKindDev, 0, kKindDev, 3, 0x00300000);  // row 3, column 4: "w_o3_i4"
        // Without a stored geometry the first save writes the whole matrix
        // and the geometry, so no value of another geometry survives.
        host.ClearLog();
        ASSERT_EQ(m.p->SaveState(), 0u);
        // 6 × 7 values, then the geometry as the last write.
        EXPECT_EQ(host.Writes().size(), 6u * 7u + 1u);
        EXPECT_EQ(host.Writes().back().name, u"MixerGeometry");
        host.ClearLog();
        m.SetCrosspoint(kKindDev, 1, kKindDev, 3, 0x00100000);
        ASSERT_EQ(m.p->SaveState(), 0u);
        EXPECT_EQ(host.Writes().size(), 1u);  // from now on only the changed value
    }
    ASSERT_EQ(host.Value(u"w_o3_i4"), Le32(0x00300000));
    {
        Harness<std::int32_t> same(host, {4, 2, 0, 0});
        EXPECT_EQ(same.p->Crosspoint(3, 4)->setGain, 0x00300000);
        EXPECT_EQ(same.p->Crosspoint(3, 5)->setGain, 0x00100000);
    }
    {
        // Other channel counts: row 3, column 4 is now DevOut 3 from AppIn 4.
        Harness<std::int32_t> other(host, {6, 2, 0, 0});
        // The stored geometry differs, so "w_o3_i4" is not applied. Both crosspoints keep their
        // defaults: 0, and unity at (3, 3).
        EXPECT_EQ(other.p->Crosspoint(3, 4)->setGain, 0);
        EXPECT_EQ(other.p->Crosspoint(3, 3)->setGain, kUnityGain);
    }
}

// Format 1 names the value by kinds and channels ("w_DevIn1_AppOut0"). It is therefore found under
// the wider geometry at a new index, row 6, column 7.
TEST_F(PersistenceTest, NamedGainsLoadWhateverTheGeometry) {
    FakeDspPluginHost host;
    host.PutDword(u"WeightRegistryFormat", 1);
    {
        Harness<std::int32_t> m(host, {4, 2, 0, 0});
        m.SetCrosspoint(kKindDev, 1, kKindApp, 0, 0x00300000);
        host.ClearLog();
        ASSERT_EQ(m.p->SaveState(), 0u);
        EXPECT_EQ(WrittenNames(host), std::vector<std::u16string>{u"w_DevIn1_AppOut0"});
    }
    Harness<std::int32_t> other(host, {6, 2, 0, 0});
    EXPECT_EQ(other.p->Crosspoint(6, 7)->setGain, 0x00300000);  // AppOut 0 from DevIn 1
}

}  // namespace
