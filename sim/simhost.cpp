// simhost: the main job on the simulated machine.
//
//   simhost [--profile FILE] [--registry FILE] [--scenario NAME] [--seconds N] [--json] [--driver PATH]
//           [--timeout SECONDS] [--loopback] [--audio DIR] [--panel DIR [--interactive]] [--trace]
//           [--fail-allocation K[@STEP]] [--realtime]
//   simhost --hwid ID [--driver PATH] [--service NAME] [--registry FILE] [--scenario NAME] [--seconds N] [--json]
//           [--timeout SECONDS]
//   ... [--run PROGRAM [ARGS...]]   (last: everything after PROGRAM is its arguments)
//
// Boots a simulated machine, installs nembra.sys for the device of a USB
// device profile, plugs the device and runs a scenario (scenario.h), then
// prints what the machine saw (simhost_report.h). The input is checked first:
// a profile file that cannot be read (not JSON, wrong types, bad hex), an
// unknown scenario or a missing driver image end here with a message on
// stderr and status 2. The descriptor bytes of a profile are not judged:
// they reach the driver as the device sends them, consistent or not.
//
// The machine runs in a child process, so that whatever the driver does (a
// verifier stop, a crash, a hang) ends in a report: the child sends the report
// after every step on a pipe, and the parent prints the last one it got with
// how the run ended. Exit status: 0 the scenario ran to its end and nothing
// was left behind (whatever the driver decided about the device), 1 a leak
// (pool, a driver image still loaded, or in the sanitized build heap memory
// never freed), 2 bad input, 3 a verifier stop, 4 a crash, 5 no end in time.
//
// Ctrl-C (SIGINT) or SIGTERM: the machine (a process group of its own, so
// that a terminal's Ctrl-C reaches simhost alone) gets the same signal and
// ends: the panel session asks every program it started to end (SIGTERM,
// then SIGKILL for one still running 10 simulated seconds later) and says
// which signal interrupted the run and how its program ended, the scenario
// runs to its end and the report is printed with the signal in it; the
// machine's drive C: is removed. Exit status 128 + the signal's number (130, 143) unless the run
// met a verifier stop or a crash. A second signal ends the machine at once
// (its programs go with it) and prints the last report it sent.
//
// The framework demo: --hwid ID runs a driver image (by default the sample
// driver fwsample.sys) for a device of the machine's own test bus instead.

#include "scenario.h"
#include "simhost_panel.h"
#include "simhost_report.h"
#include "simkernel.h"

#if defined(NEMBRA_SANITIZED)
#include <sanitizer/lsan_interface.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Wall seconds each step of the panel session stays on a display.
constexpr int kPanelShowSeconds = 3;

struct Options {
    std::string profile;
    std::string registry;
    std::string scenario = "default";
    std::string driver;
    std::string hardwareId;  // demo: a simbus device
    std::string service;
    bool json = false;
    bool loopback = false;  // the device plays its OUT stream back into its IN stream
    int timeoutSeconds = 300;
    bool timeoutGiven = false;
    std::uint32_t streamSeconds = 10;
    bool secondsGiven = false;
    std::vector<std::string> program;  // --run PROGRAM ARGS...
    std::string audioDirectory;        // --audio DIR
    std::string panelDirectory;        // --panel DIR
    bool interactive = false;          // --interactive: the panel stays open for the user
    bool trace = false;                // --trace
    std::uint32_t failAllocation = 0;  // --fail-allocation K[@STEP]
    std::string failAllocationStep = "plug";
    bool realTime = false;  // --realtime
};

std::string ExecutableDirectory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    std::string p(path);
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A driver image of this build tree: next to the program's own build
// directory first (the tree may have moved), else where the build put it.
std::string DefaultImage(const std::string& relative, const std::string& built) {
    const std::string nearby = ExecutableDirectory() + "/" + relative;
    return FileExists(nearby) ? nearby : built;
}

