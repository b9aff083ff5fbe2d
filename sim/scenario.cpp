// Scenarios of the main job (see scenario.h).

#include "scenario.h"

#include "event_trace.h"
#include "simhost_trace.h"

#include "process_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <unistd.h>

#include "machine.h"
#include "pnp_manager.h"
#include "registry_file.h"
#include "simdevices/audio_class.h"
#include "simdevices/descriptors.h"
#include "simdevices/device_model.h"
#include "simdevices/usb_plug.h"
#include "simdevices/vendor_mixer.h"
#include "simhost_api.h"
#include "simhost_asio.h"
#include "simhost_audio.h"
#include "simhost_panel.h"
#include "simhost_function.h"
#include "simhost_interface.h"
#include "simhost_report.h"
#include "simhost_statistics.h"
#include "simkernel.h"
#include "simregistry.h"

#include "nembra_ioctl.h"
#include "xstatus.h"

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
    // The driver also serves the device in its firmware-update mode, where it
    // comes back with its own product id.
    if (profile.behaviour.dfu && profile.behaviour.dfu->productId != pid) {
        ids.push_back(simreg::ToU16("USB\\VID_" + Hex4(vid) + "&PID_" + Hex4(profile.behaviour.dfu->productId)));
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

// The enumerator name nembra gives its kernel-streaming child: the device
// key's KsEnumeratorName when it is a REG_SZ that fits 42 characters with
// its terminator, else the default.
std::u16string KsEnumeratorNameOf(const simdev::Profile& profile) {
    constexpr std::size_t kChars = 42;  // with the terminator
    const std::optional<simreg::Value> v =
        simreg::GetValue(simreg::ToU16(DeviceKeyPath(profile)), u"KsEnumeratorName");
    if (!v || v->type != REG_SZ) return u"NEMBRA_ENUM";
    std::u16string text(v->data.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), v->data.data(), text.size() * 2);
    text = text.substr(0, text.find(u'\0'));
    return text.size() + 1 <= kChars ? text : u"NEMBRA_ENUM";
}

}  // namespace

std::vector<std::u16string> KsChildHardwareIdsOf(const simdev::Profile& profile) {
    const std::u16string enumerator = KsEnumeratorNameOf(profile);
    std::vector<std::u16string> ids;
    const std::u16string usb = u"USB\\";
    for (const std::u16string& id : HardwareIdsOf(profile)) {
        ids.push_back(enumerator + u"\\" + id.substr(id.rfind(usb, 0) == 0 ? usb.size() : 0) + u"&KS");
    }
    return ids;
}

namespace {


// What a user program sees of the driver's notifications: a process on the
// machine opens the device's enabled interface, checks the interface version,
// registers for the engine's running-state changes with an event and reads
// every record as it comes. It closes its handle before the device is
// removed and opens it again when the device runs again, as a program does.
class NotificationReader {
public:
    NotificationReader() {
        process_ = simk::CreateProcess("simhost.exe");
        event_ = simk::CreateUserEvent(process_, NotificationEvent, false);
        buffer_ = static_cast<std::uint8_t*>(simk::UserAllocate(process_, kBufferSize));
    }
    ~NotificationReader() {
        Close();
        simk::DestroyProcess(process_);
    }
    NotificationReader(const NotificationReader&) = delete;
    NotificationReader& operator=(const NotificationReader&) = delete;

    bool IsOpen() const { return handle_ != nullptr; }
    PDEVICE_OBJECT OpenOn() const { return pdo_; }

    // Opens the first enabled interface of the device, passes the handshake
    // and registers. Whatever fails is noted in the device's entry.
    void Open(PDEVICE_OBJECT pdo, const std::string& device, const std::string& step);
    void Close();
    // Reads every waiting record; `step` names when.
    void Drain(const std::string& step);
    // Lets d of simulated time pass, reading records the moment they come.
    void Watch(simk::Ticks d, const std::string& step);

    // Per device the reader opened: what the driver made of it, read once the
    // handshake passed (again at each later open).
    Json::Value FunctionSection() const {
        Json::Value out(Json::arrayValue);
        for (const std::string& d : order_) {
            auto f = functions_.find(d);
            if (f != functions_.end()) out.append(f->second);
        }
        return out;
    }
    // The device the reader tried last (empty before any).
    const std::string& LastDevice() const { return device_; }
    // The reader's notes of the device it tried last (why it could not read).
    std::string LastNotes() const {
        auto e = entries_.find(device_);
        if (e == entries_.end()) return std::string();
        std::string text;
        for (const Json::Value& n : e->second["notes"]) text += (text.empty() ? "" : "; ") + n.asString();
        return text;
    }

