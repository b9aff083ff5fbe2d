// The USB audio device's children in the simulated machine: the
// kernel-streaming child (ids, EnableKsInstance, hold-back), the USB
// subdevices of the non-audio interfaces (which interfaces get one, their
// ids and descriptors, the USB requests they answer and pass on), stop and
// start without a duplicate child, and children that outlive a removed
// parent.
#include <passthrough_driver.h>
#include <usbioctl.h>

#include <algorithm>
#include <map>
#include <set>

#include "child_ks.h"
#include "child_usb.h"
#include "device_harness.h"
#include "pnp_manager.h"

namespace devtest {
namespace {

using ChildNodes = std::vector<sim::DeviceNode*>;

// Fixture for the child tests. Its helpers read children two ways: from the machine's device
// nodes, which are what the PnP side sees, and from the driver's own lists, which also hold
// children the machine was never told of or has already let go.
class ChildDevicesTest : public DeviceMachineTest {
protected:
    // The children the machine knows of the device now (not removed).
    ChildNodes Children(usbsim::Port& port) {
        ChildNodes out;
        for (sim::DeviceNode* n : machine_->Nodes()) {
            // A child counts while its node has this device as parent and is not in the Removed
            // state. A disabled child whose removal is still pending therefore still shows up,
            // which the hold-back tests rely on.
            if (n->parent == NodeOf(port) && n->state != sim::NodeState::Removed) out.push_back(n);
        }
        return out;
    }
    static bool IsKs(const sim::DeviceNode* n) {
        // A child is treated as kernel-streaming when its first hardware id ends in "&KS". A node
        // with no hardware ids at all falls on the subdevice side. Subdevice ids end in "&MI_xx",
        // so the two groups never overlap.
        return !n->hardwareIds.empty() && n->hardwareIds[0].ends_with(u"&KS");
    }
    ChildNodes KsChildren(usbsim::Port& port) {
        ChildNodes all = Children(port), out;
        std::copy_if(all.begin(), all.end(), std::back_inserter(out), IsKs);
        return out;
    }
    // Interface numbers (MI_xx) of the subdevices the machine knows.
    std::vector<int> SubdeviceInterfaces(usbsim::Port& port) {
        std::vector<int> out;
        for (sim::DeviceNode* n : Children(port)) {
            if (IsKs(n)) continue;
            // The last "&MI_" is used and the text after it is parsed as hex. For example,
            // "USB\VID_7A11&PID_0A12&REV_0100&MI_03" gives "03", which is 3. A non-KS child
            // without the marker records a failure and is skipped, so the rest of the list is
            // still checked.
            const std::size_t at = n->deviceId.rfind(u"&MI_");
            EXPECT_NE(at, std::u16string::npos) << simreg::ToUtf8(n->deviceId);
            if (at != std::u16string::npos) out.push_back(std::stoi(simreg::ToUtf8(n->deviceId.substr(at + 4)), nullptr, 16));
        }
        // The numbers are sorted, so comparing against a literal list does not depend on the order
        // in which the machine enumerated the children.
        std::sort(out.begin(), out.end());
        return out;
    }
    sim::DeviceNode* Subdevice(usbsim::Port& port, int interfaceNumber) {
        for (sim::DeviceNode* n : Children(port)) {
            // The device id is matched by its "&MI_xx" suffix. Only the first match is returned,
            // and nullptr comes back when no subdevice has that interface, so callers assert on
            // the result.
            if (!IsKs(n) && n->deviceId.ends_with(simreg::ToU16(Mi(interfaceNumber)))) return n;
        }
        return nullptr;
    }
    static std::string Mi(int n) {
        char text[8];
        // Two upper-case hex digits are written, so 3 becomes "&MI_03" and 10 becomes "&MI_0A".
        // This must match the form that SubdeviceInterfaces parses. Eight chars hold the seven
        // characters plus the terminator for any value up to 0xFF.
        std::snprintf(text, sizeof text, "&MI_%02X", n);
        return text;
    }
    // Every child object of the device, from its own list.
    std::vector<ChildPdoDevice*> ChildObjects(ZivIduroDevice* device) {
        std::vector<ChildPdoDevice*> out;
        // This walks the device's own child list, whatever each child's presence, so held-back and
        // missing children appear here even when the machine has no node for them. Each list entry
        // is cast first to PdoDeviceBase and then down to ChildPdoDevice.
        for (void* node = device->m_childList.first; node != nullptr; node = device->m_childList.Next(node)) {
            out.push_back(static_cast<ChildPdoDevice*>(static_cast<PdoDeviceBase*>(node)));
        }
        return out;
    }
    static bool OnDriverList(PdoDeviceBase* child) {
        // This checks by pointer identity whether the object is still on the driver-wide child
        // list. A child that has let go of its parent is expected to be off it.
        for (void* node = DriverChildList().first; node != nullptr; node = DriverChildList().Next(node)) {
            if (node == child) return true;
        }
        return false;
    }
    static PdoDeviceBase* ObjectOf(PDEVICE_OBJECT pdo) {
        // The driver's class object is recovered from the framework extension of a device object.
        // This lets tests inspect a child's fields once they have only its PDO.
        return static_cast<PdoDeviceBase*>(FrameworkExtensionOf(pdo)->classObject);
    }

    // An internal device control request to the PDO, as a driver above it
    // sends one; returns the IRP's status.
    NTSTATUS SendInternal(PDEVICE_OBJECT pdo, ULONG code, void* argument1) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // The IRP is built as an internal device control, with no input or output buffers.
        // Everything the handler needs travels in Argument1 of the stack location below.
        PIRP irp = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
        if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
        NTSTATUS status = IoCallDriver(pdo, irp);
        // If the request pends, its result is only known once the IRP completes and the event is
        // signalled, so the wait is needed before reading iosb.Status. A request completed at once
        // returns its status directly.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        return status;
    }
    // Only the IRP status is returned. The USB status is left in urb.UrbHeader.Status for the
    // caller to check.
    NTSTATUS SendUrb(PDEVICE_OBJECT pdo, URB& urb) { return SendInternal(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, &urb); }