// Drive C: of the programs the machine runs: a folder of its own holding
// the API library as nembraapi.dll and, when it is built, the ASIO driver
// as nembraasio.dll (the run adds the installation's "custom.ini"). Empty
// when it cannot be made.
std::string MakeProgramDrive(const std::string& library, const std::string& asioLibrary) {
    if (!FileExists(library)) return {};
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/simhost_drive_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return {};
    if (symlink(library.c_str(), (pattern + "/nembraapi.dll").c_str()) != 0 ||
        (FileExists(asioLibrary) && symlink(asioLibrary.c_str(), (pattern + "/nembraasio.dll").c_str()) != 0)) {
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
        return {};
    }
    return pattern;
}

std::string ScenarioList() {
    std::string out;
    for (const sim::ScenarioInfo& s : sim::Scenarios()) out += (out.empty() ? "" : ", ") + s.name;
    return out;
}

void Usage(std::ostream& out) {
    out << "usage: simhost [--profile FILE] [--registry FILE] [--scenario NAME] [--seconds N] [--json]\n"
           "               [--driver PATH] [--timeout SECONDS] [--loopback] [--audio DIR] [--panel DIR [--interactive]]\n"
           "               [--trace] [--fail-allocation K[@STEP]] [--realtime] [--run PROGRAM [ARGS...]]\n"
           "       simhost --hwid ID [--driver PATH] [--service NAME] [--registry FILE] [--scenario NAME]\n"
           "               [--seconds N] [--json] [--timeout SECONDS] [--fail-allocation K[@STEP]]\n"
           "               [--run PROGRAM [ARGS...]]\n"
           "       simhost --help\n"
           "  --profile FILE   USB device profile (default: " NEMBRA_DEFAULT_PROFILE ")\n"
           "  --registry FILE  registry JSON loaded before the driver is installed\n"
           "  --scenario NAME  what happens to the device (default: default)\n"
           "  --seconds N      simulated seconds the stream scenario streams, 1..3600 (default: 10);\n"
           "                   only with --scenario stream\n"
           "  --json           print the report as one JSON object\n"
           "  --driver PATH    driver image (default: nembra.sys of this build); nembraks.sys of this\n"
           "                   build serves the device's kernel-streaming child\n"
           "  --timeout SECONDS  wall-clock bound of the run (default: 300; with --interactive: 86400)\n"
           "  --loopback       the device plays its OUT stream back into its IN stream, channel for\n"
           "                   channel (as the profile's behaviour.loopback: true); not with --hwid\n"
           "  --hwid ID        framework demo: a device of the machine's test bus with this id,\n"
           "                   served by --driver (default: fwsample.sys)\n"
           "  --service NAME   service name of the driver (default: nembra, with --hwid fwsample)\n"
           "  --run PROGRAM [ARGS...]  run a user program on the machine while the device is plugged\n"
           "                   (after the first settle step); the clock follows its waits, its exit code\n"
           "                   is in the report; its output goes to stderr. Everything after PROGRAM\n"
           "                   is its arguments. Its drive C: holds the API library (nembraapi.dll), the\n"
           "                   ASIO driver (nembraasio.dll) and the \"custom.ini\" naming the device key's\n"
           "                   InterfaceGUID and the ASIO identity \"Nembra ASIO\", which the machine has\n"
           "                   registered (regsvr32, elevated); the program itself is not elevated. With the\n"
           "                   test ASIO host (asio_host) the report gets an asio section.\n"
           "  --audio DIR      after the first settle, the audio engine client (a program on the machine)\n"
           "                   writes a test tone to DIR/tone.wav, plays it to the device's first render\n"
           "                   endpoint and records its first capture endpoint to DIR/recorded.wav\n"
           "  --panel DIR      after the audio part, the control panel faderdeck runs on the machine (the\n"
           "                   DSP mixer plug-in installed above nembra) and a session drives it: an output\n"
           "                   volume, a crosspoint, the language, the settings window and a menu, with a\n"
           "                   PNG of each step in DIR (with DISPLAY set, also shown there 3 s a step)\n"
           "                   in the place of an earlier run's pictures; the device plays a test tone\n"
           "                   meanwhile, so the meters show it\n"
           "  --interactive    with --panel and DISPLAY set: instead of the session, faderdeck's main window\n"
           "                   stays on the display for the user (clock at wall speed) while a faderdeck\n"
           "                   process lives (close hides it to the tray; the tray menu's Exit ends it;\n"
           "                   a UI-size restart is followed); the report lists the vendor requests of\n"
           "                   what the user did; the user's files are kept in DIR/user for the next run\n"
           "  --trace          the machine's trace session records the events of every provider the\n"
           "                   programs register; the report's trace section lists them\n"
           "  --fail-allocation K[@STEP]  the K-th pool allocation of the machine (1 is the first),\n"
           "                   counted from the start of the scenario's step STEP (default: plug), fails;\n"
           "                   the report's fault_injection section says where it fell\n"
           "  --realtime       threads the platform runs in real time (THREAD_PRIORITY_TIME_CRITICAL,\n"
           "                   kernel priorities 16 and up) run under SCHED_FIFO, in the order of their\n"
           "                   priorities, when the host grants it (else a note on stderr, and priorities\n"
           "                   stay recorded only)\n"
           "  --help, -h       print this text\n"
           "Ctrl-C or SIGTERM ends the machine's programs (the panel: SIGTERM, then SIGKILL 10 simulated s\n"
           "later), prints the report and exits 128 + the signal's number (130, 143); a second one ends the\n"
           "machine at once\n"
           "scenarios:\n";
    for (const sim::ScenarioInfo& s : sim::Scenarios()) {
        out << "  " << s.name << std::string(s.name.size() < 10 ? 10 - s.name.size() : 1, ' ') << s.summary << "\n";
    }
    out << "exit status: 0 ran to its end, 1 leak, 2 bad input, 3 verifier stop, 4 crash, 5 timeout,\n"
           "             128 + signal interrupted (130 Ctrl-C, 143 SIGTERM)\n";
}

