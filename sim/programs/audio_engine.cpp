// audio_engine: the Windows audio engine as a program of the simulated
// machine. It finds the endpoints a kernel-streaming driver publishes, opens
// their filters, reads what the engine reads of them (pins, topology, jacks,
// modes, proposed format, volume), intersects a format, creates a pin, walks
// its states and keeps frames queued while it runs, reading the position and
// watching the control-change and jack events; and it moves MIDI bytes.
//
//   audio_engine [--json FILE] list
//   audio_engine [--json FILE] tone FILE.wav [--seconds S] [--rate R] [--channels C] [--bits B] [--frequency HZ]
//   audio_engine [--json FILE] play FILE.wav [--render REF] [--tail-ms N] [--rate device]
//   audio_engine [--json FILE] record FILE.wav [--seconds S] [--capture REF] [--rate R] [--channels C] [--bits B]
//   audio_engine [--json FILE] loop PLAY.wav RECORD.wav [--render REF] [--capture REF] [--tail-ms N]
//   audio_engine [--json FILE] watch [--render REF | --capture REF] [--seconds S]
//   audio_engine [--json FILE] midi [--out REF] [--in REF] [--send HEX] [--seconds S]
//
// Files are Windows paths (C: is the program's drive, Z: the host folders
// handed to it). REF is an endpoint's reference string; without one the
// first PCM endpoint of the direction (lowest reference string) is used.
// `play` keeps the pin running --tail-ms (100) after its last frame, until
// the device has played it; with --rate device it plays at the endpoint's
// current rate (the rate of the format the driver proposes), the file
// converted to it, as the shared-mode engine plays in the endpoint's format,
// so a play never sets the device's rate; `loop` plays and records at once, with the same
// format, recording --tail-ms (200) past the end, and compares what came
// back with what was played (after the first frame that is not silence on
// both sides). A readable report goes to standard output as the program
// goes; --json writes the whole result as one JSON object to FILE at the end.
//
// Exit codes: 0 done (for loop: the recording holds the played samples bit
// for bit), 1 the device or a stream failed (or loop found a difference),
// 2 bad command line, 3 a sound file cannot be read or written, 4 (play
// only) the device changed under a running stream (its rate, format or buffer size: the
// driver stopped the stream, the endpoint stayed), which ends the command
// within kQuietMs of the stream's last frame; starting it again plays at
// the device's new settings.

#include "audio_engine_ks.h"
#include "audio_engine_wav.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using engine::Hex;
using engine::Utf8;
using engine::Wide;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFile = 3;
constexpr int kExitDeviceChanged = 4;

// Frames queued on a pin while it runs (10 ms each).
constexpr std::uint32_t kQueuedFrames = 4;
// How long past the expected end a stream may take before it counts as stalled.
constexpr std::uint32_t kStallMs = 5000;
// How long a running stream may go without a completed frame before the
// client asks the endpoint whether its format changed under the stream.
constexpr std::uint32_t kQuietMs = 200;

Json::Value g_out(Json::objectValue);
std::u16string g_jsonPath;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void Finish(int code) {
    g_out["exit_code"] = code;
    if (!g_jsonPath.empty()) {
        Json::StreamWriterBuilder b;
        b["indentation"] = " ";
        const std::string text = Json::writeString(b, g_out) + "\n";
        std::FILE* f = _wfopen(g_jsonPath.c_str(), u"wb");
        if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
            std::fprintf(stderr, "audio_engine: cannot write %s\n", Utf8(g_jsonPath).c_str());
            if (code == kExitOk) code = kExitFile;
        }
        if (f != nullptr) std::fclose(f);
    }
    std::fflush(stdout);
    std::exit(code);
}

[[noreturn]] void Fail(int code, const std::string& message) {
    g_out["error"] = message;
    std::fprintf(stderr, "audio_engine: %s\n", message.c_str());
    Say("error: %s", message.c_str());
    Finish(code);
}

// ---------------------------------------------------------------------------
// Command line

struct Args {
    std::string command;
    std::vector<std::string> files;
    std::map<std::string, std::string> options;

