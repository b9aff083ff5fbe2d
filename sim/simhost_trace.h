// simhost's `trace` section: the event providers the machine's programs
// registered (which process, which provider, whether it gave the
// registration back) and, with --trace (the machine's trace session enables
// every provider), the events they wrote: time, process and thread, the
// event descriptor, and the data items (an item that is text with its
// terminator also as text).
#pragma once

#include <json/json.h>

#include <ostream>

namespace sim {

// The section from the machine's event tracing; session: whether --trace
// turned the session on.
Json::Value TraceSection(bool session);

// The section as text (nothing when it is empty).
void TraceText(const Json::Value& section, std::ostream& out);

}  // namespace sim
