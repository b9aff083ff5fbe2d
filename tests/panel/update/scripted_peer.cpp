// The scripted HTTP peer (see scripted_peer.h).
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <nettle/md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace peer {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds each whole request read and each whole write, so a client that stalls holds the single
// serving thread for at most three seconds per call.
constexpr int kIoDeadlineMs = 3000;

// True only when poll reports an event on `fd` within `ms` milliseconds; a timeout or a poll error
// both give false.
bool WaitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Whole write within the I/O deadline; false when the client went away.
bool WriteAll(int fd, const char* data, std::size_t length) {
    const auto end = Clock::now() + std::chrono::milliseconds(kIoDeadlineMs);
    std::size_t done = 0;
    while (done < length) {
        // Waits in 50 ms polls so the deadline is checked between them; a poll that only times out
        // loops again until the deadline has passed.
        if (Clock::now() > end || !WaitFor(fd, POLLOUT, 50)) {
            if (Clock::now() > end) return false;
            continue;
        }
        // MSG_NOSIGNAL turns a write to a closed client into an error return instead of SIGPIPE; a
        // zero or negative result ends the write as a gone client.
        const ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The header block and the Content-Length body of one request.
std::string ReadRequest(int fd) {
    std::string request;
    const auto end = Clock::now() + std::chrono::milliseconds(kIoDeadlineMs);
    // The total bytes the request needs (header block plus body), unknown until the blank line has
    // arrived.
    std::size_t want = std::string::npos;
    char piece[4096];
    while (Clock::now() < end) {
        if (want == std::string::npos) {
            const std::size_t head = request.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::size_t body = 0;
                const std::size_t at = request.find("\r\nContent-Length: ");
                // Only a header spelled exactly "Content-Length: " before the blank line counts;
                // 18 skips "\r\nContent-Length: " (2 + 16 characters). With no such header the
                // body is empty, so "GET / HTTP/1.1\r\n\r\n" gives want = 14 + 4 = 18.
                if (at != std::string::npos && at < head) body = std::strtoul(request.c_str() + at + 18, nullptr, 10);
                want = head + 4 + body;
            }
        }
        // Stops once that many bytes are held; extra bytes read in the same receive stay in the
        // string.
        if (want != std::string::npos && request.size() >= want) break;
        if (!WaitFor(fd, POLLIN, 50)) continue;
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        // A closed or failed connection returns whatever arrived so far, which may be a partial or
        // empty request.
        if (n <= 0) break;
        request.append(piece, static_cast<std::size_t>(n));
    }
    return request;
}

// The path of the request line's absolute-form URL.
std::string RequestPath(const std::string& request) {
    // With no CRLF the whole text is taken as the request line.
    const std::size_t lineEnd = request.find("\r\n");
    const std::string line = request.substr(0, lineEnd);
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    // A line without two distinct spaces has no target and gives an empty path.
    if (first == std::string::npos || last <= first) return {};
    std::string target = line.substr(first + 1, last - first - 1);
    const std::size_t scheme = target.find("://");
    if (scheme != std::string::npos) {
        const std::size_t slash = target.find('/', scheme + 3);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    // Query and fragment are cut, so "/api/x?y=1" routes as "/api/x".
    return target.substr(0, target.find_first_of("?#"));
}

}  // namespace

// Each builder appends one Action, filling its fields in declaration order (kind, bytes, sizes,
// ms, count), and returns the script for chaining.
Script& Script::send(std::string bytes) {
    actions_.push_back({Action::kSend, std::move(bytes)});
    return *this;
}
Script& Script::sendSplit(std::string bytes, std::vector<std::size_t> sizes) {
    actions_.push_back({Action::kSendSplit, std::move(bytes), std::move(sizes)});
    return *this;
}
Script& Script::drip(std::string bytes, int intervalMs) {
    actions_.push_back({Action::kDrip, std::move(bytes), {}, intervalMs});
    return *this;
}
Script& Script::sendFill(char byte, std::size_t count) {
    // The fill byte is kept as a one-character string in `bytes`, and the repeat count in `count`.
    actions_.push_back({Action::kFill, std::string(1, byte), {}, 0, count});
    return *this;
}
Script& Script::sleep(int ms) {
    actions_.push_back({Action::kSleep, {}, {}, ms});
    return *this;
}
Script& Script::shutdownWrite() {
    actions_.push_back({Action::kShutdownWrite});
    return *this;
}
Script& Script::reset() {
    actions_.push_back({Action::kReset});
    return *this;
}
Script& Script::closeBeforeReading() {
    actions_.push_back({Action::kCloseBeforeReading});
    return *this;
}

std::string Md5Hex(const std::string& bytes) {
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::uint8_t digest[MD5_DIGEST_SIZE];
    // The 16-byte digest becomes 32 lower-case hex characters, two per byte; `hex` holds two
    // digits and the terminator.
    md5_digest(&context, sizeof digest, digest);
    std::string text;
    char hex[3];
    for (std::uint8_t b : digest) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    return text;
}

std::string Answer(const std::string& body, const std::string& status) {
    // For example, Answer("hello") gives "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", and
    // an empty body gives Content-Length 0.
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

ScriptedPeer::ScriptedPeer(int lifetimeMs) : lifetimeMs_(lifetimeMs) {}

// Stopping here joins the serving thread before the members it reads are destroyed.
ScriptedPeer::~ScriptedPeer() { stop(); }

// The serving thread reads routes_ without the mutex, so routes are set before start; a second
// route for the same path replaces the first.
void ScriptedPeer::route(const std::string& path, Script script) { routes_[path] = std::move(script); }

// Meaningful only after start has read back the port.
std::string ScriptedPeer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy taken under the lock, since the serving thread appends while it serves.
std::vector<std::string> ScriptedPeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void ScriptedPeer::start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("peer: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free ephemeral port, which getsockname then reads back into
    // `address`.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("peer: bind");
    port_ = ntohs(address.sin_port);
    // The thread starts after port_ is set, so baseUrl is valid as soon as start returns.
    thread_ = std::thread([this] { run(); });
}

void ScriptedPeer::stop() {
    // The serving thread checks stop_ between its polls, pauses and actions, so the join waits at
    // most for the current read or write.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // stop can run twice (explicitly and from the destructor); resetting listener_ keeps the
    // second call from closing the descriptor again.
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

void ScriptedPeer::run() {
    // The peer ends after lifetimeMs_ even if stop is never called; connections that arrive later
    // are not accepted.
    const auto end = Clock::now() + std::chrono::milliseconds(lifetimeMs_);
    while (!stop_ && Clock::now() < end) {
        if (!WaitFor(listener_, POLLIN, 50)) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        // Serving runs on this same thread, so connections are handled one at a time and later
        // ones wait in the listen backlog of 8.
        serve(fd);
    }
}

void ScriptedPeer::serve(int fd) {
    // Sleeps in 5 ms steps so that stop cuts a long scripted pause short.
    const auto pause = [this](int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!stop_ && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    // An exact path route wins, then the "*" route; with neither there is no script.
    const auto findScript = [this](const std::string& path) -> const Script* {
        auto it = routes_.find(path);
        if (it == routes_.end()) it = routes_.find("*");
        return it == routes_.end() ? nullptr : &it->second;
    };
    // A script that closes before reading is the one routed for any path.
    const Script* any = findScript("*");
    // Only the first action of the "*" route is checked here; in any other position or route the
    // action does nothing when the loop reaches it.
    if (any && !any->actions().empty() && any->actions()[0].kind == Script::Action::kCloseBeforeReading) {
        ::close(fd);
        return;
    }
    const std::string request = ReadRequest(fd);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every request read is recorded before any answer is sent, including empty or partial
        // ones from a client that closed early.
        requests_.push_back(request);
    }
    const Script* script = findScript(RequestPath(request));
    // Built once on first use; an unmatched path with no "*" route gets a 404 with an empty body.
    static const Script notFound = Script().send(Answer("", "404 Not Found"));
    if (!script) script = &notFound;

    bool open = true;
    for (const Script::Action& a : script->actions()) {
        // Once a write fails or a reset has closed the socket, the remaining actions are skipped.
        if (stop_ || !open) break;
        switch (a.kind) {
        case Script::Action::kSend: open = WriteAll(fd, a.bytes.data(), a.bytes.size()); break;
        case Script::Action::kSendSplit: {
            std::size_t at = 0;
            for (std::size_t n : a.sizes) {
                // Sizes past the remaining bytes are clamped, so an oversized entry sends only
                // what is left and later entries send nothing.
                n = std::min(n, a.bytes.size() - at);
                if (!(open = WriteAll(fd, a.bytes.data() + at, n))) break;
                at += n;
                pause(5);
            }
            // Bytes the sizes did not cover go out as one last piece; for sizes {20, 30, 3, 4, 5}
            // that is everything after the first 62 bytes.
            if (open && at < a.bytes.size()) open = WriteAll(fd, a.bytes.data() + at, a.bytes.size() - at);
            break;
        }
        case Script::Action::kDrip:
            for (char c : a.bytes) {
                // A pause follows each byte, so a 49-byte answer at 25 ms per byte takes about 1.2
                // s.
                if (!(open = WriteAll(fd, &c, 1)) || stop_) break;
                pause(a.ms);
            }
            break;
        case Script::Action::kFill: {
            // Writes come from one 64 KiB block, so a 64 MiB fill is 1024 writes without holding
            // 64 MiB in memory.
            const std::string block(64 * 1024, a.bytes[0]);
            for (std::size_t left = a.count; left > 0 && open && !stop_;) {
                const std::size_t n = std::min(left, block.size());
                open = WriteAll(fd, block.data(), n);
                left -= n;
            }
            break;
        }
        case Script::Action::kSleep: pause(a.ms); break;
        // Half-close: the client sees end of stream while this side keeps the socket open for
        // later actions such as a sleep.
        case Script::Action::kShutdownWrite: ::shutdown(fd, SHUT_WR); break;
        case Script::Action::kReset: {
            // Linger on with a zero timeout makes the close send a reset instead of a normal FIN.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(fd);
            // Marks the descriptor closed so the final close below does not close it again.
            fd = -1;
            open = false;
            break;
        }
        // Handled before the request was read; in any other position it does nothing.
        case Script::Action::kCloseBeforeReading: break;
        }
    }
    if (fd >= 0) ::close(fd);
}

// Binds an ephemeral port and closes it without listening, so connecting to the returned port is
// refused unless something else takes that port in the meantime.
std::uint16_t RefusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace peer