    bool Has(const std::string& name) const { return options.count(name) != 0; }
    std::string Text(const std::string& name, const std::string& fallback = std::string()) const {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
    std::uint32_t Number(const std::string& name, std::uint32_t fallback, std::uint32_t low, std::uint32_t high) const {
        auto it = options.find(name);
        if (it == options.end()) return fallback;
        char* end = nullptr;
        const unsigned long value = std::strtoul(it->second.c_str(), &end, 10);
        if (end == it->second.c_str() || *end != 0 || value < low || value > high) {
            Fail(kExitUsage, "--" + name + ": " + it->second + " is not " + std::to_string(low) + ".." +
                                 std::to_string(high));
        }
        return static_cast<std::uint32_t>(value);
    }
};

const char kUsage[] =
    "usage: audio_engine [--json FILE] list\n"
    "       audio_engine [--json FILE] tone FILE.wav [--seconds S] [--rate R] [--channels C] [--bits B] [--frequency HZ]\n"
    "       audio_engine [--json FILE] play FILE.wav [--render REF] [--tail-ms N] [--rate device]\n"
    "       audio_engine [--json FILE] record FILE.wav [--seconds S] [--capture REF] [--rate R] [--channels C] [--bits B]\n"
    "       audio_engine [--json FILE] loop PLAY.wav RECORD.wav [--render REF] [--capture REF] [--tail-ms N]\n"
    "       audio_engine [--json FILE] watch [--render REF | --capture REF] [--seconds S]\n"
    "       audio_engine [--json FILE] midi [--out REF] [--in REF] [--send HEX] [--seconds S]\n";

Args Parse(int argc, char** argv) {
    static const std::map<std::string, std::size_t> kFiles = {{"list", 0}, {"tone", 1},  {"play", 1}, {"record", 1},
                                                               {"loop", 2}, {"watch", 0}, {"midi", 0}};
    static const char* const kOptions[] = {"json",     "render", "capture", "seconds", "rate", "channels", "bits",
                                           "frequency", "tail-ms", "out",    "in",      "send"};
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            const std::string name = arg.substr(2);
            if (std::find(std::begin(kOptions), std::end(kOptions), name) == std::end(kOptions)) {
                Fail(kExitUsage, "unknown option " + arg + "\n" + kUsage);
            }
            if (i + 1 >= argc) Fail(kExitUsage, arg + " needs a value");
            a.options[name] = argv[++i];
        } else if (a.command.empty()) {
            a.command = arg;
        } else {
            a.files.push_back(arg);
        }
    }
    g_jsonPath = Wide(a.Text("json"));
    auto known = kFiles.find(a.command);
    if (known == kFiles.end()) Fail(kExitUsage, (a.command.empty() ? "no command" : "unknown command " + a.command) + "\n" + kUsage);
    if (a.files.size() != known->second) {
        Fail(kExitUsage, a.command + " takes " + std::to_string(known->second) + " file(s)\n" + kUsage);
    }
    return a;
}

// ---------------------------------------------------------------------------
// Endpoints

std::vector<engine::Endpoint> Endpoints(bool report) {
    std::vector<std::string> unpaired;
    std::vector<engine::Endpoint> list = engine::ListEndpoints(&unpaired);
    if (report) {
        Json::Value endpoints(Json::arrayValue);
        Say("endpoints: %zu", list.size());
        for (const engine::Endpoint& e : list) {
            endpoints.append(engine::EndpointJson(e));
            Say("  %-7s %-4s %s \"%s\"", e.render ? "render" : "capture", e.midi ? "midi" : "pcm",
                Utf8(e.reference).c_str(), e.friendlyName.c_str());
        }
        g_out["endpoints"] = endpoints;
        if (!unpaired.empty()) {
            Json::Value list2(Json::arrayValue);
            for (const std::string& u : unpaired) {
                list2.append(u);
                Say("  not an endpoint: %s", u.c_str());
            }
            g_out["unpaired_interfaces"] = list2;
        }
    }
    return list;
}

// The endpoint named by reference, or the first of its kind and direction.
const engine::Endpoint* Choose(const std::vector<engine::Endpoint>& list, bool render, bool midi,
                               const std::string& reference) {
    const engine::Endpoint* best = nullptr;
    for (const engine::Endpoint& e : list) {
        if (e.render != render || e.midi != midi) continue;
        if (!reference.empty()) {
            if (Utf8(e.reference) == reference) return &e;
            continue;
        }
        if (best == nullptr || e.reference < best->reference) best = &e;
    }
    return best;
}

// ---------------------------------------------------------------------------
// A session: one endpoint's filter, its events and its pin.

struct Session {
    const engine::Endpoint* endpoint = nullptr;
    engine::KsObject filter;
    engine::FilterInfo info;
    Json::Value json = Json::Value(Json::objectValue);
    std::vector<std::unique_ptr<engine::EventWatch>> events;
    std::unique_ptr<engine::StreamPin> pin;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE proposed{};
    bool haveProposed = false;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    std::uint32_t blockAlign = 0;
    std::uint32_t containerBytes = 0;
    // Render: PlayOffset after each completed frame.
    std::vector<std::uint64_t> positions;
};