    NTSTATUS GetDescriptor(PDEVICE_OBJECT pdo, UCHAR type, Bytes* out, ULONG length, USBD_STATUS* urbStatus) {
        URB urb{};
        // The buffer is filled with 0xCC first, so bytes the handler never wrote stay visible. The
        // zeroed URB asks for descriptor index 0 with language id 0.
        out->assign(length, 0xCC);
        urb.UrbHeader.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
        urb.UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        urb.UrbControlDescriptorRequest.DescriptorType = type;
        urb.UrbControlDescriptorRequest.TransferBuffer = out->data();
        urb.UrbControlDescriptorRequest.TransferBufferLength = length;
        NTSTATUS status = SendUrb(pdo, urb);
        *urbStatus = urb.UrbHeader.Status;
        // On success the buffer shrinks to the length the handler wrote back. For example, 64
        // bytes asked for a device descriptor end up as 18. On failure the buffer keeps its full
        // pre-filled length, and *urbStatus is written in both cases.
        if (NT_SUCCESS(status)) out->resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
        return status;
    }

    // A pass-through function driver ("childstub") on the children's ids,
    // so that they start as they would with real drivers.
    void InstallChildDriver(std::vector<std::u16string> ids) {
        sim::DriverService stub;
        stub.name = u"childstub";
        stub.entry = wdmtest::PassThroughEntry;
        stub.hardwareIds = std::move(ids);
        // The ids passed in are matched against the children's ids. Without this driver the
        // children stay in NoDriver, as the KS test expects.
        machine_->InstallDriver(stub);
    }
};

// ---------------------------------------------------------------------------
// The kernel-streaming child

TEST_F(ChildDevicesTest, KsChildCarriesTheDeviceIdsWithTheEnumeratorAndItsText) {
    const simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    // The enumerator name set here replaces the enumerator of every KS child id checked below.
    SetDeviceString(profile, kQ6Instance, u"KsEnumeratorName", u"QUILLON_KS");
    usbsim::Port& port = Plug(profile);
    ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
    ChildNodes ks = KsChildren(port);
    ASSERT_EQ(ks.size(), 1u);
    const sim::DeviceNode* child = ks[0];
    // One id per id of the device in its order, the last one the device id.
    EXPECT_EQ(child->hardwareIds, (std::vector<std::u16string>{u"QUILLON_KS\\VID_7A11&PID_0A26&REV_0100&KS",
                                                              u"QUILLON_KS\\VID_7A11&PID_0A26&KS"}));
    // The device id is the last of the hardware ids: the one without the REV part.
    EXPECT_EQ(child->deviceId, u"QUILLON_KS\\VID_7A11&PID_0A26&KS");
    // The child shares the parent's instance id; only the enumerator and the "&KS" suffix tell
    // them apart.
    EXPECT_EQ(child->instanceId, kQ6Instance);
    EXPECT_TRUE(child->compatibleIds.empty());
    EXPECT_EQ(child->description, u"Quillon Q6 Audio");
    EXPECT_EQ(child->location, std::u16string(DeviceOf(port)->m_location.buffer));
    // No driver is installed for the child's ids in this test, so the child stops at NoDriver
    // rather than Started.
    EXPECT_EQ(child->state, sim::NodeState::NoDriver);
    EXPECT_FALSE(child->capabilities.Removable);
    // Address and UINumber are both expected to be all ones in the child's capabilities.
    EXPECT_EQ(child->capabilities.Address, 0xFFFFFFFFu);
    EXPECT_EQ(child->capabilities.UINumber, 0xFFFFFFFFu);
    EXPECT_TRUE(TakeLogTexts().empty());
}

// Each row gives the EnableKsInstance value written to the device key, or none at all, and the
// number of KS children expected. Only a DWORD of 0 removes the child: a missing value, other
// DWORDs and the string "0" all keep it.
TEST_F(ChildDevicesTest, EnableKsInstanceZeroAloneSuppressesTheKsChild) {
    struct Row {
        const char* name;
        std::optional<simreg::Value> value;
        std::size_t ksChildren;
    } rows[] = {
        {"missing", std::nullopt, 1},
        {"0", simreg::Dword(0), 0},
        {"1", simreg::Dword(1), 1},
        {"2", simreg::Dword(2), 1},
        {"REG_SZ \"0\"", simreg::Sz(u"0"), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a fresh machine, so a value written by one row cannot leak into
        // the next.
        Restart();
        const simdev::Profile profile = LoadShippedProfile("quillon_q2_hid_uac1_fs.json");
        if (row.value) simreg::SetValue(DeviceKeyPath(profile, kQ2Instance), u"EnableKsInstance", *row.value);
        usbsim::Port& port = Plug(profile);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        EXPECT_EQ(KsChildren(port).size(), row.ksChildren);
        // The HID interface 3 becomes a subdevice in every row, whatever EnableKsInstance says.
        EXPECT_EQ(SubdeviceInterfaces(port), std::vector<int>{3}) << "subdevices do not depend on it";
        EXPECT_TRUE(TakeLogTexts().empty());
    }
}

// A child is held back while the driver still has a removed child that was
// not deleted: for 3000 ms, or until 1000 ms after the last such child left.
TEST_F(ChildDevicesTest, NewKsChildIsHeldBackWhileARemovedChildLingers) {
    // The times are in milliseconds from just before the rebalance. With a delayed removal the old
    // child stays, so the new one waits the full 3000 ms: absent at 2900, present by 3100. When
    // the old one is deleted promptly, the new one appears 1000 ms after that: absent at 900,
    // present by 1200.
    struct Row {
        const char* name;
        bool removalDelayed;  // the old child's REMOVE waits (a leaked reference)
        simk::Ticks absentUntil;
        simk::Ticks presentBy;
    } rows[] = {
        {"removed child stays", true, 2900, 3100},
        {"removed child deleted", false, 900, 1200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Restart();
        usbsim::Port& port = Plug(LoadShippedProfile("quillon_q2_hid_uac1_fs.json"));
        ASSERT_EQ(KsChildren(port).size(), 1u);
        // The user disables the child: removed, still reported, not deleted.
        PDEVICE_OBJECT oldChild = KsChildren(port)[0]->pdo;
        ASSERT_EQ(machine_->Disable(oldChild), STATUS_SUCCESS);
        // From here on the machine holds back the REMOVE of children reported missing, but only in
        // the row that asks for it.
        machine_->SetDelayRemoveOfMissing(row.removalDelayed);

        const simk::Ticks before = simk::Now();
        ASSERT_EQ(machine_->Rebalance(port.Pdo()), STATUS_SUCCESS);
        const simk::Ticks startTook = simk::Now() - before;
        // The start must not wait out the hold-back itself. It has to return within 100 ms while
        // the new child waits on its own.
        ASSERT_LT(startTook, 100 * simk::kTicksPerMs);
        ZivIduroDevice* device = DeviceOf(port);
        ASSERT_NE(device, nullptr);
        // The new child exists, unreported; the old one left the relations.
        std::vector<ChildPdoDevice*> objects = ChildObjects(device);
        // The held-back child exists only as a driver object, so it is counted from the device's
        // list rather than from the machine's nodes.
        const auto held = std::count_if(objects.begin(), objects.end(), [](ChildPdoDevice* c) {
            return c->IsKsChild() && c->m_presence == kPresenceHeldBack;
        });
        EXPECT_EQ(held, 1);
        for (sim::DeviceNode* n : KsChildren(port)) EXPECT_EQ(n->pdo, oldChild) << "only the old child is known";

        // The start's own time is subtracted, so the machine ends up exactly absentUntil
        // milliseconds after `before`.
        machine_->Settle(row.absentUntil * simk::kTicksPerMs - startTook);
        for (sim::DeviceNode* n : KsChildren(port)) EXPECT_EQ(n->pdo, oldChild) << "still held back";
        machine_->Settle((row.presentBy - row.absentUntil) * simk::kTicksPerMs);
        ChildNodes now = KsChildren(port);
        // The new child is any KS node other than the old one. The old one may still be listed
        // while its removal is delayed.
        const auto fresh = std::count_if(now.begin(), now.end(), [&](sim::DeviceNode* n) { return n->pdo != oldChild; });
        EXPECT_EQ(fresh, 1) << "reported once its time ran out";
        // Releasing the delayed removals lets the old child go. After that exactly one KS child
        // must remain, and it must not be the disabled one.
        machine_->ReleaseDelayedRemoves();
        machine_->SetDelayRemoveOfMissing(false);
        ASSERT_EQ(KsChildren(port).size(), 1u);
        EXPECT_NE(KsChildren(port)[0]->pdo, oldChild);
    }
}

// ---------------------------------------------------------------------------
// Which interfaces become USB subdevices

TEST_F(ChildDevicesTest, OnlyUnusedUnblockedInterfacesAndAssociationsBecomeSubdevices) {
    // Each row writes DWORD values under the device's Config subkey before plugging, then expects
    // the sorted interface numbers of the subdevices. The KS child is expected in every row.
    struct Row {
        const char* name;
        const char* profile;
        std::vector<std::pair<std::u16string, ULONG>> config;  // Config values
        std::vector<int> interfaces;
    } rows[] = {
        {"audio and HID", "quillon_q2_hid_uac1_fs.json", {}, {3}},
        {"HID blocked by its number", "quillon_q2_hid_uac1_fs.json", {{u"Block_IFC_03", 1}}, {}},
        {"HID blocked by its class", "quillon_q2_hid_uac1_fs.json", {{u"Block_CLASS_03_SUBCLASS_00_PROT_00", 1}}, {}},
        // An audio interface stays the driver's whatever the registry says.
        {"audio never unblocked", "quillon_q2_hid_uac1_fs.json", {{u"Block_IFC_01", 0}}, {3}},
        // The association over the audio function takes the HID interface
        // with it; the vendor interface 0xFF/0xF0/0x00 is blocked; the CDC
        // association is one subdevice.
        {"composite", "quillon_q2_composite_uac1_fs.json", {}, {5}},
        {"vendor interface unblocked by number", "quillon_q2_composite_uac1_fs.json", {{u"Block_IFC_04", 0}}, {4, 5}},
        {"vendor interface unblocked by class", "quillon_q2_composite_uac1_fs.json",
         {{u"Block_CLASS_FF_SUBCLASS_F0_PROT_00", 0}}, {4, 5}},
        {"number wins over class", "quillon_q2_composite_uac1_fs.json",
         {{u"Block_IFC_04", 0}, {u"Block_CLASS_FF_SUBCLASS_F0_PROT_00", 1}}, {4, 5}},
        {"one blocked interface blocks its association", "quillon_q2_composite_uac1_fs.json",
         {{u"Block_CLASS_0A_SUBCLASS_00_PROT_00", 1}}, {}},
        {"HID inside the audio association stays out", "quillon_q2_composite_uac1_fs.json", {{u"Block_IFC_03", 0}},
         {5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Restart();
        const simdev::Profile profile = LoadShippedProfile(row.profile);
        // Values go in before Plug, because the choice of subdevices is made when the device
        // starts.
        for (const auto& [name, value] : row.config) SetDeviceDword(profile, kQ2Instance, u"Config", name, value);
        usbsim::Port& port = Plug(profile);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        EXPECT_EQ(SubdeviceInterfaces(port), row.interfaces);
        EXPECT_EQ(KsChildren(port).size(), 1u);
    }
}

// Associations a device could describe wrongly: one that names no
// interface, one that names an interface it does not have, two that claim
// one interface; and a group as large as the configuration allows.
TEST_F(ChildDevicesTest, AssociationsAndGroupsThatMakeNoSenseGiveNoSubdevice) {
    const simdev::Profile q2 = LoadShippedProfile("quillon_q2_uac1_fs.json");
    // The audio function is the whole configuration of the audio-only profile without its 9-byte
    // header. Each row appends its own parts after it.
    const Bytes audio(q2.configurations[0].begin() + 9, q2.configurations[0].end());
    const Bytes hid = {9, 4, 3, 0, 1, 3, 0, 0, 0, 9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x1C, 0, 7, 5, 0x85, 3, 8, 0, 10};
    // Builds an 8-byte association descriptor covering `count` interfaces from `first` on.
    auto iad = [](u8 first, u8 count) { return Bytes{8, 0x0B, first, count, 3, 0, 0, 0}; };
    // Pads the configuration with whole vendor descriptors. Each is 255 bytes with its length byte
    // at index 0, so the parser can step over them.
    auto padding = [](int descriptors) {  // vendor descriptors of 255 bytes
        Bytes out;
        for (int i = 0; i < descriptors; ++i) {
            Bytes d(255, 0xA5);
            d[0] = 255;
            d[1] = 0x42;
            out.insert(out.end(), d.begin(), d.end());
        }
        return out;
    };
    struct Row {
        const char* name;
        std::vector<Bytes> parts;  // after the audio function
        std::vector<int> interfaces;
        // A row with no subdevice leaves totalLength at 0, and the descriptor checks are skipped
        // for it.
        u16 totalLength;           // of the one subdevice's descriptor
    } rows[] = {
        {"plain HID interface", {hid}, {3}, 34},
        {"association of no interface", {iad(3, 0), hid}, {3}, 34},
        {"association naming a missing interface", {iad(3, 2), hid}, {}, 0},
        {"two associations claim the interface", {iad(3, 1), iad(3, 1), hid}, {3}, 34},
        {"group that fits", {hid, padding(15)}, {3}, 9 + 25 + 15 * 255},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Restart();
        simdev::Profile profile = q2;
        Bytes body = audio;
        for (const Bytes& part : row.parts) body.insert(body.end(), part.begin(), part.end());
        const u8 header[9] = {9, 2, 0, 0, 4, 1, 0, 0x80, 50};
        Bytes block(sizeof header + body.size());
        std::copy(std::begin(header), std::end(header), block.begin());
        std::copy(body.begin(), body.end(), block.begin() + sizeof header);
        // The configuration's total length is written little-endian into bytes 2 and 3 once the
        // whole block is known. For example, a block of 3859 bytes would store 0x13 and 0x0F.
        block[2] = static_cast<u8>(block.size());
        block[3] = static_cast<u8>(block.size() >> 8);
        profile.configurations = {block};
        usbsim::Port& port = Plug(profile);
        ASSERT_EQ(NodeOf(port)->state, sim::NodeState::Started);
        EXPECT_EQ(SubdeviceInterfaces(port), row.interfaces);
        EXPECT_EQ(KsChildren(port).size(), 1u);
        if (row.interfaces.empty()) continue;
        Bytes answer;
        USBD_STATUS urbStatus = 0;
        // Asking for 0xFFFF bytes makes room for the largest group. GetDescriptor then trims the
        // answer to what came back.
        ASSERT_EQ(GetDescriptor(Subdevice(port, 3)->pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, &answer, 0xFFFF, &urbStatus),
                  STATUS_SUCCESS);
        ASSERT_GE(answer.size(), 9u);
        EXPECT_EQ(answer.size(), row.totalLength);
        // The header's own total length must agree with the number of bytes returned.
        EXPECT_EQ(answer[2] | answer[3] << 8, row.totalLength);
        // Byte 4 of the returned header is expected to be 1, and the group follows directly after
        // the header.
        EXPECT_EQ(answer[4], 1);
        EXPECT_EQ(Bytes(answer.begin() + 9, answer.begin() + 9 + hid.size()), hid);
    }
}

TEST_F(ChildDevicesTest, SubdeviceIdsTextAndDescriptorsDescribeItsSlice) {
    const simdev::Profile profile = LoadShippedProfile("quillon_q2_hid_uac1_fs.json");
    usbsim::Port& port = Plug(profile);
    sim::DeviceNode* hid = Subdevice(port, 3);
    ASSERT_NE(hid, nullptr);
    // The hardware ids are the device's USB ids with "&MI_03" appended. The device id is the
    // longer one, which keeps REV.
    EXPECT_EQ(hid->hardwareIds, (std::vector<std::u16string>{u"USB\\VID_7A11&PID_0A12&REV_0100&MI_03",
                                                            u"USB\\VID_7A11&PID_0A12&MI_03"}));
    EXPECT_EQ(hid->deviceId, u"USB\\VID_7A11&PID_0A12&REV_0100&MI_03");
    // The compatible ids come from the interface's class, subclass and protocol, from the most to
    // the least specific.
    EXPECT_EQ(hid->compatibleIds, (std::vector<std::u16string>{u"USB\\CLASS_03&SUBCLASS_00&PROT_00",
                                                              u"USB\\CLASS_03&SUBCLASS_00", u"USB\\CLASS_03"}));
    EXPECT_EQ(hid->instanceId, kQ2Instance);
    const std::u16string parentText = NodeOf(port)->description;
    ASSERT_FALSE(parentText.empty());
    EXPECT_EQ(hid->location, parentText);
    // Both the location and the description are taken from the parent's description, with "
    // Subdevice" appended to the description.
    EXPECT_EQ(hid->description, parentText + u" Subdevice");
    EXPECT_TRUE(hid->capabilities.SurpriseRemovalOK);
    EXPECT_FALSE(hid->capabilities.Removable);
    // The PDO's stack is one deeper than the port PDO's, to match requests that the subdevice
    // passes on below the parent.
    EXPECT_EQ(hid->pdo->StackSize, port.Pdo()->StackSize + 1);

    // Its configuration: a header with the device's fields, one interface,
    // and the HID interface's group (interface, HID and endpoint
    // descriptors) as the device sent it.
    const Bytes& block = profile.configurations[0];
    // In this profile the HID interface is the last group in the block, so its 25 bytes are the
    // block's tail.
    const Bytes group(block.end() - 25, block.end());
    ASSERT_EQ(group[1], 4);
    // The expected header has length 9, type 2, a total of 34, one interface, and bytes 5 to 8
    // copied from the device's own header.
    Bytes expected{9, 2, 34, 0, 1, block[5], block[6], block[7], block[8]};
    expected.insert(expected.end(), group.begin(), group.end());
    Bytes answer;
    USBD_STATUS urbStatus = 0;
    ASSERT_EQ(GetDescriptor(hid->pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, &answer, 255, &urbStatus), STATUS_SUCCESS);
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(urbStatus, USBD_STATUS_SUCCESS);

    // The CDC association of the composite device: both interfaces, without
    // the association descriptor.
    Restart();
    const simdev::Profile composite = LoadShippedProfile("quillon_q2_composite_uac1_fs.json");
    usbsim::Port& port2 = Plug(composite);
    sim::DeviceNode* cdc = Subdevice(port2, 5);
    ASSERT_NE(cdc, nullptr);
    EXPECT_EQ(cdc->compatibleIds[0], u"USB\\CLASS_02&SUBCLASS_02&PROT_01");
    ASSERT_EQ(GetDescriptor(cdc->pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, &answer, 255, &urbStatus), STATUS_SUCCESS);
    const Bytes& full = composite.configurations[0];
    // The last 52 bytes are the 8-byte association descriptor and the 44 bytes of the
    // communication and data interfaces.
    const Bytes functions(full.end() - 52, full.end());  // IAD, communication and data interfaces
    ASSERT_EQ(functions[1], 0x0B);
    // The expected header is 9 + 44 = 53 bytes in total with two interfaces. The 8 bytes of the
    // association descriptor are left out.
    expected = {9, 2, 9 + 44, 0, 2, full[5], full[6], full[7], full[8]};
    expected.insert(expected.end(), functions.begin() + 8, functions.end());
    EXPECT_EQ(answer, expected);
}

// ---------------------------------------------------------------------------
// The USB requests of a subdevice

class SubdeviceRequestTest : public ChildDevicesTest {
protected:
    // Each test gets a freshly plugged HID and audio device and the PDO of the subdevice for
    // interface 3. If that subdevice is missing, SetUp stops the test.
    void SetUp() override {
        ChildDevicesTest::SetUp();
        profile_ = LoadShippedProfile("quillon_q2_hid_uac1_fs.json");
        port_ = &Plug(profile_);
        sim::DeviceNode* hid = Subdevice(*port_, 3);
        ASSERT_NE(hid, nullptr);
        pdo_ = hid->pdo;
    }
    // Looks through the port's URB log for the given function, and also for the given wIndex when
    // one is passed. A wIndex of -1 matches any request.
    bool ParentSaw(USHORT function, int wIndex = -1) {
        for (const usbsim::UrbRecord& r : port_->UrbLog()) {
            if (r.function == function && (wIndex < 0 || r.setup.wIndex == wIndex)) return true;
        }
        return false;
    }
    simdev::Profile profile_;
    usbsim::Port* port_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(SubdeviceRequestTest, DescriptorsAndConfigurationAreAnsweredFromItsCopies) {
    // The log is cleared so that only this test's requests count as having reached the device.
    port_->ClearUrbLog();
    Bytes answer;
    USBD_STATUS urbStatus = 0;
    ASSERT_EQ(GetDescriptor(pdo_, USB_DEVICE_DESCRIPTOR_TYPE, &answer, 64, &urbStatus), STATUS_SUCCESS);
    Bytes expected = profile_.device;
    // Byte 17 of the device descriptor is the number of configurations. The subdevice's copy
    // reports 1.
    expected[17] = 1;
    EXPECT_EQ(answer, expected) << "18 bytes of 64, one configuration";
    // A request shorter than the descriptor gets the leading bytes only: the first 8 here.
    ASSERT_EQ(GetDescriptor(pdo_, USB_DEVICE_DESCRIPTOR_TYPE, &answer, 8, &urbStatus), STATUS_SUCCESS);
    EXPECT_EQ(answer, Bytes(profile_.device.begin(), profile_.device.begin() + 8));
    ASSERT_EQ(GetDescriptor(pdo_, USB_CONFIGURATION_DESCRIPTOR_TYPE, &answer, 9, &urbStatus), STATUS_SUCCESS);
    EXPECT_EQ(answer.size(), 9u);
    EXPECT_EQ(answer[2], 34);
    // A zero-length request is refused, with both the NT status and the USB status set to invalid
    // parameter.
    EXPECT_EQ(GetDescriptor(pdo_, USB_DEVICE_DESCRIPTOR_TYPE, &answer, 0, &urbStatus), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urbStatus, USBD_STATUS_INVALID_PARAMETER);

    URB urb{};
    u8 value = 0xEE;
    urb.UrbHeader.Length = sizeof(_URB_CONTROL_GET_CONFIGURATION_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_GET_CONFIGURATION;
    urb.UrbControlGetConfigurationRequest.TransferBuffer = &value;
    // The buffer length is 4, more than is needed. The handler writes the one-byte configuration
    // value and sets the length to 1.
    urb.UrbControlGetConfigurationRequest.TransferBufferLength = 4;
    ASSERT_EQ(SendUrb(pdo_, urb), STATUS_SUCCESS);
    EXPECT_EQ(value, profile_.configurations[0][5]);
    EXPECT_EQ(urb.UrbControlGetConfigurationRequest.TransferBufferLength, 1u);
    // With the buffer gone and the zeroed URB carrying no MDL, there is nowhere to write the
    // answer, so the request is refused.
    urb.UrbControlGetConfigurationRequest.TransferBuffer = nullptr;
    EXPECT_EQ(SendUrb(pdo_, urb), STATUS_INVALID_PARAMETER) << "neither buffer nor MDL";
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);

    // None of it reached the device.
    EXPECT_FALSE(ParentSaw(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE));
    EXPECT_FALSE(ParentSaw(URB_FUNCTION_GET_CONFIGURATION));

    // A string descriptor is the device's own answer.
    ASSERT_EQ(GetDescriptor(pdo_, USB_STRING_DESCRIPTOR_TYPE, &answer, 255, &urbStatus), STATUS_SUCCESS);
    EXPECT_TRUE(ParentSaw(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE));
}

TEST_F(SubdeviceRequestTest, SelectionsTouchOnlyItsOwnInterfacesOnTheParent) {
    Bytes config;
    USBD_STATUS urbStatus = 0;
    ASSERT_EQ(GetDescriptor(pdo_, USB_CONFIGURATION_DESCRIPTOR_TYPE, &config, 255, &urbStatus), STATUS_SUCCESS);
    ZivIduroDevice* parent = DeviceOf(*port_);
    ASSERT_NE(parent, nullptr);

    // A selection URB with room for one interface with one pipe.
    struct SelectUrb {
        // The selection URB carries one interface record. The extra pipe entries only make the
        // memory larger, while Interface.Length below declares just one pipe.
        _URB_SELECT_CONFIGURATION select;
        USBD_PIPE_INFORMATION more[3];
    };
    // Resets the URB and fills it for interface 3. Passing a null descriptor means deconfigure.
    // MaximumTransferSize is set so the test can see whether the caller's value survives the
    // selection.
    auto makeSelect = [](SelectUrb& u, Bytes* descriptor) {
        u = SelectUrb{};
        u.select.Hdr.Length = sizeof(SelectUrb);
        u.select.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        u.select.ConfigurationDescriptor =
            descriptor ? reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor->data()) : nullptr;
        u.select.Interface.Length = GET_USBD_INTERFACE_SIZE(1);
        u.select.Interface.InterfaceNumber = 3;
        u.select.Interface.Pipes[0].MaximumTransferSize = 4096;
    };
    SelectUrb u;
    // One bit is flipped in the header, inside the group, or in the last byte. Any descriptor that
    // differs from the subdevice's own copy must be refused.
    for (std::size_t at : {std::size_t{4}, std::size_t{20}, config.size() - 1}) {
        SCOPED_TRACE(at);
        Bytes changed = config;
        changed[at] ^= 0x01;
        makeSelect(u, &changed);
        EXPECT_EQ(SendUrb(pdo_, reinterpret_cast<URB&>(u)), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(u.select.Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
    }

    port_->ClearUrbLog();
    makeSelect(u, &config);
    ASSERT_EQ(SendUrb(pdo_, reinterpret_cast<URB&>(u)), STATUS_SUCCESS);
    EXPECT_EQ(u.select.Hdr.Status, USBD_STATUS_SUCCESS);
    // The configuration handle is the parent's, because the subdevice selects within the parent's
    // existing configuration.
    EXPECT_EQ(u.select.ConfigurationHandle, parent->m_configuration.ConfigurationHandle());
    EXPECT_NE(u.select.Interface.InterfaceHandle, nullptr);
    ASSERT_EQ(u.select.Interface.NumberOfPipes, 1u);
    EXPECT_EQ(u.select.Interface.Pipes[0].EndpointAddress, 0x85);
    EXPECT_NE(u.select.Interface.Pipes[0].PipeHandle, nullptr);
    EXPECT_EQ(u.select.Interface.Pipes[0].MaximumTransferSize, 4096u) << "the caller's setting went with it";
    // The parent's record for interface 3 holds the same pipe handle, so the parent and the
    // subdevice share one view of the pipe.
    EXPECT_EQ(parent->m_configuration.FindRecord(3)->info.Pipes[0].PipeHandle, u.select.Interface.Pipes[0].PipeHandle);
    // Only SELECT_INTERFACE reached the device. The configuration the parent chose is left as it
    // was.
    EXPECT_TRUE(ParentSaw(URB_FUNCTION_SELECT_INTERFACE));
    EXPECT_FALSE(ParentSaw(URB_FUNCTION_SELECT_CONFIGURATION)) << "the parent's configuration stays";

    // The audio interfaces are not the subdevice's to select.
    _URB_SELECT_INTERFACE other{};
    other.Hdr.Length = sizeof(other);
    other.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    other.Interface.Length = GET_USBD_INTERFACE_SIZE(0);
    other.Interface.InterfaceNumber = 1;
    other.Interface.AlternateSetting = 1;
    EXPECT_EQ(SendUrb(pdo_, reinterpret_cast<URB&>(other)), STATUS_INVALID_PARAMETER);
    // The simulated device must show interface 1 still at alternate setting 0.
    EXPECT_EQ(model_->AlternateSetting(1), 0);

    // Deconfigure: alternate setting 0 of its interface on the parent.
    port_->ClearUrbLog();
    // A null descriptor deconfigures the subdevice. On the parent this must become only a reset of
    // interface 3 to alternate setting 0, and the device as a whole stays configured.
    makeSelect(u, nullptr);
    ASSERT_EQ(SendUrb(pdo_, reinterpret_cast<URB&>(u)), STATUS_SUCCESS);
    std::vector<std::pair<int, int>> selected;  // interface, alternate setting
    for (const usbsim::UrbRecord& r : port_->UrbLog()) {
        if (r.function == URB_FUNCTION_SELECT_INTERFACE) selected.push_back({r.setup.wIndex, r.setup.wValue});
        EXPECT_NE(r.function, URB_FUNCTION_SELECT_CONFIGURATION);
    }
    EXPECT_EQ(selected, (std::vector<std::pair<int, int>>{{3, 0}}));
    EXPECT_TRUE(port_->Configured());
}

TEST_F(SubdeviceRequestTest, IdleNotificationIsRefusedAndOtherRequestsReachTheParentStack) {
    // An idle notification from above the subdevice is refused outright.
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr), STATUS_NOT_SUPPORTED);
    // A URB request without a URB is refused with invalid parameter.
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr), STATUS_INVALID_PARAMETER);

    // A GET_STATUS of the device goes to the USB stack.
    port_->ClearUrbLog();
    URB urb{};
    USHORT status = 0xFFFF;
    urb.UrbHeader.Length = sizeof(_URB_CONTROL_GET_STATUS_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_GET_STATUS_FROM_DEVICE;
    urb.UrbControlGetStatusRequest.TransferBuffer = &status;
    urb.UrbControlGetStatusRequest.TransferBufferLength = 2;
    // GET_STATUS has no local copy to answer from, so it goes down to the device. The 0xFFFF in
    // the buffer shows whether an answer was written.
    EXPECT_EQ(SendUrb(pdo_, urb), STATUS_SUCCESS);
    EXPECT_TRUE(ParentSaw(URB_FUNCTION_GET_STATUS_FROM_DEVICE));
    EXPECT_NE(status, 0xFFFF);

    // Another internal request: the port status, answered by the hub PDO.
    ULONG portStatus = 0;
    // The port status request is passed on and answered by the hub PDO. The connected bit shows
    // that it got there.
    EXPECT_EQ(SendInternal(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus), STATUS_SUCCESS);
    EXPECT_NE(portStatus & USBD_PORT_CONNECTED, 0u);

    // QUERY_INTERFACE: the hub PDO's bus interface.
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    NTSTATUS queried = STATUS_UNSUCCESSFUL;
    // The QUERY_INTERFACE IRP is sent through the machine's PnP manager. The callback fills in the
    // stack location with the interface GUID, size, version and the buffer to fill.
    machine_->Pnp().RunAndWait([&] {
        queried = machine_->Pnp().SendPnp(machine_->Node(pdo_), IRP_MN_QUERY_INTERFACE, nullptr,
                                          [&](PIO_STACK_LOCATION s) {
                                              s->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
                                              s->Parameters.QueryInterface.Size = sizeof(bus);
                                              s->Parameters.QueryInterface.Version = 1;
                                              s->Parameters.QueryInterface.Interface =
                                                  reinterpret_cast<PINTERFACE>(&bus);
                                          });
    });
    ASSERT_EQ(queried, STATUS_SUCCESS);
    // The bus interface handed out is the hub PDO's own, so its reference count now covers the
    // parent's reference and this one.
    EXPECT_EQ(port_->BusInterfaceReferences(), 2) << "the parent's and this one";
    // The reference taken by the query is released so the count is back to the parent's alone when
    // the device goes away.
    bus.InterfaceDereference(bus.BusContext);
}

// ---------------------------------------------------------------------------
// Stop and start

TEST_F(ChildDevicesTest, StopAndStartLeaveOneChildPerInterfaceAndOneKsChild) {
    usbsim::Port& port = Plug(LoadShippedProfile("quillon_q2_hid_uac1_fs.json"));
    ZivIduroDevice* device = DeviceOf(port);
    ASSERT_NE(device, nullptr);
    std::set<PDEVICE_OBJECT> first;
    for (sim::DeviceNode* n : Children(port)) first.insert(n->pdo);
    // The first start gives two children: the KS child and the HID subdevice.
    ASSERT_EQ(first.size(), 2u);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Each round stops and restarts the device and lets pending work settle for a second
        // before checking.
        ASSERT_EQ(machine_->Rebalance(port.Pdo()), STATUS_SUCCESS);
        machine_->Settle(simk::kTicksPerSecond);
        ChildNodes now = Children(port);
        EXPECT_EQ(KsChildren(port).size(), 1u);
        EXPECT_EQ(SubdeviceInterfaces(port), std::vector<int>{3});
        std::map<std::u16string, int> paths;
        // Every node's instance path must appear exactly once across the whole machine, so no
        // child may have been created twice.
        for (sim::DeviceNode* n : machine_->Nodes()) ++paths[n->instancePath];
        for (const auto& [path, count] : paths) EXPECT_EQ(count, 1) << simreg::ToUtf8(path);
        // Every child must be new: none may still be one of those created at the first start.
        for (sim::DeviceNode* n : now) EXPECT_FALSE(first.count(n->pdo)) << "a child of the first start";
        // The device keeps exactly the children the machine knows.
        EXPECT_EQ(ChildObjects(device).size(), 2u);
        for (ChildPdoDevice* c : ChildObjects(device)) EXPECT_EQ(c->m_presence, kPresencePresent);
    }
    EXPECT_TRUE(TakeLogTexts().empty());
}

// A stop drops a child that is still held back at once: it was never
// reported, so nothing else would ever remove it, and the next start must
// not find it beside its own.
TEST_F(ChildDevicesTest, StopDeletesAHeldBackChild) {
    usbsim::Port& port = Plug(LoadShippedProfile("quillon_q2_hid_uac1_fs.json"));
    PDEVICE_OBJECT oldChild = KsChildren(port)[0]->pdo;
    ASSERT_EQ(machine_->Disable(oldChild), STATUS_SUCCESS);
    machine_->SetDelayRemoveOfMissing(true);
    // The first start after disabling creates a KS child that is held back, because the disabled
    // child's removal is delayed.
    ASSERT_EQ(machine_->Rebalance(port.Pdo()), STATUS_SUCCESS);  // a held-back child
    // The second stop deletes the child that was held back, and the second start holds back a
    // fresh one.
    ASSERT_EQ(machine_->Rebalance(port.Pdo()), STATUS_SUCCESS);  // dropped; another held back
    ZivIduroDevice* device = DeviceOf(port);
    std::vector<u32> ks;  // presence of each KS child object
    // KS presences are gathered in the device's list order, and that order is what the expectation
    // below compares against.
    for (ChildPdoDevice* c : ChildObjects(device)) {
        if (c->IsKsChild()) ks.push_back(c->m_presence);
    }
    // The disabled one, reported missing and waiting for its removal, and
    // the one held back at the last start; the one held back at the first
    // start is gone.
    EXPECT_EQ(ks, (std::vector<u32>{kPresenceMissing, kPresenceHeldBack}));
    // 3200 ms is past the 3000 ms limit, so the held-back child is reported while the old one
    // still lingers.
    machine_->Settle(3200 * simk::kTicksPerMs);
    EXPECT_EQ(KsChildren(port).size(), 2u) << "the lingering old one and the new one";
    machine_->ReleaseDelayedRemoves();
    machine_->SetDelayRemoveOfMissing(false);
    ASSERT_EQ(KsChildren(port).size(), 1u);
}

// ---------------------------------------------------------------------------
// Removal of the parent

TEST_F(ChildDevicesTest, SurpriseRemovalOfTheParentRemovesEveryChild) {
    // A stub driver is installed on the KS id and on the HID subdevice's class id, so both
    // children start as they would with real drivers.
    InstallChildDriver({u"NEMBRA_ENUM\\VID_7A11&PID_0A12&KS", u"USB\\CLASS_03"});
    usbsim::Port& port = Plug(LoadShippedProfile("quillon_q2_hid_uac1_fs.json"));
    ChildNodes children = Children(port);
    ASSERT_EQ(children.size(), 2u);
    for (sim::DeviceNode* n : children) EXPECT_EQ(n->state, sim::NodeState::Started);
    Unplug(port);
    // The port PDO must be deleted after the surprise removal.
    EXPECT_TRUE(port.PdoDeleted());
    // The driver unloads only once all of its device objects are deleted, including both
    // children's.
    EXPECT_FALSE(machine_->DriverLoaded(u"nembra")) << "every device object of the driver is gone";
}

// A child whose removal is held up (a leaked reference) while its parent is
// removed: the parent deletes its children, and the child that waits for its
// own remove request lets go of the parent then; requests that still reach
// it find no parent, and its late removal deletes it cleanly.
TEST_F(ChildDevicesTest, ChildThatOutlivesItsParentKnowsNothingOfIt) {
    InstallChildDriver({u"NEMBRA_ENUM\\VID_7A11&PID_0A12&KS", u"USB\\CLASS_03"});
    usbsim::Port& port = Plug(LoadShippedProfile("quillon_q2_hid_uac1_fs.json"));
    ChildNodes old = Children(port);
    ASSERT_EQ(old.size(), 2u);
    // With removals of missing children delayed, the rebalance reports both old children missing,
    // but their REMOVE requests are held back.
    machine_->SetDelayRemoveOfMissing(true);
    ASSERT_EQ(machine_->Rebalance(port.Pdo()), STATUS_SUCCESS);
    std::vector<ChildPdoDevice*> lingering;
    for (sim::DeviceNode* n : old) {
        EXPECT_EQ(n->state, sim::NodeState::RemovePending);
        lingering.push_back(static_cast<ChildPdoDevice*>(ObjectOf(n->pdo)));
        // Each lingering child is surprise-removed but not yet removed. The pointers are taken
        // now, while the parent still exists.
        EXPECT_EQ(lingering.back()->m_pnpState, kPnpSurpriseRemoved);
    }

    ASSERT_EQ(machine_->Disable(port.Pdo()), STATUS_SUCCESS);  // the parent goes
    EXPECT_TRUE(machine_->DriverLoaded(u"nembra")) << "its lingering children hold the driver";
    for (ChildPdoDevice* c : lingering) {
        // Disabling the parent cut each lingering child loose: no owner, no parent, marked
        // missing, and off the driver-wide list.
        EXPECT_EQ(c->m_owner, nullptr);
        EXPECT_EQ(c->m_parent, nullptr);
        EXPECT_EQ(c->m_presence, kPresenceMissing);
        EXPECT_FALSE(OnDriverList(c));
    }
    PDEVICE_OBJECT oldSubdevice = nullptr;
    PDEVICE_OBJECT oldKs = nullptr;
    // The device objects of the lingering subdevice and KS child are picked out by their kind.
    for (ChildPdoDevice* c : lingering) (c->IsUsbSubdevice() ? oldSubdevice : oldKs) = c->DeviceObject();
    ASSERT_NE(oldSubdevice, nullptr);
    ASSERT_NE(oldKs, nullptr);
    URB urb{};
    USHORT status = 0;
    urb.UrbHeader.Length = sizeof(_URB_CONTROL_GET_STATUS_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_GET_STATUS_FROM_DEVICE;
    urb.UrbControlGetStatusRequest.TransferBuffer = &status;
    urb.UrbControlGetStatusRequest.TransferBufferLength = 2;
    // The subdevice has no parent left to forward GET_STATUS to, so the request fails with no such
    // device.
    EXPECT_EQ(SendUrb(oldSubdevice, urb), STATUS_NO_SUCH_DEVICE);
    Bytes answer;
    USBD_STATUS urbStatus = 0;
    // A device descriptor is answered from the subdevice's own copy, so it still succeeds without
    // a parent.
    EXPECT_EQ(GetDescriptor(oldSubdevice, USB_DEVICE_DESCRIPTOR_TYPE, &answer, 18, &urbStatus), STATUS_SUCCESS)
        << "its own copy still answers";

    // Letting the held-back removals run deletes both children. Once they are gone, nothing keeps
    // the driver loaded.
    machine_->ReleaseDelayedRemoves();
    machine_->SetDelayRemoveOfMissing(false);
    EXPECT_FALSE(machine_->DriverLoaded(u"nembra")) << "the late removals deleted them";
}

}  // namespace
}  // namespace devtest
