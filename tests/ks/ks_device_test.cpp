// The kernel-streaming device of nembraks on a child whose PDO answers the
// host-interface query with a recording host: the query record as it is
// sent, the start's status for every answer, the single release at stop and
// remove, factories that do not outlive a stop, and the power walk's lock
// order.
#include <cstring>

#include "ks_test_support.h"

using namespace kstest;

namespace {

TEST_F(KsDriverTest, QueryCarriesTheRecordWithTheCallbackObjectAndNothingElse) {
    PlugChild();
    ASSERT_EQ(queriedRecord_.size(), 48u);
    EXPECT_EQ(queriedSize_, 48);
    EXPECT_EQ(queriedVersion_, 1547);
    EXPECT_FALSE(queriedSpecificData_);
    const UCHAR* r = queriedRecord_.data();
    EXPECT_EQ(r[0] | r[1] << 8, 48);
    EXPECT_EQ(r[2] | r[3] << 8, 0x060B);
    for (int i = 4; i < 32; ++i) EXPECT_EQ(r[i], 0) << "byte " << i;
    KsCallbackInterface* callback = nullptr;
    KsHostInterface* host = nullptr;
    std::memcpy(&callback, r + 32, sizeof callback);
    std::memcpy(&host, r + 40, sizeof host);
    EXPECT_NE(callback, nullptr);
    EXPECT_EQ(host, nullptr) << "the host pointer is cleared before the query";
    EXPECT_EQ(callback->GetVersion(), KS_HOST_INTERFACE_VERSION);
    EXPECT_EQ(callback->Reserved1(), STATUS_SUCCESS);
    EXPECT_EQ(callback->Reserved3(), STATUS_SUCCESS);
}

// Each answer of the device below and what the start makes of it.
TEST_F(KsDriverTest, StartStatusFollowsTheAnswerAndTheVersion) {
    struct Row {
        const char* name;
        Answer answer;
        ULONG version;
        NTSTATUS connect;
        bool started;
        NTSTATUS problem;
        std::vector<std::string> calls;
    } rows[] = {
        {"nobody answers", Answer::Nobody, 1547, STATUS_SUCCESS, false, STATUS_NOT_SUPPORTED, {}},
        {"success without a host", Answer::SuccessWithoutHost, 1547, STATUS_SUCCESS, false, STATUS_NOT_SUPPORTED, {}},
        {"version 1546", Answer::Host, 1546, STATUS_SUCCESS, false, STATUS_INSUFFICIENT_RESOURCES,
         {"GetVersion", "Release"}},
        {"version 1548", Answer::Host, 1548, STATUS_SUCCESS, false, STATUS_INSUFFICIENT_RESOURCES,
         {"GetVersion", "Release"}},
        {"version 1547", Answer::Host, 1547, STATUS_SUCCESS, true, STATUS_SUCCESS, {"GetVersion", "Connect"}},
        // The host stays bound after a failed connect until the stop that follows.
        {"connect fails", Answer::Host, 1547, STATUS_DEVICE_BUSY, false, STATUS_DEVICE_BUSY,
         {"GetVersion", "Connect", "Release"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (&row != rows) {
            TearDown();
            SetUp();
        }
        answer_ = row.answer;
        host_.version = row.version;
        host_.connectStatus = row.connect;
        PDEVICE_OBJECT pdo = PlugChild();
        sim::DeviceNode* node = machine_->Node(pdo);
        EXPECT_EQ(node->state == sim::NodeState::Started, row.started);
        if (!row.started) {
            EXPECT_EQ(node->problem, row.problem);
        }
        std::vector<std::string> expected = row.calls;
        // A start that bound the host gives it back when the device goes.
        if (row.started) {
            machine_->UnplugRoot(pdo);
            expected.push_back("Release");
        }
        EXPECT_EQ(host_.Calls(), expected);
    }
}

// Stop and remove both run the stop routine; only the first finds the host.
TEST_F(KsDriverTest, StopThenRemoveReleasesTheHostOnceAndCallsNothingAfter) {
    PDEVICE_OBJECT pdo = PlugChild();
    ASSERT_EQ(machine_->Node(pdo)->state, sim::NodeState::Started);
    KsFilter* filter = Create(MakeBlob(KS_FILTER_KIND_AUDIO, 1, u"pcm_out_00_c_00"));
    ASSERT_NE(filter, nullptr);
    host_.Clear();
    ASSERT_EQ(machine_->Disable(pdo), STATUS_SUCCESS);
    EXPECT_EQ(machine_->Node(pdo)->state, sim::NodeState::Disabled);
    EXPECT_EQ(host_.Calls(), std::vector<std::string>{"Release"});
}

// A stop without removal deletes the factories, so the next start's filters
// do not meet live ones with the same reference strings.
TEST_F(KsDriverTest, StopDeletesTheFactoriesAndTheRestartBindsAgain) {
    PDEVICE_OBJECT pdo = PlugChild();
    ASSERT_NE(Create(MakeBlob(KS_FILTER_KIND_AUDIO, 1, u"pcm_out_00_c_00")), nullptr);
    ASSERT_NE(Create(MakeBlob(KS_FILTER_KIND_MIDI, 0, u"midi_in_00_00", 0, KS_FILTER_FLAG_MIDI_SHARED)), nullptr);
    host_.Clear();
    ASSERT_EQ(machine_->Rebalance(pdo), STATUS_SUCCESS);
    ASSERT_EQ(machine_->Node(pdo)->state, sim::NodeState::Started);
    EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"Release", "GetVersion", "Connect"}));
    // Nothing of the old filters is open any more; the same descriptions
    // make their factories again.
    for (const Interface& i : ChildInterfaces()) EXPECT_FALSE(i.enabled) << simreg::ToUtf8(i.reference);
    simks::Object none;
    EXPECT_NE(simks::OpenFilter(pdo, u"pcm_out_00_c_00", &none), STATUS_SUCCESS);
    ASSERT_NE(Create(MakeBlob(KS_FILTER_KIND_AUDIO, 1, u"pcm_out_00_c_00")), nullptr);
    ASSERT_NE(Create(MakeBlob(KS_FILTER_KIND_MIDI, 0, u"midi_in_00_00", 0, KS_FILTER_FLAG_MIDI_SHARED)), nullptr);
    for (const Interface& i : ChildInterfaces()) EXPECT_TRUE(i.enabled) << simreg::ToUtf8(i.reference);
}

