// The machine's event tracing (event_trace.h).
#include "event_trace.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Compares all 16 bytes, so two GUIDs match only when every field does.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Most events kept: a program that writes without end does not exhaust the
// machine's memory; later events are dropped.
constexpr std::size_t kMaxEvents = 100000;

}  // namespace

// A catch-all rule. Enabled returns at the first rule that admits an event, so while this rule
// exists every event passes, whatever other rules say.
void EventTrace::EnableAll() {
    std::lock_guard<std::mutex> lk(lock_);
    rules_.push_back(Rule{true, GUID{}, 0, 0});
}

// Rules accumulate. Enabling the same provider twice adds a second rule, and an event passes if
// any one rule admits it.
void EventTrace::Enable(const GUID& provider, std::uint8_t level, std::uint64_t keywords) {
    std::lock_guard<std::mutex> lk(lock_);
    rules_.push_back(Rule{false, provider, level, keywords});
}

void EventTrace::DisableAll() {
    std::lock_guard<std::mutex> lk(lock_);
    rules_.clear();
}

// Level 0 and keywords 0 work as wildcards. For example, a rule with level 4 and keywords 0x2
// admits level 3 with keyword 0x6, since 0x6 & 0x2 is nonzero, but refuses level 5 or keyword 0x4.
// An event with keyword 0 passes any mask.
bool EventTrace::Enabled(const GUID& provider, std::uint8_t level, std::uint64_t keyword) const {
    std::lock_guard<std::mutex> lk(lock_);
    for (const Rule& r : rules_) {
        if (r.all) return true;
        if (!SameGuid(r.provider, provider)) continue;
        if (r.level != 0 && level > r.level) continue;
        if (r.keywords != 0 && keyword != 0 && (keyword & r.keywords) == 0) continue;
        return true;
    }
    return false;
}

// Handles start at 1 and only grow until Reset, so no two registrations share a handle. The same
// provider may be registered any number of times.
std::uint64_t EventTrace::Register(std::uint32_t processId, const std::string& processName, const GUID& provider) {
    std::lock_guard<std::mutex> lk(lock_);
    TraceProvider p;
    p.handle = nextHandle_++;
    p.processId = processId;
    p.processName = processName;
    p.provider = provider;
    p.registered = simk::Now();
    providers_.push_back(p);
    return p.handle;
}

// The process must match as well as the handle. An entry that has already ended returns false, and
// entries stay listed for Providers.
bool EventTrace::Unregister(std::uint32_t processId, std::uint64_t handle) {
    std::lock_guard<std::mutex> lk(lock_);
    for (TraceProvider& p : providers_) {
        if (p.handle == handle && p.processId == processId && !p.unregistered) {
            p.unregistered = true;
            return true;
        }
    }
    return false;
}

// Sets leftOpen only on registrations still live when the program ended; ones it ended itself keep
// leftOpen false.
void EventTrace::UnregisterProcess(std::uint32_t processId) {
    std::lock_guard<std::mutex> lk(lock_);
    for (TraceProvider& p : providers_) {
        if (p.processId != processId || p.unregistered) continue;
        p.unregistered = true;
        p.leftOpen = true;
    }
}

bool EventTrace::ProviderOf(std::uint32_t processId, std::uint64_t handle, GUID* provider) const {
    std::lock_guard<std::mutex> lk(lock_);
    for (const TraceProvider& p : providers_) {
        if (p.handle == handle && p.processId == processId && !p.unregistered) {
            *provider = p.provider;
            return true;
        }
    }
    return false;
}

// Events the session does not enable never count toward the cap. Once 100000 events are stored,
// every later write returns false.
bool EventTrace::Write(TraceEvent event) {
    if (!Enabled(event.provider, event.level, event.keyword)) return false;
    std::lock_guard<std::mutex> lk(lock_);
    if (events_.size() >= kMaxEvents) return false;
    events_.push_back(std::move(event));
    return true;
}

// Returns a copy made under the lock, so callers can read it while programs keep writing.
std::vector<TraceProvider> EventTrace::Providers() const {
    std::lock_guard<std::mutex> lk(lock_);
    return providers_;
}

std::vector<TraceEvent> EventTrace::Events() const {
    std::lock_guard<std::mutex> lk(lock_);
    return events_;
}

// Handle numbering restarts at 1, so handles from before the reset can match new registrations.
void EventTrace::Reset() {
    std::lock_guard<std::mutex> lk(lock_);
    rules_.clear();
    providers_.clear();
    events_.clear();
    nextHandle_ = 1;
}

// A function-local static: one trace for the process, built on the first call and cleared by Reset
// in the Machine constructor.
EventTrace& MachineEventTrace() {
    static EventTrace trace;
    return trace;
}

// Uppercase hex in braced GUID form. The 38 characters plus the terminator fit in 40 bytes.
std::string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                  unsigned{g.Data2}, unsigned{g.Data3}, unsigned{g.Data4[0]}, unsigned{g.Data4[1]}, unsigned{g.Data4[2]},
                  unsigned{g.Data4[3]}, unsigned{g.Data4[4]}, unsigned{g.Data4[5]}, unsigned{g.Data4[6]},
                  unsigned{g.Data4[7]});
    return text;
}

}  // namespace sim
