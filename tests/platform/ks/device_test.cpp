// The class's device: Plug and Play and power callbacks of the minidriver,
// filter factories with their device interfaces, object bags and the walks
// between objects.
#include "ks_fixture.h"

#include "simkernel.h"
#include "simregistry.h"

namespace {

// Keeps the records of simpnp::Interfaces whose PDO matches, in the order that list gives them;
// the tests index the result by position, with the audio interface first and render second.
std::vector<simpnp::InterfaceRecord> InterfacesOf(PDEVICE_OBJECT pdo) {
    std::vector<simpnp::InterfaceRecord> out;
    for (const auto& r : simpnp::Interfaces()) {
        if (r.pdo == pdo) out.push_back(r);
    }
    return out;
}

class KsDeviceTest : public KsTest {
protected:
    // The "Linked" value the kernel keeps under an interface key.
    std::optional<simreg::Value> Linked(const GUID& category) {
        // Builds the interface key the way the kernel names it, with backslashes in the instance
        // path turned into '#'. For example, instance ROOT\X\0000 with reference wave yields
        // DeviceClasses\{guid}\##?#ROOT#X#0000#{guid}\#wave\Control. The result is empty when the
        // value is absent.
        std::u16string instance = machine_->Node(pdo_)->instancePath;
        std::replace(instance.begin(), instance.end(), u'\\', u'#');
        const std::u16string guid = simpnp::GuidText(category);
        return simreg::GetValue(simreg::kMachineSystem + u"\\Control\\DeviceClasses\\" + guid + u"\\##?#" + instance +
                                    u"#" + guid + u"\\#" + ksmini::kReference + u"\\Control",
                                u"Linked");
    }
};

TEST_F(KsDeviceTest, StartMakesTheFactoryWithOneEnabledInterfacePerCategory) {
    Plug();
    // The minidriver's Add callback is logged before its Start.
    EXPECT_LT(At("Add"), At("Start"));
    auto interfaces = InterfacesOf(pdo_);
    // There is one interface per category of the factory's descriptor, audio then render, both
    // with reference string wave and both enabled; the render key's Linked value is DWORD 1.
    ASSERT_EQ(2u, interfaces.size());
    EXPECT_TRUE(interfaces[0].classGuid == KSCATEGORY_AUDIO);
    EXPECT_TRUE(interfaces[1].classGuid == KSCATEGORY_RENDER);
    for (const auto& r : interfaces) {
        SCOPED_TRACE(simreg::ToUtf8(r.symbolicLink));
        EXPECT_EQ(u"wave", r.referenceString);
        EXPECT_TRUE(r.enabled);
    }
    ASSERT_TRUE(Linked(KSCATEGORY_RENDER).has_value());
    EXPECT_EQ(simreg::Dword(1).data, Linked(KSCATEGORY_RENDER)->data);

    // The device and its factory, as the minidriver walks them.
    PKSDEVICE device = ksmini::Device();
    ASSERT_NE(nullptr, device);
    // The walks need the device mutex, as the test of a walk without it shows, so the test holds
    // it from here until KsReleaseDevice.
    KsAcquireDevice(device);
    EXPECT_EQ(ksmini::Factory(), KsGetFirstChild(device));
    EXPECT_EQ(nullptr, KsGetNextSibling(ksmini::Factory()));
    EXPECT_EQ(nullptr, KsGetFirstChild(ksmini::Factory()));  // no filter open
    EXPECT_EQ(device, KsGetParent(ksmini::Factory()));
    EXPECT_EQ(device, KsGetDevice(ksmini::Factory()));
    EXPECT_EQ(pdo_, device->PhysicalDeviceObject);
    // The functional device object maps back to the same KSDEVICE.
    EXPECT_EQ(device, KsGetDeviceForDeviceObject(device->FunctionalDeviceObject));
    KsReleaseDevice(device);
}

TEST_F(KsDeviceTest, SecondFactoryWithTheSameReferenceStringIsRefused) {
    Plug();
    PKSDEVICE device = ksmini::Device();
    KsAcquireDevice(device);
    PKSFILTERFACTORY second = nullptr;
    // WAVE differs from the existing factory's wave only by case, so it is refused as the same
    // name and second stays null; wave2 is accepted and becomes the factory's next sibling.
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION,
              KsCreateFilterFactory(device->FunctionalDeviceObject, &ksmini::FilterDescriptor(), u"WAVE", nullptr, 0,
                                    nullptr, nullptr, &second));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(STATUS_SUCCESS, KsCreateFilterFactory(device->FunctionalDeviceObject, &ksmini::FilterDescriptor(),
                                                    u"wave2", nullptr, 0, nullptr, nullptr, &second));
    EXPECT_EQ(second, KsGetNextSibling(ksmini::Factory()));
    KsReleaseDevice(device);
    // The second factory uses the same descriptor, so it adds one interface per category: 2 + 2 =
    // 4.
    EXPECT_EQ(4u, InterfacesOf(pdo_).size());
}