void OpenSession(Session& s, const engine::Endpoint& e) {
    s.endpoint = &e;
    s.json["endpoint"] = Utf8(e.reference);
    s.json["friendly_name"] = e.friendlyName;
    if (!engine::OpenFilter(e, &s.filter, &s.json)) {
        Fail(kExitFailed, "cannot open the filter " + Utf8(e.reference) + " (error " +
                              std::to_string(s.json["open_error"].asUInt()) + ")");
    }
    Say("%s filter %s opened", e.render ? "render" : "capture", Utf8(e.reference).c_str());
    s.info = engine::ReadFilter(s.filter, &s.json);
    Say("  pins %u (streaming %d, bridge %d), nodes %u, connections %u", static_cast<unsigned>(s.info.pins.size()),
        s.info.streamingPin, s.info.bridgePin, static_cast<unsigned>(s.info.nodes.size()),
        static_cast<unsigned>(s.info.connections.size()));
    if (s.info.bridgePin >= 0 && s.info.pins[static_cast<std::size_t>(s.info.bridgePin)].hasCategory) {
        Say("  form factor: %s",
            engine::FormFactor(s.info.pins[static_cast<std::size_t>(s.info.bridgePin)].category).c_str());
    }
    if (s.info.streamingPin < 0) Fail(kExitFailed, "the filter " + Utf8(e.reference) + " has no streaming pin");
    if (e.midi) return;

    engine::ReadAudioProperties(s.filter, s.info, &s.json, &s.proposed, &s.haveProposed);
    const Json::Value& jacks = s.json["jacks"]["descriptions"];
    if (jacks.isArray()) {
        for (const Json::Value& j : jacks) {
            Say("  jack: mapping %s, colour %s, %s", j["channel_mapping"].asCString(), j["color"].asCString(),
                j["connected"].asBool() ? "connected" : "not connected");
        }
    }
    if (s.haveProposed) {
        const WAVEFORMATEXTENSIBLE w = s.proposed.WaveFormatExt;
        Say("  proposed format: %u ch, %u bit (%u valid), %u Hz", w.Format.nChannels, w.Format.wBitsPerSample,
            w.Samples.wValidBitsPerSample, w.Format.nSamplesPerSec);
    }
    engine::ReadVolume(s.filter, s.info, &s.json);
    // A filter without a volume node has a sentence there, not levels.
    const Json::Value& volume = s.json["volume"];
    const Json::Value& levels = volume.isObject() ? volume["levels"] : Json::Value::nullSingleton();
    if (levels.isArray() && !levels.empty() && levels[0].isMember("level")) {
        Say("  volume: %u channel(s), channel 0 at %d/65536 dB", levels.size(), levels[0]["level"].asInt());
    }

    // The engine's registrations: control changes of the volume and mute
    // nodes, jack information changes of the filter.
    auto watch = [&](const char* name, const GUID& set, std::uint32_t id, int node) {
        auto w = std::make_unique<engine::EventWatch>(name);
        const engine::IoResult r = w->Enable(s.filter, set, id, node);
        Say("  event %s: enable %s", name, Hex(r.status).c_str());
        s.events.push_back(std::move(w));
    };
    if (s.info.volumeNode >= 0) watch("volume control change", KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, s.info.volumeNode);
    if (s.info.muteNode >= 0) watch("mute control change", KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, s.info.muteNode);
    watch("jack info change", KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_JACKINFOCHANGE, -1);
}

void PollEvents(Session& s) {
    for (auto& w : s.events) {
        if (w->Poll()) {
            Say("  %s: %s signalled at %u ms", Utf8(s.endpoint->reference).c_str(), w->Json()["event"].asCString(),
                GetTickCount());
        }
    }
}

// Intersects, creates the pin (and checks that a second instance and the
// bridge pin are refused) and walks it to PAUSE.
void PreparePin(Session& s, std::uint32_t channels, std::uint32_t bits, std::uint32_t rate) {
    const auto streaming = static_cast<std::uint32_t>(s.info.streamingPin);
    if (!engine::IntersectAudio(s.filter, streaming, channels, bits, rate, &s.format, &s.json)) {
        Fail(kExitFailed, "no format of " + Utf8(s.endpoint->reference) + " for " +
                              s.json["intersection"]["asked"].asString() + " (" +
                              s.json["intersection"]["status"].asString() + ")");
    }
    const WAVEFORMATEXTENSIBLE w = s.format.WaveFormatExt;
    s.blockAlign = w.Format.nBlockAlign;
    s.containerBytes = w.Format.wBitsPerSample / 8;
    if (w.Format.nChannels != channels || s.containerBytes < 2 || s.containerBytes > 4 ||
        s.blockAlign != channels * s.containerBytes) {
        Fail(kExitFailed, "the intersection gave a format the client cannot fill");
    }
    Say("  format: %u ch, %u bit container, %u valid, %u Hz, block %u", w.Format.nChannels, w.Format.wBitsPerSample,
        w.Samples.wValidBitsPerSample, w.Format.nSamplesPerSec, s.blockAlign);
    const std::uint32_t frameBytes = rate / 100 * s.blockAlign;  // 10 ms
    s.pin = std::make_unique<engine::StreamPin>(s.endpoint->render, frameBytes, kQueuedFrames);
    DWORD error = s.pin->Create(s.filter, streaming, &s.format, sizeof s.format);
    s.json["pin_create"] = static_cast<Json::UInt>(error);
    if (error != 0) Fail(kExitFailed, "KsCreatePin on " + Utf8(s.endpoint->reference) + " failed with " + std::to_string(error));
    {
        engine::StreamPin second(s.endpoint->render, frameBytes, 1);
        s.json["second_instance"] = static_cast<Json::UInt>(second.Create(s.filter, streaming, &s.format, sizeof s.format));
        if (s.info.bridgePin >= 0) {
            engine::StreamPin bridge(s.endpoint->render, frameBytes, 1);
            s.json["bridge_pin_create"] = static_cast<Json::UInt>(
                bridge.Create(s.filter, static_cast<std::uint32_t>(s.info.bridgePin), &s.format, sizeof s.format));
        }
    }
    Say("  pin created (a second instance: error %u, the bridge pin: error %u)", s.json["second_instance"].asUInt(),
        s.json["bridge_pin_create"].asUInt());
    const engine::IoResult r = s.pin->WalkTo(KSSTATE_PAUSE);
    if (!r.ok()) Fail(kExitFailed, "state walk to PAUSE failed with " + Hex(r.status));
}

