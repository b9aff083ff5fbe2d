// Scenarios of the main job (see scenario.h).

#include "scenario.h"

#include <cstdio>
#include <map>
#include <memory>
#include <set>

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
    if (profile.device.size() < 18) return ids;
    const unsigned vid = profile.device[8] | profile.device[9] << 8;
    const unsigned pid = profile.device[10] | profile.device[11] << 8;
    ids.push_back(simreg::ToU16("USB\\VID_" + Hex4(vid) + "&PID_" + Hex4(pid)));
    if (profile.behaviour.restart && profile.behaviour.restart->productIdAfter &&
        *profile.behaviour.restart->productIdAfter != pid) {
        ids.push_back(simreg::ToU16("USB\\VID_" + Hex4(vid) + "&PID_" + Hex4(*profile.behaviour.restart->productIdAfter)));
    }
    return ids;
}

// The profile parser already holds the device descriptor to 18 bytes of type
// 1 and every configuration block to its wTotalLength; this looks inside.
std::string CheckDescriptors(const simdev::Profile& profile) {
    const simdev::Bytes& dd = profile.device;
    const unsigned ep0 = dd[7];
    const bool superSpeed = (dd[2] | dd[3] << 8) >= 0x0300;
    if (superSpeed ? ep0 != 9 : (ep0 != 8 && ep0 != 16 && ep0 != 32 && ep0 != 64)) {
        return "device: bMaxPacketSize0 is " + std::to_string(ep0) +
               (superSpeed ? " (9 expected for USB 3)" : " (8, 16, 32 or 64 expected)");
    }
    if (profile.configurations.empty()) return "device: bNumConfigurations is 0, a device needs a configuration";

    for (std::size_t i = 0; i < profile.configurations.size(); ++i) {
        const simdev::Bytes& block = profile.configurations[i];
        const std::string key = "configurations[" + std::to_string(i) + "]";
        if (block[0] != 9) return key + ": the configuration descriptor has bLength " + std::to_string(block[0]) + " (9 expected)";
        if (block[5] == 0) return key + ": bConfigurationValue is 0, which means unconfigured";
        simdev::WalkResult walk = simdev::WalkDescriptors(block);
        if (!walk.complete) {
            const std::size_t at = walk.stoppedAt;
            const unsigned length = at < block.size() ? block[at] : 0;
            if (at + 1 >= block.size()) {
                return key + ": a stray byte at offset " + std::to_string(at) + " after the last descriptor";
            }
            if (length < 2) {
                return key + ": the descriptor at offset " + std::to_string(at) + " has bLength " +
                       std::to_string(length) + " (at least 2 expected)";
            }
            return key + ": the descriptor at offset " + std::to_string(at) + " has bLength " + std::to_string(length) +
                   " and passes the end of the block (" + std::to_string(block.size()) + " bytes)";
        }
        std::set<std::pair<unsigned, unsigned>> seen;
        std::map<unsigned, bool> hasAlternateZero;
        int pendingEndpoints = -1;  // endpoints the current interface still announces
        std::string current;
        auto closeInterface = [&]() -> std::string {
            if (pendingEndpoints > 0) {
                return key + ": " + current + " announces more endpoints (bNumEndpoints) than follow it";
            }
            return {};
        };
        for (std::size_t d = 0; d < walk.descriptors.size(); ++d) {
            const simdev::DescriptorRef& ref = walk.descriptors[d];
            const std::uint8_t* p = &block[ref.offset];
            const std::string where = key + ": descriptor at offset " + std::to_string(ref.offset);
            if (d == 0) continue;  // the configuration descriptor itself
            switch (ref.type) {
            case 0x02:
                return where + " is a second configuration descriptor inside the block";
            case 0x04: {
                if (ref.length < 9) return where + " is an interface descriptor of " + std::to_string(ref.length) + " bytes (9 expected)";
                if (std::string e = closeInterface(); !e.empty()) return e;
                current = "interface " + std::to_string(p[2]) + " alternate setting " + std::to_string(p[3]);
                if (!seen.insert({p[2], p[3]}).second) return key + ": " + current + " is described twice";
                hasAlternateZero[p[2]] = hasAlternateZero[p[2]] || p[3] == 0;
                pendingEndpoints = p[4];
                break;
            }
            case 0x05:
                if (ref.length < 7) return where + " is an endpoint descriptor of " + std::to_string(ref.length) + " bytes (7 expected)";
                if (pendingEndpoints < 0) return where + " is an endpoint descriptor before any interface";
                if ((p[2] & 0x0F) == 0) return where + " describes endpoint 0, which belongs to no interface";
                if (pendingEndpoints == 0) {
                    return key + ": " + current + " has more endpoint descriptors than its bNumEndpoints";
                }
                --pendingEndpoints;
                break;
            case 0x0B:
                if (ref.length < 8) return where + " is an interface association of " + std::to_string(ref.length) + " bytes (8 expected)";
                break;
            default:
                break;
            }
        }
        if (std::string e = closeInterface(); !e.empty()) return e;
        if (seen.empty()) return key + ": the configuration has no interface";
        for (const auto& [number, zero] : hasAlternateZero) {
            if (!zero) return key + ": interface " + std::to_string(number) + " has no alternate setting 0";
        }
    }
    return {};
}

namespace {

// What the steps work on.
class Run {
public:
    Run(const ScenarioConfig& config, Machine& machine, Report& report)
        : config_(config), machine_(machine), report_(report) {}

    void Do(const std::string& step);
    // The device's PDO now (a USB device that re-enumerated has a new one).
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
    } else if (step == "settle") {
        machine_.Settle(simk::kTicksPerSecond);
        report_.Step(step, "ok", "1 simulated second");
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
    const std::size_t mark = simreg::WriteMark();

    DriverService service;
    service.name = config.service;
    service.imagePath = config.driverImage;
    service.hardwareIds =
        config.profile ? HardwareIdsOf(*config.profile) : std::vector<std::u16string>{config.simbusHardwareId};
    machine->InstallDriver(service);
    simk::ClearErrorLog();

    Run run(config, *machine, report);
    for (const std::string& step : info->steps) {
        run.Do(step);
        report.Observe(step, *machine, run.Model());
        report.Collect(*machine, run.Model(), mark);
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
