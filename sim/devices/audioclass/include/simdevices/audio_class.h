// The USB Audio Class 1.0 and 2.0 request answers of a simulated device.
//
// AudioClassResponder reads the audio function of the profile's first
// configuration (class version, audio control interface, clock sources,
// selectors and multipliers, feature units, terminals, streaming interfaces
// and their endpoints) and answers the class requests a host sends to it,
// with the data layouts real devices use and only for the controls the
// descriptors declare (a SET CUR to a read-only control stalls):
//
//   class 2.0 (bmRequestType 0xA1 / 0x21, wIndex = entity << 8 | interface)
//     clock source SAM_FREQ CUR (GET; SET when writable), SAM_FREQ RANGE,
//       CLOCK_VALID CUR
//     clock selector CUR (GET; SET when writable, 1-based pin)
//     feature unit MUTE CUR, VOLUME CUR (GET; SET when writable), VOLUME RANGE
//     terminal TE_LATENCY CUR
//     streaming interface (entity 0) ACT_ALT_SETTING CUR, VAL_ALT_SETTINGS
//       CUR, each when the interface's AS_GENERAL bmControls declares it
//   class 1.0
//     feature unit SET_CUR / GET_CUR on MUTE and VOLUME, GET_MIN, GET_MAX,
//     GET_RES on VOLUME
//     endpoint SET_CUR / GET_CUR SAMPLING_FREQ (bmRequestType 0x22 / 0xA2)
//       when the endpoint's class-specific descriptor has bmAttributes D0;
//       a rate the format type descriptor does not offer stalls;
//       synchronisation endpoints are no data endpoints and answer nothing
//
// Sample rate: a clock (class 2.0) or a class 1.0 endpoint starts at the
// profile's "sampleRate" when it offers it, else at its first rate. The
// isochronous streams of the device model run at the current rate of their
// clock: the clock source that the clock path of their terminal (through
// selectors and multipliers) leads to, or, for class 1.0, the endpoint's own
// SAMPLING_FREQ. SET CUR changes it.
//
// Values start from the profile's "behaviour" section (clock rates and
// ranges, volume ranges, "sampleRate", and the optional "audioClass" object
// with "clockValid", "selectorPins", "terminalLatency", "validAltSettings"),
// with defaults derived from the descriptors.
// Quirks a test can play: odd answers for any request (DeviceModel::
// AnswerRequest, registered before the responder), stalls
// (DeviceModel::StallRequest), a clock that becomes invalid, selector and
// range answers that break the rules. Every control transfer lands in the
// device's request log with its setup packet and data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "simdevices/device_model.h"

namespace simdev {

class AudioClassResponder {
public:
    // Reads the audio function of the model's profile, sets the model's
    // streams to their clocks' rates and registers the responder as a
    // request handler of the model. The responder lives as long as the
    // model's handler list.
    static std::shared_ptr<AudioClassResponder> Attach(DeviceModel& model);

    explicit AudioClassResponder(const Profile& profile);

    std::optional<TransferResult> Handle(DeviceModel& model, const SetupPacket& setup, std::uint8_t* data);

    // --- what the device holds ---
    std::uint16_t BcdAdc() const { return bcdADC_; }
    std::uint8_t ControlInterface() const { return controlInterface_; }
    std::uint32_t ClockRate(std::uint8_t clockId) const;
    bool ClockValid(std::uint8_t clockId) const;
    std::uint8_t SelectorPin(std::uint8_t selectorId) const;
    std::int16_t Volume(std::uint8_t unitId, std::uint8_t channel) const;
    bool Mute(std::uint8_t unitId, std::uint8_t channel) const;
    // The rate an isochronous data endpoint runs at (its clock's, class 2.0).
    std::uint32_t EndpointRate(std::uint8_t endpoint) const;

    // --- quirks ---
    // The clock loses (or regains) its signal. While invalid, GET CUR
    // SAM_FREQ answers 0 or stalls.
    enum class InvalidClockAnswer { Zero, Stall };
    void SetClockValid(std::uint8_t clockId, bool valid, InvalidClockAnswer answer = InvalidClockAnswer::Zero);
    // An external clock loses its signal: CLOCK_VALID becomes 0 and the
    // device reports the change on its interrupt endpoint.
    void LoseClock(DeviceModel& model, std::uint8_t clockId, InvalidClockAnswer answer = InvalidClockAnswer::Zero);
    // Raw bytes for a selector's GET CUR (pin 0, a pin above bNrInPins, two
    // bytes...).
    void SetSelectorAnswer(std::uint8_t selectorId, Bytes answer);
    // Raw bytes for a clock's RANGE answer (odd tables, short answers, a
    // count larger than the bytes sent).
    void SetRangeAnswer(std::uint8_t clockId, Bytes answer);
    // Raw bytes for a feature unit channel's volume range (class 2.0 RANGE
    // answer; class 1.0 the three 2-byte MIN, MAX, RES answers in a row).
    void SetVolumeRangeAnswer(std::uint8_t unitId, std::uint8_t channel, Bytes answer);
    // A frequency the clock reports whatever was set.
    void SetReportedRate(std::uint8_t clockId, std::optional<std::uint32_t> hz);
    // Overrides what the class-specific endpoint descriptors declare: every
    // class 1.0 endpoint has (true) or lacks (false) the SAMPLING_FREQ control.
    void SetEndpointRateControl(bool present) { endpointRateControl_ = present; }

