// The sample movers per packet, against memcpy of the same bytes.
//
// Every capture and playback mover runs per sample format code and subslot
// size for 2, 8, 32 and 64 channels and packets of 6, 24 and 48 frames (a
// high-speed microframe at 48 and 192 kHz, a full-speed frame at 48 kHz),
// with the meters off; PCM 16/24/32 also with the meters on. Right before
// each format's movers of one shape, memcpy copies the packet's bytes
// (frames times frame size) between two buffers, and, where that differs,
// the channel words the movers write or read (frames times channels times
// 4 bytes): the references for what the machine moves in that time.
//
// Times are CPU time per packet; each benchmark is repeated (10 times unless
// --benchmark_repetitions says otherwise) and the repetitions of all
// benchmarks run in random order (unless
// --benchmark_enable_random_interleaving=false), so a change in the
// machine's load during the run falls on the memcpy references and the
// movers alike. The summary after the Google Benchmark output uses the
// medians: ratio = memcpy time / mover time, that is the mover's throughput
// as a fraction of memcpy's, against the packet's bytes (the reference the
// goal is stated against) and against the channel words. PCM 16, 24 and 32
// at 8 channels and more are held to 0.50 of memcpy of the packet's bytes;
// those rows are marked.
//
// The default run is short; pass --benchmark_min_time=... for steadier
// numbers, and --benchmark_filter=PCM32/ (say) for one format.
#include <benchmark/benchmark.h>

#include <simkernel.h>

#include <channel_group.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Format {
    const char* name;
    u32 code;
    u32 subslot;
    u32 bits;
    bool gated;  // PCM 16/24/32: held to half of memcpy at 8 channels and more
    bool meters;  // also measured with the meters on
};

const Format kFormats[] = {
    {"PCM8", 8, 1, 8, false, false},
    {"PCM16", 16, 2, 16, true, true},
    {"PCM24", 24, 3, 24, true, true},
    {"PCM24in32", 24, 4, 24, true, true},
    {"PCM32", 32, 4, 32, true, true},
    {"FLOAT754", 754, 4, 32, false, false},
    {"FLOAT755", 755, 4, 32, false, false},
    {"DSD1032", 1032, 4, 32, false, false},
    {"DSD1064", 1064, 8, 64, false, false},
    {"IEC61937", 61937, 2, 16, false, false},
    {"IEC1061937/2", 1061937, 2, 16, false, false},
    {"IEC1061937/4", 1061937, 4, 16, false, false},
    {"IEC1061937/8", 1061937, 8, 16, false, false},
    {"IEC1061937/10", 1061937, 10, 16, false, false},
};

const u32 kChannels[] = {2, 8, 32, 64};
const u32 kFrames[] = {6, 24, 48};

// Packet buffers start on a cache line, as a transfer buffer from the pool
// does; the memcpy references use the same.
class Bytes64 {
public:
    explicit Bytes64(size_t size, u8 fill = 0)
        : data_(static_cast<u8*>(std::aligned_alloc(64, (size + 63) / 64 * 64 + 64))), size_(size) {
        if (data_ == nullptr) std::abort();
        std::memset(data_, fill, size);
    }
    ~Bytes64() { std::free(data_); }
    Bytes64(const Bytes64&) = delete;
    Bytes64& operator=(const Bytes64&) = delete;
    u8* data() { return data_; }
    size_t size() const { return size_; }
    u8* begin() { return data_; }
    u8* end() { return data_ + size_; }

private:
    u8* data_;
    size_t size_;
};