// Why a running stream went quiet, when the device changed under it (empty
// when it did not). nembra sets its streaming up again when the device's
// rate, format or ASIO buffer size changes: the streams of open pins are
// detached then and complete no frame again, while the filter stays and
// answers. So a stream that has run, then completes no frame for kQuietMs
// (none of them failed), on a filter that still answers, was stopped by
// such a change; the endpoint's proposed format then tells a change of
// rate or format. A stream that never ran, frames that fail, or a filter
// that no longer answers (the device gone) are failures of the stream.
std::string ChangeUnder(Session& s, bool ran) {
    if (s.pin->Failures() != 0) return std::string();
    Json::Value scratch(Json::objectValue);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE now{};
    bool haveNow = false;
    engine::ReadAudioProperties(s.filter, s.info, &scratch, &now, &haveNow);
    if (!haveNow) return std::string();
    const WAVEFORMATEXTENSIBLE& was = s.format.WaveFormatExt;
    const WAVEFORMATEXTENSIBLE& is = now.WaveFormatExt;
    if (is.Format.nSamplesPerSec != was.Format.nSamplesPerSec)
        return "the endpoint's rate is now " + std::to_string(is.Format.nSamplesPerSec) + " Hz (the stream's " +
               std::to_string(was.Format.nSamplesPerSec) + " Hz)";
    if (is.Format.nChannels != was.Format.nChannels || is.Format.wBitsPerSample != was.Format.wBitsPerSample)
        return "the endpoint's format is now " + std::to_string(is.Format.nChannels) + " ch, " +
               std::to_string(is.Format.wBitsPerSample) + " bit";
    if (!ran) return std::string();
    return "the driver stopped the stream and the endpoint stayed, at " + std::to_string(is.Format.nSamplesPerSec) +
           " Hz (its streaming was set up again, as for a new buffer size)";
}

// How RunPins ended.
struct RunOutcome {
    bool done = false;
    // Not empty: the device changed under the streams (see ChangeUnder).
    std::string changed;
};

// Runs the sessions' pins until every render pin has played its data and
// every capture pin has the bytes it wants: capture pins start first, frames
// are queued before RUN and kept queued as they complete. A stream that
// goes quiet for kQuietMs is looked at, and again every kQuietMs while it
// stays quiet: when the device changed under it the run ends there. A
// recording (record, loop) is not looked at: its bytes are checked whole,
// so it waits out the stall allowance as before.
RunOutcome RunPins(std::vector<Session*> sessions, std::uint32_t expectedMs, bool lookForChanges) {
    RunOutcome outcome;
    for (Session* s : sessions) s->pin->Fill();
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const Session* a, const Session* b) { return !a->endpoint->render && b->endpoint->render; });
    for (Session* s : sessions) {
        const engine::IoResult r = s->pin->SetState(KSSTATE_RUN);
        Say("%s pin RUN: %s", s->endpoint->render ? "render" : "capture", Hex(r.status).c_str());
        if (!r.ok()) return outcome;
    }
    const DWORD start = GetTickCount();
    DWORD lastProgress = start;
    DWORD lastLook = start;
    bool ran = false;
    for (;;) {
        bool progressed = false;
        bool finished = true;
        for (Session* s : sessions) {
            if (s->pin->Reap() > 0) {
                progressed = true;
                ran = true;
                s->pin->Fill();
                KSAUDIO_POSITION p{};
                if (s->endpoint->render && s->pin->Position(&p)) s->positions.push_back(p.PlayOffset);
            }
            PollEvents(*s);
            finished = finished && s->pin->Finished();
        }
        if (finished) {
            outcome.done = true;
            return outcome;
        }
        if (progressed) {
            lastProgress = GetTickCount();
            continue;
        }
        // Every kQuietMs of a quiet spell (a change may come after its start).
        if (lookForChanges && GetTickCount() - lastProgress >= kQuietMs && GetTickCount() - lastLook >= kQuietMs) {
            lastLook = GetTickCount();
            for (Session* s : sessions) {
                if (!s->pin->Finished()) outcome.changed = ChangeUnder(*s, ran);
                if (!outcome.changed.empty()) return outcome;
            }
        }
        if (GetTickCount() - start > expectedMs + kStallMs) return outcome;
        HANDLE oldest = nullptr;
        for (Session* s : sessions) {
            if (oldest == nullptr) oldest = s->pin->OldestEvent();
        }
        if (oldest != nullptr) {
            WaitForSingleObject(oldest, 2);
        } else {
            Sleep(1);
        }
    }
}

// RUN -> PAUSE -> ACQUIRE -> STOP (the position is 0 again at STOP), the pin
// closed, the registrations taken back and the filter closed.
void Teardown(Session& s) {
    if (s.pin) {
        const engine::IoResult r = s.pin->WalkTo(KSSTATE_STOP);
        KSAUDIO_POSITION at{};
        if (s.pin->Position(&at)) s.json["position_at_stop"] = static_cast<Json::UInt64>(at.PlayOffset);
        s.json["stop"] = Hex(r.status);
        s.json["states"] = s.pin->Log();
        s.json["frames_failed"] = s.pin->Failures();
        if (s.pin->Failures() != 0) s.json["first_failure"] = Hex(s.pin->FirstFailure());
        s.pin.reset();
    }
    PollEvents(s);
    Json::Value events(Json::arrayValue);
    for (auto& w : s.events) {
        w->Disable();
        events.append(w->Json());
    }
    s.events.clear();
    s.json["events"] = events;
    s.filter.Close();
}