    // Class 2.0 connector control of a terminal whose bmControls declare it
    // (D3..2): GET CUR answers {bNrChannels, bmChannelConfig, iChannelNames
    // 0} of what is plugged, nothing until a jack is. A plug or an unplug is
    // reported on the interrupt endpoint (the terminal's CONNECTOR control).
    // False for an entity that is no terminal with that control.
    bool SetConnector(DeviceModel& model, std::uint8_t terminalId, std::uint32_t channelConfig);
    std::uint32_t Connector(std::uint8_t terminalId) const;

    // A class 2.0 interrupt message (6 bytes: bInfo, bAttribute, wValue,
    // wIndex) for a control change of an entity, as the device sends it on its
    // audio control interrupt endpoint.
    Bytes InterruptMessage(std::uint8_t entity, std::uint8_t controlSelector, std::uint8_t channel) const;
    std::optional<std::uint8_t> InterruptEndpoint() const { return interruptEndpoint_; }

private:
    struct Clock {
        std::uint8_t controls = 0;
        std::vector<std::uint32_t> rates;
        std::vector<RateRange> ranges;
        std::uint32_t current = 0;
        bool valid = true;
        InvalidClockAnswer invalidAnswer = InvalidClockAnswer::Zero;
        std::optional<Bytes> rangeOverride;
        std::optional<std::uint32_t> reported;
        bool Offers(std::uint32_t hz) const;
    };
    struct Selector {
        std::vector<std::uint8_t> pins;
        std::uint8_t controls = 0;  // bmControls D1..0: the selector control
        std::uint8_t current = 1;
        std::optional<Bytes> answerOverride;
    };
    struct FeatureUnit {
        std::vector<std::uint32_t> controls;  // per channel, 0 = master
        std::map<std::uint8_t, std::int16_t> volume;
        std::map<std::uint8_t, std::uint8_t> mute;
        ControlRange range;
        std::map<std::uint8_t, Bytes> rangeOverride;
    };
    struct Stream {
        std::uint8_t interfaceNumber = 0;
        std::uint32_t alternates = 0;  // bit per alternate setting present
        std::uint8_t controls = 0;     // class 2.0 AS_GENERAL bmControls of its alternate settings together
        std::optional<std::uint32_t> validMask;
    };

    std::optional<TransferResult> Uac2Interface(DeviceModel& model, const SetupPacket& s, std::uint8_t* data);
    std::optional<TransferResult> Uac1Interface(const SetupPacket& s, std::uint8_t* data);
    std::optional<TransferResult> Uac1Endpoint(DeviceModel& model, const SetupPacket& s, std::uint8_t* data);
    std::optional<TransferResult> FeatureUnitRequest(FeatureUnit& unit, const SetupPacket& s, std::uint8_t* data);
    // The alternate setting whose descriptors describe a class 1.0 endpoint
    // now: the current one of its interface, else the first that has it.
    const AltSetting* EndpointAlt(const DeviceModel& model, std::uint8_t endpoint) const;
    // The clock source a clock entity leads to (through selectors at their
    // current pins and multipliers), if any.
    std::optional<std::uint8_t> ClockSourceOf(std::uint8_t entity) const;
    // Sets every class 2.0 data endpoint to the current rate of its clock.
    void SyncEndpointRates(DeviceModel& model);

    ConfigurationModel config_;
    std::uint16_t bcdADC_ = 0;
    std::uint8_t controlInterface_ = 0xFF;
    std::map<std::uint8_t, Clock> clocks_;
    std::map<std::uint8_t, Selector> selectors_;
    std::map<std::uint8_t, std::uint8_t> multipliers_;  // clock multiplier id -> its bCSourceID
    std::map<std::uint8_t, FeatureUnit> featureUnits_;
    std::map<std::uint8_t, std::uint32_t> terminalLatency_;  // terminal id -> latency
    std::map<std::uint8_t, std::uint8_t> terminalClock_;     // class 2.0 terminal id -> bCSourceID
    std::map<std::uint8_t, std::uint32_t> connectors_;      // class 2.0 terminal with a connector control -> plugged channels
    std::map<std::uint8_t, Stream> streams_;                // interface number -> stream
    std::map<std::uint8_t, std::uint8_t> endpointTerminal_;  // class 2.0 data endpoint -> bTerminalLink
    std::map<std::uint8_t, std::uint32_t> endpointRates_;
    std::vector<std::uint8_t> isoEndpoints_;  // isochronous data endpoints (no feedback, no synchronisation)
    std::optional<std::uint8_t> interruptEndpoint_;
    std::optional<bool> endpointRateControl_;
};

}  // namespace simdev
