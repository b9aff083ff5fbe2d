// The scripted USB function. Built with RTTI: the simulated host
// controller is machine-side code and checks the dynamic type of the
// functions it calls.
#include <algorithm>
#include <cstring>

#include "usbio_support.h"

namespace usbio_test {

// ---------------------------------------------------------------------------
// Scripted function

std::size_t ScriptedFunction::CountRequests(std::uint8_t bmRequestType, std::uint8_t bRequest) const {
    // Every control request reaches controlLog, including those a hook answers, so the count
    // covers hooked requests too; a match needs both bmRequestType and bRequest to be equal.
    return (std::size_t)std::count_if(controlLog.begin(), controlLog.end(), [&](const usbsim::SetupPacket& s) {
        return s.bmRequestType == bmRequestType && s.bRequest == bRequest;
    });
}

usbsim::TransferResult ScriptedFunction::Control(const usbsim::SetupPacket& setup, std::uint8_t* data) {
    // Logging happens before the hook runs, and controlOutData gets exactly one entry per request,
    // so the two vectors stay index-aligned. IN requests and zero-length OUT requests get an empty
    // entry.
    controlLog.push_back(setup);
    controlOutData.push_back(!setup.In() && setup.wLength != 0 ? Bytes(data, data + setup.wLength) : Bytes{});
    if (controlHook) {
        // A hook that returns an answer bypasses all scripted replies; std::nullopt falls through
        // to the defaults below.
        if (auto answer = controlHook(setup, data)) return *answer;
    }
    // The reply is cut to the host's wLength. For example, an 18-byte device descriptor read with
    // wLength 8 copies 8 bytes and acks 8.
    auto answer = [&](const Bytes& d) {
        std::size_t n = std::min<std::size_t>(d.size(), setup.wLength);
        std::memcpy(data, d.data(), n);
        return usbsim::TransferResult::Ack((std::uint32_t)n);
    };
    if (setup.Type() == 0) {
        switch (setup.bRequest) {
        case 0x06: {
            // wValue carries the descriptor type in its high byte and the index in its low byte.
            // For example, 0x0201 asks for configuration index 1.
            const std::uint8_t type = setup.wValue >> 8;
            const std::uint8_t index = setup.wValue & 0xFF;
            if (type == 0x01) return answer(device);
            if (type == 0x02) {
                // An index past the scripted configurations stalls rather than answering empty.
                if (index >= configurations.size()) return usbsim::TransferResult::Stall();
                return answer(configurations[index]);
            }
            if (type == 0x03 && index == 0) {
                // languageAnswer replaces the built language list entirely, so a test can send any
                // bytes here.
                if (languageAnswer) return answer(*languageAnswer);
                if (languages.empty()) return usbsim::TransferResult::Stall();
                // bLength is 2 + 2 per language ID. Two languages give 6 bytes, and each ID is
                // stored low byte first.
                Bytes d{(std::uint8_t)(2 + 2 * languages.size()), 0x03};
                for (std::uint16_t l : languages) {
                    d.push_back((std::uint8_t)(l & 0xFF));
                    d.push_back((std::uint8_t)(l >> 8));
                }
                return answer(d);
            }
            if (type == 0x03) {
                auto it = strings.find(index);
                if (it == strings.end()) return usbsim::TransferResult::Stall();
                Bytes d = StringDesc(it->second);
                // A string too long for bLength still goes out whole: a device that lies.
                return answer(d);
            }
            return usbsim::TransferResult::Stall();
        }
        case 0x00:  // GET_STATUS
            return answer({0, 0});
        case 0x08:  // GET_CONFIGURATION
            return answer({1});
        case 0x0A:  // GET_INTERFACE
            return answer({0});
        case 0x01:  // CLEAR_FEATURE
        case 0x03:  // SET_FEATURE
        case 0x09:  // SET_CONFIGURATION
        case 0x0B:  // SET_INTERFACE
            return usbsim::TransferResult::Ack(0);
        default:
            return usbsim::TransferResult::Stall();
        }
    }
    // Non-standard requests share one reply: IN gets classAnswer truncated to wLength, and OUT
    // acks the full wLength (its bytes are already in controlOutData).
    if (setup.In()) return answer(classAnswer);
    return usbsim::TransferResult::Ack(setup.wLength);
}

usbsim::TransferResult ScriptedFunction::BulkOrInterrupt(std::uint8_t endpointAddress, std::uint8_t* data,
                                                         std::uint32_t length) {
    // operator[] creates an empty script for an unknown endpoint, so unscripted endpoints NAK
    // instead of failing.
    auto& script = bulkScript[endpointAddress];
    if (script.empty()) return usbsim::TransferResult::Nak();
    // Each transfer consumes exactly one scripted step, whatever its outcome.
    Step step = script.front();
    script.pop_front();
    switch (step.handshake) {
    case usbsim::Handshake::Ack:
        // Bit 7 set means IN: the reply is min(length, step data). A 512-byte buffer with 13
        // scripted bytes acks 13. OUT acks the whole length and ignores step.data.
        if ((endpointAddress & 0x80) != 0) {
            std::uint32_t n = std::min<std::uint32_t>(length, (std::uint32_t)step.data.size());
            std::memcpy(data, step.data.data(), n);
            return usbsim::TransferResult::Ack(n);
        }
        return usbsim::TransferResult::Ack(length);
    case usbsim::Handshake::Stall:
        return usbsim::TransferResult::Stall();
    case usbsim::Handshake::Error:
        return usbsim::TransferResult::Fail(step.error);
    case usbsim::Handshake::Nak:
        return usbsim::TransferResult::Nak();
    }
    // Reached only for a handshake value outside the cases above.
    return usbsim::TransferResult::Nak();
}

usbsim::TransferResult ScriptedFunction::Isochronous(std::uint8_t endpointAddress, const usbsim::IsoSlot&,
                                                     std::uint8_t* data, std::uint32_t length) {
    // Counts every isochronous packet. IN data is a ramp where byte i holds i truncated to 8 bits,
    // so it wraps after 255.
    ++isoPackets;
    if ((endpointAddress & 0x80) != 0) {
        for (std::uint32_t i = 0; i < length; ++i) data[i] = (std::uint8_t)i;
    }
    return usbsim::TransferResult::Ack(length);
}

}  // namespace usbio_test