Json::Value PositionJson(const Session& s, std::uint64_t played) {
    Json::Value v(Json::objectValue);
    bool monotonic = true;
    for (std::size_t i = 1; i < s.positions.size(); ++i) monotonic = monotonic && s.positions[i] >= s.positions[i - 1];
    v["readings"] = static_cast<Json::UInt>(s.positions.size());
    v["monotonic"] = monotonic;
    v["last_play_offset"] = static_cast<Json::UInt64>(s.positions.empty() ? 0 : s.positions.back());
    v["bytes_played"] = static_cast<Json::UInt64>(played);
    return v;
}

// Left-justified words to the pin's little-endian containers and back.
std::vector<std::uint8_t> ToContainers(const std::vector<std::int32_t>& words, std::uint32_t bytes) {
    std::vector<std::uint8_t> out(words.size() * bytes);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint32_t w = static_cast<std::uint32_t>(words[i]) >> (32 - 8 * bytes);
        for (std::uint32_t b = 0; b < bytes; ++b) out[i * bytes + b] = static_cast<std::uint8_t>(w >> (8 * b));
    }
    return out;
}

std::vector<std::int32_t> FromContainers(const std::vector<std::uint8_t>& data, std::uint32_t bytes) {
    std::vector<std::int32_t> out(data.size() / bytes);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t w = 0;
        for (std::uint32_t b = 0; b < bytes; ++b) w |= std::uint32_t(data[i * bytes + b]) << (8 * b);
        out[i] = static_cast<std::int32_t>(w << (32 - 8 * bytes));
    }
    return out;
}

// What the report says of a sound file played or recorded.
Json::Value WavJson(const std::string& path, const engine::WavData& wav) {
    Json::Value v(Json::objectValue);
    v["file"] = path;
    v["rate"] = wav.format.rate;
    v["channels"] = wav.format.channels;
    v["bits"] = wav.format.bits;
    v["frames"] = static_cast<Json::UInt64>(wav.Frames());
    return v;
}

engine::WavData ReadInput(const std::string& path) {
    engine::WavData wav;
    std::string error;
    if (!engine::ReadWav(Wide(path), &wav, &error)) Fail(kExitFile, error);
    g_out["played"] = WavJson(path, wav);
    Say("playing %s: %u ch, %u bit, %u Hz, %llu frames", path.c_str(), wav.format.channels, wav.format.bits,
        wav.format.rate, static_cast<unsigned long long>(wav.Frames()));
    return wav;
}

// The sound at another rate, each frame taken between the two nearest of
// the file (linear interpolation).
engine::WavData Converted(const engine::WavData& wav, std::uint32_t rate) {
    engine::WavData out;
    out.format = wav.format;
    out.format.rate = rate;
    const std::uint32_t channels = wav.format.channels;
    const std::uint64_t frames = wav.Frames() * rate / wav.format.rate;
    out.samples.resize(frames * channels);
    for (std::uint64_t f = 0; f < frames; ++f) {
        const std::uint64_t scaled = f * wav.format.rate;
        const std::uint64_t at = scaled / rate;
        const std::int64_t between = static_cast<std::int64_t>(scaled % rate);
        const std::uint64_t next = at + 1 < wav.Frames() ? at + 1 : at;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const std::int64_t a = wav.samples[at * channels + c];
            const std::int64_t b = wav.samples[next * channels + c];
            out.samples[f * channels + c] =
                static_cast<std::int32_t>(a + (b - a) * between / static_cast<std::int64_t>(rate));
        }
    }
    return out;
}

void WriteOutput(const std::string& path, const engine::WavData& wav) {
    std::string error;
    if (!engine::WriteWav(Wide(path), wav, &error)) Fail(kExitFile, error);
    g_out["recorded"] = WavJson(path, wav);
    Say("recorded %s: %llu frames", path.c_str(), static_cast<unsigned long long>(wav.Frames()));
}

// What came back against what was played: the first frame that is not
// silence on each side lines them up; every played frame from there on must
// be in the recording, equal in the bits the file keeps.
Json::Value Compare(const engine::WavData& played, const engine::WavData& recorded) {
    Json::Value v(Json::objectValue);
    const std::uint32_t channels = played.format.channels;
    const std::uint32_t mask = played.format.bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - played.format.bits)) - 1u);
    auto firstSound = [channels, mask](const engine::WavData& w) -> std::int64_t {
        for (std::uint64_t f = 0; f < w.Frames(); ++f) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                if ((static_cast<std::uint32_t>(w.samples[f * channels + c]) & mask) != 0) return static_cast<std::int64_t>(f);
            }
        }
        return -1;
    };
    const std::int64_t p0 = firstSound(played);
    const std::int64_t r0 = firstSound(recorded);
    bool exact = p0 >= 0 && r0 >= 0 && recorded.format.channels == channels;
    std::uint64_t compared = 0, differing = 0, missing = 0;
    if (exact) {
        const std::int64_t offset = r0 - p0;
        v["offset_frames"] = static_cast<Json::Int64>(offset);
        for (std::uint64_t f = static_cast<std::uint64_t>(p0); f < played.Frames(); ++f) {
            const std::int64_t at = static_cast<std::int64_t>(f) + offset;
            if (at < 0 || static_cast<std::uint64_t>(at) >= recorded.Frames()) {
                ++missing;
                continue;
            }
            ++compared;
            for (std::uint32_t c = 0; c < channels; ++c) {
                const auto a = static_cast<std::uint32_t>(played.samples[f * channels + c]) & mask;
                const auto b = static_cast<std::uint32_t>(recorded.samples[static_cast<std::uint64_t>(at) * channels + c]) & mask;
                if (a != b) {
                    if (differing == 0) v["first_difference_frame"] = static_cast<Json::UInt64>(f);
                    ++differing;
                    break;
                }
            }
        }
        exact = differing == 0 && missing == 0;
    } else {
        v["reason"] = p0 < 0 ? "the played file is silent" : r0 < 0 ? "the recording is silent" : "channel counts differ";
    }
    v["frames_compared"] = static_cast<Json::UInt64>(compared);
    v["frames_differing"] = static_cast<Json::UInt64>(differing);
    v["frames_missing"] = static_cast<Json::UInt64>(missing);
    v["bit_exact"] = exact;
    return v;
}