    // One entry per device the reader opened (or tried to).
    Json::Value Section() const {
        Json::Value out(Json::arrayValue);
        for (const std::string& d : order_) out.append(entries_.at(d));
        return out;
    }

private:
    static constexpr ULONG kBufferSize = 256;

    Json::Value& Entry() { return entries_[device_]; }
    void Note(const std::string& text) {
        Json::Value& notes = Entry()["notes"];
        for (const Json::Value& n : notes) {
            if (n.asString() == text) return;
        }
        notes.append(text);
    }
    NTSTATUS Control(ULONG code, const void* input, ULONG inputLength, ULONG outputLength, ULONG_PTR* bytes) {
        return ProcessControl(process_, handle_, buffer_, code, input, inputLength, outputLength, bytes);
    }

    // Whether the engine runs now, as the driver answers it to programs;
    // left out while the driver does not answer.
    void AddRunning(Json::Value& into) {
        ULONG_PTR bytes = 0;
        if (Control(IOCTL_NEMBRA_GET_CLIENT_INFO, nullptr, 0, sizeof(ClientInfo), &bytes) == STATUS_SUCCESS &&
            bytes == sizeof(ClientInfo)) {
            ClientInfo info;
            std::memcpy(&info, buffer_, sizeof(info));
            into["running"] = info.Running;
        }
    }

