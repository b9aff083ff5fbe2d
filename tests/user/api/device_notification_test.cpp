// The notification record as the library hands it on: the driver's answer
// is outside input, so its payload size is believed no further than the
// bytes that arrived and the room the caller gave.
#include "device_notification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <xstatus.h>

namespace {

std::vector<std::uint8_t> Record(std::uint32_t category, std::uint32_t event, std::uint32_t payloadSize,
                                 std::uint32_t payloadBytes) {
    std::vector<std::uint8_t> r(12 + payloadBytes);
    std::memcpy(r.data(), &category, 4);
    std::memcpy(r.data() + 4, &event, 4);
    std::memcpy(r.data() + 8, &payloadSize, 4);
    for (std::uint32_t i = 0; i < payloadBytes; ++i) r[12 + i] = static_cast<std::uint8_t>(0x10 + i);
    return r;
}

struct Case {
    const char* name;
    std::uint32_t payloadSize;  // as the record says
    std::uint32_t arrived;      // payload bytes the answer carries
    std::uint32_t capacity;     // the caller's payload buffer (0: none)
    std::uint32_t status;
    std::uint32_t bytes;  // *payloadBytes afterwards
};

TEST(DeviceNotificationRecord, PayloadIsCutToWhatArrivedAndWhatFits) {
    const Case cases[] = {
        {"4-byte payload", 4, 4, 64, 0, 4},
        {"no payload", 0, 0, 64, 0, 0},
        {"no payload buffer", 4, 4, 0, 0, 0},
        {"size beyond the answer", 60, 4, 64, 0, 4},
        {"size beyond the caller's buffer", 36, 36, 8, 0, 8},
        {"size of 0xFFFFFFFF", 0xFFFFFFFFu, 8, 64, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> answer = Record(8, 77, c.payloadSize, c.arrived);
        const auto answered = static_cast<std::uint32_t>(answer.size());
        answer.resize(12 + (c.capacity > c.arrived ? c.capacity : c.arrived), 0xCD);
        std::vector<std::uint8_t> payload(c.capacity + 1, 0xAB);
        std::uint32_t event = 0, bytes = 0;
        EXPECT_EQ(nembra::TakeDeviceNotification(answer.data(), answered, static_cast<std::uint32_t>(answer.size()),
                                                 &event, c.capacity ? payload.data() : nullptr, c.capacity, &bytes),
                  c.status);
        EXPECT_EQ(event, 77u);
        EXPECT_EQ(bytes, c.bytes);
        for (std::uint32_t i = 0; i < c.bytes; ++i) EXPECT_EQ(payload[i], 0x10 + i);
        EXPECT_EQ(payload[c.capacity], 0xAB) << "nothing past the caller's buffer";
    }
}

// An answer shorter than its header is refused and writes nothing; an
// answered count beyond the buffer is cut to it.
TEST(DeviceNotificationRecord, ShortAnswersAreRefusedAndLongCountsCut) {
    std::vector<std::uint8_t> answer = Record(8, 77, 4, 4);
    std::uint8_t payload[64] = {};
    std::uint32_t event = 5, bytes = 9;
    EXPECT_EQ(nembra::TakeDeviceNotification(answer.data(), 11, 16, &event, payload, 64, &bytes),
              XSTATUS_UNEXPECTED_DEVICE_RESPONSE);
    EXPECT_EQ(event, 5u);
    EXPECT_EQ(bytes, 9u);
    EXPECT_EQ(nembra::TakeDeviceNotification(answer.data(), 0xFFFFFFFFu, 14, &event, payload, 64, &bytes), 0u);
    EXPECT_EQ(bytes, 2u);
}

}  // namespace