// ---------------------------------------------------------------------------
// Commands

int Tone(const Args& a) {
    engine::WavFormat format;
    format.rate = a.Number("rate", 48000, 8000, 384000);
    format.channels = a.Number("channels", 2, 1, engine::kMaxChannels);
    format.bits = a.Number("bits", 24, 16, 32);
    if (format.bits != 16 && format.bits != 24 && format.bits != 32) Fail(kExitUsage, "--bits: 16, 24 or 32");
    const std::uint32_t seconds = a.Number("seconds", 1, 1, 60);
    const std::uint32_t frequency = a.Number("frequency", 1000, 1, format.rate / 2 / format.channels);
    const engine::WavData tone = engine::MakeTone(format, frequency, std::uint64_t(format.rate) * seconds);
    std::string error;
    if (!engine::WriteWav(Wide(a.files[0]), tone, &error)) Fail(kExitFile, error);
    Json::Value v(Json::objectValue);
    v["file"] = a.files[0];
    v["rate"] = format.rate;
    v["channels"] = format.channels;
    v["bits"] = format.bits;
    v["frequency"] = frequency;
    v["frames"] = static_cast<Json::UInt64>(tone.Frames());
    g_out["tone"] = v;
    Say("tone %s: %u Hz (channel c at %u Hz x (c + 1)), %u ch, %u bit, %u Hz, %u s", a.files[0].c_str(), frequency,
        frequency, format.channels, format.bits, format.rate, seconds);
    return kExitOk;
}

int List(const Args&) {
    Endpoints(true);
    return kExitOk;
}

void Record(Session& s, const std::vector<std::uint8_t>& bytes, const std::string& path, std::uint32_t bits,
            engine::WavData* out) {
    out->format = {s.format.WaveFormatExt.Format.nSamplesPerSec, s.format.WaveFormatExt.Format.nChannels, bits};
    out->samples = FromContainers(bytes, s.containerBytes);
    out->samples.resize(out->samples.size() / out->format.channels * out->format.channels);
    WriteOutput(path, *out);
}

