// simhost's panel section (see simhost_panel.h).

#include "simhost_panel.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "process_server.h"
#include "simkernel.h"
#include "simhost_tone.h"

namespace sim {
namespace {

// The signal that asked the session to end (0: none).
std::atomic<int> g_interrupt{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

std::string SignalText(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "signal " + std::to_string(signal);
}

// Copies the folder `from` into `to` (made when missing): folders and
// regular files only, never through a link, so nothing is read or written
// outside the two folders. What is skipped is added to `skipped` (relative
// names). False when `to` cannot be made or a file not copied.
bool CopyFolder(const std::filesystem::path& from, const std::filesystem::path& to,
                std::vector<std::string>* skipped) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(from, error))) return true;  // nothing kept yet
    fs::create_directories(to, error);
    if (error || !fs::is_directory(fs::symlink_status(to, error))) return false;
    bool ok = true;
    fs::recursive_directory_iterator it(from, fs::directory_options::none, error), end;
    for (; !error && it != end; it.increment(error)) {
        const fs::path relative = it->path().lexically_relative(from);
        const fs::file_status status = it->symlink_status(error);
        if (error) break;
        if (fs::is_directory(status)) {
            fs::create_directory(to / relative, error);
            error.clear();
        } else if (fs::is_regular_file(status)) {
            if (!fs::copy_file(it->path(), to / relative, fs::copy_options::overwrite_existing, error)) ok = false;
            error.clear();
        } else {
            skipped->push_back(relative.string());
            if (fs::is_symlink(status)) it.disable_recursion_pending();
        }
    }
    return ok && !error;
}

// Drive C:'s user folder back to DIR/user: made whole beside it first, then
// put in the place of the one before.
bool KeepUserFolder(const std::filesystem::path& drive, const std::filesystem::path& kept,
                    std::vector<std::string>* skipped) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path fresh = kept.string() + ".new";
    fs::remove_all(fresh, error);
    if (!CopyFolder(drive, fresh, skipped)) {
        fs::remove_all(fresh, error);
        return false;
    }
    fs::remove_all(kept, error);
    fs::rename(fresh, kept, error);
    return !error;
}
// Longest the session may take, in simulated seconds.
constexpr std::uint32_t kSessionSeconds = 120;
// How often the session's output is read while it runs (simulated ms):
// the program waits 100 ms after each "begin" line.
constexpr std::uint32_t kPollMs = 20;
// OUT requests listed per step in the text (all of the interactive step's).
constexpr unsigned kListedOut = 16;
// The test tone: its file on drive C: and its length; the client plays it
// again each time it ends while it is wanted: all along for the user, in the
// scripted session for its meters step (streaming is the dear part of a
// simulated second, and only that step's picture shows the meters).
constexpr const char* kToneFile = "C:\\panel_tone.wav";
constexpr const char* kToneSeconds = "10";
constexpr std::uint32_t kToneMakeSeconds = 60;
// Of the last failed play's output, the last lines that fit in this.
constexpr std::size_t kKeptErrorBytes = 4096;
// After SIGTERM (an interrupted run) the session's programs have this long
// (simulated seconds) to exit on their own before SIGKILL: the panel's exit
// closes the device, which takes two seconds.
constexpr std::uint32_t kEndSeconds = 10;

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && text[start] == ' ') ++start;
    return text.substr(start);
}

// "done NAME | png PATH | seen" split in its parts.
bool ParseDone(const std::string& line, std::string* step, std::string* png, std::string* seen) {
    if (line.rfind("done ", 0) != 0) return false;
    const std::size_t bar1 = line.find(" | png ");
    if (bar1 == std::string::npos) return false;
    const std::size_t bar2 = line.find(" | ", bar1 + 7);
    *step = line.substr(5, bar1 - 5);
    *png = line.substr(bar1 + 7, bar2 == std::string::npos ? std::string::npos : bar2 - bar1 - 7);
    *seen = bar2 == std::string::npos ? std::string() : line.substr(bar2 + 3);
    return true;
}

// The test tone of the session: written once, then played over and over.
class TonePlayer {
public:
    TonePlayer(ProcessServer& server, const PanelRun& run) : server_(server), run_(run) {}
    ~TonePlayer() { Stop(); }

