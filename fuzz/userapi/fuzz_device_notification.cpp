// The notification record as the driver answers it: any bytes and any
// answered length through the reader, with buffers sized as the library
// sizes them, checked against what the record may give the caller.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device_notification.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint32_t answered = 0;
    std::uint32_t payloadCapacity = 0;
    std::memcpy(&answered, data, 4);
    std::memcpy(&payloadCapacity, data + 4, 4);
    payloadCapacity %= 257;  // the caller's payload buffer (0: none)
    data += 8;
    size -= 8;
    // The library's buffer: the caller's payload size and the header; the
    // driver's bytes fill what they can of it.
    const std::uint32_t capacity = payloadCapacity + 12;
    std::vector<std::uint8_t> answer(capacity, 0xCD);
    std::memcpy(answer.data(), data, size < capacity ? size : capacity);
    std::vector<std::uint8_t> payload(payloadCapacity + 1, 0xAB);
    std::uint32_t event = 0;
    std::uint32_t bytes = 0;
    const std::uint32_t status = nembra::TakeDeviceNotification(
        answer.data(), answered, capacity, &event, payloadCapacity != 0 ? payload.data() : nullptr, payloadCapacity,
        &bytes);
    if (status == 0 && (bytes > payloadCapacity || (bytes != 0 && bytes + 12 > answered))) std::abort();
    if (payload[payloadCapacity] != 0xAB) std::abort();  // nothing past the caller's buffer
    return 0;
}