// A group with its channels, buffers and a packet of random samples.
class Rig {
public:
    Rig(const Format& f, u32 channels, u32 frames, bool input, bool meters)
        : packet_(static_cast<size_t>(frames) * channels * f.subslot), frames_(frames) {
        group_.layout = StreamLayout{1, 1, channels * f.subslot, f.code, f.subslot, f.bits, 0};
        if (group_.SelectMovers() != XSTATUS_SUCCESS) std::abort();
        const u32 wordsPerFrame = f.code == 1064 ? 2 : 1;
        for (u32 i = 0; i < channels; ++i) {
            AudioChannel* c = NewPoolObject<AudioChannel>(pooltag::kGeneral, nullptr, input, false);
            if (c == nullptr) std::abort();
            c->SetIdentity(ChannelIdentity{i, i * f.subslot, f.bits, f.code, 1, 0}, nullptr);
            if (meters) {
                c->ownedMeter = CreatePeakMeter(f.code);
                if (c->ownedMeter != nullptr) c->ownedMeter->SetSampleRate(48000);
                c->SetActiveMeter(c->ownedMeter);
            }
            group_.Append(c);
        }
        if (group_.AllocateSampleBuffers(frames * wordsPerFrame, false) != XSTATUS_SUCCESS) std::abort();
        std::mt19937 rng(1);
        for (u8& b : packet_) b = static_cast<u8>(rng() >> 24);
        if (f.code == 754 || f.code == 755) {
            // Float samples as audio has them: inside -1.0 .. +1.0.
            std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
            for (size_t i = 0; i + 4 <= packet_.size(); i += 4) {
                const float v = sample(rng);
                std::memcpy(packet_.data() + i, &v, 4);
            }
        }
        for (AudioChannel* c = group_.First(); c != nullptr; c = group_.Next(c)) {
            for (u32 w = 0; w < group_.bufferCapacity; ++w) c->bufferA.start[w] = rng() >> 2;  // finite floats too
        }
    }
    ~Rig() {
        while (AudioChannel* c = group_.First()) {
            group_.channels.Remove(c);
            c->Destroy();
        }
    }

    void Capture() {
        group_.writePosition = 0;
        group_.Capture(packet_.data(), frames_);
    }
    void Playback() {
        group_.readPosition = 0;
        group_.Playback(packet_.data(), frames_);
    }
    size_t Bytes() const { return packet_.size(); }

private:
    ChannelGroup group_;
    Bytes64 packet_;
    u32 frames_;
};

std::string Shape(u32 channels, u32 frames) {
    return "ch:" + std::to_string(channels) + "/frames:" + std::to_string(frames);
}

void RegisterMemcpy(const std::string& name, size_t bytes) {
    benchmark::RegisterBenchmark(name.c_str(), [bytes](benchmark::State& state) {
        Bytes64 from(bytes, 0x5A), to(bytes);
        for (auto _ : state) {
            benchmark::DoNotOptimize(from.data());
            std::memcpy(to.data(), from.data(), bytes);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    });
}

void RegisterAll() {
    for (const Format& f : kFormats) {
        for (u32 channels : kChannels) {
            for (u32 frames : kFrames) {
                const std::string shape = Shape(channels, frames);
                const size_t bytes = static_cast<size_t>(channels) * f.subslot * frames;
                const size_t words = static_cast<size_t>(channels) * frames * (f.code == 1064 ? 8 : 4);
                RegisterMemcpy("memcpy/" + std::string(f.name) + "/" + shape, bytes);
                if (words != bytes) RegisterMemcpy("memcpy-words/" + std::string(f.name) + "/" + shape, words);
                for (int meters = 0; meters <= (f.meters && channels >= 8 && frames == 48 ? 1 : 0); ++meters) {
                    for (bool input : {true, false}) {
                        const std::string name = std::string(input ? "capture" : "playback") +
                                                 (meters ? "+meters/" : "/") + f.name + "/" + shape;
                        benchmark::RegisterBenchmark(name.c_str(), [&f, channels, frames, input, meters](
                                                                       benchmark::State& state) {
                            Rig rig(f, channels, frames, input, meters != 0);
                            for (auto _ : state) {
                                if (input) {
                                    rig.Capture();
                                } else {
                                    rig.Playback();
                                }
                                benchmark::ClobberMemory();
                            }
                            state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rig.Bytes()));
                        });
                    }
                }
            }
        }
    }
}

// Prints as the console does and keeps the median CPU time of every
// benchmark.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[run.run_name.function_name] = run.GetAdjustedCPUTime();
            } else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
                medians[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> medians;  // ns
};

