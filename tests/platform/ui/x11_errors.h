// X errors in the test programs that talk to a display: one handler for the
// whole program takes every error the X server sends (a window gone, a
// capture outside the screen), on the test's own connections and on the
// backend's alike, and records what it was (the request, the error, the
// resource). Xlib's default handler would end the program there, with
// every later test and every destructor (the Xvfb's end among them). The
// test that met the error fails with it when it ends (a listener of the
// test framework checks after the fixture is gone), and the next test runs.
//
// A test that looks at windows another party may close between a listing
// and a look makes those calls inside a VanishedWindows scope and checks
// each call's result: there a window's BadWindow or BadDrawable is that
// call's failure, not the test's.
//
// Included once per test program (each display test is a program of its
// own): the handler and the listener are installed before main.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace xerrors {

struct Error {
    int request = 0;  // the major opcode of the request that failed
    int minor = 0;    // its minor opcode (an extension's request)
    int code = 0;     // BadMatch, BadWindow, ...
    unsigned long resource = 0;
    unsigned long serial = 0;
    std::string text;  // all of it, for a person
};

// The errors met since the last Take(): the first kKept in full, and how many.
struct Record {
    static constexpr std::size_t kKept = 8;
    std::vector<Error> first;
    std::size_t count = 0;
};

namespace detail {

struct State {
    std::mutex lock;
    Record record;
};

// Never destroyed: a connection closed while the program exits may still
// deliver an error.
inline State& S() {
    static auto* state = new State;
    return *state;
}

// The VanishedWindows scope of this thread, if any.
struct Scope {
    ::Display* dpy = nullptr;
    unsigned long firstSerial = 0;  // errors of requests before the scope are not its
};
inline thread_local Scope* tScope = nullptr;

inline std::string Describe(::Display* dpy, const XErrorEvent& e) {
    char what[160] = "";
    XGetErrorText(dpy, e.error_code, what, sizeof what);
    char number[32];
    std::snprintf(number, sizeof number, "%d", e.request_code);
    char request[160] = "";
    XGetErrorDatabaseText(dpy, "XRequest", number, "", request, sizeof request);
    char text[512];
    std::snprintf(text, sizeof text, "X error %s (%d) on %s%srequest %d.%d, resource 0x%lx, serial %lu", what,
                  e.error_code, request, request[0] != 0 ? " " : "", e.request_code, e.minor_code, e.resourceid,
                  e.serial);
    return text;
}

inline int Handler(::Display* dpy, XErrorEvent* e) {
    const Scope* scope = tScope;
    if (scope != nullptr && scope->dpy == dpy && e->serial >= scope->firstSerial &&
        (e->error_code == BadWindow || e->error_code == BadDrawable))
        return 0;  // the call says so; its caller checks
    Error error;
    error.request = e->request_code;
    error.minor = e->minor_code;
    error.code = e->error_code;
    error.resource = e->resourceid;
    error.serial = e->serial;
    error.text = Describe(dpy, *e);
    std::lock_guard<std::mutex> hold(S().lock);
    Record& r = S().record;
    if (r.first.size() < Record::kKept) r.first.push_back(std::move(error));
    ++r.count;
    return 0;
}

}  // namespace detail

// The errors recorded so far, no longer recorded: a test that provokes one
// on purpose takes it, so it is not the test's failure.
inline Record Take() {
    std::lock_guard<std::mutex> hold(detail::S().lock);
    Record taken = std::move(detail::S().record);
    detail::S().record = Record{};
    return taken;
}

// Fails the running test with every error recorded since the last Take()
// (and takes them).
inline void FailOnRecorded() {
    const Record r = Take();
    if (r.count == 0) return;
    std::string text;
    for (const Error& e : r.first) text += "\n  " + e.text;
    if (r.count > r.first.size()) text += "\n  and " + std::to_string(r.count - r.first.size()) + " more";
    ADD_FAILURE() << r.count << (r.count == 1 ? " X error" : " X errors") << " during the test:" << text;
}

// Inside it, this thread's calls on `dpy` may meet windows that have gone
// (BadWindow, BadDrawable): those errors are the calls' failures, which the
// caller checks, and not recorded. Any other error, or one of a request
// made before the scope, is recorded as ever.
class VanishedWindows {
public:
    explicit VanishedWindows(::Display* dpy) : outer_(detail::tScope) {
        scope_.dpy = dpy;
        scope_.firstSerial = NextRequest(dpy);
        detail::tScope = &scope_;
    }
    ~VanishedWindows() {
        // The replies of the scope's requests are in: its errors were seen.
        XSync(scope_.dpy, False);
        detail::tScope = outer_;
    }
    VanishedWindows(const VanishedWindows&) = delete;
    VanishedWindows& operator=(const VanishedWindows&) = delete;

private:
    detail::Scope scope_;
    detail::Scope* outer_;
};

namespace detail {

class Listener : public testing::EmptyTestEventListener {
    // After the test's fixture is gone (its connections closed and their
    // errors read), before the test's result is printed.
    void OnTestEnd(const testing::TestInfo&) override { FailOnRecorded(); }
};

inline bool Install() {
    XSetErrorHandler(Handler);
    testing::UnitTest::GetInstance()->listeners().Append(new Listener);
    return true;
}

inline const bool kInstalled = Install();

}  // namespace detail

}  // namespace xerrors
