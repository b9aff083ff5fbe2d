// The statistics section of the main job's report (see simhost_statistics.h).

#include "simhost_statistics.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "simhost_interface.h"
#include "simhost_report.h"
#include "simregistry.h"

#include "nembra_ioctl.h"
#include "nembra_statistics.h"
#include "xstatus.h"

namespace sim {

namespace {

// The process's one buffer is sized to a single statistics record, the largest answer any request
// here expects; the small inputs (the enable flag and the reset flag) pass through the same buffer
// via Control.
constexpr ULONG kBufferSize = sizeof(DeviceStatistics);

// A timing triple, or null when the driver has no value.
Json::Value Timing(const StatisticsTiming& t) {
    // The result is null only when all three values are negative. {-1,-1,-1} gives null, but
    // {-1,5,5} still gives an object with min -1.
    if (t.minimum < 0 && t.maximum < 0 && t.last < 0) return Json::Value(Json::nullValue);
    Json::Value v(Json::objectValue);
    v["min"] = t.minimum;
    v["max"] = t.maximum;
    v["last"] = t.last;
    return v;
}

// Only the low byte is printed, so 0x181 becomes "0x81". The eight characters hold "0xFF" and the
// terminator.
std::string Hex2(std::uint32_t v) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", v & 0xFF);
    return text;
}

// The UTF-16 name is taken up to its first zero, or the whole array when there is none. Each
// character at or above 0x80 becomes '?', so "Aü" reads "A?".
std::string StreamName(const StreamStatisticsEntry& e) {
    std::string name;
    for (char16_t c : e.name) {
        if (c == 0) break;
        name += static_cast<char>(c < 0x80 ? c : '?');
    }
    return name;
}

// The totals are summed after widening to 64 bits, so two counters near 4e9 do not wrap. The
// last-status fields appear only when their counter is nonzero.
Json::Value Stream(const StreamStatisticsEntry& e) {
    Json::Value s(Json::objectValue);
    s["name"] = StreamName(e);
    s["endpoint"] = Hex2(e.endpointAddress);
    s["run_state"] = e.runState;
    s["packets"] = static_cast<Json::UInt64>(e.nonEmptyPackets) + e.emptyPackets;
    s["packets_with_data"] = e.nonEmptyPackets;
    s["empty_packets"] = e.emptyPackets;
    s["errors"] = static_cast<Json::UInt64>(e.failedRequests) + e.failedPackets;
    s["failed_requests"] = e.failedRequests;
    s["failed_packets"] = e.failedPackets;
    if (e.failedPackets != 0) s["last_failed_packet_status"] = Hex32(e.lastFailedPacketStatus);
    if (e.failedRequests != 0) s["last_failed_request_usbd_status"] = Hex32(e.lastFailedUsbdStatus);
    s["wrong_length_packets"] = e.wrongLengthPackets;
    s["oversized_packets"] = e.oversizedPackets;
    s["late"] = e.lateRequests;
    s["missed"] = e.underruns;
    s["stalls"] = e.stalls;
    s["requests_completed"] = e.requestsCompleted;
    return s;
}

// Bytes and messages of the ports of one direction.
Json::Value Midi(const MidiPortStatisticsList& ports) {
    Json::UInt64 bytes = 0, messages = 0;
    // At most the first four entries are summed, whatever count says, and "ports" reports that
    // clamped number.
    const std::uint32_t n = ports.count < 4 ? ports.count : 4;
    for (std::uint32_t i = 0; i < n; ++i) {
        bytes += MidiCoderCounter(ports.entries[i], kMidiCoderBytesTaken);
        messages += MidiCoderCounter(ports.entries[i], kMidiCoderMessagesCompleted);
    }
    Json::Value v(Json::objectValue);
    v["ports"] = n;
    v["bytes"] = bytes;
    v["messages"] = messages;
    return v;
}

}  // namespace

