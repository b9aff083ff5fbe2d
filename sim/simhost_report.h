// The main job's report: named sections collected from the machine, printed
// as text or as one JSON object. Sections are added by name, so later device
// kinds add theirs (usb_log...) without touching the printer.
#pragma once

#include "machine.h"

#include <json/json.h>

#include <string>

namespace sim {

class Report {
public:
    // Sections of the machine: devices, interfaces, transcript, event_log,
    // registry_writes (since the mark), pool_outstanding (by tag), verifier.
    void CollectMachine(Machine& machine, std::size_t registryMark);
    void Set(const std::string& section, Json::Value value) { root_[section] = std::move(value); }
    Json::Value& Section(const std::string& section) { return root_[section]; }

    std::string Json() const;
    std::string Text() const;

private:
    Json::Value root_{Json::objectValue};
};

std::string Hex32(ULONG value);

}  // namespace sim
