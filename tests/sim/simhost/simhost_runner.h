// How the tests run simhost: a child process with arguments, its report on
// stdout and messages on stderr, bounded in wall time; the shipped profiles
// and a registry file that gives a device its interface class.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace simhosttest {

inline const std::string kQ6 = std::string(SIMHOST_PROFILE_DIR) + "/quillon_q6_uac2_hs.json";
inline const std::string kQ2 = std::string(SIMHOST_PROFILE_DIR) + "/quillon_q2_uac1_fs.json";

struct RunResult {
    int exitCode = -1;   // when it exited
    int signal = 0;      // when a signal ended it
    bool timedOut = false;
    std::string out, err;
};

// Runs simhost with the arguments; kills it when it has not ended after the
// bound (a hang is a failure, not a wait); it gets SIGTERM when the thread
// that started it is gone. `started` gets simhost's process id while it runs
// (for a test that signals it); `onError` what it writes to its standard
// error, as it comes (for a test that waits for a message).
inline RunResult RunSimhost(const std::vector<std::string>& args, int boundSeconds = 120,
                            std::atomic<pid_t>* started = nullptr,
                            const std::function<void(const std::string&)>& onError = nullptr) {
    RunResult r;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return r;
    }
    const pid_t child = fork();
    if (child == 0) {
        // A test program that dies (its bound passed) takes simhost and the
        // machine's programs with it: simhost ends them on SIGTERM.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // Nothing else of the test's (its X connection, the pipes of whatever
        // runs it): a simhost or program that outlives the test holds none.
        close_range(3, ~0u, 0);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(SIMHOST_PROGRAM));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SIMHOST_PROGRAM, argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    if (started != nullptr) started->store(child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(boundSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            r.timedOut = true;
            kill(child, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char chunk[65536];
            ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
                if (i == 1 && onError) onError(std::string(chunk, static_cast<std::size_t>(n)));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    int status = 0;
    if (started != nullptr) started->store(0);
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

inline Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << "\n" << text;
    return v;
}

// A directory of its own for the files a test writes.
class TempDir {
public:
    TempDir() {
        std::string pattern = testing::TempDir() + "simhost_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        const char* made = mkdtemp(buffer.data());
        path_ = made ? made : testing::TempDir();
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string Write(const std::string& name, const std::string& text) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    std::string path_;
};

// The device key of a device instance, with InterfaceGUID set so that the
// driver registers (and enables) its audio and DFU interfaces.
inline constexpr const char* kAudioGuid = "{11223344-5566-7788-99aa-bbccddeeff00}";

inline std::string RegistryWithInterfaceGuid(const std::string& instancePath) {
    std::string escaped;
    for (char c : instancePath) {
        if (c == '\\') escaped += "\\\\";
        else escaped += c;
    }
    return R"({"keys": [{"path": "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\)" + escaped +
           R"(\\Device Parameters", "values": [{"name": "InterfaceGUID", "type": "REG_SZ", "data": ")" +
           std::string(kAudioGuid) + R"("}]}]})";
}

struct ShippedProfile {
    const char* label;
    std::string file;
    std::string hardwareId;
    std::string instancePath;  // serial number, or the hub's name for a port without one
};

inline const std::vector<ShippedProfile>& Shipped() {
    static const std::vector<ShippedProfile> kProfiles = {
        {"class 2.0 high speed", kQ6, "USB\\VID_7A11&PID_0A26", "USB\\VID_7A11&PID_0A26\\QA6-000123"},
        {"class 1.0 full speed", kQ2, "USB\\VID_7A11&PID_0A12", "USB\\VID_7A11&PID_0A12\\6&1A2B3C4D&0&1"},
    };
    return kProfiles;
}
}  // namespace simhosttest