// Condenses one record into engine states, at most three streams, the pump's period count and
// timings, and the MIDI totals. Read adds the step and the simulated time.
Json::Value StatisticsRead(const DeviceStatistics& record) {
    Json::Value read(Json::objectValue);
    read["engine_state"] = record.engineState;
    read["start_monitor_state"] = record.monitorState;
    Json::Value streams(Json::arrayValue);
    const StreamStatisticsEntry* closing = nullptr;  // the data stream that ends each period
    // At most three stream entries are read, even when the count is larger.
    const std::uint32_t n = record.streams.count < 3 ? record.streams.count : 3;
    for (std::uint32_t i = 0; i < n; ++i) {
        const StreamStatisticsEntry& e = record.streams.entries[i];
        streams.append(Stream(e));
        // Feedback streams never close a period. The first data stream is taken, and a later one
        // replaces it only if it is an output. Example: [capture(input), feedback,
        // playback(output)] picks capture, skips feedback, then switches to playback. With two
        // outputs, the last one wins.
        if (e.feedback == 0 && (closing == nullptr || e.input == 0)) closing = &e;
    }
    read["streams"] = streams;

    Json::Value pump(Json::objectValue);
    pump["period_ms"] = 1;
    // Each completed request covers msPerRequest one-millisecond periods. For example, 250
    // requests of 4 ms give 1000 periods. With no data stream the count is 0 and counted_on is
    // left out.
    pump["periods"] = closing != nullptr ? static_cast<Json::UInt64>(closing->requestsCompleted) * closing->msPerRequest
                                         : Json::UInt64(0);
    if (closing != nullptr) pump["counted_on"] = StreamName(*closing);
    Json::Value timing(Json::objectValue);
    timing["take_period"] = Timing(record.engineTiming[kEngineTimingTakePeriod]);
    timing["fill_period"] = Timing(record.engineTiming[kEngineTimingFillPeriod]);
    timing["plugin_capture"] = Timing(record.engineTiming[kEngineTimingPluginCapture]);
    timing["plugin_playback"] = Timing(record.engineTiming[kEngineTimingPluginPlayback]);
    timing["asio_playback"] = Timing(record.engineTiming[kEngineTimingAsioPlayback]);
    timing["asio_capture"] = Timing(record.engineTiming[kEngineTimingAsioCapture]);
    timing["bus_time_query"] = Timing(record.busTimeQuery);
    pump["timing_us"] = timing;
    pump["asio_silence_insertions"] = record.asioSilenceInsertions;
    read["pump"] = pump;

    Json::Value midi(Json::objectValue);
    midi["in"] = Midi(record.midiInputPorts);
    midi["out"] = Midi(record.midiOutputPorts);
    read["midi"] = midi;
    return read;
}

StatisticsReader::StatisticsReader() {
    // The process and its buffer are made once and kept for the reader's whole life, across every
    // Open and Close.
    process_ = simk::CreateProcess("simhost-statistics.exe");
    buffer_ = static_cast<std::uint8_t*>(simk::UserAllocate(process_, kBufferSize));
}

StatisticsReader::~StatisticsReader() {
    // The handle is closed before its owning process is destroyed.
    Close();
    simk::DestroyProcess(process_);
}

void StatisticsReader::Note(const std::string& text) {
    // Entry() uses device_, so Open must have set it before any note. A text already present is
    // not added again, so a failure repeated on every step appears once.
    Json::Value& notes = Entry()["notes"];
    for (const Json::Value& n : notes) {
        if (n.asString() == text) return;
    }
    notes.append(text);
}

NTSTATUS StatisticsReader::Control(ULONG code, const void* input, ULONG inputLength, ULONG outputLength,
                                   ULONG_PTR* bytes) {
    // Requests and answers travel through buffer_, so a successful answer must be copied out
    // before the next request.
    return ProcessControl(process_, handle_, buffer_, code, input, inputLength, outputLength, bytes);
}

void StatisticsReader::Open(PDEVICE_OBJECT pdo, const std::string& device) {
    // The entry is created only the first time a device name is seen, and order_ keeps first-open
    // order. Reopening after the device runs again reuses the entry, so reads accumulate.
    if (entries_.find(device) == entries_.end()) {
        order_.push_back(device);
        Json::Value e(Json::objectValue);
        e["device"] = device;
        e["reads"] = Json::Value(Json::arrayValue);
        e["notes"] = Json::Value(Json::arrayValue);
        entries_[device] = e;
    }
    device_ = device;
    const OpenedInterface connection = OpenDeviceInterfaceChecked(process_, pdo, buffer_);
    if (connection.created) Entry()["interface"] = connection.link;
    // On failure handle_ and pdo_ are left as they were, and later Reads do nothing while handle_
    // is null.
    if (connection.handle == nullptr) {
        Note(connection.failure + ": statistics not read");
        return;
    }
    handle_ = connection.handle;
    pdo_ = pdo;
    ULONG_PTR bytes = 0;
    // The pump's durations are measured only while a handle asks for them.
    const std::uint32_t enable = 1;
    const NTSTATUS status = Control(IOCTL_NEMBRA_ENABLE_TIMING_STATISTICS, &enable, sizeof(enable), 0, &bytes);
    // A failed enable is only noted. The handle stays open and Read still runs.
    if (!NT_SUCCESS(status)) Note("enabling timing statistics failed: " + Hex32(static_cast<ULONG>(status)));
}

void StatisticsReader::Close() {
    if (handle_ == nullptr) return;
    simk::CloseUserHandle(process_, handle_);
    handle_ = nullptr;
    pdo_ = nullptr;
}