    PEPROCESS process_ = nullptr;
    HANDLE event_ = nullptr;
    std::uint8_t* buffer_ = nullptr;  // the process's own memory for requests and answers
    HANDLE handle_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::string device_;
    std::vector<std::string> order_;
    std::map<std::string, Json::Value> entries_;
    std::map<std::string, Json::Value> functions_;
};

void NotificationReader::Open(PDEVICE_OBJECT pdo, const std::string& device, const std::string& step) {
    if (entries_.find(device) == entries_.end()) {
        order_.push_back(device);
        Json::Value e(Json::objectValue);
        e["device"] = device;
        e["state_changes"] = Json::Value(Json::arrayValue);
        e["notes"] = Json::Value(Json::arrayValue);
        // The driver counts its processing periods in its statistics.
        e["pump_periods"] = "in the statistics section, as the driver's statistics record gives them";
        entries_[device] = e;
    }
    device_ = device;
    const OpenedInterface connection = OpenDeviceInterfaceChecked(process_, pdo, buffer_);
    if (connection.created) Entry()["interface"] = connection.link;
    if (connection.handle == nullptr) {
        Note(connection.failure + ": nothing read");
        return;
    }
    handle_ = connection.handle;
    pdo_ = pdo;
    Entry()["interface_version"] = connection.version;
    functions_[device] = ReadDeviceFunction(process_, handle_, device);
    ULONG_PTR bytes = 0;

    DeviceNotificationRegistration registration{};
    registration.CategoryMask = NEMBRA_NOTIFY_CATEGORY_STREAMING;
    registration.Event = reinterpret_cast<std::uintptr_t>(event_);
    const NTSTATUS status = Control(IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION, &registration, sizeof(registration), 0, &bytes);
    if (!NT_SUCCESS(status)) {
        Note("registering for notifications failed: " + Hex32(static_cast<ULONG>(status)));
        Close();
        return;
    }
    Json::Value opened(Json::objectValue);
    opened["step"] = step;
    opened["simulated_ms"] = static_cast<double>(simk::Now()) / simk::kTicksPerMs;
    AddRunning(opened);
    Entry()["opened"].append(opened);
}

void NotificationReader::Close() {
    if (handle_ == nullptr) return;
    simk::CloseUserHandle(process_, handle_);
    handle_ = nullptr;
    pdo_ = nullptr;
}

void NotificationReader::Drain(const std::string& step) {
    // The queue holds at most 32 records; a few more reads cover records
    // that arrive while these are read.
    for (int i = 0; handle_ != nullptr && i < 64; ++i) {
        ULONG_PTR bytes = 0;
        const NTSTATUS status = Control(IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, nullptr, 0, sizeof(DeviceNotification), &bytes);
        if (static_cast<ULONG>(status) == XSTATUS_NO_MORE_ITEMS) return;
        if (static_cast<ULONG>(status) == XSTATUS_INVALID_DEVICE_STATE) {
            // Records wait in the handle's queue until the device runs again.
            Note("the driver refuses requests while the device is not started; what it raises then waits in the queue");
            return;
        }
        if (!NT_SUCCESS(status) || bytes < NEMBRA_NOTIFICATION_HEADER_SIZE || bytes > sizeof(DeviceNotification)) {
            Note("reading a notification failed: " + Hex32(static_cast<ULONG>(status)) + ", " + std::to_string(bytes) +
                 " bytes");
            return;
        }
        DeviceNotification record{};
        std::memcpy(&record, buffer_, bytes);
        Json::Value change(Json::objectValue);
        change["simulated_ms"] = static_cast<double>(simk::Now()) / simk::kTicksPerMs;
        change["step"] = step;
        change["category"] = record.Category;
        change["event"] = record.Event;
        if (record.Category == NEMBRA_NOTIFY_CATEGORY_STREAMING && record.Event == NEMBRA_NOTIFY_STREAMING_STATE) {
            change["meaning"] = "running state changed";
            AddRunning(change);
        }
        Entry()["state_changes"].append(change);
    }
}

void NotificationReader::Watch(simk::Ticks d, const std::string& step) {
    const simk::Ticks end = simk::Now() + d;
    if (handle_ != nullptr) {
        PKEVENT event = simk::UserEventObject(process_, event_);
        while (event != nullptr && simk::Now() < end) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -(end - simk::Now());
            if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) break;
            const std::size_t before = Entry()["state_changes"].size() + Entry()["notes"].size();
            Drain(step);
            // An event left signalled with nothing read would spin in place.
            if (handle_ == nullptr ||
                (Entry()["state_changes"].size() + Entry()["notes"].size() == before && KeReadStateEvent(event) != 0)) {
                break;
            }
        }
    }
    if (simk::Now() < end) simk::Advance(end - simk::Now());
}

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

    // The notification reader around each step: its handle is closed before
    // the device is taken away, records are read after the step, and the
    // handle follows the device (closed when it is gone, opened when it runs).
    void BeforeStep(const std::string& step);
    void AfterStep(const std::string& step);
    // Per device, what the reader saw (empty without a USB device).
    Json::Value EngineSection() const { return reader_ ? reader_->Section() : Json::Value(Json::arrayValue); }
    // Per device, what the driver made of it as a program reads it; for a
    // device no program could read, its state, why, and the event log.
    Json::Value FunctionSection(const Json::Value& eventLog) {
        Json::Value section = reader_ ? reader_->FunctionSection() : Json::Value(Json::arrayValue);
        if (!section.empty() || !config_.profile || !usb_) return section;
        PDEVICE_OBJECT pdo = Pdo();
        DeviceNode* n = pdo ? machine_.Node(pdo) : nullptr;
        std::string device = n != nullptr ? simreg::ToUtf8(n->instancePath) : std::string();
        if (device.empty() && reader_) device = reader_->LastDevice();
        if (device.empty()) device = "the USB device";
        std::string reason = reader_ ? reader_->LastNotes() : std::string();
        if (reason.empty()) {
            reason = n != nullptr && n->state != NodeState::Started ? "the driver did not start the device"
                                                                    : "the device was never running with an open interface";
        }
        section.append(RefusedDeviceFunction(device, NodeText(), eventLog, reason));
        return section;
    }
    // Per device, what the statistics reader read after each step.
    Json::Value StatisticsSection() const {
        return statistics_ ? statistics_->Section() : Json::Value(Json::arrayValue);
    }
    // What the api section's program saw (after the first settle).
    const Json::Value& ApiSection() const { return api_; }
    // What the audio engine client played and recorded (after the first settle).
    const Json::Value& AudioSection() const { return audio_; }
    // The panel session (after the audio part).
    const Json::Value& PanelSection() const { return panel_; }
    // Closes the readers' handles and ends their processes (before the machine goes).
    void ReleaseReader() {
        reader_.reset();
        statistics_.reset();
    }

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
    // Lets d of simulated time pass (the reader reads as records come), then
    // waits for PnP work to end.
    void Settle(simk::Ticks d, const std::string& step) {
        if (reader_) {
            reader_->Watch(d, step);
            machine_.WaitForPnpIdle();
        } else {
            machine_.Settle(d);
        }
    }

    const ScenarioConfig& config_;
    Machine& machine_;
    Report& report_;
    std::unique_ptr<simdev::UsbBus> usb_;
    std::shared_ptr<simdev::DeviceModel> model_;
    usbsim::Port* port_ = nullptr;
    PDEVICE_OBJECT simbusPdo_ = nullptr;
    bool leaked_ = false;
    std::unique_ptr<NotificationReader> reader_;
    std::unique_ptr<StatisticsReader> statistics_;
    Json::Value api_ = Json::Value(Json::objectValue);
    bool apiRan_ = false;
    Json::Value audio_ = Json::Value(Json::objectValue);
    Json::Value panel_ = Json::Value(Json::objectValue);
    std::shared_ptr<simdev::VendorMixer> mixer_;  // the device's vendor requests (a mixer device)
    // The panel session (simhost --panel), after the audio part.
    void RunPanel();
    // The ASIO driver's installation: whether "custom.ini" is there for it,
    // and what the registration did.
    void InstallAsio();
    bool customIniWritten_ = false;
    Json::Value asioInstallation_ = AsioNotInstalled("the device never settled");
};

