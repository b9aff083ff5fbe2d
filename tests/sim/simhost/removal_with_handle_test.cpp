// nembra's device pulled while a user program holds its interface open: the
// PnP manager sends SURPRISE_REMOVAL at once and keeps the REMOVE back until
// the program's handle is closed; the handle still answers requests in
// between; its close reaches the driver (the handle's context and its
// notification records go) and then the REMOVE lets the driver unload with
// no pool left.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"
#include "nembra_ioctl.h"
#include "xstatus.h"
#include "simdevices/audio_class.h"
#include "simdevices/device_model.h"
#include "simdevices/profile.h"
#include "simdevices/usb_plug.h"
#include "simkernel.h"
#include "simregistry.h"

namespace {

class RemovalWithHandle : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = std::make_unique<sim::Machine>(sim::MachineOptions{});
        usb_ = std::make_unique<simdev::UsbBus>(*machine_);
        sim::DriverService service;
        service.name = u"nembra";
        service.imagePath = NEMBRA_DRIVER_IMAGE;
        service.hardwareIds = {u"USB\\VID_7A11&PID_0A26"};
        machine_->InstallDriver(service);
        simdev::ProfileResult loaded = simdev::LoadProfileFile(simdev::ProfileDirectory() + "/quillon_q6_uac2_hs.json");
        ASSERT_TRUE(loaded) << loaded.error;
        simreg::SetValue(simreg::kEnum + u"\\USB\\VID_7A11&PID_0A26\\QA6-000123\\Device Parameters", u"InterfaceGUID",
                         simreg::Sz(u"{5A0B1C2D-3E4F-4A5B-8C6D-7E8F90A1B2C3}"));
        model_ = std::make_shared<simdev::DeviceModel>(*loaded.profile);
        simdev::AudioClassResponder::Attach(*model_);
        port_ = &usb_->Plug(model_);
        pdo_ = port_->Pdo();
        for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
            if (r.pdo == pdo_ && r.enabled) link_ = r.symbolicLink;
        }
        ASSERT_FALSE(link_.empty());
        process_ = simk::CreateProcess("holder.exe");
        buffer_ = static_cast<std::uint8_t*>(simk::UserAllocate(process_, 256));
    }
    void TearDown() override {
        if (process_ != nullptr) simk::DestroyProcess(process_);
        usb_.reset();
        if (machine_) machine_->Shutdown();
        machine_.reset();
    }
    // PnP minor codes the machine sent to the device, in order.
    std::vector<UCHAR> PnpMinors() const {
        std::vector<UCHAR> out;
        for (const sim::IrpRecord& r : machine_->Transcript()) {
            if (r.pdo == pdo_ && r.major == IRP_MJ_PNP) out.push_back(r.minor);
        }
        return out;
    }
    static bool Has(const std::vector<UCHAR>& minors, UCHAR minor) {
        return std::find(minors.begin(), minors.end(), minor) != minors.end();
    }
    NTSTATUS Version(HANDLE h) {
        ULONG_PTR bytes = 0;
        return simk::UserDeviceIoControl(process_, h, IOCTL_NEMBRA_GET_INTERFACE_VERSION, nullptr, 0, buffer_,
                                         sizeof(DriverInterfaceVersion), &bytes);
    }

    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<simdev::UsbBus> usb_;
    std::shared_ptr<simdev::DeviceModel> model_;
    usbsim::Port* port_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::u16string link_;
    PEPROCESS process_ = nullptr;
    std::uint8_t* buffer_ = nullptr;
};

TEST_F(RemovalWithHandle, RemoveWaitsForTheProgramsHandle) {
    for (const bool processEnds : {false, true}) {
        SCOPED_TRACE(processEnds ? "the program ends with the handle open" : "the program closes its handle");
        if (processEnds) {
            // A second device life on the same machine: plug it again.
            port_ = &usb_->Plug(model_);
            pdo_ = port_->Pdo();
            simk::DestroyProcess(process_);
            process_ = simk::CreateProcess("holder.exe");
            buffer_ = static_cast<std::uint8_t*>(simk::UserAllocate(process_, 256));
            link_.clear();
            for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
                if (r.pdo == pdo_ && r.enabled) link_ = r.symbolicLink;
            }
            ASSERT_FALSE(link_.empty());
        }
        const std::size_t contexts = simk::OutstandingPoolByTag()["KnKn"];
        HANDLE h = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, simk::OpenDeviceInterface(process_, link_, &h));
        ASSERT_EQ(STATUS_SUCCESS, Version(h));
        // Registered with an event: the driver holds a reference on it and
        // queues records until the handle goes.
        HANDLE event = simk::CreateUserEvent(process_, NotificationEvent, false);
        DeviceNotificationRegistration registration{};
        registration.CategoryMask = NEMBRA_NOTIFY_CATEGORY_STREAMING;
        registration.Event = reinterpret_cast<std::uintptr_t>(event);
        std::memcpy(buffer_, &registration, sizeof(registration));
        ULONG_PTR bytes = 0;
        ASSERT_EQ(STATUS_SUCCESS, simk::UserDeviceIoControl(process_, h, IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION,
                                                            buffer_, sizeof(registration), nullptr, 0, &bytes));
        EXPECT_EQ(contexts + 1, simk::OutstandingPoolByTag()["KnKn"]) << "the handle's context";
        machine_->ClearTranscript();

        usb_->Unplug(*port_);
        machine_->Settle(5 * simk::kTicksPerSecond);
        std::vector<UCHAR> minors = PnpMinors();
        EXPECT_TRUE(Has(minors, IRP_MN_SURPRISE_REMOVAL));
        EXPECT_FALSE(Has(minors, IRP_MN_REMOVE_DEVICE)) << "the program's handle is still open";
        ASSERT_NE(nullptr, machine_->Node(pdo_));
        EXPECT_EQ(sim::NodeState::SurpriseRemoved, machine_->Node(pdo_)->state);
        EXPECT_TRUE(machine_->DriverLoaded(u"nembra"));
        EXPECT_EQ(1u, simk::OpenFileCount(pdo_));
        // The handle still reaches the driver, which answers that the device
        // no longer runs.
        EXPECT_EQ(XSTATUS_INVALID_DEVICE_STATE, static_cast<ULONG>(Version(h)));

        const std::size_t held = simk::OutstandingPoolByTag()["KnKn"];
        if (processEnds) {
            simk::DestroyProcess(process_);
            process_ = nullptr;
        } else {
            EXPECT_EQ(STATUS_SUCCESS, simk::CloseUserHandle(process_, h));
        }
        // The driver has cleaned up and closed the handle (its context is
        // gone) before the REMOVE it let go.
        EXPECT_EQ(held - 1, simk::OutstandingPoolByTag()["KnKn"]);
        EXPECT_EQ(0u, simk::OpenFileCount(pdo_));
        EXPECT_FALSE(Has(PnpMinors(), IRP_MN_REMOVE_DEVICE));
        machine_->WaitForPnpIdle();
        minors = PnpMinors();
        EXPECT_TRUE(Has(minors, IRP_MN_REMOVE_DEVICE)) << "the last handle let the REMOVE go";
        EXPECT_EQ(nullptr, machine_->Node(pdo_));
        EXPECT_FALSE(machine_->DriverLoaded(u"nembra"));
        EXPECT_TRUE(simk::OutstandingPool().empty()) << "the close and the REMOVE left no pool";
    }
}

}  // namespace