    // Writes the tone; false (with the reason in the section) when it cannot.
    bool Make(Json::Value* section) {
        if (run_.toneProgram.empty()) return false;
        const std::uint32_t id = Launch({"tone", kToneFile, "--seconds", kToneSeconds}, "panel_tone_make");
        if (id == 0) return Failed(section, "not started: " + error_);
        const bool ended = server_.Wait(id, static_cast<simk::Ticks>(kToneMakeSeconds) * simk::kTicksPerSecond);
        if (!ended) server_.Kill(id);
        if (!ended || server_.Result(id).exitCode != 0) return Failed(section, "the tone was not written");
        (*section)["file"] = kToneFile;
        (*section)["seconds"] = std::atoi(kToneSeconds);
        made_ = true;
        return true;
    }
    // Starts the player when it is not playing (the first time, or after it
    // ended, at once: a play ended by a change of the device starts again at
    // the new rate on the next look); a failed play is started again until
    // ToneTally::kFailuresInARow fail one after the other.
    void Keep() {
        if (!made_ || tally_.GaveUp()) return;
        if (player_ != 0) {
            const ProcessResult result = server_.Result(player_);
            if (!result.ended) return;
            player_ = 0;
            if (tally_.Ended(result.exitCode)) {
                lastExit_ = result.exitCode;
                lastError_ = Trimmed(ReadFile(run_.driveRoot + "/panel_tone_play.err"));
                if (lastError_.empty()) lastError_ = Trimmed(ReadFile(run_.driveRoot + "/panel_tone_play.out"));
                lastError_ = LastLines(lastError_, kKeptErrorBytes);
            }
        }
        if (tally_.GaveUp()) {  // the play that ended was the last failure of the row
            std::fprintf(stderr, "simhost: the test tone stopped: %s\n", GaveUpText().c_str());
            return;
        }
        // At the device's rate, whatever the panel set it to.
        player_ = Launch({"play", kToneFile, "--rate", "device"}, "panel_tone_play");
        if (player_ != 0) tally_.Started();
    }
    void Stop() {
        if (player_ != 0 && !server_.Result(player_).ended) server_.Kill(player_);
        player_ = 0;
    }
    void Report(Json::Value* section) const {
        if (!made_) return;
        (*section)["plays"] = tally_.plays();
        (*section)["failed_plays"] = tally_.failed();
        if (tally_.endedByAChange() != 0) (*section)["plays_ended_by_a_change"] = tally_.endedByAChange();
        if (tally_.failed() != 0) {
            (*section)["last_exit_code"] = lastExit_;
            if (!lastError_.empty()) (*section)["last_error"] = lastError_;
        }
        if (tally_.GaveUp()) (*section)["stopped"] = GaveUpText();
    }

private:
    std::uint32_t Launch(std::vector<std::string> arguments, const std::string& name) {
        LaunchOptions options;
        options.arguments = std::move(arguments);
        options.driveRoot = run_.driveRoot;
        options.stdoutPath = run_.driveRoot + "/" + name + ".out";
        options.stderrPath = run_.driveRoot + "/" + name + ".err";
        return server_.Launch(run_.toneProgram, options, &error_);
    }
    std::string GaveUpText() const {
        return std::to_string(ToneTally::kFailuresInARow) + " plays in a row failed, the last with exit code " +
               std::to_string(lastExit_) + (lastError_.empty() ? std::string() : ": " + lastError_);
    }
    bool Failed(Json::Value* section, const std::string& why) {
        (*section)["error"] = why;
        return false;
    }

    ProcessServer& server_;
    const PanelRun& run_;
    std::string error_;
    bool made_ = false;
    std::uint32_t player_ = 0;
    ToneTally tally_;
    std::uint32_t lastExit_ = 0;
    std::string lastError_;
};

}  // namespace

void InterruptPanelSession(int signal) {
    int none = 0;
    g_interrupt.compare_exchange_strong(none, signal != 0 ? signal : SIGTERM);
}