TEST_F(KsDeviceTest, FreeingTheCreateItemsDisablesTheInterfacesAndRefusesNewOpens) {
    Plug();
    PKSDEVICE device = ksmini::Device();
    KsAcquireDevice(device);
    // Freeing the create items whose context is the factory removes the factory at once, since no
    // filter holds it. The device has no child left, the factory's bag is freed once, every
    // interface is disabled with Linked set to 0, and the reference string no longer opens.
    KsFreeObjectCreateItemsByContext(KsGetDeviceHeader(device->FunctionalDeviceObject), ksmini::Factory());
    EXPECT_EQ(nullptr, KsGetFirstChild(device));
    KsReleaseDevice(device);
    // No open filter: the factory's bag went at once.
    EXPECT_EQ(1, Count("free factory item"));
    for (const auto& r : InterfacesOf(pdo_)) EXPECT_FALSE(r.enabled);
    EXPECT_EQ(simreg::Dword(0).data, Linked(KSCATEGORY_AUDIO)->data);
    simks::Object filter;
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, simks::OpenFilter(pdo_, ksmini::kReference, &filter));
}

TEST_F(KsDeviceTest, FactoryWithAnOpenFilterLivesUntilTheFilterCloses) {
    Plug();
    simks::Object filter = OpenFilter();
    simks::Object pin = CreatePin(filter, ksmini::kRenderPin);
    ASSERT_EQ(STATUS_SUCCESS, simks::SetState(pin, KSSTATE_RUN));
    PKSDEVICE device = ksmini::Device();
    PKSFILTERFACTORY factory = ksmini::Factory();
    KsAcquireDevice(device);
    PKSFILTER ksFilter = static_cast<PKSFILTER>(KsGetFirstChild(factory));
    // Same call as above, but with a filter and a running pin open: the interfaces are disabled at
    // once, while the factory's bag stays until the filter closes.
    KsFreeObjectCreateItemsByContext(KsGetDeviceHeader(device->FunctionalDeviceObject), factory);
    KsReleaseDevice(device);
    EXPECT_EQ(0, Count("free factory item"));
    for (const auto& r : InterfacesOf(pdo_)) EXPECT_FALSE(r.enabled);

    // The open filter and its pin keep working.
    EXPECT_EQ(factory, KsGetParent(ksFilter));
    ULONG_PTR returned = 0;
    KSPIN_CINSTANCES instances{};
    EXPECT_EQ(STATUS_SUCCESS, GetPinProperty(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, ksmini::kRenderPin,
                                             &instances, sizeof instances, &returned));
    EXPECT_EQ(1u, instances.CurrentCount);
    EXPECT_EQ(STATUS_SUCCESS, simks::SetState(pin, KSSTATE_STOP));

    // Pins go before their filter, the filter before its factory.
    simks::Close(&pin);
    simks::Close(&filter);
    const int pinFreed = At("free Pin0 context");
    const int filterFreed = At("free filter context");
    const int factoryFreed = At("free factory item");
    // The order checks mean something only once the pin's free is known to be logged.
    ASSERT_GE(pinFreed, 0);
    EXPECT_LT(pinFreed, filterFreed);
    EXPECT_LT(filterFreed, factoryFreed);
}