void StatisticsReader::Read(const std::string& step) {
    if (handle_ == nullptr) return;
    // A reset flag of 0 reads the counters without clearing them, so each read shows totals since
    // the counters last started.
    const std::uint32_t reset = 0;
    ULONG_PTR bytes = 0;
    const NTSTATUS status =
        Control(IOCTL_NEMBRA_GET_DEVICE_STATISTICS, &reset, sizeof(reset), sizeof(DeviceStatistics), &bytes);
    // This status is noted once per device, since Note drops repeats, and no read is recorded for
    // that step.
    if (static_cast<ULONG>(status) == XSTATUS_INVALID_DEVICE_STATE) {
        Note("the driver refuses requests while the device is not started: no statistics then");
        return;
    }
    // An answer shorter than a full record counts as a failure, together with its byte count.
    if (!NT_SUCCESS(status) || bytes != sizeof(DeviceStatistics)) {
        Note("reading the statistics failed: " + Hex32(static_cast<ULONG>(status)) + ", " + std::to_string(bytes) +
             " bytes");
        return;
    }
    auto record = std::make_unique<DeviceStatistics>();
    // The record is copied out of the shared buffer into its own allocation before it is
    // condensed.
    std::memcpy(record.get(), buffer_, sizeof(DeviceStatistics));
    Json::Value read = StatisticsRead(*record);
    read["step"] = step;
    // Ticks are divided as a double, so fractions of a millisecond survive. The text prints them
    // with four decimals.
    read["simulated_ms"] = static_cast<double>(simk::Now()) / simk::kTicksPerMs;
    Entry()["reads"].append(read);
}

Json::Value StatisticsReader::Section() const {
    Json::Value out(Json::arrayValue);
    // at() cannot throw here, because Open adds every name in order_ to entries_.
    for (const std::string& d : order_) out.append(entries_.at(d));
    return out;
}

namespace {

std::string TimingText(const Json::Value& t) {
    // A null timing, meaning the driver had no value, prints as "none". Otherwise it prints
    // min/max/last as integers.
    if (t.isNull()) return "none";
    return std::to_string(t["min"].asInt()) + "/" + std::to_string(t["max"].asInt()) + "/" +
           std::to_string(t["last"].asInt());
}

}  // namespace

void StatisticsText(const Json::Value& section, std::ostream& out) {
    // An empty section prints nothing. For each device there is one header, then per read the
    // state line, one line per stream, the pump line and the MIDI line, and finally the device's
    // notes.
    for (const auto& d : section) {
        out << "  statistics of " << d["device"].asString() << ", as a user program reads them";
        if (d.isMember("interface")) out << " through " << d["interface"].asString();
        out << ":\n";
        for (const auto& r : d["reads"]) {
            char at[64];
            std::snprintf(at, sizeof(at), "%.4f", r["simulated_ms"].asDouble());
            out << "    after " << r["step"].asString() << " (" << at << " ms): engine state "
                << r["engine_state"].asUInt() << ", start monitor " << r["start_monitor_state"].asUInt() << "\n";
            for (const auto& s : r["streams"]) {
                out << "      " << s["name"].asString() << " " << s["endpoint"].asString() << ": packets "
                    << s["packets"].asUInt64() << " (with data " << s["packets_with_data"].asUInt() << ", empty "
                    << s["empty_packets"].asUInt() << "), errors " << s["errors"].asUInt64() << " (failed requests "
                    << s["failed_requests"].asUInt() << ", failed packets " << s["failed_packets"].asUInt()
                    << ", wrong length " << s["wrong_length_packets"].asUInt() << ", oversized "
                    << s["oversized_packets"].asUInt() << "), late " << s["late"].asUInt() << ", missed "
                    << s["missed"].asUInt() << "\n";
            }
            const Json::Value& p = r["pump"];
            const Json::Value& t = p["timing_us"];
            out << "      pump: " << p["periods"].asUInt64() << " periods of " << p["period_ms"].asUInt() << " ms";
            if (p.isMember("counted_on")) out << " (the " << p["counted_on"].asString() << " stream's requests)";
            // The text shows five of the seven timings. The two ASIO timings and the silence
            // insertions stay only in the JSON.
            out << "; us min/max/last: take period " << TimingText(t["take_period"]) << ", fill period "
                << TimingText(t["fill_period"]) << ", plug-in capture " << TimingText(t["plugin_capture"])
                << ", plug-in playback " << TimingText(t["plugin_playback"]) << ", bus time query "
                << TimingText(t["bus_time_query"]) << "\n";
            const Json::Value& m = r["midi"];
            out << "      MIDI: in " << m["in"]["bytes"].asUInt64() << " bytes, " << m["in"]["messages"].asUInt64()
                << " messages; out " << m["out"]["bytes"].asUInt64() << " bytes, " << m["out"]["messages"].asUInt64()
                << " messages\n";
        }
        for (const auto& n : d["notes"]) out << "    " << n.asString() << "\n";
    }
}

}  // namespace sim