int PlayOrRecord(const Args& a, bool play, bool record) {
    const std::vector<engine::Endpoint> list = Endpoints(true);
    std::unique_ptr<Session> render, capture;
    engine::WavData input;
    if (play) input = ReadInput(a.files[0]);
    if (play) {
        const engine::Endpoint* e = Choose(list, true, false, a.Text("render"));
        if (e == nullptr) Fail(kExitFailed, "no render endpoint " + a.Text("render", "(pcm)"));
        render = std::make_unique<Session>();
        OpenSession(*render, *e);
        if (!record && a.Has("rate")) {
            if (a.Text("rate") != "device") Fail(kExitUsage, "--rate: play takes \"device\" only");
            if (!render->haveProposed) Fail(kExitFailed, "the endpoint " + Utf8(e->reference) + " proposes no format");
            const std::uint32_t rate = render->proposed.WaveFormatExt.Format.nSamplesPerSec;
            if (rate != input.format.rate) {
                input = Converted(input, rate);
                Say("converted to the endpoint's %u Hz: %llu frames", rate,
                    static_cast<unsigned long long>(input.Frames()));
            }
        }
    }
    if (record) {
        const engine::Endpoint* e = Choose(list, false, false, a.Text("capture"));
        if (e == nullptr) Fail(kExitFailed, "no capture endpoint " + a.Text("capture", "(pcm)"));
        capture = std::make_unique<Session>();
        OpenSession(*capture, *e);
    }
    std::vector<std::uint8_t> source;
    std::uint32_t expectedMs = 0;
    std::uint32_t recordBits = 24;
    if (render) {
        PreparePin(*render, input.format.channels, input.format.bits, input.format.rate);
        source = ToContainers(input.samples, render->containerBytes);
        render->pin->SetSource(source.data(), source.size());
        expectedMs = static_cast<std::uint32_t>(input.Frames() * 1000 / input.format.rate);
    }
    if (capture) {
        std::uint32_t channels = 2, bits = 24, rate = 48000, ms = 0;
        if (play) {
            channels = input.format.channels;
            bits = input.format.bits;
            rate = input.format.rate;
            ms = expectedMs + a.Number("tail-ms", 200, 0, 10000);
        } else {
            if (capture->haveProposed) {
                const WAVEFORMATEXTENSIBLE w = capture->proposed.WaveFormatExt;
                channels = w.Format.nChannels;
                bits = w.Samples.wValidBitsPerSample ? w.Samples.wValidBitsPerSample : w.Format.wBitsPerSample;
                rate = w.Format.nSamplesPerSec;
            }
            channels = a.Number("channels", channels, 1, engine::kMaxChannels);
            bits = a.Number("bits", bits, 16, 32);
            rate = a.Number("rate", rate, 8000, 384000);
            ms = a.Number("seconds", 1, 1, 3600) * 1000;
        }
        recordBits = bits;
        PreparePin(*capture, channels, bits, rate);
        capture->pin->SetWanted(std::size_t(rate) * ms / 1000 * capture->blockAlign);
        expectedMs = std::max(expectedMs, ms);
    }
    std::vector<Session*> sessions;
    if (capture) sessions.push_back(capture.get());
    if (render) sessions.push_back(render.get());
    const RunOutcome outcome = RunPins(sessions, expectedMs, play && !record);
    const bool ran = outcome.done;
    Say("streams %s at %u ms", ran ? "done" : !outcome.changed.empty() ? "ENDED BY A CHANGE" : "STALLED",
        GetTickCount());
    if (!outcome.changed.empty()) {
        // Nothing more of these streams will be played or recorded: the
        // pins are closed as after a stall, and the caller may start again
        // at the device's new settings.
        for (Session* s : sessions) Teardown(*s);
        if (render) g_out["render"] = render->json;
        if (capture) g_out["capture"] = capture->json;
        Fail(kExitDeviceChanged, "the device changed under the play: " + outcome.changed);
    }
    if (render && !capture) {
        // The last frames are still on their way to the device when their
        // requests end: the pin runs on (silence) until they are out.
        const std::uint32_t tail = a.Number("tail-ms", 100, 0, 10000);
        const DWORD from = GetTickCount();
        while (GetTickCount() - from < tail) {
            PollEvents(*render);
            Sleep(1);
        }
    }
    if (render) {
        render->json["position"] = PositionJson(*render, render->pin->Completed());
        Say("render position: %u readings, last PlayOffset %llu of %llu bytes, %s",
            render->json["position"]["readings"].asUInt(),
            static_cast<unsigned long long>(render->json["position"]["last_play_offset"].asUInt64()),
            static_cast<unsigned long long>(source.size()),
            render->json["position"]["monotonic"].asBool() ? "monotonic" : "NOT MONOTONIC");
    }
    std::vector<std::uint8_t> captured;
    if (capture) {
        captured = capture->pin->Received();
        capture->json["bytes_received"] = static_cast<Json::UInt64>(captured.size());
    }
    for (Session* s : sessions) {
        Teardown(*s);
        Say("%s pin stopped, closed; filter closed", s->endpoint->render ? "render" : "capture");
    }
    if (render) g_out["render"] = render->json;
    if (capture) g_out["capture"] = capture->json;
    bool good = ran && (!render || render->json["frames_failed"].asUInt() == 0);
    engine::WavData recorded;
    if (capture) {
        Record(*capture, captured, a.files[play ? 1 : 0], recordBits, &recorded);
        good = good && capture->json["frames_failed"].asUInt() == 0;
    }
    if (play && record) {
        const Json::Value comparison = Compare(input, recorded);
        g_out["comparison"] = comparison;
        Say("comparison: %s (offset %lld frames, %llu compared, %llu differing, %llu missing)",
            comparison["bit_exact"].asBool() ? "bit-exact" : "NOT bit-exact",
            static_cast<long long>(comparison["offset_frames"].asInt64()),
            static_cast<unsigned long long>(comparison["frames_compared"].asUInt64()),
            static_cast<unsigned long long>(comparison["frames_differing"].asUInt64()),
            static_cast<unsigned long long>(comparison["frames_missing"].asUInt64()));
        good = good && comparison["bit_exact"].asBool();
    }
    return good ? kExitOk : kExitFailed;
}

int Watch(const Args& a) {
    const std::vector<engine::Endpoint> list = Endpoints(false);
    const bool render = !a.Has("capture");
    const engine::Endpoint* e = Choose(list, render, false, a.Text(render ? "render" : "capture"));
    if (e == nullptr) Fail(kExitFailed, "no such endpoint");
    Session s;
    OpenSession(s, *e);
    const std::uint32_t seconds = a.Number("seconds", 1, 1, 3600);
    const DWORD start = GetTickCount();
    s.json["watch_from_tick_ms"] = static_cast<Json::UInt>(start);
    Say("watching for %u s from %u ms", seconds, start);
    while (GetTickCount() - start < seconds * 1000) {
        PollEvents(s);
        Sleep(1);
    }
    Teardown(s);
    g_out["watch"] = s.json;
    return kExitOk;
}

