// The whole stack (USB PDO, nembra.sys, nembradsp_mixer.sys) taken through
// start, rebalance and surprise removal twice, each time on a fresh machine:
// the machine's clock moves only by itself, so both runs must send the same
// IRPs in the same order with the same results, end at the same simulated
// time, and leave the same traces: the USB traffic the device saw, the
// registry writes of the drivers, the machine's and the drivers' logs.
#include <algorithm>

#include <cstdio>

#include "image_machine.h"

namespace e2e {
namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char byte[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(byte, sizeof(byte), "%02X", b);
        text += byte;
    }
    return text;
}

std::string TrafficText(const simdev::LogEntry& e) {
    char head[96];
    if (e.kind == simdev::LogEntry::Kind::Control) {
        std::snprintf(head, sizeof(head), "control %02X %02X %04X %04X %04X", e.setup.bmRequestType, e.setup.bRequest,
                      e.setup.wValue, e.setup.wIndex, e.setup.wLength);
    } else {
        std::snprintf(head, sizeof(head), "%s ep %02X frame %llu",
                      e.kind == simdev::LogEntry::Kind::Isochronous ? "iso" : "bulk/interrupt", e.endpoint,
                      static_cast<unsigned long long>(e.frame));
    }
    return std::string(head) + " handshake " + std::to_string(static_cast<int>(e.result)) + " error " +
           std::to_string(e.error) + " data " + Hex(e.data);
}

std::string WriteText(const simreg::Write& w) {
    return std::to_string(static_cast<int>(w.kind)) + " " + simreg::ToUtf8(w.keyPath) + " " +
           simreg::ToUtf8(w.valueName) + " type " + std::to_string(w.value.type) + " " + Hex(w.value.data);
}

struct CycleTrace {
    std::vector<std::string> transcript;  // every PnP, power and handle IRP
    std::vector<std::string> driverEvents;
    std::vector<std::string> machineLog;
    std::vector<std::u16string> interfaceLinks;
    std::vector<std::u16string> errorLog;
    std::vector<std::string> usbTraffic;      // what the device saw on the bus, in order
    std::vector<std::string> registryWrites;  // what the drivers wrote, in order
    simk::Ticks endTime = 0;
    std::vector<std::string> leaks;
};

class DeterminismTest : public ImageMachineTest {
protected:
    CycleTrace RunCycle(const ShippedDevice& device) {
        CycleTrace trace;
        Boot();
        InstallNembra(device);
        InstallDspFilter(device);
        const std::size_t mark = simreg::WriteMark();
        usbsim::Port& port = Plug(device);
        machine_->Settle(simk::kTicksPerSecond);
        const NTSTATUS rebalance = machine_->Rebalance(port.Pdo());
        EXPECT_EQ(rebalance, STATUS_SUCCESS);
        machine_->Settle(100 * simk::kTicksPerMs);
        for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) trace.interfaceLinks.push_back(r.symbolicLink);
        Unplug(port);
        machine_->WaitForPnpIdle();

        for (const sim::IrpRecord& r : machine_->Transcript()) trace.transcript.push_back(r.Text());
        trace.driverEvents = machine_->DriverEvents();
        trace.machineLog = machine_->EventLog();
        trace.errorLog = TakeLogTexts();
        for (const simdev::LogEntry& e : model_->Log()) trace.usbTraffic.push_back(TrafficText(e));
        for (const simreg::Write& w : simreg::WritesSince(mark)) trace.registryWrites.push_back(WriteText(w));
        trace.endTime = simk::Now();
        trace.leaks = PowerOff();
        return trace;
    }
};

bool Contains(const std::vector<std::string>& lines, const std::string& fragment) {
    for (const std::string& line : lines) {
        if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
}

TEST_F(DeterminismTest, TwoRunsOfTheCycleGiveTheSameTranscript) {
    for (const ShippedDevice& device : ShippedDevices()) {
        SCOPED_TRACE(device.file);
        const CycleTrace first = RunCycle(device);
        const CycleTrace second = RunCycle(device);

        // The cycle really ran: start, stop, start, surprise removal, removal,
        // both images loaded and unloaded, nothing left.
        const std::string path = simreg::ToUtf8(std::u16string(device.hardwareId) + u"\\" + device.instanceId);
        for (const char* step : {" PNP START_DEVICE(0) -> 0x00000000", " PNP QUERY_STOP_DEVICE(0) -> 0x00000000",
                                 " PNP STOP_DEVICE(0) -> 0x00000000", " PNP SURPRISE_REMOVAL(0) -> 0x00000000",
                                 " PNP REMOVE_DEVICE(0) -> 0x00000000"}) {
            EXPECT_TRUE(Contains(first.transcript, path + step)) << path + step;
        }
        const std::vector<std::string> loads = {"load nembra", "load nembradsp_mixer", "unload nembra",
                                                "unload nembradsp_mixer"};
        for (const std::string& event : loads) {
            EXPECT_NE(std::find(first.driverEvents.begin(), first.driverEvents.end(), event), first.driverEvents.end())
                << event;
        }
        EXPECT_EQ(first.leaks, std::vector<std::string>{});
        EXPECT_EQ(first.interfaceLinks.size(), 4u);
        EXPECT_GT(first.endTime, simk::kTicksPerSecond);
        EXPECT_FALSE(first.usbTraffic.empty());
        EXPECT_FALSE(first.registryWrites.empty());  // the friendly name, at least

        // And ran the same way twice.
        EXPECT_EQ(first.transcript, second.transcript);
        EXPECT_EQ(first.driverEvents, second.driverEvents);
        EXPECT_EQ(first.machineLog, second.machineLog);
        EXPECT_EQ(first.interfaceLinks, second.interfaceLinks);
        EXPECT_EQ(first.errorLog, second.errorLog);
        EXPECT_EQ(first.endTime, second.endTime);
        EXPECT_EQ(first.usbTraffic, second.usbTraffic);
        EXPECT_EQ(first.registryWrites, second.registryWrites);
        EXPECT_EQ(second.leaks, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace e2e