std::string LastLines(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // The last whole lines that fit; of a single longer line, its last
    // whole words.
    std::size_t from = text.find('\n', text.size() - limit);
    if (from == std::string::npos) from = text.find(' ', text.size() - limit);
    from = from == std::string::npos ? text.size() : from + 1;
    while (from < text.size() && (text[from] == '\n' || text[from] == ' ')) ++from;
    std::string kept = "[";
    kept.append(std::to_string(from)).append(" earlier bytes cut] ").append(text, from, std::string::npos);
    return kept;
}

bool IsSessionPicture(const std::string& name) {
    // NN_STEP.png: the step's number (two digits or more) and its name.
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits < 2 || digits >= name.size() || name[digits] != '_') return false;
    for (const char* step : {"start", "meters", "volume", "crosspoint", "language", "settings", "menu", "interactive",
                             "restart"})
        if (name.compare(digits + 1, std::string::npos, std::string(step) + ".png") == 0) return true;
    return false;
}

std::string VendorRequestText(const simdev::VendorMixer::Request& request) {
    const simdev::SetupPacket& s = request.setup;
    std::ostringstream text;
    text << (request.In() ? "IN " : "OUT ") << s.wIndex << "/" << s.wValue;
    if (request.setup.bRequest != (request.In() ? simdev::VendorMixer::kInRequest : simdev::VendorMixer::kOutRequest))
        text << " (request " << static_cast<unsigned>(s.bRequest) << ")";
    if (!request.data.empty()) {
        text << (request.In() ? " -> " : "=");
        for (std::size_t i = 0; i < request.data.size(); ++i)
            text << (i == 0 ? "" : ",") << static_cast<unsigned>(request.data[i]);
    }
    switch (request.outcome) {
    case simdev::VendorMixer::Outcome::Ack: break;
    case simdev::VendorMixer::Outcome::Stall: text << " stalled"; break;
    case simdev::VendorMixer::Outcome::TimeOut: text << " timed out"; break;
    case simdev::VendorMixer::Outcome::Gone: text << " device gone"; break;
    }
    return text.str();
}

Json::Value PanelSkipped(const std::string& reason) {
    Json::Value section(Json::objectValue);
    section["skipped"] = reason;
    return section;
}

void ListStepRequests(const std::vector<simdev::VendorMixer::Request>& requests, std::uint64_t from,
                      std::uint64_t to, Json::Value* step) {
    Json::Value list(Json::arrayValue);
    for (const simdev::VendorMixer::Request& r : requests)
        if (r.position >= from && r.position < to) list.append(VendorRequestText(r));
    // A long interactive step keeps only the latest reads of the device.
    if (to > from && to - from > list.size())
        (*step)["reads_not_kept"] = static_cast<Json::UInt64>(to - from - list.size());
    (*step)["vendor_requests"] = list;
}

