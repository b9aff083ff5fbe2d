// simhost: the main job on the simulated machine.
//
// Boots the machine, installs a driver image as the function driver of a
// simbus device, and runs the default scenario: plug (enumerate and start),
// settle one simulated second, rebalance (query stop, stop, start), remove
// (query remove, remove), unload. Prints a report; exit status 0 when the
// scenario ran to its end cleanly, 1 on a leak or a failed step, 2 on bad
// usage or a missing image, 3 on a verifier stop.

#include "machine.h"
#include "simhost_report.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

struct Options {
    std::string driver = NEMBRA_DEFAULT_DRIVER;
    std::string hardwareId = "SIMBUS\\FWSAMPLE";
    std::string service = "fwsample";
    bool json = false;
};

bool g_json = false;

void Usage() {
    std::cerr << "usage: simhost [--driver PATH] [--service NAME] [--hwid ID] [--json]\n"
                 "  --driver PATH  driver image (.sys) to run (default: " NEMBRA_DEFAULT_DRIVER ")\n"
                 "  --service NAME its service name (default: fwsample)\n"
                 "  --hwid ID      hardware id of the simulated device it serves (default: SIMBUS\\FWSAMPLE)\n"
                 "  --json         print the report as one JSON object\n";
}

bool Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        if (a == "--driver") {
            if (!next(&o->driver)) return false;
        } else if (a == "--hwid") {
            if (!next(&o->hardwareId)) return false;
        } else if (a == "--service") {
            if (!next(&o->service)) return false;
        } else if (a == "--json") {
            o->json = true;
        } else {
            return false;
        }
    }
    return true;
}

// A verifier stop ends the run at once: the offending thread may be anywhere
// inside the kernel, so only the message is reported.
void OnVerifierStop(const std::string& message) {
    if (g_json) {
        Json::Value root(Json::objectValue);
        root["result"] = "verifier stop";
        Json::Value v(Json::arrayValue);
        v.append(message);
        root["verifier"] = v;
        Json::StreamWriterBuilder b;
        b["indentation"] = "  ";
        std::string text = Json::writeString(b, root) + "\n";
        (void)!write(1, text.data(), text.size());
    } else {
        std::string text = "*** VERIFIER STOP: " + message + "\nresult: verifier stop\n";
        (void)!write(1, text.data(), text.size());
    }
    std::fflush(nullptr);
    _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, &o)) {
        Usage();
        return 2;
    }
    g_json = o.json;
    struct stat st;
    if (stat(o.driver.c_str(), &st) != 0) {
        std::cerr << "simhost: driver image not found: " << o.driver
                  << "\n(build it first, e.g. the target fwsample, or pass --driver PATH)\n";
        return 2;
    }

    sim::MachineOptions options;
    options.checkLeaksAtShutdown = false;  // leaks are reported below
    sim::Machine machine(options);
    simk::SetVerifierHandler(OnVerifierStop);
    const std::size_t mark = simreg::WriteMark();

    sim::Report report;
    Json::Value steps(Json::arrayValue);
    bool ok = true;
    auto step = [&](const std::string& name, bool good, const std::string& detail = {}) {
        steps.append(name + (good ? ": ok" : ": FAILED") + (detail.empty() ? "" : " (" + detail + ")"));
        ok = ok && good;
        return good;
    };

    const std::u16string service = simreg::ToU16(o.service);
    const std::u16string hwid = simreg::ToU16(o.hardwareId);
    sim::DriverService svc;
    svc.name = service;
    svc.imagePath = o.driver;
    svc.hardwareIds = {hwid};
    machine.InstallDriver(svc);

    sim::SimBusDeviceConfig device;
    device.deviceId = hwid;
    device.instanceId = u"1";
    device.hardwareIds = {hwid};
    device.description = u"Simulated sample device";
    PDEVICE_OBJECT pdo = machine.Bus().Plug(device);
    sim::DeviceNode* node = pdo ? machine.Node(pdo) : nullptr;
    if (step("plug and start", node && node->state == sim::NodeState::Started,
             node ? sim::NodeStateName(node->state) : "no device")) {
        machine.Settle(simk::kTicksPerSecond);
        step("settle 1 s", true);
        NTSTATUS status = machine.Rebalance(pdo);
        step("rebalance", NT_SUCCESS(status) && node->state == sim::NodeState::Started, sim::Hex32(status));
        status = machine.Disable(pdo);
        step("remove", NT_SUCCESS(status), sim::Hex32(status));
        step("unload", !machine.DriverLoaded(service));
    }

    report.CollectMachine(machine, mark);
    report.Set("scenario", steps);
    std::vector<std::string> leaks = machine.Shutdown();
    Json::Value leakList(Json::arrayValue);
    for (const auto& l : leaks) leakList.append(l);
    report.Set("leaks", leakList);
    if (!leaks.empty()) ok = false;
    report.Set("result", ok ? "ok" : "failed");
    std::cout << (o.json ? report.Json() : report.Text());
    return ok ? 0 : 1;
}