void Run::InstallAsio() {
    if (config_.driveRoot.empty() || config_.registrationTool.empty()) {
        asioInstallation_ = AsioNotInstalled("no drive C: for programs");
    } else if (!customIniWritten_) {
        asioInstallation_ = AsioNotInstalled("no installed \"custom.ini\" on drive C:");
    } else if (access((config_.driveRoot + "/" + kAsioLibraryFile).c_str(), F_OK) != 0) {
        asioInstallation_ = AsioNotInstalled("the ASIO driver is not built");
    } else {
        asioInstallation_ = InstallAsioDriver(config_.registrationTool, config_.driveRoot);
    }
}

void Run::BeforeStep(const std::string& step) {
    // A program closes its handle when the device is about to go (it is told
    // of a query-remove, or the user pulls the plug after closing it).
    if (reader_ && (step == "unplug" || step == "disable")) {
        reader_->Drain(step);
        reader_->Close();
    }
    if (statistics_ && (step == "unplug" || step == "disable")) statistics_->Close();
}

void Run::AfterStep(const std::string& step) {
    if (!reader_) return;
    reader_->Drain(step);
    PDEVICE_OBJECT pdo = Pdo();
    DeviceNode* node = pdo ? machine_.Node(pdo) : nullptr;
    const bool running = node != nullptr && node->state == NodeState::Started;
    const bool present = node != nullptr && (running || node->state == NodeState::Stopped);
    if (reader_->IsOpen() && (!present || reader_->OpenOn() != pdo)) reader_->Close();
    if (!reader_->IsOpen() && running) reader_->Open(pdo, simreg::ToUtf8(node->instancePath), step);
    // The statistics reader follows the device the same way and reads once
    // at the end of every step the device is there for.
    if (statistics_) {
        if (statistics_->IsOpen() && (!present || statistics_->OpenOn() != pdo)) statistics_->Close();
        if (!statistics_->IsOpen() && running) statistics_->Open(pdo, simreg::ToUtf8(node->instancePath));
        statistics_->Read(step);
    }
    // The api section's program runs once, when the device has settled the
    // first time (before a --run program), whatever the driver made of it.
    if (step == "settle" && !apiRan_) {
        apiRan_ = true;
        const std::string guid = InterfaceGuidOf(simreg::ToU16(DeviceKeyPath(*config_.profile)));
        if (config_.driveRoot.empty() || config_.apiProgram.empty()) {
            api_ = ApiSkipped("no drive C: with the API library for programs");
        } else if (guid.empty()) {
            api_ = ApiSkipped("the device key names no InterfaceGUID: no installed \"custom.ini\" names its class");
        } else if (!IsGuidText(guid)) {
            api_ = ApiSkipped("the device key's InterfaceGUID is not a GUID in braces: no \"custom.ini\" is written");
        } else if (!WriteInstalledCustomIni(config_.driveRoot, guid)) {
            api_ = ApiSkipped("custom.ini could not be written to " + config_.driveRoot);
        } else {
            api_ = RunApiProgram(config_.apiProgram, config_.driveRoot, guid);
            customIniWritten_ = true;
        }
        InstallAsio();
        if (!config_.audioDirectory.empty()) {
            if (config_.driveRoot.empty() || config_.audioProgram.empty()) {
                audio_ = AudioSkipped("no drive C: for programs or no audio engine client");
            } else {
                audio_ = RunAudioEngine(config_.audioProgram, config_.driveRoot, config_.audioDirectory);
            }
        }
        if (!config_.panelDirectory.empty()) RunPanel();
    }
}

