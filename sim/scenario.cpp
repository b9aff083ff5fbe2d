// Scenarios of the main job (see scenario.h).

#include "scenario.h"

#include "process_server.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "machine.h"
#include "pnp_manager.h"
#include "registry_file.h"
#include "simdevices/audio_class.h"
#include "simdevices/descriptors.h"
#include "simdevices/device_model.h"
#include "simdevices/usb_plug.h"
#include "simhost_report.h"

namespace sim {

const std::vector<ScenarioInfo>& Scenarios() {
    static const std::vector<ScenarioInfo> kScenarios = {
        {"default", "plug, start, settle one simulated second, stop, unplug, unload",
         {"plug", "settle", "stop", "unplug", "unload"}},
        {"rebalance", "query-stop, stop and start again while plugged, then unplug",
         {"plug", "settle", "rebalance", "settle", "unplug", "unload"}},
        {"surprise", "unplug while started (surprise removal)", {"plug", "settle", "unplug", "unload"}},
        {"disable", "query-remove and remove while plugged, then unplug",
         {"plug", "settle", "disable", "unplug", "unload"}},
        {"sleep", "system sleep (S3) and wake (S0) while started, then stop and unplug",
         {"plug", "settle", "sleep", "wake", "settle", "stop", "unplug", "unload"}},
        {"stream", "always-on streaming (DeviceStreamingMode 2): plug, start, --seconds simulated seconds, stop, unplug",
         {"plug", "settle", "stream", "stop", "unplug", "unload"}},
    };
    return kScenarios;
}

const ScenarioInfo* FindScenario(const std::string& name) {
    for (const ScenarioInfo& s : Scenarios()) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

namespace {

std::string Hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04X", v & 0xFFFF);
    return text;
}

std::string Status(NTSTATUS status) { return Hex32(static_cast<ULONG>(status)); }

}  // namespace

std::vector<std::u16string> HardwareIdsOf(const simdev::Profile& profile) {
    std::vector<std::u16string> ids;
    // Bytes a short device descriptor does not have read as 0, as the hub
    // reads them.
    simdev::Bytes dd = profile.device;
    dd.resize(std::max<std::size_t>(dd.size(), 18), 0);
    const unsigned vid = dd[8] | dd[9] << 8;
    const unsigned pid = dd[10] | dd[11] << 8;
    ids.push_back(simreg::ToU16("USB\\VID_" + Hex4(vid) + "&PID_" + Hex4(pid)));
    if (profile.behaviour.restart && profile.behaviour.restart->productIdAfter &&
        *profile.behaviour.restart->productIdAfter != pid) {
        ids.push_back(simreg::ToU16("USB\\VID_" + Hex4(vid) + "&PID_" + Hex4(*profile.behaviour.restart->productIdAfter)));
    }
    return ids;
}

// The device key (Device Parameters) of the profile's device on the first
// port of a new bus: the instance is its serial number, as the hub reads it
// (first language), or the hub's name for a port without one.
std::string DeviceKeyPath(const simdev::Profile& profile) {
    simdev::Bytes dd = profile.device;
    dd.resize(std::max<std::size_t>(dd.size(), 18), 0);
    std::string instance = "6&1A2B3C4D&0&1";
    auto serial = profile.strings.find(dd[16]);
    if (dd[16] != 0 && !profile.languages.empty() && serial != profile.strings.end() && !serial->second.empty()) {
        instance = simreg::ToUtf8(serial->second.substr(0, 126));
    }
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + simreg::ToUtf8(HardwareIdsOf(profile)[0]) +
           "\\" + instance + "\\Device Parameters";
}

namespace {

// What the steps work on.
class Run {
public:
    Run(const ScenarioConfig& config, Machine& machine, Report& report)
        : config_(config), machine_(machine), report_(report) {}

    void Do(const std::string& step);
    // The device's PDO now (a USB device that re-enumerated has a new one).
    const usbsim::Port* Port() const { return port_; }
    PDEVICE_OBJECT Pdo() const {
        if (simbusPdo_ != nullptr) return simbusPdo_;
        return port_ != nullptr && port_->Connected() ? port_->Pdo() : nullptr;
    }
    const simdev::DeviceModel* Model() const { return model_.get(); }
    bool Leaked() const { return leaked_; }
    // Tears down the USB bus (it unplugs what is still connected).
    void ReleaseBus() { usb_.reset(); }

private:
    std::string NodeText() {
        PDEVICE_OBJECT pdo = Pdo();
        DeviceNode* n = pdo ? machine_.Node(pdo) : nullptr;
        if (n == nullptr) return "no device node";
        std::string text = simreg::ToUtf8(n->instancePath) + ": " + NodeStateName(n->state);
        if (n->problem != STATUS_SUCCESS) text += " (" + Status(n->problem) + ")";
        return text;
    }
    DeviceNode* StartedNode() {
        PDEVICE_OBJECT pdo = Pdo();
        DeviceNode* n = pdo ? machine_.Node(pdo) : nullptr;
        return n != nullptr && n->state == NodeState::Started ? n : nullptr;
    }
    // QUERY_STOP and STOP, as before a rebalance, without the start that follows.
    NTSTATUS Stop(PDEVICE_OBJECT pdo);
    // The --run program, to its end; the clock follows its waits.
    void RunProgram();

