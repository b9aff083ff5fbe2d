// The images as they ship: nembra.sys on a shipped device profile and
// nembraks.sys, installed for the hardware ids of nembra's kernel-streaming
// child, loaded by path. nembraks binds to nembra's host interface and
// publishes one filter per sound device and MIDI port; stopping, disabling
// and unplugging leave nothing behind (the machine's leak check when it
// powers off).
#include <map>
#include <set>
#include <string>

#include <simks.h>

#include "image_machine.h"

namespace {

using e2e::ShippedDevice;

const std::u16string kKsService = u"nembraks";

class KsImageTest : public e2e::ImageMachineTest {
protected:
    // nembra for the device, nembraks for its kernel-streaming child
    // (NEMBRA_ENUM\VID_xxxx&PID_xxxx&KS, nembra's default enumerator name).
    usbsim::Port& Start(const ShippedDevice& device) {
        Boot();
        InstallNembra(device);
        sim::DriverService ks;
        ks.name = kKsService;
        ks.imagePath = NEMBRAKS_IMAGE;
        const std::u16string usb = u"USB\\";
        std::u16string id = u"NEMBRA_ENUM\\";
        id.append(std::u16string(device.hardwareId).substr(usb.size())).append(u"&KS");
        ks.hardwareIds = {id};
        machine_->InstallDriver(ks);
        usbsim::Port& port = Plug(device);
        // The filters come from nembra's connect work item.
        machine_->Settle(simk::kTicksPerSecond / 10);
        return port;
    }
    sim::DeviceNode* KsChild(usbsim::Port& port) {
        for (sim::DeviceNode* n : machine_->Nodes()) {
            if (n->parent == NodeOf(port) && n->functionService == kKsService) return n;
        }
        return nullptr;
    }
    // Reference string -> the classes of its interfaces on the child, and
    // whether every one is enabled.
    struct Endpoint {
        std::set<std::u16string> classes;
        bool enabled = true;
    };
    std::map<std::u16string, Endpoint> Endpoints(PDEVICE_OBJECT child) const {
        std::map<std::u16string, Endpoint> out;
        for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
            if (r.pdo != child) continue;
            Endpoint& e = out[r.referenceString];
            e.classes.insert(simpnp::GuidText(r.classGuid));
            e.enabled = e.enabled && r.enabled;
        }
        return out;
    }
    static std::set<std::u16string> Classes(const GUID& second) {
        return {simpnp::GuidText(KSCATEGORY_AUDIO), simpnp::GuidText(second)};
    }
};

// On each shipped profile: the child is served by nembraks, each endpoint
// has its audio interface and its render or capture one, enabled and
// opening its filter; the unplug unloads both drivers without a leak.
TEST_F(KsImageTest, LoadsOnTheChildAndPublishesEveryEndpoint) {
    for (const ShippedDevice& device : e2e::ShippedDevices()) {
        SCOPED_TRACE(device.file);
        usbsim::Port& port = Start(device);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        sim::DeviceNode* child = KsChild(port);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->state, sim::NodeState::Started);
        const auto endpoints = Endpoints(child->pdo);
        int audio = 0;
        for (const auto& [reference, e] : endpoints) {
            SCOPED_TRACE(simreg::ToUtf8(reference));
            const bool render = reference.find(u"_out_") != std::u16string::npos;
            EXPECT_TRUE(reference.rfind(u"pcm_", 0) == 0 || reference.rfind(u"midi_", 0) == 0);
            audio += reference.rfind(u"pcm_", 0) == 0 ? 1 : 0;
            EXPECT_EQ(e.classes, Classes(render ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE));
            EXPECT_TRUE(e.enabled);
            simks::Object filter;
            EXPECT_EQ(simks::OpenFilter(child->pdo, reference, &filter), STATUS_SUCCESS);
            simks::Close(&filter);
        }
        EXPECT_GE(audio, 2) << "a playback and a recording sound device at least";
        Unplug(port);
        EXPECT_TRUE(Unloaded(kKsService));
        EXPECT_TRUE(Unloaded(e2e::kNembraService));
        EXPECT_TRUE(PoolOf("nembraks.sys").empty());
    }
}

// The kernel-streaming device stopped and started again (nembra running
// on): the restart binds again and nembra's filters come back once each;
// disabling it takes every endpoint away.
TEST_F(KsImageTest, ChildRestartPublishesEachEndpointOnceAndDisableTakesThemAway) {
    usbsim::Port& port = Start(e2e::ShippedDevices()[0]);
    sim::DeviceNode* child = KsChild(port);
    ASSERT_NE(child, nullptr);
    PDEVICE_OBJECT pdo = child->pdo;
    const auto before = Endpoints(pdo);
    ASSERT_FALSE(before.empty());

    ASSERT_EQ(machine_->Rebalance(pdo), STATUS_SUCCESS);
    machine_->Settle(simk::kTicksPerSecond / 10);
    ASSERT_EQ(machine_->Node(pdo)->state, sim::NodeState::Started);
    const auto after = Endpoints(pdo);
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [reference, e] : after) {
        SCOPED_TRACE(simreg::ToUtf8(reference));
        EXPECT_TRUE(e.enabled);
        simks::Object filter;
        EXPECT_EQ(simks::OpenFilter(pdo, reference, &filter), STATUS_SUCCESS);
        simks::Close(&filter);
    }

    ASSERT_EQ(machine_->Disable(pdo), STATUS_SUCCESS);
    for (const auto& [reference, e] : Endpoints(pdo)) EXPECT_FALSE(e.enabled) << simreg::ToUtf8(reference);
    Unplug(port);
}

}  // namespace