// MIDI: the OUT port's pin gets one KSMUSICFORMAT packet per message (the
// --send bytes as one message), the IN port's pin frames of 64 bytes whose
// packets are read back.
int Midi(const Args& a) {
    const std::vector<engine::Endpoint> list = Endpoints(false);
    std::vector<std::uint8_t> message;
    const std::string hex = a.Text("send");
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ' || hex[i] == ',') {
            ++i;
            continue;
        }
        char* end = nullptr;
        const std::string two = hex.substr(i, 2);
        const unsigned long b = std::strtoul(two.c_str(), &end, 16);
        if (two.size() != 2 || *end != 0) Fail(kExitUsage, "--send: bytes in hex, e.g. \"90 40 7F\"");
        message.push_back(static_cast<std::uint8_t>(b));
        i += 2;
    }
    if (message.size() > 56) Fail(kExitUsage, "--send: at most 56 bytes");
    const std::uint32_t seconds = a.Number("seconds", 1, 1, 3600);
    constexpr std::uint32_t kMidiFrame = 64;

    auto open = [&](bool render) -> std::unique_ptr<Session> {
        const engine::Endpoint* e = Choose(list, render, true, a.Text(render ? "out" : "in"));
        if (e == nullptr) return nullptr;
        auto s = std::make_unique<Session>();
        OpenSession(*s, *e);
        KSDATAFORMAT format{};
        if (!engine::IntersectMusic(s->filter, static_cast<std::uint32_t>(s->info.streamingPin), &format, &s->json)) {
            Fail(kExitFailed, "no MIDI format on " + Utf8(e->reference));
        }
        s->pin = std::make_unique<engine::StreamPin>(render, kMidiFrame, kQueuedFrames);
        const DWORD error = s->pin->Create(s->filter, static_cast<std::uint32_t>(s->info.streamingPin), &format, sizeof format);
        if (error != 0) Fail(kExitFailed, "KsCreatePin on " + Utf8(e->reference) + " failed with " + std::to_string(error));
        const engine::IoResult r = s->pin->WalkTo(KSSTATE_PAUSE);
        if (!r.ok()) Fail(kExitFailed, "MIDI pin to PAUSE failed with " + Hex(r.status));
        return s;
    };
    std::unique_ptr<Session> out = message.empty() ? nullptr : open(true);
    std::unique_ptr<Session> in = open(false);
    if (!message.empty() && !out) Fail(kExitFailed, "no MIDI output endpoint");
    std::vector<std::uint8_t> packet(kMidiFrame, 0);
    if (out) {
        KSMUSICFORMAT head{0, static_cast<ULONG>(message.size())};
        std::memcpy(packet.data(), &head, sizeof head);
        std::memcpy(packet.data() + sizeof head, message.data(), message.size());
        out->pin->SetSource(packet.data(), packet.size());
    }
    std::vector<Session*> sessions;
    if (in) {
        // Capture frames are taken for the whole time, whatever they hold.
        in->pin->SetWanted(std::size_t(-1));
        in->pin->Fill();
        const engine::IoResult r = in->pin->SetState(KSSTATE_RUN);
        Say("MIDI in RUN: %s", Hex(r.status).c_str());
    }
    if (out) {
        out->pin->Fill();
        const engine::IoResult r = out->pin->SetState(KSSTATE_RUN);
        Say("MIDI out RUN: %s, %zu byte(s) sent", Hex(r.status).c_str(), message.size());
    }
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < seconds * 1000) {
        if (out) out->pin->Reap();
        if (in && in->pin->Reap() > 0) in->pin->Fill();
        Sleep(1);
    }
    Json::Value received(Json::arrayValue);
    std::string receivedText;
    if (in) {
        // Each completed frame: KSMUSICFORMAT records padded to 4 bytes.
        const std::vector<std::uint8_t>& data = in->pin->Received();
        std::size_t at = 0;
        while (at + sizeof(KSMUSICFORMAT) <= data.size()) {
            KSMUSICFORMAT head;
            std::memcpy(&head, data.data() + at, sizeof head);
            if (head.ByteCount == 0 || at + sizeof head + head.ByteCount > data.size()) break;
            for (ULONG i = 0; i < head.ByteCount; ++i) {
                const std::uint8_t b = data[at + sizeof head + i];
                received.append(b);
                char text[4];
                std::snprintf(text, sizeof text, "%02X ", b);
                receivedText += text;
            }
            at += (sizeof head + head.ByteCount + 3) / 4 * 4;
        }
    }
    Json::Value sent(Json::arrayValue);
    for (std::uint8_t b : message) sent.append(b);
    g_out["midi_sent"] = sent;
    g_out["midi_received"] = received;
    Say("MIDI received: %s", receivedText.empty() ? "(nothing)" : receivedText.c_str());
    bool good = true;
    if (out) {
        Teardown(*out);
        good = good && out->json["frames_failed"].asUInt() == 0;
        g_out["midi_out"] = out->json;
    }
    if (in) {
        Teardown(*in);
        g_out["midi_in"] = in->json;
    }
    return good ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = Parse(argc, argv);
    g_out["command"] = a.command;
    int code = kExitUsage;
    if (a.command == "list") code = List(a);
    if (a.command == "tone") code = Tone(a);
    if (a.command == "play") code = PlayOrRecord(a, true, false);
    if (a.command == "record") code = PlayOrRecord(a, false, true);
    if (a.command == "loop") code = PlayOrRecord(a, true, true);
    if (a.command == "watch") code = Watch(a);
    if (a.command == "midi") code = Midi(a);
    Finish(code);
}
