// The summary of a device's statistics record: which stream fills which
// block, the counters it takes, and a record whose counts exceed its lists.
#include "statistics_summary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

StreamStatisticsEntry Stream(std::uint32_t input, std::uint32_t feedback, std::uint32_t base) {
    StreamStatisticsEntry e{};
    e.input = input;
    e.feedback = feedback;
    e.stalls = base + 1;
    e.failedAborts = 0xDEAD;  // between the counters the summary takes
    e.wrongLengthPackets = base + 2;
    e.oversizedPackets = base + 3;
    e.lateRequests = 0xBEEF;
    e.failedRequests = base + 4;
    e.failedPackets = base + 5;
    return e;
}

void ExpectBlock(const DeviceStatisticsStreamSummary& block, std::uint32_t base) {
    if (base == 0) {
        DeviceStatisticsStreamSummary empty{};
        EXPECT_EQ(std::memcmp(&block, &empty, sizeof block), 0) << "an empty block is all zero";
        return;
    }
    EXPECT_EQ(block.Present, 1u);
    EXPECT_EQ(block.Stalls, base + 1);
    EXPECT_EQ(block.PacketLengthErrors, 2 * base + 5);
    EXPECT_EQ(block.FailedRequests, base + 4);
    EXPECT_EQ(block.FailedPackets, base + 5);
}

class SummaryTest : public ::testing::Test {
protected:
    std::unique_ptr<DeviceStatistics> record_ = std::make_unique<DeviceStatistics>();
    DeviceStatisticsSummary summary_;
    void Summarise() {
        std::memset(&summary_, 0xCD, sizeof summary_);
        nembra::SummariseDeviceStatistics(*record_, &summary_);
    }
};

TEST_F(SummaryTest, IdentityAndEngineCounters) {
    record_->idVendor = 0x7A11;
    record_->idProduct = 0x0A26;
    record_->bcdDevice = 0x0100;
    std::memcpy(record_->serialNumber, u"QA6-1", 12);
    record_->asioSilenceInsertions = 9;
    record_->captureSoundDevices.count = 2;
    record_->captureSoundDevices.entries[0].bufferFailures = 3;
    record_->captureSoundDevices.entries[1].bufferFailures = 0xFFFFFFFF;  // the sum wraps in 32 bits
    record_->captureSoundDevices.entries[1].getBufferTime.minimum = 1000;
    record_->renderSoundDevices.count = 1;
    record_->renderSoundDevices.entries[0].bufferFailures = 5;
    Summarise();

    const auto* raw = reinterpret_cast<const std::uint8_t*>(&summary_);
    auto at = [&](std::size_t offset) {
        std::uint32_t v;
        std::memcpy(&v, raw + offset, 4);
        return v;
    };
    EXPECT_EQ(at(0), 1u);
    EXPECT_EQ(at(4), 0x7A11u);
    EXPECT_EQ(at(8), 0x0A26u);
    EXPECT_EQ(at(12), 0x0100u);
    EXPECT_EQ(std::u16string(summary_.SerialNumber), u"QA6-1");
    EXPECT_EQ(at(1100), 9u);
    EXPECT_EQ(at(1104), 7u) << "3 + 0xFFFFFFFF + 5, the timing beside the counter not taken";
    for (std::size_t i = 1108; i < sizeof summary_; ++i) ASSERT_EQ(raw[i], 0u) << i;
}

// The first stream of each kind goes to its block (input: device to host,
// output: host to device, feedback: device to host marked feedback); a
// second of a kind and a host-to-device feedback stream are not shown.
TEST_F(SummaryTest, StreamsGoToTheBlockOfTheirKind) {
    struct Row {
        const char* name;
        std::vector<StreamStatisticsEntry> streams;
        std::uint32_t in, out, feedback;  // base of the block's entry, 0: empty
    };
    const std::vector<Row> rows = {
        {"one output stream", {Stream(0, 0, 10)}, 0, 10, 0},
        {"in, out and feedback", {Stream(1, 0, 10), Stream(0, 0, 20), Stream(1, 1, 30)}, 10, 20, 30},
        {"second of a kind ignored", {Stream(0, 0, 10), Stream(0, 0, 20), Stream(1, 0, 30)}, 30, 10, 0},
        {"output marked feedback ignored", {Stream(0, 1, 10), Stream(0, 0, 20)}, 0, 20, 0},
        {"none", {}, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        *record_ = DeviceStatistics{};
        record_->streams.count = static_cast<std::uint32_t>(row.streams.size());
        for (std::size_t i = 0; i < row.streams.size(); ++i) record_->streams.entries[i] = row.streams[i];
        Summarise();
        EXPECT_EQ(summary_.Valid, 1u);
        ExpectBlock(summary_.InputStream, row.in);
        ExpectBlock(summary_.OutputStream, row.out);
        ExpectBlock(summary_.FeedbackStream, row.feedback);
    }
}

// The record is the driver's: counts past the lists' capacities are cut to
// them, and a serial number filling its field is cut to 127 characters.
TEST_F(SummaryTest, CountsAreCutToTheListsAndTheSerialIsTerminated) {
    record_->streams.count = 0xFFFFFFFF;
    for (auto& e : record_->streams.entries) e = Stream(0, 1, 1);  // ignored kind
    record_->captureSoundDevices.count = 0x80000000;
    record_->renderSoundDevices.count = 17;
    for (auto& e : record_->captureSoundDevices.entries) e.bufferFailures = 1;
    for (auto& e : record_->renderSoundDevices.entries) e.bufferFailures = 2;
    for (auto& c : record_->serialNumber) c = u'S';
    Summarise();
    EXPECT_EQ(summary_.SoundDeviceBufferFailures, 16u * 1 + 16u * 2);
    EXPECT_EQ(summary_.InputStream.Present + summary_.OutputStream.Present + summary_.FeedbackStream.Present, 0u);
    EXPECT_EQ(std::u16string(summary_.SerialNumber), std::u16string(127, u'S'));
}

}  // namespace