// Returns an empty string when the arguments are good, else why not.
std::string Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string text;
        if (a == "--profile") {
            if (!value(&o->profile)) return "--profile needs a file";
        } else if (a == "--registry") {
            if (!value(&o->registry)) return "--registry needs a file";
        } else if (a == "--scenario") {
            if (!value(&o->scenario)) return "--scenario needs a name";
        } else if (a == "--driver") {
            if (!value(&o->driver)) return "--driver needs a path";
        } else if (a == "--hwid") {
            if (!value(&o->hardwareId) || o->hardwareId.empty()) return "--hwid needs an id";
        } else if (a == "--service") {
            if (!value(&o->service) || o->service.empty()) return "--service needs a name";
        } else if (a == "--timeout") {
            if (!value(&text)) return "--timeout needs a number of seconds";
            char* end = nullptr;
            long n = std::strtol(text.c_str(), &end, 10);
            if (end == text.c_str() || *end != 0 || n < 1 || n > 86400) return "--timeout: " + text + " is not 1..86400";
            o->timeoutSeconds = static_cast<int>(n);
            o->timeoutGiven = true;
        } else if (a == "--seconds") {
            if (!value(&text)) return "--seconds needs a number of simulated seconds";
            char* end = nullptr;
            long n = std::strtol(text.c_str(), &end, 10);
            if (end == text.c_str() || *end != 0 || n < static_cast<long>(sim::kMinStreamSeconds) ||
                n > static_cast<long>(sim::kMaxStreamSeconds)) {
                return "--seconds: " + text + " is not " + std::to_string(sim::kMinStreamSeconds) + ".." +
                       std::to_string(sim::kMaxStreamSeconds);
            }
            o->streamSeconds = static_cast<std::uint32_t>(n);
            o->secondsGiven = true;
        } else if (a == "--fail-allocation") {
            if (!value(&text)) return "--fail-allocation needs K or K@STEP";
            const std::size_t at = text.find('@');
            const std::string number = text.substr(0, at);
            char* end = nullptr;
            const unsigned long long n = std::strtoull(number.c_str(), &end, 10);
            if (number.empty() || number[0] < '0' || number[0] > '9' || *end != 0 || n < 1 || n > 0xFFFFFFFFull) {
                return "--fail-allocation: " + number + " is not 1..4294967295";
            }
            o->failAllocation = static_cast<std::uint32_t>(n);
            if (at != std::string::npos) {
                o->failAllocationStep = text.substr(at + 1);
                if (o->failAllocationStep.empty()) return "--fail-allocation: no step after @";
            }
        } else if (a == "--panel") {
            if (!value(&o->panelDirectory) || o->panelDirectory.empty()) return "--panel needs a folder";
        } else if (a == "--audio") {
            if (!value(&o->audioDirectory) || o->audioDirectory.empty()) return "--audio needs a folder";
        } else if (a == "--interactive") {
            o->interactive = true;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--trace") {
            o->trace = true;
        } else if (a == "--loopback") {
            o->loopback = true;
        } else if (a == "--realtime") {
            o->realTime = true;
        } else if (a == "--run") {
            if (i + 1 >= argc || argv[i + 1][0] == 0) return "--run needs a program";
            for (++i; i < argc; ++i) o->program.push_back(argv[i]);
        } else {
            return "unknown argument " + a;
        }
    }
    if (!o->hardwareId.empty() && !o->profile.empty()) return "--hwid and --profile exclude each other";
    if (!o->hardwareId.empty() && o->loopback) return "--loopback needs a USB device profile, not --hwid";
    if (!o->hardwareId.empty() && !o->audioDirectory.empty()) return "--audio needs a device profile, not --hwid";
    if (!o->hardwareId.empty() && !o->panelDirectory.empty()) return "--panel needs a device profile, not --hwid";
    if (o->secondsGiven && o->scenario != "stream") return "--seconds applies to --scenario stream only";
    if (o->interactive && o->panelDirectory.empty()) return "--interactive needs --panel DIR";
    if (o->interactive) {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || display[0] == 0)
            return "--interactive needs a display to show the panel on: DISPLAY is not set";
        if (!o->timeoutGiven) o->timeoutSeconds = 86400;
    }
    return {};
}