void Run::RunPanel() {
    if (config_.driveRoot.empty() || config_.panelProgram.empty() || !customIniWritten_) {
        panel_ = PanelSkipped("no drive C: with the API library and an installed \"custom.ini\"");
    } else if (!mixer_) {
        panel_ = PanelSkipped("the device has no vendor mixer for the panel to control");
    } else {
        PanelRun run;
        run.program = config_.panelProgram;
        run.driveRoot = config_.driveRoot;
        run.skinDirectory = config_.panelSkinDirectory;
        run.outDirectory = config_.panelDirectory;
        run.showSeconds = config_.panelShowSeconds;
        run.toneProgram = config_.panelToneProgram;
        run.interactive = config_.panelInteractive;
        std::shared_ptr<simdev::VendorMixer> mixer = mixer_;
        if (run.interactive) {
            // The panel reads the device every second for as long as a
            // person leaves it open: the logs keep every change and only
            // the latest reads, so a day's run stays flat.
            mixer->SetReadLogLimit(kInteractiveReadsKept);
            if (model_) model_->SetReadLogLimit(kInteractiveReadsKept);
            if (port_ != nullptr) port_->SetReadLogLimit(kInteractiveReadsKept);
        }
        panel_ = RunPanelSession(run, {[mixer] { return mixer->Requests(); }, [mixer] { return mixer->RequestsLogged(); }});
        // How many of its latest reads each of the device's logs keeps, when
        // they keep only the latest.
        Json::Value kept(Json::objectValue);
        if (const std::size_t n = mixer->ReadLogLimit(); n != 0) kept["vendor_requests"] = static_cast<Json::UInt64>(n);
        if (const std::size_t n = model_ ? model_->ReadLogLimit() : 0; n != 0)
            kept["device"] = static_cast<Json::UInt64>(n);
        if (const std::size_t n = port_ != nullptr ? port_->ReadLogLimit() : 0; n != 0)
            kept["urbs"] = static_cast<Json::UInt64>(n);
        if (!kept.empty() && panel_.isObject()) panel_["reads_kept"] = kept;
    }
}

