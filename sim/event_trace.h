// The machine's event tracing: the providers programs register with the
// Win32 stand-in's EventRegister, and the events they write, kept while the
// machine's trace session enables their provider (and level and keywords).
// One session per machine; a new machine starts with none enabled and
// nothing recorded.
#pragma once

#include "simkernel.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct TraceProvider {
    std::uint64_t handle = 0;  // the registration handle the program holds
    std::uint32_t processId = 0;
    std::string processName;
    GUID provider{};
    simk::Ticks registered = 0;
    bool unregistered = false;  // by EventUnregister, or by the program's end
    bool leftOpen = false;      // still registered when the program ended
};

struct TraceEvent {
    simk::Ticks time = 0;
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;
    GUID provider{};
    std::uint16_t id = 0;
    std::uint8_t version = 0;
    std::uint8_t channel = 0;
    std::uint8_t level = 0;
    std::uint8_t opcode = 0;
    std::uint16_t task = 0;
    std::uint64_t keyword = 0;
    std::vector<std::vector<std::uint8_t>> data;  // the data items as written
};

class EventTrace {
public:
    // The session: every provider (all levels and keywords), or one
    // provider up to a level (0: all) with keywords (0: all). Enabling
    // nothing ends the session.
    void EnableAll();
    void Enable(const GUID& provider, std::uint8_t level = 0, std::uint64_t keywords = 0);
    void DisableAll();
    bool Enabled(const GUID& provider, std::uint8_t level, std::uint64_t keyword) const;

    std::uint64_t Register(std::uint32_t processId, const std::string& processName, const GUID& provider);
    // False when the handle is not a live registration of the process.
    bool Unregister(std::uint32_t processId, std::uint64_t handle);
    void UnregisterProcess(std::uint32_t processId);
    // The provider of a live registration of the process (false: none).
    bool ProviderOf(std::uint32_t processId, std::uint64_t handle, GUID* provider) const;
    // Keeps the event when the session enables it; true when kept.
    bool Write(TraceEvent event);

    std::vector<TraceProvider> Providers() const;
    std::vector<TraceEvent> Events() const;
    void Reset();  // no session, nothing registered or recorded

private:
    struct Rule {
        bool all = false;
        GUID provider{};
        std::uint8_t level = 0;
        std::uint64_t keywords = 0;
    };
    mutable std::mutex lock_;
    std::vector<Rule> rules_;
    std::vector<TraceProvider> providers_;
    std::vector<TraceEvent> events_;
    std::uint64_t nextHandle_ = 1;
};

// The current machine's event tracing.
EventTrace& MachineEventTrace();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of a GUID.
std::string GuidText(const GUID& guid);

}  // namespace sim