// --- child side -----------------------------------------------------------

int g_reportFd = -1;

void SendLine(const Json::Value& message) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    const std::string text = Json::writeString(b, message) + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(g_reportFd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// A verifier stop ends the run at once: the offending thread may be anywhere
// inside the kernel, so only its message goes out.
void OnVerifierStop(const std::string& message) {
    Json::Value m(Json::objectValue);
    m["verifier"] = message;
    SendLine(m);
    _exit(sim::kExitVerifierStop);
}

// The machine's side of an interrupt: the panel session sees the flag in
// its loop and ends its programs; the rest of the scenario runs to its end.
void OnChildSignal(int signal) { sim::InterruptPanelSession(signal); }

[[noreturn]] void RunChild(const sim::ScenarioConfig& config, int fd, pid_t parent) {
    g_reportFd = fd;
    // A process group of its own: a terminal's Ctrl-C goes to simhost, which
    // passes it on once. The machine also ends when simhost is gone.
    setpgid(0, 0);
    struct sigaction action {};
    action.sa_handler = OnChildSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) OnChildSignal(SIGTERM);
    simk::SetVerifierHandler(OnVerifierStop);
    int status = sim::kExitCrash;
    try {
        std::string inputError;
        status = sim::RunScenario(
            config,
            [](const Json::Value& report) {
                Json::Value m(Json::objectValue);
                m["checkpoint"] = report;
                SendLine(m);
            },
            &inputError);
        if (status == sim::kExitBadInput) {
            Json::Value m(Json::objectValue);
            m["input_error"] = inputError;
            SendLine(m);
        }
    } catch (const std::exception& e) {
        Json::Value m(Json::objectValue);
        m["crash"] = std::string("exception: ") + e.what();
        SendLine(m);
        status = sim::kExitCrash;
    }
#if defined(NEMBRA_SANITIZED)
    // _exit below skips LeakSanitizer's check at exit, so a heap block the
    // machine or a driver's C++ objects never freed (outside the tracked
    // pool) is looked for here, once the machine is shut down. Its report
    // goes to stderr.
    if ((status == sim::kExitOk || status == sim::kExitLeak) && __lsan_do_recoverable_leak_check() != 0) {
        Json::Value m(Json::objectValue);
        m["heap_leak"] = "LeakSanitizer: heap memory never freed (its report is on stderr)";
        SendLine(m);
        status = sim::kExitLeak;
    }
#endif
    std::fflush(nullptr);
    // The machine is shut down; skip the destructors of whatever a driver
    // image may have left registered with the process.
    _exit(status);
}

