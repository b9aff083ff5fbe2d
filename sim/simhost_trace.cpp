// simhost's `trace` section (simhost_trace.h).
#include "simhost_trace.h"

#include "event_trace.h"
#include "simhost_report.h"

#include <string>

namespace sim {

namespace {

// The item as text when it is printable text ending in its terminator.
bool AsText(const std::vector<std::uint8_t>& item, std::string* text) {
    // An item counts as text only if it is non-empty and its last byte is 0, and that final 0 is
    // left out of both the check and the result. For example, {'h', 'i', 0} gives "hi", while
    // {'a', 0, 'b', 0} is refused because of the 0 in the middle.
    if (item.empty() || item.back() != 0) return false;
    for (std::size_t i = 0; i + 1 < item.size(); ++i) {
        const std::uint8_t c = item[i];
        // Among control bytes only tab, newline and carriage return are allowed, and DEL is
        // refused. Bytes 0x80 and above pass unchecked.
        if (c == 0 || (c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F) return false;
    }
    text->assign(item.begin(), item.end() - 1);
    return true;
}

}  // namespace

// Providers are listed first, then events, both in the order MachineEventTrace gives them.
// `session` only sets the "session" label, and the events array holds whatever the trace recorded.
Json::Value TraceSection(bool session) {
    const EventTrace& trace = MachineEventTrace();
    Json::Value section(Json::objectValue);
    section["session"] = session ? "every provider" : "off";
    Json::Value providers(Json::arrayValue);
    for (const TraceProvider& p : trace.Providers()) {
        Json::Value v(Json::objectValue);
        v["process"] = p.processName;
        v["process_id"] = p.processId;
        v["provider"] = GuidText(p.provider);
        // Integer division turns ticks into whole milliseconds, so any fraction of a millisecond
        // is dropped.
        v["registered_ms"] = static_cast<Json::UInt64>(p.registered / simk::kTicksPerMs);
        // `leftOpen` is read only when `unregistered` is set. A provider that is still registered
        // always shows "registered", whatever leftOpen holds.
        v["state"] = !p.unregistered ? "registered" : p.leftOpen ? "registered at the program's end" : "unregistered";
        providers.append(v);
    }
    section["providers"] = providers;
    Json::Value events(Json::arrayValue);
    for (const TraceEvent& e : trace.Events()) {
        Json::Value v(Json::objectValue);
        v["time_ms"] = static_cast<Json::UInt64>(e.time / simk::kTicksPerMs);
        v["process_id"] = e.processId;
        v["thread_id"] = e.threadId;
        v["provider"] = GuidText(e.provider);
        v["id"] = e.id;
        v["version"] = e.version;
        v["channel"] = e.channel;
        v["level"] = e.level;
        v["opcode"] = e.opcode;
        v["task"] = e.task;
        v["keyword"] = static_cast<Json::UInt64>(e.keyword);
        Json::Value data(Json::arrayValue);
        for (const std::vector<std::uint8_t>& item : e.data) {
            std::string text;
            Json::Value d(Json::objectValue);
            // "bytes" is always written, and "text" is added only when AsText accepts the item.
            // TraceText relies on the presence of "text" to choose between the two forms.
            d["bytes"] = HexBytes(item);
            if (AsText(item, &text)) d["text"] = text;
            data.append(d);
        }
        v["data"] = data;
        events.append(v);
    }
    section["events"] = events;
    return section;
}

// Reads back the field names that TraceSection writes. A section that is not an object, or is
// empty, prints nothing at all, not even the heading.
void TraceText(const Json::Value& section, std::ostream& out) {
    if (!section.isObject() || section.empty()) return;
    out << "\ntrace (session: " << section["session"].asString() << "):\n";
    out << "  providers:" << (section["providers"].empty() ? " (none)" : "") << "\n";
    for (const Json::Value& p : section["providers"]) {
        out << "    " << p["provider"].asString() << " by " << p["process"].asString() << " ["
            << p["process_id"].asUInt() << "] at " << p["registered_ms"].asUInt64() << " ms: " << p["state"].asString()
            << "\n";
    }
    out << "  events:" << (section["events"].empty() ? " (none)" : "") << "\n";
    for (const Json::Value& e : section["events"]) {
        out << "    " << e["time_ms"].asUInt64() << " ms [" << e["process_id"].asUInt() << "] ("
            << e["thread_id"].asUInt() << ") " << e["provider"].asString() << " id " << e["id"].asUInt() << " v"
            << e["version"].asUInt() << " level " << e["level"].asUInt() << " opcode " << e["opcode"].asUInt()
            << " task " << e["task"].asUInt() << " keyword " << e["keyword"].asUInt64() << ":";
        for (const Json::Value& d : e["data"]) {
            if (d.isMember("text")) {
                // Trailing CR and LF are stripped so that each event stays on one line. Newlines
                // inside the text are left as they are.
                std::string text = d["text"].asString();
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
                out << " \"" << text << "\"";
            } else {
                out << " [" << d["bytes"].asString() << "]";
            }
        }
        out << "\n";
    }
}

}  // namespace sim
