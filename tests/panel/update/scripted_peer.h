// A scripted HTTP peer on 127.0.0.1 (ephemeral port) for the update client's
// tests: it accepts connections one at a time, records each raw request
// (the header block and Content-Length body bytes) and answers it with the
// script routed by the request's path. Host sockets only; nothing of the
// client's WinSock stand-in. Every wait is bounded: reads and writes by a
// poll deadline, the whole peer by its lifetime.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peer {

class Script {
public:
    Script& send(std::string bytes);
    // The bytes in pieces of the given sizes (the rest in one last piece).
    Script& sendSplit(std::string bytes, std::vector<std::size_t> sizes);
    // One byte every `intervalMs`.
    Script& drip(std::string bytes, int intervalMs);
    // `count` copies of `byte`, as fast as the client takes them.
    Script& sendFill(char byte, std::size_t count);
    Script& sleep(int ms);
    Script& shutdownWrite();
    // Close with a reset (SO_LINGER 0) instead of a normal close.
    Script& reset();
    // Accept and close without reading the request.
    Script& closeBeforeReading();

    struct Action {
        enum Kind { kSend, kSendSplit, kDrip, kFill, kSleep, kShutdownWrite, kReset, kCloseBeforeReading } kind;
        std::string bytes;
        std::vector<std::size_t> sizes;
        int ms = 0;
        std::size_t count = 0;
    };
    const std::vector<Action>& actions() const { return actions_; }

private:
    std::vector<Action> actions_;
};

// "HTTP/1.1 200 OK", Content-Length and the body.
std::string Answer(const std::string& body, const std::string& status = "200 OK");

// The MD5 digest of `bytes` in lower-case hex, as an offer names a file the
// peer serves.
std::string Md5Hex(const std::string& bytes);

class ScriptedPeer {
public:
    explicit ScriptedPeer(int lifetimeMs = 10000);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Before start: the script for requests to `path` ("*": any other path;
    // without a route the answer is a 404 with an empty body).
    void route(const std::string& path, Script script);
    void start();
    void stop();

    std::uint16_t port() const { return port_; }
    std::string baseUrl() const;
    std::vector<std::string> requests() const;
    int connections() const { return connections_.load(); }

private:
    void run();
    void serve(int fd);

    int lifetimeMs_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::map<std::string, Script> routes_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// A loopback port with nothing listening on it.
std::uint16_t RefusedPort();

}  // namespace peer