// --- parent side ----------------------------------------------------------

// SIGINT and SIGTERM to simhost: the handler only writes the signal's number
// to this pipe; Supervise reads it and acts.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

bool CatchInterrupts() {
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

std::string SignalName(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "signal " + std::to_string(signal);
}

struct ChildOutcome {
    Json::Value report;            // last checkpoint
    std::string verifier;          // message of a verifier stop
    std::string inputError;
    std::string crash;             // why the child died, if it did
    std::string heapLeak;          // the leak check of a sanitized build found heap blocks
    bool timedOut = false;
    int exitStatus = -1;           // when it exited
    int interrupted = 0;           // the first SIGINT or SIGTERM simhost got
    bool forced = false;           // a second one ended the machine at once
};

ChildOutcome Supervise(pid_t child, int fd, int timeoutSeconds) {
    ChildOutcome out;
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    auto handleLine = [&](const std::string& line) {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value m;
        std::string errors;
        if (!reader->parse(line.data(), line.data() + line.size(), &m, &errors) || !m.isObject()) return;
        if (m.isMember("checkpoint")) out.report = m["checkpoint"];
        if (m.isMember("verifier")) out.verifier = m["verifier"].asString();
        if (m.isMember("input_error")) out.inputError = m["input_error"].asString();
        if (m.isMember("crash")) out.crash = m["crash"].asString();
        if (m.isMember("heap_leak")) out.heapLeak = m["heap_leak"].asString();
    };
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            out.timedOut = true;
            kill(child, SIGKILL);
            break;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
        int r = poll(p, g_signalPipe[0] >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        if (g_signalPipe[0] >= 0 && (p[1].revents & POLLIN) != 0) {
            unsigned char signal = 0;
            while (read(g_signalPipe[0], &signal, 1) == 1) {
                if (out.interrupted == 0) {
                    // The machine ends its programs and finishes its report;
                    // it is told the signal simhost got, for its report.
                    out.interrupted = signal;
                    kill(child, signal);
                } else if (!out.forced) {
                    out.forced = true;
                    kill(child, SIGKILL);
                }
            }
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char chunk[65536];
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child closed its end: it has ended
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            handleLine(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!out.timedOut && !out.forced) {
        if (WIFEXITED(status)) {
            out.exitStatus = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            const char* name = strsignal(sig);
            if (out.crash.empty()) out.crash = "signal " + std::to_string(sig) + " (" + (name ? name : "?") + ")";
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(std::cout);
            return 0;
        }
    }
    Options o;
    if (std::string error = Parse(argc, argv, &o); !error.empty()) {
        std::cerr << "simhost: " << error << "\n";
        Usage(std::cerr);
        return sim::kExitBadInput;
    }
    if (sim::FindScenario(o.scenario) == nullptr) {
        std::cerr << "simhost: unknown scenario \"" << o.scenario << "\" (known: " << ScenarioList() << ")\n";
        return sim::kExitBadInput;
    }
    if (o.failAllocation != 0) {
        const std::vector<std::string>& steps = sim::FindScenario(o.scenario)->steps;
        const bool run = o.failAllocationStep == "run" && !o.program.empty();
        if (!run && std::find(steps.begin(), steps.end(), o.failAllocationStep) == steps.end()) {
            std::cerr << "simhost: --fail-allocation: scenario \"" << o.scenario << "\" has no step \""
                      << o.failAllocationStep << "\"\n";
            return sim::kExitBadInput;
        }
    }

    sim::ScenarioConfig config;
    config.scenario = o.scenario;
    config.streamSeconds = o.streamSeconds;
    config.failAllocation = o.failAllocation;
    config.failAllocationStep = o.failAllocationStep;
    config.registryFile = o.registry;
    if (!o.hardwareId.empty()) {
        config.simbusHardwareId = simreg::ToU16(o.hardwareId);
        config.service = simreg::ToU16(o.service.empty() ? "fwsample" : o.service);
        config.driverImage = o.driver.empty() ? DefaultImage("drivers/fwsample/fwsample.sys", NEMBRA_SAMPLE_IMAGE) : o.driver;
    } else {
        if (o.profile.empty()) o.profile = NEMBRA_DEFAULT_PROFILE;
        simdev::ProfileResult loaded = simdev::LoadProfileFile(o.profile);
        if (!loaded) {
            std::cerr << "simhost: bad profile: " << loaded.error << "\n";
            return sim::kExitBadInput;
        }
        config.profile = std::move(*loaded.profile);
        if (o.loopback) config.profile->behaviour.loopback = true;
        config.profilePath = o.profile;
        config.service = simreg::ToU16(o.service.empty() ? "nembra" : o.service);
        config.driverImage = o.driver.empty() ? DefaultImage("../kernel/nembra/nembra.sys", NEMBRA_DRIVER_IMAGE) : o.driver;
        const std::string ks = DefaultImage("../kernel/ks/nembraks.sys", NEMBRA_KS_IMAGE);
        if (FileExists(ks)) config.ksDriverImage = ks;
    }
    if (!FileExists(config.driverImage)) {
        std::cerr << "simhost: driver image not found: " << config.driverImage
                  << "\n(build it first, or pass --driver PATH)\n";
        return sim::kExitBadInput;
    }
    if (!o.program.empty() && access(o.program[0].c_str(), X_OK) != 0) {
        std::cerr << "simhost: program not found or not executable: " << o.program[0] << "\n";
        return sim::kExitBadInput;
    }
    config.program = o.program;
    config.trace = o.trace;
    if (!o.registry.empty() && !FileExists(o.registry)) {
        std::cerr << "simhost: registry file not found: " << o.registry << "\n";
        return sim::kExitBadInput;
    }

    // Made last, so that no early return leaves it behind.
    config.driveRoot = MakeProgramDrive(DefaultImage("../user/api/nembraapi.so", NEMBRA_API_LIBRARY),
                                        DefaultImage("../user/asio/nembraasio.so", NEMBRA_ASIO_LIBRARY));
    if (!config.driveRoot.empty()) {
        config.apiProgram = DefaultImage("simhost_api", NEMBRA_API_PROGRAM);
        config.registrationTool = DefaultImage("regsvr32", NEMBRA_REGISTRATION_TOOL);
    }
    if (!o.audioDirectory.empty()) {
        config.audioDirectory = o.audioDirectory;
        config.audioProgram = DefaultImage("audio_engine", NEMBRA_AUDIO_ENGINE_PROGRAM);
    }

    if (!o.panelDirectory.empty()) {
        config.panelDirectory = o.panelDirectory;
        config.panelProgram = DefaultImage("panel_session", NEMBRA_PANEL_SESSION);
        config.panelSkinDirectory = NEMBRA_PANEL_SKINS;
        // The test tone the device plays while the panel runs.
        config.panelToneProgram = DefaultImage("audio_engine", NEMBRA_AUDIO_ENGINE_PROGRAM);
        config.panelInteractive = o.interactive;
        config.dspDriverImage = DefaultImage("../kernel/dspmixer/nembradsp_mixer.sys", NEMBRA_DSP_IMAGE);
        // With a display, the windows are shown there a few seconds each.
        const char* display = std::getenv("DISPLAY");
        if (display != nullptr && display[0] != 0) config.panelShowSeconds = kPanelShowSeconds;
    }

    // Before the machine's process is made: it and its programs inherit it.
    if (o.realTime && !simk::SetRealTimeScheduling(true))
        std::cerr << "simhost: --realtime: SCHED_FIFO not granted by the host; thread priorities are recorded only\n";

    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("simhost: pipe");
        if (!config.driveRoot.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(config.driveRoot, ignored);
        }
        return sim::kExitCrash;
    }
    if (!CatchInterrupts()) std::perror("simhost: signal handlers");
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("simhost: fork");
        if (!config.driveRoot.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(config.driveRoot, ignored);
        }
        return sim::kExitCrash;
    }
    if (child == 0) {
        close(fds[0]);
        if (g_signalPipe[0] >= 0) {
            close(g_signalPipe[0]);
            close(g_signalPipe[1]);
        }
        RunChild(config, fds[1], parent);
    }
    close(fds[1]);
    ChildOutcome outcome = Supervise(child, fds[0], o.timeoutSeconds);
    close(fds[0]);
    if (!config.driveRoot.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(config.driveRoot, ignored);
    }

    if (!outcome.inputError.empty()) {
        std::cerr << "simhost: " << outcome.inputError << "\n";
        return sim::kExitBadInput;
    }

    Json::Value report = outcome.report;
    if (!report.isObject()) {
        report = sim::Report().Root();
        if (config.profile) report["profile"] = config.profilePath;
        report["driver"] = config.driverImage;
        report["scenario_name"] = config.scenario;
    }
    if (!outcome.heapLeak.empty() && outcome.exitStatus == sim::kExitLeak && report.isMember("result")) {
        report["machine_log"].append("after shutdown: " + outcome.heapLeak);
        report["result"] = "leak";
    }
    if (outcome.interrupted != 0) report["interrupted"] = SignalName(outcome.interrupted);
    if (outcome.forced) report["result"] = "interrupted: the machine was ended at once by a second signal";
    int exitStatus;
    if (outcome.forced) {
        exitStatus = 128 + outcome.interrupted;
    } else if (!outcome.verifier.empty()) {
        report["verifier"].append(outcome.verifier);
        report["result"] = "verifier stop";
        exitStatus = sim::kExitVerifierStop;
    } else if (outcome.timedOut) {
        report["result"] = "timeout: no end after " + std::to_string(o.timeoutSeconds) + " s";
        exitStatus = sim::kExitTimeout;
    } else if (outcome.crash.empty() &&
               ((outcome.exitStatus == sim::kExitOk && report["result"].asString() == "ok") ||
                (outcome.exitStatus == sim::kExitLeak && report["result"].asString() == "leak"))) {
        exitStatus = outcome.exitStatus;
    } else {
        std::string why = outcome.crash;
        if (why.empty()) why = "exit status " + std::to_string(outcome.exitStatus) + " before the scenario ended";
        report["result"] = "crash: " + why;
        exitStatus = sim::kExitCrash;
    }
    // An interrupt that let the machine end cleanly says so in the status.
    if (outcome.interrupted != 0 && exitStatus != sim::kExitVerifierStop && exitStatus != sim::kExitCrash)
        exitStatus = 128 + outcome.interrupted;
    std::cout << (o.json ? sim::ReportJson(report) : sim::ReportText(report));
    std::cout.flush();
    if (outcome.interrupted != 0) std::cerr << "simhost: interrupted by " << SignalName(outcome.interrupted) << "\n";
    if (exitStatus != sim::kExitOk && (outcome.interrupted == 0 || exitStatus != 128 + outcome.interrupted))
        std::cerr << "simhost: " << report["result"].asString() << "\n";
    return exitStatus;
}
