// Shared by the tests that need a real X display: an Xvfb server of the
// test's own, on a display it picks itself (-displayfd writes the number once
// the server accepts connections). Start fails with a reason when Xvfb is not
// installed, so the caller can skip. The server ends with its owner's
// destructor and, whatever ends the test program first (a crash, a kill, an
// exit that skips destructors), with the thread that started it: it gets
// SIGTERM then, so no Xvfb outlives its test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace xvfbtest {

inline std::string FindXvfb() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::string p = std::string(dir) + "/Xvfb";
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

class Xvfb {
public:
    Xvfb() = default;
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool Start(std::string* error) {
        const std::string exe = FindXvfb();
        if (exe.empty()) {
            *error = "Xvfb is not installed";
            return false;
        }
        int fds[2];
        if (pipe(fds) != 0) {
            *error = "pipe failed";
            return false;
        }
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {exe.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
                              "tcp", "-noreset", nullptr};
        const pid_t owner = getpid();
        const pid_t child = fork();
        if (child == 0) {
            // Only calls that are safe between fork and exec.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != owner) _exit(127);  // the owner is already gone
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            // Nothing of the test's but the display's pipe (its connections,
            // the pipes of the programs it runs).
            if (fds[1] > 3) close_range(3, static_cast<unsigned>(fds[1]) - 1, 0);
            close_range(static_cast<unsigned>(fds[1]) + 1, ~0u, 0);
            execv(exe.c_str(), const_cast<char**>(argv));
            _exit(127);
        }
        close(fds[1]);
        if (child < 0) {
            close(fds[0]);
            *error = "Xvfb did not start";
            return false;
        }
        pid_ = child;
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) {
            *error = "Xvfb gave no display";
            return false;
        }
        display_ = ":" + number;
        return true;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    const std::string& Display() const { return display_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    std::string display_;
};

}  // namespace xvfbtest