TEST_F(KsDeviceTest, RemoveCallsStopThenRemoveOnceAndEmptiesEveryBag) {
    Plug();
    // Disabling the node makes the class call the minidriver's Stop and Remove once each, in that
    // order, and then free the factory's bag before the device context.
    ASSERT_EQ(STATUS_SUCCESS, machine_->Disable(pdo_));
    EXPECT_EQ(1, Count("Stop"));
    EXPECT_EQ(1, Count("Remove"));
    EXPECT_LT(At("Stop"), At("Remove"));
    // The factory's bag before the device's.
    ASSERT_GE(At("free factory item"), 0);
    EXPECT_LT(At("Remove"), At("free factory item"));
    EXPECT_LT(At("free factory item"), At("free device context"));
    for (const auto& r : InterfacesOf(pdo_)) EXPECT_FALSE(r.enabled);
}

TEST_F(KsDeviceTest, BagRefusesAnItemWhenThePoolIsOut) {
    Plug();
    simks::Object filter = OpenFilter();
    // The next pool allocation with tag KsBg fails; the fault is cleared right after the create so
    // that later allocations succeed.
    simk::InjectPoolFault(POOL_TAG('K', 's', 'B', 'g'));
    KSDATAFORMAT_WAVEFORMATEX format = ksmini::PcmFormat(2, 48000);
    simks::Object pin;
    // The pin's Create cannot keep its context: the create fails, and the
    // pin's data format callback had run first.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, simks::CreatePin(filter, ksmini::kRenderPin, &format.DataFormat, &pin));
    simk::ClearFaults();
    EXPECT_FALSE(pin);
    // The pin's data format callback ran before its Create, which is the step that needed the bag.
    EXPECT_LT(At("Pin0:SetDataFormat with attributes"), At("Pin0:Create"));
    // The failed pin left no instance behind.
    pin = CreatePin(filter, ksmini::kRenderPin);
    EXPECT_TRUE(pin);
    simks::Close(&pin);
    simks::Close(&filter);
}

TEST_F(KsDeviceTest, SleepAndWakeReachTheMinidriverAsDevicePowerStates) {
    Plug();
    ASSERT_EQ(STATUS_SUCCESS, machine_->Sleep());
    ASSERT_EQ(STATUS_SUCCESS, machine_->Wake());
    // Log entries read target<-source: sleep moves the device from D0 to D3, wake moves it from D3
    // to D0, and it ends at D0.
    EXPECT_EQ((std::vector<std::string>{"SetPower D3<-D0", "SetPower D0<-D3"}), Starting("SetPower"));
    EXPECT_EQ(PowerDeviceD0, ksmini::Device()->DevicePowerState);
}

}  // namespace

namespace {

// The minidriver registers the same interfaces itself to reach their keys:
// it gets the factory's links, and the values it writes land under them.
TEST_F(KsDeviceTest, MinidriversOwnRegistrationMeetsTheFactorysInterface) {
    // Registering an interface the factory already registered returns the existing link instead of
    // adding one: the PDO still has two interfaces, and the render one's link matches.
    Plug();
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, ksmini::kReference);
    UNICODE_STRING link{};
    ASSERT_EQ(STATUS_SUCCESS, IoRegisterDeviceInterface(pdo_, &KSCATEGORY_RENDER, &reference, &link));
    auto interfaces = InterfacesOf(pdo_);
    ASSERT_EQ(2u, interfaces.size());
    // link.Length counts bytes, so dividing by sizeof(WCHAR) gives characters.
    EXPECT_EQ(interfaces[1].symbolicLink, std::u16string(link.Buffer, link.Length / sizeof(WCHAR)));

