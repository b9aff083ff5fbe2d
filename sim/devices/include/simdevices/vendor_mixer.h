// The firmware side of a mixer device's vendor control requests: the
// hardware mixer, output volumes, input gains, mutes and switches that a
// control panel sets and reads one byte at a time on EP0.
//
//   OUT 0x40, bRequest 3, wLength 1: stores the data byte in the cell
//       (wIndex, wValue) when the device has that cell
//   IN  0xC0, bRequest 0, wLength 1: answers the cell's byte
//   IN  0xC0, bRequest 0, wIndex 3, wValue 0, wLength 4: the serial number
//   IN  0xC0, bRequest 0, wIndex 103, wValue 1: the OTG state (read only)
//   anything else of type vendor: STALL
//
// Cells (wIndex / wValue): 0 volume or gain and 1 mute, each for the
// channel codes 1-4 (outputs) and 257, 258 (inputs 1 and 2); 2/1 phantom
// power; 4/1 output boost; 30/0-143 the 12 x 12 crosspoints (row x 12 +
// column); 107/1 Hi-Z. The firmware keeps any byte; what a byte means is
// the host's business.
//
// The state can be changed from outside (SetCell, SetSerialNumber, SetOtg),
// as the device's own front panel would; faults are injected per request
// (stall, time-out, device gone) for one direction, wIndex and wValue; every
// vendor request is logged with its setup packet, data and outcome.
//
// What the outputs play follows their cells: output k (1-4) is silent while
// its mute byte (1/k) is not 0, else at (255 - volume byte) - 127 dB of the
// stream (byte 128: 0 dB; byte 255: silent; bytes below 128 go above 0 dB).
// Attaching the mixer gives the model that level for its output loopbacks
// (DeviceModel::SetOutputGain).
//
// Profiles may carry the initial state in behaviour.vendorMixer
// (AttachFromProfile); tests can also Attach with settings of their own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "simdevices/device_model.h"

namespace simdev {

class VendorMixer {
public:
    static constexpr std::uint8_t kOutRequestType = 0x40;
    static constexpr std::uint8_t kInRequestType = 0xC0;
    static constexpr std::uint8_t kOutRequest = 3;
    static constexpr std::uint8_t kInRequest = 0;

    static constexpr std::uint16_t kVolume = 0;
    static constexpr std::uint16_t kMute = 1;
    static constexpr std::uint16_t kPhantom = 2;
    static constexpr std::uint16_t kSerialNumber = 3;
    static constexpr std::uint16_t kOutputBoost = 4;
    static constexpr std::uint16_t kCrosspoint = 30;
    static constexpr std::uint16_t kOtg = 103;
    static constexpr std::uint16_t kHiZ = 107;
    static constexpr unsigned kMixerRows = 12;
    static constexpr unsigned kMixerColumns = 12;

    // The state the device powers up with.
    struct Settings {
        std::uint8_t volume = 255;      // output volume bytes (255: the lowest level)
        std::uint8_t gain = 255;        // input gain bytes (255: no gain)
        std::uint8_t crosspoint = 255;  // every crosspoint (255: off)
        std::uint8_t switches = 0;      // mutes, phantom power, boost, Hi-Z
        std::array<std::uint8_t, 4> serialNumber{0x0A, 0x0B, 0x0C, 0x0D};
        std::uint8_t otg = 0;           // 1: connected
    };

    enum class Fault {
        Stall,    // the request is stalled
        TimeOut,  // never answered: the host gives up after its time-out
        Gone,     // the device leaves the bus instead of answering
    };
    enum class Outcome { Ack, Stall, TimeOut, Gone };

    struct Request {
        SetupPacket setup;
        Bytes data;  // OUT: the bytes sent; IN: the bytes answered
        Outcome outcome = Outcome::Ack;
        std::uint64_t position = 0;  // in arrival order, from 0, dropped reads counted
        bool In() const { return setup.In(); }
    };

    // Registers the mixer as a request handler of the model; it lives as
    // long as the model's handler list.
    static std::shared_ptr<VendorMixer> Attach(DeviceModel& model, const Settings& settings);
    // Attach with the profile's behaviour.vendorMixer, or null when the
    // profile has none.
    static std::shared_ptr<VendorMixer> AttachFromProfile(DeviceModel& model);
    // behaviour.vendorMixer read over the defaults; keys of the wrong type
    // or out of range keep the default.
    static Settings SettingsFromProfile(const Profile& profile);
    static bool HasVendorMixer(const Profile& profile);

    explicit VendorMixer(const Settings& settings);

    std::optional<TransferResult> Handle(DeviceModel& model, const SetupPacket& setup, std::uint8_t* data);

    // --- the device's state, as its front panel would change it ---
    // The cell's byte, or nullopt for a cell the device does not have.
    std::optional<std::uint8_t> Cell(std::uint16_t wIndex, std::uint16_t wValue) const;
    // false (and nothing changes) for a cell the device does not have.
    bool SetCell(std::uint16_t wIndex, std::uint16_t wValue, std::uint8_t value);
    std::uint8_t Crosspoint(unsigned row, unsigned column) const;
    // The level output `output` (1-4) plays at, as a factor of full scale.
    double OutputGain(unsigned output) const;
    void SetSerialNumber(const std::array<std::uint8_t, 4>& serial);
    void SetOtg(std::uint8_t state);
    static bool IsCell(std::uint16_t wIndex, std::uint16_t wValue);

    // --- faults ---
    // The next `count` requests in that direction to (wIndex, wValue) get
    // the fault (-1: every one). A time-out holds its request: the host's
    // tries of it are all unanswered until it gives up.
    void InjectFault(bool in, std::uint16_t wIndex, std::uint16_t wValue, Fault fault, int count = -1);
    void ClearFaults();

    // --- log ---
    // Every vendor request in arrival order (a request the host tries again
    // while it waits for a time-out is logged once).
    std::vector<Request> Requests() const;
    void ClearLog();
    // How many requests were logged so far: the next one's position.
    std::uint64_t RequestsLogged() const;
    // With a limit, the log keeps every OUT request and only the latest
    // `keep` IN requests; 0: every one (the default).
    void SetReadLogLimit(std::size_t keep);
    std::size_t ReadLogLimit() const;

private:
    struct FaultEntry {
        bool in;
        std::uint16_t wIndex;
        std::uint16_t wValue;
        Fault fault;
        int remaining;
    };
    std::optional<Fault> TakeFault(const SetupPacket& setup);
    TransferResult Answer(const SetupPacket& setup, std::uint8_t* data, Bytes* logged);

    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::uint8_t> cells_;  // wIndex << 16 | wValue -> byte
    std::array<std::uint8_t, 4> serial_{};
    std::uint8_t otg_ = 0;
    std::vector<FaultEntry> faults_;
    std::vector<Request> log_;
    usbsim::RollingCount readRolls_;
    std::uint64_t logged_ = 0;
    // The request being held for a time-out, so its tries are one request.
    std::optional<SetupPacket> holding_;
};

}  // namespace simdev