// The device going away while a filter instance is open: the surprise
// removal disables the interfaces, the instance keeps answering until it is
// closed, and the removal then leaves nothing behind (the machine's leak
// check at tear-down).
TEST_F(KsDriverTest, SurpriseRemovalWithAnOpenFilterLeavesNothing) {
    PDEVICE_OBJECT pdo = PlugChild();
    ASSERT_NE(Create(MakeBlob(KS_FILTER_KIND_AUDIO, 0, u"pcm_in_00_c_00", 2, 0x5)), nullptr);
    simks::Object filter = Open(u"pcm_in_00_c_00");
    ASSERT_TRUE(filter);
    machine_->SetDelayRemoveOfMissing(true);
    machine_->UnplugRootAsync(pdo);
    machine_->WaitForPnpIdle();
    for (const Interface& i : ChildInterfaces()) EXPECT_FALSE(i.enabled);
    KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    ULONG count = 0;
    ULONG_PTR got = 0;
    EXPECT_EQ(simks::Property(filter, &ctypes, sizeof ctypes, &count, sizeof count, &got), STATUS_SUCCESS);
    simks::Close(&filter);
    machine_->ReleaseDelayedRemoves();
    machine_->WaitForPnpIdle();
    EXPECT_EQ(host_.Count("Release"), 1);
}

}  // namespace
