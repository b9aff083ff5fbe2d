// Logs that keep every change and only the latest reads: the rolling count
// itself, and the host controller's URB log and the device model's log with
// a read limit, at every count around the limit and twice the limit, fresh
// and after the log was cleared.
#include <cstdint>
#include <string>
#include <vector>

#include "stack_fixture.h"
#include "usbsim/request_log.h"

namespace usbtest {
namespace {

constexpr std::size_t kKeep = 8;

// A person's session: mostly reads, a change every fifth request, each
// with a tag of its own (1, 2, ...).
struct Op {
    bool read;
    std::uint16_t tag;
};

std::vector<Op> Session(std::size_t reads) {
    std::vector<Op> ops;
    std::size_t n = 0;
    while (n < reads) {
        const bool read = ops.size() % 5 != 4;
        ops.push_back(Op{read, static_cast<std::uint16_t>(ops.size() + 1)});
        n += read;
    }
    return ops;
}

// The log (tags in log order) holds every change and the latest reads: at
// least min(reads, keep), at most 2 * keep, none older than one it dropped,
// in request order; `dropped` counts the others.
void ExpectEveryChangeAndTheLatestReads(const std::vector<Op>& ops, const std::vector<std::uint16_t>& log,
                                        std::size_t keep, std::uint64_t dropped) {
    std::vector<std::uint16_t> changes, reads, loggedChanges, loggedReads;
    for (const Op& op : ops) (op.read ? reads : changes).push_back(op.tag);
    for (std::uint16_t tag : log) {
        ASSERT_TRUE(tag >= 1 && tag <= ops.size()) << "not of this session: " << tag;
        (ops[tag - 1].read ? loggedReads : loggedChanges).push_back(tag);
    }
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_LT(log[i - 1], log[i]) << "out of order at " << i;
    EXPECT_EQ(loggedChanges, changes);
    EXPECT_GE(loggedReads.size(), std::min(reads.size(), keep)) << "fewer than the latest reads";
    EXPECT_LE(loggedReads.size(), 2 * keep);
    const std::size_t kept = std::min(loggedReads.size(), reads.size());
    const std::vector<std::uint16_t> latest(reads.end() - static_cast<std::ptrdiff_t>(kept), reads.end());
    EXPECT_EQ(loggedReads, latest) << "the kept reads are not the latest ones";
    EXPECT_EQ(dropped + loggedReads.size(), reads.size());
}

// Counts of reads around the limit and twice the limit (compaction at 2k + 1).
const std::size_t kCounts[] = {0,         1,         kKeep - 1,     kKeep,         kKeep + 1,     2 * kKeep - 1,
                               2 * kKeep, 2 * kKeep + 1, 2 * kKeep + 2, 3 * kKeep + 1, 3 * kKeep + 2, 5 * kKeep + 3};
// What the log held when it was cleared: nothing, as many reads as it
// holds before it compacts, and a compaction's worth past that.
const std::size_t kHeldBeforeClear[] = {0, 2 * kKeep, 3 * kKeep + 1};

TEST(RollingCountTest, KeepsEveryChangeAndTheLatestReadsAtEveryCount) {
    for (std::size_t held : kHeldBeforeClear) {
        for (std::size_t count : kCounts) {
            SCOPED_TRACE("held " + std::to_string(held) + " before a clear, then " + std::to_string(count) + " reads");
            usbsim::RollingCount rolls;
            rolls.SetKeep(kKeep);
            std::vector<Op> log;
            const auto isRead = [](const Op& op) { return op.read; };
            for (std::size_t i = 0; i < held; ++i) rolls.Append(log, Op{true, 0}, isRead);
            log.clear();
            rolls.Clear();
            const std::uint64_t droppedBefore = rolls.Dropped();
            const std::vector<Op> ops = Session(count);
            for (const Op& op : ops) rolls.Append(log, op, isRead);
            std::vector<std::uint16_t> tags;
            for (const Op& op : log) tags.push_back(op.tag);
            ExpectEveryChangeAndTheLatestReads(ops, tags, kKeep, rolls.Dropped() - droppedBefore);
        }
    }
    // Without a limit every entry stays.
    usbsim::RollingCount all;
    std::vector<Op> log;
    for (const Op& op : Session(5 * kKeep)) all.Append(log, op, [](const Op& op) { return op.read; });
    EXPECT_EQ(log.size(), Session(5 * kKeep).size());
    EXPECT_EQ(all.Dropped(), 0u);
}

// The port's URB log and the device model's log, each with the limit, see
// the same vendor reads (IN) and changes (OUT) on the default pipe.
class ReadLimitTest : public StackTest {
protected:
    static constexpr UCHAR kRead = 0x55, kChange = 0x56;

    void SetUp() override {
        StackTest::SetUp();
        SelectConfiguration();
        device->AnswerRequest(simdev::RequestMatch{0xC0, kRead, std::nullopt, std::nullopt}, Bytes{1});
        device->AnswerRequest(simdev::RequestMatch{0x40, kChange, std::nullopt, std::nullopt}, {});
        port->SetReadLogLimit(kKeep);
        device->SetReadLogLimit(kKeep);
    }
    void Request(const Op& op) {
        std::uint8_t data[1] = {0};
        PURB urb = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, op.read ? kRead : kChange, op.tag, 0, op.read, data, 1);
        Sent& s = SubmitUrb(urb);
        simk::AdvanceMs(1);
        ASSERT_TRUE(s.completed);
        ASSERT_EQ(s.status, STATUS_SUCCESS);
    }
    void ClearLogs() {
        port->ClearUrbLog();
        device->ClearLog();
    }
    std::vector<std::uint16_t> PortTags() {
        std::vector<std::uint16_t> tags;
        for (const usbsim::UrbRecord& r : port->UrbLog())
            if (r.function == URB_FUNCTION_VENDOR_DEVICE) tags.push_back(r.setup.wValue);
        return tags;
    }
    std::vector<std::uint16_t> ModelTags() {
        std::vector<std::uint16_t> tags;
        for (const simdev::LogEntry& e : device->ControlLog())
            if (e.setup.bRequest == kRead || e.setup.bRequest == kChange) tags.push_back(e.setup.wValue);
        return tags;
    }
};

TEST_F(ReadLimitTest, TheUrbLogAndTheDeviceLogKeepEveryChangeAndTheLatestReadsAtEveryCount) {
    for (std::size_t held : kHeldBeforeClear) {
        for (std::size_t count : kCounts) {
            SCOPED_TRACE("held " + std::to_string(held) + " before a clear, then " + std::to_string(count) + " reads");
            for (std::size_t i = 0; i < held; ++i) Request(Op{true, 0});
            ClearLogs();
            const std::uint64_t portDropped = port->ReadsNotKept(), modelDropped = device->ReadsNotKept();
            const std::vector<Op> ops = Session(count);
            for (const Op& op : ops) Request(op);
            {
                SCOPED_TRACE("the host controller's URB log");
                ExpectEveryChangeAndTheLatestReads(ops, PortTags(), kKeep, port->ReadsNotKept() - portDropped);
            }
            {
                SCOPED_TRACE("the device model's log");
                ExpectEveryChangeAndTheLatestReads(ops, ModelTags(), kKeep, device->ReadsNotKept() - modelDropped);
            }
            ClearLogs();
        }
    }
}

}  // namespace
}  // namespace usbtest