Json::Value RunPanelSession(const PanelRun& run, const VendorLog& log) {
    Json::Value section(Json::objectValue);
    namespace fs = std::filesystem;
    std::error_code error;
    if (g_interrupt.load() != 0)
        return PanelSkipped("interrupted (" + SignalText(g_interrupt.load()) + ") before the panel started");
    const std::string image = run.driveRoot + "/faderdeck";
    fs::copy_file(run.program, image, fs::copy_options::overwrite_existing, error);
    if (error) return PanelSkipped("the program could not be put on drive C: (" + error.message() + ")");
    for (const char* skin : {"res_s.zip", "res_m.zip"}) {
        const std::string from = run.skinDirectory + "/" + skin;
        if (fs::exists(from)) fs::create_symlink(from, run.driveRoot + "/" + skin, error);
    }
    fs::create_directories(run.outDirectory, error);
    const std::string out = fs::absolute(run.outDirectory, error).string();
    // This run's pictures replace an earlier run's: the session's own files
    // only (regular files by their names), nothing below DIR's folders.
    {
        std::vector<fs::path> earlier;
        for (fs::directory_iterator it(out, error), end; !error && it != end; it.increment(error))
            if (fs::is_regular_file(it->symlink_status(error)) && IsSessionPicture(it->path().filename().string()))
                earlier.push_back(it->path());
        error.clear();
        for (const fs::path& picture : earlier) fs::remove(picture, error);
    }
    section["program"] = "C:\\faderdeck";
    section["session"] = run.program;
    section["pictures"] = out;
    if (run.interactive) section["interactive"] = true;
    else if (run.showSeconds > 0) section["shown_seconds"] = run.showSeconds;
    // The user's folder of the last interactive run on this DIR.
    const fs::path kept = fs::path(run.outDirectory) / kKeptUserFolder;
    const fs::path driveUser = fs::path(run.driveRoot) / kDriveUserFolder;
    Json::Value skipped(Json::arrayValue);
    if (run.interactive) {
        std::vector<std::string> names;
        section["user_folder"] = kept.string();
        if (!CopyFolder(kept, driveUser, &names)) section["user_folder_error"] = "not all of it was put on drive C:";
        for (const std::string& n : names) skipped.append(n);
    }

    ProcessServer server;
    // The device plays the test tone from before the program starts.
    TonePlayer tone(server, run);
    Json::Value toneSection(Json::objectValue);
    const bool toneMade = tone.Make(&toneSection);
    if (toneMade && run.interactive) tone.Keep();
    LaunchOptions options;
    options.arguments = {out};
    if (run.interactive) {
        options.arguments.push_back("--interactive");
    } else if (run.showSeconds > 0) {
        options.arguments.push_back("--show");
        options.arguments.push_back(std::to_string(run.showSeconds));
    }
    options.driveRoot = run.driveRoot;
    options.stdoutPath = run.driveRoot + "/panel_session.out";
    options.stderrPath = run.driveRoot + "/panel_session.err";
    // For the program when it starts itself again.
    {
        std::ofstream arguments(run.driveRoot + "/panel_session.args", std::ios::binary | std::ios::trunc);
        for (const std::string& a : options.arguments) arguments << a << "\n";
    }
    std::string launchError;
    const simk::Ticks start = simk::Now();
    const std::uint64_t logStart = log.logged();
    const std::uint32_t id = server.Launch(image, options, &launchError);
    if (id == 0) {
        section["error"] = "not started: " + launchError;
        return section;
    }
    // Every faderdeck process of the machine: this one and those it (or a
    // later one) started again.
    auto processes = [&] {
        std::vector<std::uint32_t> ids{id};
        for (const CreatedProcess& c : server.CreatedProcesses()) {
            std::error_code same;
            if (c.processId != 0 && !c.hostPath.empty() && fs::equivalent(c.hostPath, image, same))
                ids.push_back(c.processId);
        }
        return ids;
    };
    auto running = [&] {
        for (std::uint32_t p : processes())
            if (!server.Result(p).ended) return p;
        return std::uint32_t{0};
    };
    // Where each step began in the device's log, read while the session runs.
    std::vector<std::pair<std::string, std::uint64_t>> begun;
    std::size_t linesSeen = 0;
    bool ended = false;
    int interrupted = 0;
    const simk::Ticks deadline = start + static_cast<simk::Ticks>(kSessionSeconds) * simk::kTicksPerSecond;
    // The user takes as long as the user likes.
    while (!ended && (run.interactive || simk::Now() < deadline)) {
        if ((interrupted = g_interrupt.load()) != 0) break;
        const std::uint32_t live = running();
        ended = live == 0 || (server.Wait(live, static_cast<simk::Ticks>(kPollMs) * simk::kTicksPerMs) && running() == 0);
        const std::vector<std::string> lines = Lines(ReadFile(options.stdoutPath));
        for (; linesSeen < lines.size(); ++linesSeen) {
            if (lines[linesSeen].rfind("begin ", 0) == 0) begun.emplace_back(lines[linesSeen].substr(6), log.logged());
        }
        if (toneMade && (run.interactive || (!begun.empty() && begun.back().first == "meters"))) {
            tone.Keep();
        } else {
            tone.Stop();
        }
    }
    // How simhost ended the programs still running, when it did.
    std::string ending;
    if (!ended && interrupted != 0) {
        // Asked to end first; those that do not within kEndSeconds are killed.
        std::vector<std::uint32_t> asked;
        for (std::uint32_t p : processes())
            if (server.Signal(p, SIGTERM)) asked.push_back(p);
        const simk::Ticks until = simk::Now() + static_cast<simk::Ticks>(kEndSeconds) * simk::kTicksPerSecond;
        bool killed = false, byTerm = false;
        for (std::uint32_t p : asked) {
            if (server.Wait(p, until > simk::Now() ? until - simk::Now() : 0)) {
                byTerm = byTerm || server.Result(p).signal == SIGTERM;
                continue;
            }
            server.Kill(p);
            killed = true;
        }
        ending = asked.empty() ? "it had ended"
                 : killed      ? "SIGTERM from simhost, then SIGKILL after " + std::to_string(kEndSeconds) +
                                   " simulated s without an end"
                 : byTerm      ? "SIGTERM from simhost, which ended it"
                               : "SIGTERM from simhost, then it exited on its own";
    } else if (!ended) {
        ending = "SIGKILL from simhost after " + std::to_string(kSessionSeconds) + " simulated s without an end";
    }
    const std::vector<std::uint32_t> all = processes();
    if (!ended)
        for (std::uint32_t p : all)
            if (!server.Result(p).ended) server.Kill(p);
    tone.Stop();
    tone.Report(&toneSection);
    if (!run.toneProgram.empty()) section["tone"] = toneSection;
    // The last to end is the one whose exit the user chose.
    const ProcessResult result = server.Result(all.back());
    if (all.size() > 1) section["processes"] = static_cast<Json::UInt>(all.size());
    if (interrupted != 0) section["interrupted"] = SignalText(interrupted);
    if (!ending.empty()) section["ended_by"] = ending;
    if (run.interactive) {
        std::vector<std::string> names;
        if (!KeepUserFolder(driveUser, kept, &names)) section["user_folder_error"] = "not kept in " + kept.string();
        for (const std::string& n : names) skipped.append(n + " (on drive C:)");
        if (!skipped.empty()) section["user_folder_skipped"] = skipped;
    }
    const std::vector<simdev::VendorMixer::Request> requests = log.requests();
    const std::uint64_t logged = log.logged();
    section["ended"] = ended;
    section["exit_code"] = result.exitCode;
    if (result.signal != 0) section["signal"] = result.signal;
    if (!result.failure.empty()) section["failure"] = result.failure;
    section["simulated_ms"] = static_cast<Json::Int64>((simk::Now() - start) / simk::kTicksPerMs);

    Json::Value steps(Json::arrayValue);
    Json::Value notes(Json::arrayValue);
    // What each step saw, in order per name (a restarted program repeats them).
    std::map<std::string, std::vector<Json::Value>> done;
    std::size_t begins = 0;
    for (const std::string& line : Lines(ReadFile(options.stdoutPath))) {
        std::string step, png, seen;
        if (ParseDone(line, &step, &png, &seen)) {
            Json::Value s(Json::objectValue);
            s["step"] = step;
            s["seen"] = seen;
            s["png"] = png;
            done[step].push_back(s);
        } else if (line.rfind("begin ", 0) == 0) {
            // Begun after the last look: from the end of the log.
            if (begins++ >= begun.size()) begun.emplace_back(line.substr(6), logged);
        } else if (line.rfind("exit", 0) != 0 && !line.empty()) {
            notes.append(line);
        }
    }
    // A step per begin: the n-th of a name is its n-th "done", or, when its
    // program was ended first, unfinished. Its requests run from its begin
    // (the program's start for the first) to the next step's.
    std::map<std::string, std::size_t> taken;
    for (std::size_t i = 0; i < begun.size(); ++i) {
        const std::string& name = begun[i].first;
        const std::size_t n = taken[name]++;
        Json::Value s(Json::objectValue);
        if (n < done[name].size()) {
            s = done[name][n];
        } else {
            s["step"] = name;
            s["seen"] = "not finished: the program was ended";
            s["png"] = "none";
        }
        const std::uint64_t from = i > 0 ? begun[i].second : logStart;
        const std::uint64_t to = i + 1 < begun.size() ? begun[i + 1].second : logged;
        ListStepRequests(requests, from, to, &s);
        steps.append(s);
    }
    section["steps"] = steps;
    if (!notes.empty()) section["notes"] = notes;
    // Message boxes of the program are recorded on its standard error.
    const std::string messages = Trimmed(ReadFile(options.stderrPath));
    if (!messages.empty()) section["messages"] = messages;
    return section;
}