NTSTATUS Run::Stop(PDEVICE_OBJECT pdo) {
    PnpManager& pnp = machine_.Pnp();
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    pnp.RunAndWait([&] {
        DeviceNode* n = pnp.Find(pdo);
        if (n == nullptr) return;
        // The children stop with it (the kernel-streaming child first).
        std::vector<DeviceNode*> stopped;
        status = pnp.StopSubtree(n, &stopped);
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
    options.driveRoot = config_.driveRoot;
    // The test ASIO host's result makes the asio section; its output still
    // goes to stderr afterwards.
    const bool asioHost = !command.empty() && IsAsioHost(command[0]) && !config_.driveRoot.empty();
    if (asioHost) options.stdoutPath = config_.driveRoot + "/asio_host.out";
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
    if (asioHost) {
        std::ifstream f(options.stdoutPath, std::ios::binary);
        std::stringstream output;
        output << f.rdbuf();
        std::fwrite(output.str().data(), 1, output.str().size(), stderr);
        std::fflush(stderr);
        report_.Set("asio", AsioSection(asioInstallation_, output.str()));
    }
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
            mixer_ = simdev::VendorMixer::AttachFromProfile(*model_);  // a mixer device's vendor requests
            reader_ = std::make_unique<NotificationReader>();
            statistics_ = std::make_unique<StatisticsReader>();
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
        Settle(simk::kTicksPerSecond, step);
        report_.Step(step, "ok", "1 simulated second");
    } else if (step == "stream") {
        if (StartedNode() == nullptr) {
            report_.Step(step, "skipped", notStarted);
            return;
        }
        const std::uint32_t seconds = config_.streamSeconds;
        Settle(static_cast<simk::Ticks>(seconds) * simk::kTicksPerSecond, step);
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
    if (config.profile && !config.ksDriverImage.empty()) report.Set("ks_driver", config.ksDriverImage);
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
    if (config.trace) MachineEventTrace().EnableAll();
    // HKEY_CLASSES_ROOT\CLSID, as Windows has it (libraries register below it).
    simreg::CreateKey(u"\\Registry\\Machine\\Software\\Classes\\CLSID");
    const std::size_t mark = simreg::WriteMark();

    DriverService service;
    service.name = config.service;
    service.imagePath = config.driverImage;
    service.hardwareIds =
        config.profile ? HardwareIdsOf(*config.profile) : std::vector<std::u16string>{config.simbusHardwareId};
    machine->InstallDriver(service);
    if (config.profile && !config.ksDriverImage.empty()) {
        DriverService ks;
        ks.name = u"nembraks";
        ks.imagePath = config.ksDriverImage;
        ks.hardwareIds = KsChildHardwareIdsOf(*config.profile);
        machine->InstallDriver(ks);
    }
    if (config.profile && !config.panelDirectory.empty() && !config.dspDriverImage.empty()) {
        // The panel controls the device through the DSP mixer plug-in above nembra.
        DriverService dsp;
        dsp.name = u"nembradsp_mixer";
        dsp.imagePath = config.dspDriverImage;
        dsp.upperFilterFor = HardwareIdsOf(*config.profile);
        machine->InstallDriver(dsp);
    }
    simk::ClearErrorLog();

    std::vector<std::string> steps = info->steps;
    if (!config.program.empty()) {
        auto settle = std::find(steps.begin(), steps.end(), "settle");
        steps.insert(settle == steps.end() ? steps.end() : settle + 1, "run");
    }
    if (config.failAllocation != 0 &&
        std::find(steps.begin(), steps.end(), config.failAllocationStep) == steps.end()) {
        *inputError = "--fail-allocation: scenario \"" + config.scenario + "\" has no step \"" +
                      config.failAllocationStep + "\"";
        machine->Shutdown();
        return kExitBadInput;
    }
    Run run(config, *machine, report);
    // The injected allocation failure: armed when its step begins, reported
    // with the step it fell in (or that the run never got that far).
    Json::Value injected(Json::objectValue);
    bool armed = false;
    if (config.failAllocation != 0) {
        injected["allocation"] = config.failAllocation;
        injected["counted_from"] = config.failAllocationStep;
        injected["failed"] = Json::Value(Json::nullValue);
        report.Set("fault_injection", injected);
    }
    for (const std::string& step : steps) {
        if (config.failAllocation != 0 && !armed && step == config.failAllocationStep) {
            armed = true;
            simk::InjectFault(simk::Fault::PoolAllocation, config.failAllocation - 1, 1);
        }
        run.BeforeStep(step);
        run.Do(step);
        run.AfterStep(step);
        if (armed && injected["failed"].isNull()) {
            const std::vector<simk::FailedPoolAllocation> failed = simk::FailedPoolAllocations();
            if (!failed.empty()) {
                Json::Value f(Json::objectValue);
                f["step"] = step;
                f["tag"] = simk::TagText(failed.front().tag);
                f["size"] = static_cast<Json::UInt64>(failed.front().size);
                f["module"] = failed.front().module;
                injected["failed"] = f;
                report.Set("fault_injection", injected);
            }
        }
        report.Observe(step, *machine, run.Model());
        report.Collect(*machine, run.Model(), mark, run.Port());
        report.Set("streaming_engine", run.EngineSection());
        report.Set("function", run.FunctionSection(report.Root()["event_log"]));
        report.Set("statistics", run.StatisticsSection());
        if (!run.ApiSection().empty()) report.Set("api", run.ApiSection());
        if (!run.AudioSection().empty()) report.Set("audio", run.AudioSection());
        if (!run.PanelSection().empty()) report.Set("panel", run.PanelSection());
        report.Set("trace", TraceSection(config.trace));
        checkpoint(report.Root());
    }

    // Whatever the fault did not hit, the machine's own teardown is not part
    // of the run.
    if (armed) simk::ClearFaults();
    bool leaked = run.Leaked();
    run.ReleaseReader();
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
