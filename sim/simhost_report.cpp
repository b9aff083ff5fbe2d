// Report sections of the main job (see simhost_report.h).

#include "simhost_report.h"

#include <cstdio>
#include <sstream>

namespace sim {

std::string Hex32(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
    return text;
}

namespace {

std::string U8(const std::u16string& s) { return simreg::ToUtf8(s); }

const char* WriteKind(simreg::Write::Kind kind) {
    switch (kind) {
    case simreg::Write::SetValue: return "set";
    case simreg::Write::DeleteValue: return "delete-value";
    case simreg::Write::CreateKey: return "create-key";
    case simreg::Write::DeleteKey: return "delete-key";
    }
    return "?";
}

}  // namespace

void Report::CollectMachine(Machine& machine, std::size_t registryMark) {
    Json::Value devices(Json::arrayValue);
    for (DeviceNode* n : machine.Nodes()) {
        Json::Value d(Json::objectValue);
        d["instance_path"] = U8(n->instancePath);
        d["parent"] = n->parent ? U8(n->parent->instancePath) : "";
        d["state"] = NodeStateName(n->state);
        d["function_driver"] = U8(n->functionService);
        Json::Value filters(Json::arrayValue);
        for (const auto& f : n->filterServices) filters.append(U8(f));
        d["upper_filters"] = filters;
        if (n->problem != STATUS_SUCCESS) d["problem"] = Hex32(static_cast<ULONG>(n->problem));
        d["open_handles"] = n->openHandles;
        devices.append(d);
    }
    root_["devices"] = devices;

    Json::Value interfaces(Json::arrayValue);
    for (const auto& i : simpnp::Interfaces()) {
        Json::Value j(Json::objectValue);
        j["class"] = U8(simpnp::GuidText(i.classGuid));
        j["reference"] = U8(i.referenceString);
        j["link"] = U8(i.symbolicLink);
        j["enabled"] = i.enabled;
        interfaces.append(j);
    }
    root_["interfaces"] = interfaces;

    Json::Value transcript(Json::arrayValue);
    for (const auto& r : machine.Transcript()) transcript.append(r.Text());
    root_["transcript"] = transcript;

    Json::Value log(Json::arrayValue);
    for (const auto& e : machine.EventLog()) log.append(e);
    for (const auto& e : simk::ErrorLog()) {
        char text[96];
        std::snprintf(text, sizeof(text), "error log: code %s status %s: ", Hex32(e.errorCode).c_str(),
                      Hex32(e.finalStatus).c_str());
        log.append(std::string(text) + U8(e.text));
    }
    root_["event_log"] = log;

    Json::Value writes(Json::arrayValue);
    for (const auto& w : simreg::WritesSince(registryMark)) {
        Json::Value j(Json::objectValue);
        j["op"] = WriteKind(w.kind);
        j["key"] = U8(w.keyPath);
        if (w.kind == simreg::Write::SetValue || w.kind == simreg::Write::DeleteValue) j["value"] = U8(w.valueName);
        if (w.kind == simreg::Write::SetValue) j["type"] = static_cast<Json::UInt>(w.value.type);
        writes.append(j);
    }
    root_["registry_writes"] = writes;

    Json::Value pool(Json::objectValue);
    for (const auto& [tag, count] : simk::OutstandingPoolByTag()) pool[tag] = static_cast<Json::UInt64>(count);
    root_["pool_outstanding"] = pool;

    Json::Value verifier(Json::arrayValue);
    for (const auto& m : simk::VerifierMessages()) verifier.append(m);
    root_["verifier"] = verifier;
}

std::string Report::Json() const {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, root_) + "\n";
}

std::string Report::Text() const {
    std::ostringstream out;
    for (const auto& name : root_.getMemberNames()) {
        const Json::Value& v = root_[name];
        out << name << ":";
        if (v.isArray()) {
            out << (v.empty() ? " (none)\n" : "\n");
            for (const auto& item : v) {
                if (item.isString()) {
                    out << "  " << item.asString() << "\n";
                } else {
                    Json::StreamWriterBuilder b;
                    b["indentation"] = "";
                    out << "  " << Json::writeString(b, item) << "\n";
                }
            }
        } else if (v.isObject()) {
            out << (v.empty() ? " (none)\n" : "\n");
            for (const auto& key : v.getMemberNames()) {
                Json::StreamWriterBuilder b;
                b["indentation"] = "";
                out << "  " << key << ": " << Json::writeString(b, v[key]) << "\n";
            }
        } else {
            Json::StreamWriterBuilder b;
            b["indentation"] = "";
            out << " " << Json::writeString(b, v) << "\n";
        }
    }
    return out.str();
}

}  // namespace sim