    HANDLE key = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &key));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"FriendlyName");
    const std::u16string text = u"Speakers";
    // The size includes the terminating null: (8 + 1) × 2 = 18 bytes for Speakers. The const_cast
    // only satisfies ZwSetValueKey's non-const data pointer.
    ASSERT_EQ(STATUS_SUCCESS, ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<char16_t*>(text.c_str()),
                                            static_cast<ULONG>((text.size() + 1) * sizeof(WCHAR))));
    ZwClose(key);
    // IoRegisterDeviceInterface filled link with an allocated buffer, which is released here once
    // the key is closed.
    RtlFreeUnicodeString(&link);

    std::u16string instance = machine_->Node(pdo_)->instancePath;
    std::replace(instance.begin(), instance.end(), u'\\', u'#');
    const std::u16string guid = simpnp::GuidText(KSCATEGORY_RENDER);
    // This is the same key Linked builds, with Device Parameters in place of Control: the value
    // the minidriver wrote lands under the factory's interface.
    auto value = simreg::GetValue(simreg::kMachineSystem + u"\\Control\\DeviceClasses\\" + guid + u"\\##?#" + instance +
                                      u"#" + guid + u"\\#wave\\Device Parameters",
                                  u"FriendlyName");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(simreg::Sz(text).data, value->data);
}

}  // namespace

namespace {

// Thrown by the verifier handler below, so a stop unwinds back into the test instead of ending the
// process.
struct VerifierStopped {
    std::string message;
};

TEST_F(KsDeviceTest, WalkingWithoutTheDeviceMutexIsAVerifierStop) {
    Plug();
    // The handler is reset to nullptr after the call so later tests get the default stop; the
    // message is printed on failure to show what was reported.
    simk::SetVerifierHandler([](const std::string& message) { throw VerifierStopped{message}; });
    std::string message;
    try {
        // Walking children without KsAcquireDevice is the stop under test.
        KsGetFirstChild(ksmini::Device());
    } catch (const VerifierStopped& stop) {
        message = stop.message;
    }
    simk::SetVerifierHandler(nullptr);
    EXPECT_NE(std::string::npos, message.find("KsGetFirstChild without the device mutex")) << message;
}

}  // namespace

namespace {

// A stop and start without removal: a minidriver that frees its factory at
// stop makes it again at start; one that keeps it would make a second
// factory with the same name, which the class refuses, so the start fails
// instead of leaving two create items behind.
TEST_F(KsDeviceTest, RestartMakesTheFactoryAgainOnlyWhenStopFreedIt) {
    // Rebalance stops and restarts the node. With the factory deleted at stop, Start runs twice,
    // the old factory's bag is freed once, and the new factory is the device's only child with its
    // interfaces enabled again.
    ksmini::Config().deleteFactoryAtStop = true;
    Plug();
    ASSERT_EQ(STATUS_SUCCESS, machine_->Rebalance(pdo_));
    EXPECT_EQ(sim::NodeState::Started, machine_->Node(pdo_)->state);
    EXPECT_EQ(2, Count("Start"));
    EXPECT_EQ(1, Count("free factory item"));
    KsAcquireDevice(ksmini::Device());
    PVOID factory = KsGetFirstChild(ksmini::Device());
    EXPECT_EQ(ksmini::Factory(), factory);
    EXPECT_EQ(nullptr, KsGetNextSibling(factory));
    KsReleaseDevice(ksmini::Device());
    for (const auto& r : InterfacesOf(pdo_)) EXPECT_TRUE(r.enabled);

    ksmini::Config().deleteFactoryAtStop = false;
    // When the factory is kept across stop, its name is still taken when Start creates it again,
    // so the restart fails and the node is not left Started.
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, machine_->Rebalance(pdo_));
    EXPECT_NE(sim::NodeState::Started, machine_->Node(pdo_)->state);
}

}  // namespace