    const ScenarioConfig& config_;
    Machine& machine_;
    Report& report_;
    std::unique_ptr<simdev::UsbBus> usb_;
    std::shared_ptr<simdev::DeviceModel> model_;
    usbsim::Port* port_ = nullptr;
    PDEVICE_OBJECT simbusPdo_ = nullptr;
    bool leaked_ = false;
};

NTSTATUS Run::Stop(PDEVICE_OBJECT pdo) {
    PnpManager& pnp = machine_.Pnp();
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    pnp.RunAndWait([&] {
        DeviceNode* n = pnp.Find(pdo);
        if (n == nullptr) return;
        if (n->state != NodeState::Started) {
            status = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        status = pnp.SendPnp(n, IRP_MN_QUERY_STOP_DEVICE);
        if (!NT_SUCCESS(status)) {
            pnp.SendPnp(n, IRP_MN_CANCEL_STOP_DEVICE);
            return;
        }
        pnp.SendPnp(n, IRP_MN_STOP_DEVICE);
        n->state = NodeState::Stopped;
    });
    return status;
}

void Run::RunProgram() {
    const std::vector<std::string>& command = config_.program;
    Json::Value program(Json::objectValue);
    Json::Value args(Json::arrayValue);
    for (std::size_t i = 1; i < command.size(); ++i) args.append(command[i]);
    program["path"] = command.empty() ? std::string() : command[0];
    program["arguments"] = args;
    ProcessServer server;
    LaunchOptions options;
    options.arguments.assign(command.begin() + (command.empty() ? 0 : 1), command.end());
    options.stdoutPath = "/dev/stderr";  // the report owns stdout
    std::string error;
    const simk::Ticks start = simk::Now();
    const std::uint32_t id = command.empty() ? 0 : server.Launch(command[0], options, &error);
    if (id == 0) {
        program["ended"] = false;
        program["error"] = error;
        report_.Set("program", program);
        report_.Step("run", "failed", error);
        return;
    }
    const bool ended = server.Wait(id, static_cast<simk::Ticks>(kMaxProgramSeconds) * simk::kTicksPerSecond);
    if (!ended) server.Kill(id);
    const ProcessResult result = server.Result(id);
    program["ended"] = ended;
    program["exit_code"] = result.exitCode;
    if (result.signal != 0) program["signal"] = result.signal;
    if (!result.failure.empty()) program["failure"] = result.failure;
    program["simulated_ms"] = static_cast<Json::Int64>((simk::Now() - start) / simk::kTicksPerMs);
    report_.Set("program", program);
    char text[64];
    std::snprintf(text, sizeof text, "exit code %u (0x%08X)", result.exitCode, result.exitCode);
    if (!ended)
        report_.Step("run", "failed", "no end within " + std::to_string(kMaxProgramSeconds) + " simulated seconds");
    else
        report_.Step("run", "ok", text + std::string(result.signal ? ", killed by signal " + std::to_string(result.signal) : ""));
}

void Run::Do(const std::string& step) {
    const std::string notStarted = "the device is not started";
    if (step == "plug") {
        if (config_.profile) {
            usb_ = std::make_unique<simdev::UsbBus>(machine_);
            model_ = std::make_shared<simdev::DeviceModel>(*config_.profile);
            simdev::AudioClassResponder::Attach(*model_);
            port_ = &usb_->Plug(model_);
        } else {
            SimBusDeviceConfig device;
            device.deviceId = config_.simbusHardwareId;
            device.hardwareIds = {config_.simbusHardwareId};
            device.description = u"Simulated sample device";
            simbusPdo_ = machine_.Bus().Plug(device);
        }
        report_.Step(step, "ok", NodeText());
    } else if (step == "run") {
        RunProgram();
    } else if (step == "settle") {
        machine_.Settle(simk::kTicksPerSecond);
        report_.Step(step, "ok", "1 simulated second");
    } else if (step == "stream") {
        if (StartedNode() == nullptr) {
            report_.Step(step, "skipped", notStarted);
            return;
        }
        const std::uint32_t seconds = config_.streamSeconds;
        machine_.Settle(static_cast<simk::Ticks>(seconds) * simk::kTicksPerSecond);
        report_.Step(step, "ok", std::to_string(seconds) + " simulated second" + (seconds == 1 ? "" : "s"));
    } else if (step == "stop") {
        if (StartedNode() == nullptr) {
            report_.Step(step, "skipped", notStarted);
            return;
        }
        NTSTATUS status = Stop(Pdo());
        report_.Step(step, "ok", "QUERY_STOP " + Status(status) + "; " + NodeText());
    } else if (step == "rebalance") {
        if (StartedNode() == nullptr) {
            report_.Step(step, "skipped", notStarted);
            return;
        }
        NTSTATUS status = machine_.Rebalance(Pdo());
        report_.Step(step, "ok", Status(status) + "; " + NodeText());
    } else if (step == "disable") {
        if (StartedNode() == nullptr) {
            report_.Step(step, "skipped", notStarted);
            return;
        }
        NTSTATUS status = machine_.Disable(Pdo());
        report_.Step(step, "ok", Status(status) + "; " + NodeText());
    } else if (step == "sleep") {
        NTSTATUS status = machine_.Sleep(PowerSystemSleeping3);
        machine_.WaitForPnpIdle();
        report_.Step(step, "ok", "S3 " + Status(status));
    } else if (step == "wake") {
        NTSTATUS status = machine_.Wake();
        machine_.WaitForPnpIdle();
        report_.Step(step, "ok", "S0 " + Status(status));
    } else if (step == "unplug") {
        if (port_ != nullptr) {
            if (port_->Connected()) usb_->Unplug(*port_);
        } else if (simbusPdo_ != nullptr) {
            machine_.UnplugRoot(simbusPdo_);
            simbusPdo_ = nullptr;
        }
        report_.Step(step, "ok", "disconnected");
    } else if (step == "unload") {
        machine_.WaitForPnpIdle();
        const bool loaded = machine_.DriverLoaded(config_.service);
        report_.CollectPool();
        if (loaded) {
            leaked_ = true;
            report_.Step(step, "failed", "driver " + simreg::ToUtf8(config_.service) + " is still loaded");
        } else if (!report_.PoolClean()) {
            leaked_ = true;
            report_.Step(step, "failed", "pool still allocated");
        } else {
            report_.Step(step, "ok", "driver " + simreg::ToUtf8(config_.service) + " unloaded, no pool left");
        }
    } else {
        report_.Step(step, "failed", "unknown step");
    }
}

}  // namespace

int RunScenario(const ScenarioConfig& config, const std::function<void(const Json::Value&)>& checkpoint,
                std::string* inputError) {
    const ScenarioInfo* info = FindScenario(config.scenario);
    if (info == nullptr) {
        *inputError = "unknown scenario \"" + config.scenario + "\"";
        return kExitBadInput;
    }

    Report report;
    if (config.profile) report.Set("profile", config.profilePath);
    report.Set("driver", config.driverImage);
    report.Set("scenario_name", config.scenario);
    report.Set("result", "running");

    MachineOptions options;
    options.checkLeaksAtShutdown = false;  // leaks are reported, not stopped on
    auto machine = std::make_unique<Machine>(options);
    if (!config.registryFile.empty()) {
        std::string error;
        if (!LoadRegistryFile(config.registryFile, &error)) {
            *inputError = "registry file " + config.registryFile + ": " + error;
            machine->Shutdown();
            return kExitBadInput;
        }
    }
    if (config.scenario == "stream" && config.profile) {
        // The engine streams without clients in streaming mode 2 (always
        // streaming), read from the device key's Settings at start.
        simreg::SetValue(simreg::ToU16(DeviceKeyPath(*config.profile)) + u"\\Settings", u"DeviceStreamingMode",
                         simreg::Dword(2));
    }
    const std::size_t mark = simreg::WriteMark();

    DriverService service;
    service.name = config.service;
    service.imagePath = config.driverImage;
    service.hardwareIds =
        config.profile ? HardwareIdsOf(*config.profile) : std::vector<std::u16string>{config.simbusHardwareId};
    machine->InstallDriver(service);
    simk::ClearErrorLog();

    std::vector<std::string> steps = info->steps;
    if (!config.program.empty()) {
        auto settle = std::find(steps.begin(), steps.end(), "settle");
        steps.insert(settle == steps.end() ? steps.end() : settle + 1, "run");
    }
    Run run(config, *machine, report);
    for (const std::string& step : steps) {
        run.Do(step);
        report.Observe(step, *machine, run.Model());
        report.Collect(*machine, run.Model(), mark, run.Port());
        checkpoint(report.Root());
    }

    bool leaked = run.Leaked();
    run.ReleaseBus();
    std::vector<std::string> leaks = machine->Shutdown();
    if (!leaks.empty()) {
        leaked = true;
        Json::Value log = report.Root()["machine_log"];
        for (const std::string& l : leaks) log.append("at shutdown: " + l);
        report.Set("machine_log", log);
    }
    report.Set("result", leaked ? "leak" : "ok");
    checkpoint(report.Root());
    return leaked ? kExitLeak : kExitOk;
}

}  // namespace sim