void PrintSummary(const SummaryReporter& reporter) {
    const auto find = [&](const std::string& name) {
        const auto it = reporter.medians.find(name);
        return it == reporter.medians.end() ? 0.0 : it->second;
    };
    std::printf("\nSample movers per packet: CPU time (median of the repetitions) and throughput as a fraction of\n");
    std::printf("memcpy's (memcpy time / mover time) for the packet's bytes and for the channel words (\"=\" when\n");
    std::printf("they are the same bytes). Marked rows, PCM 16/24/32 at 8 channels and more, are held to 0.50 of\n");
    std::printf("memcpy of the packet's bytes.\n\n");
    std::printf("%-14s %4s %6s %6s %9s %9s %9s | %-7s %-7s | %-7s %-7s\n", "format", "ch", "frames", "bytes",
                "memcpy", "capture", "playback", "packet:", "", "words:", "");
    std::printf("%-14s %4s %6s %6s %9s %9s %9s | %-7s %-7s | %-7s %-7s\n", "", "", "", "", "ns", "ns", "ns", "capture",
                "playbk", "capture", "playbk");
    int gated = 0, passed = 0;
    for (const Format& f : kFormats) {
        for (u32 channels : kChannels) {
            for (u32 frames : kFrames) {
                const std::string tail = std::string(f.name) + "/" + Shape(channels, frames);
                const double ref = find("memcpy/" + tail);
                const double words = find("memcpy-words/" + tail);
                const double cap = find("capture/" + tail);
                const double play = find("playback/" + tail);
                if (ref == 0 || cap == 0 || play == 0) continue;  // filtered out
                const double rc = ref / cap, rp = ref / play;
                char wc[16] = "=", wp[16] = "=";
                if (words != 0) {
                    std::snprintf(wc, sizeof(wc), "%.2f", words / cap);
                    std::snprintf(wp, sizeof(wp), "%.2f", words / play);
                }
                const char* mark = "";
                if (f.gated && channels >= 8) {
                    gated += 2;
                    passed += (rc >= 0.5) + (rp >= 0.5);
                    mark = rc >= 0.5 && rp >= 0.5 ? "  ok" : (rc >= 0.5 || rp >= 0.5 ? "  part" : "  below");
                }
                std::printf("%-14s %4u %6u %6zu %9.1f %9.1f %9.1f | %-7.2f %-7.2f | %-7s %-7s%s\n", f.name, channels,
                            frames, static_cast<size_t>(channels) * f.subslot * frames, ref, cap, play, rc, rp, wc, wp,
                            mark);
            }
        }
    }
    std::printf("\nWith the meters on (every channel armed), 48 frames:\n");
    for (const Format& f : kFormats) {
        for (u32 channels : kChannels) {
            const std::string tail = std::string(f.name) + "/" + Shape(channels, 48);
            const double ref = find("memcpy/" + tail);
            const double cap = find("capture+meters/" + tail);
            const double play = find("playback+meters/" + tail);
            const double capOff = find("capture/" + tail);
            const double playOff = find("playback/" + tail);
            if (ref == 0 || cap == 0 || play == 0 || capOff == 0 || playOff == 0) continue;
            std::printf("%-14s %4u %6u %6u %9.1f %9.1f %9.1f | %-7.2f %-7.2f | meters add %.1f / %.1f ns per sample\n",
                        f.name, channels, 48u, channels * f.subslot * 48, ref, cap, play, ref / cap, ref / play,
                        (cap - capOff) / (channels * 48.0), (play - playOff) / (channels * 48.0));
        }
    }
    if (gated != 0) {
        std::printf("\nPCM 16/24/32 at 8+ channels: %d of %d movers at or above 0.50 of memcpy of the packet's bytes\n",
                    passed, gated);
    }
}

}  // namespace

int main(int argc, char** argv) {
    simk::CreateKernel();
    RegisterAll();
    // Short runs, repeated: the summary takes the medians.
    std::vector<char*> args(argv, argv + argc);
    std::string minTime = "--benchmark_min_time=0.01";
    std::string repetitions = "--benchmark_repetitions=10";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool haveMin = false, haveRep = false, haveAgg = false, haveInterleave = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        haveMin |= a.rfind("--benchmark_min_time", 0) == 0;
        haveRep |= a.rfind("--benchmark_repetitions", 0) == 0;
        haveAgg |= a.rfind("--benchmark_report_aggregates_only", 0) == 0 ||
                   a.rfind("--benchmark_display_aggregates_only", 0) == 0;
        haveInterleave |= a.rfind("--benchmark_enable_random_interleaving", 0) == 0;
    }
    if (!haveMin) args.insert(args.begin() + 1, minTime.data());
    if (!haveRep) args.insert(args.begin() + 1, repetitions.data());
    if (!haveAgg) args.insert(args.begin() + 1, aggregates.data());
    if (!haveInterleave) args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintSummary(reporter);
    benchmark::Shutdown();
    simk::DestroyKernel();
    return 0;
}