void PanelText(const Json::Value& section, std::ostream& out) {
    if (!section.isObject() || section.empty()) return;
    out << "\npanel (faderdeck on the machine, driven by a session; a PNG per step):\n";
    if (section.isMember("skipped")) {
        out << "  not run: " << section["skipped"].asString() << "\n";
        return;
    }
    if (section.isMember("error")) {
        out << "  " << section["error"].asString() << "\n";
        return;
    }
    for (const Json::Value& s : section["steps"]) {
        unsigned in = 0, failed = 0;
        std::vector<std::string> outs;
        for (const Json::Value& r : s["vendor_requests"]) {
            const std::string text = r.asString();
            if (text.rfind("IN ", 0) == 0) ++in;
            else outs.push_back(text);
            if (text.find(" stalled") != std::string::npos || text.find(" timed out") != std::string::npos ||
                text.find(" device gone") != std::string::npos)
                ++failed;
        }
        std::ostringstream device;
        const std::size_t listed = s["step"].asString() == "interactive" ? outs.size() : kListedOut;
        for (std::size_t i = 0; i < outs.size() && i < listed; ++i) device << (i == 0 ? "" : ", ") << outs[i];
        if (outs.size() > listed) device << ", ... " << outs.size() - listed << " more OUT";
        if (outs.empty()) device << "no OUT request";
        device << "; " << in << " IN read" << (in == 1 ? "" : "s");
        if (failed != 0) device << "; " << failed << " failed";
        out << "  " << s["step"].asString() << ": " << s["seen"].asString() << "\n"
            << "    device: " << device.str() << "\n"
            << "    picture: " << s["png"].asString() << "\n";
    }
    for (const Json::Value& n : section["notes"]) out << "  " << n.asString() << "\n";
    if (section.isMember("tone")) {
        const Json::Value& t = section["tone"];
        if (t.isMember("error")) {
            out << "  test tone: " << t["error"].asString() << "\n";
        } else {
            out << "  test tone: " << t["file"].asString() << ", " << t["seconds"].asInt() << " s, played "
                << t["plays"].asUInt() << (t["plays"].asUInt() == 1 ? " time" : " times");
            if (t["plays_ended_by_a_change"].asUInt() != 0)
                out << ", " << t["plays_ended_by_a_change"].asUInt() << " ended by a change of the device";
            if (t["failed_plays"].asUInt() != 0)
                out << " (" << t["failed_plays"].asUInt() << " failed, last exit code " << t["last_exit_code"].asUInt()
                    << ")";
            out << "\n";
            if (t.isMember("stopped")) out << "    stopped: " << t["stopped"].asString() << "\n";
        }
    }
    if (section.isMember("messages")) out << "  messages: " << section["messages"].asString() << "\n";
    if (section.isMember("user_folder")) {
        out << "  user folder: " << section["user_folder"].asString() << " (kept for the next interactive run)";
        if (section.isMember("user_folder_error")) out << "; " << section["user_folder_error"].asString();
        out << "\n";
        for (const Json::Value& n : section["user_folder_skipped"])
            out << "    skipped (not a folder or a regular file): " << n.asString() << "\n";
    }
    out << "  session " << (section["ended"].asBool() ? "ended" : "ended by simhost");
    if (section.isMember("interrupted")) out << " (the run interrupted by " << section["interrupted"].asString() << ")";
    if (section.isMember("ended_by")) out << "; faderdeck: " << section["ended_by"].asString();
    if (section.isMember("processes")) out << ", " << section["processes"].asUInt() << " faderdeck processes";
    out << ", exit code " << section["exit_code"].asUInt();
    if (section.isMember("signal")) out << ", signal " << section["signal"].asInt();
    if (section.isMember("failure")) out << ", " << section["failure"].asString();
    out << ", " << section["simulated_ms"].asInt64() << " simulated ms\n";
}

}  // namespace sim
