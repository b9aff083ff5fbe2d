// The audio function model through the simulated USB stack: the device
// models of the shipped profiles on a port of the simulated host
// controller, with their audio class answers, reached by the model through
// the driver's own AudioControlRequestInterface (URBs down the device stack).
// Guards against requests whose setup packets or data the device does not
// understand, and against a model that disagrees with the device's state.
#include <audio_control_request.h>
#include <audio_function_controller.h>
#include <simdevices/audio_class.h>
#include <simdevices/device_model.h>
#include <simdevices/profile.h>

#include "usbio_support.h"

namespace {

class AfEndToEnd : public usbio_test::UsbIoFixture {
protected:
    void Start(const char* file) {
        simdev::ProfileResult loaded = simdev::LoadProfileFile(simdev::ProfileDirectory() + "/" + file);
        ASSERT_TRUE(loaded) << loaded.error;
        profile = *loaded.profile;
        model = std::make_shared<simdev::DeviceModel>(profile);
        responder = simdev::AudioClassResponder::Attach(*model);
        ConnectFunction(model);
        ASSERT_EQ(configuration->Parse(device, 0), STATUS_SUCCESS);
        ASSERT_EQ(configuration->SelectConfiguration(device), STATUS_SUCCESS);
        requests.Bind(device, configuration, &present);
        requests.setInterfaceRequestTimeout = 500;
        afc = NewPoolObject<AudioFunctionController>(kAfObjectTag);
        ASSERT_NE(afc, nullptr);
    }
    XSTATUS Build() {
        return afc->Create(profile.device.data(), configuration->Block(), configuration->BlockSize(), &requests,
                           profile.speed == usbsim::Speed::High, false, settings);
    }
    std::vector<ULONG> ToVectorRates() const {
        std::vector<ULONG> out;
        for (ULONG i = 0; i < afc->RateList().Count(); ++i) out.push_back(afc->RateList()[i]);
        return out;
    }
    void TearDown() override {
        if (afc != nullptr) afc->Destroy(kDestroyFree);
        afc = nullptr;
        UsbIoFixture::TearDown();
    }

    simdev::Profile profile;
    std::shared_ptr<simdev::DeviceModel> model;
    std::shared_ptr<simdev::AudioClassResponder> responder;
    AudioControlRequestInterface requests;
    volatile u8 present = 1;
    AudioFunctionController* afc = nullptr;
    AudioFunctionSettings settings;
};

TEST_F(AfEndToEnd, Class2HighSpeed) {
    Start("quillon_q6_uac2_hs.json");
    ASSERT_EQ(Build(), XSTATUS_SUCCESS);
    EXPECT_EQ(ToVectorRates(), (std::vector<ULONG>{44100, 48000, 88200, 96000, 176400, 192000}));
    EXPECT_EQ(afc->CurrentRate(), 48000u);
    EXPECT_EQ(std::u16string(afc->Name()), u"Quillon Q6 Audio");

    ASSERT_EQ(afc->SetSampleRate(176400), XSTATUS_SUCCESS);
    EXPECT_EQ(responder->ClockRate(0x10), 176400u);
    ASSERT_EQ(afc->SetChannelVolume(false, 1, -2000), XSTATUS_SUCCESS);
    EXPECT_EQ(responder->Volume(0x02, 2), -2048);
    ASSERT_EQ(afc->ActivateStreamFormats(), XSTATUS_SUCCESS);
    EXPECT_EQ(model->AlternateSetting(1), afc->CurrentFormat(false)->AlternateSetting());
    EXPECT_EQ(model->AlternateSetting(2), afc->CurrentFormat(true)->AlternateSetting());

    // A stalled request reaches the model as the stack's stall status.
    simdev::RequestMatch match;
    match.bmRequestType = 0x21;
    match.wIndex = 0x1000;
    model->StallRequest(match);
    EXPECT_EQ(afc->SetSampleRate(96000), XSTATUS_USBD_STATUS_STALL_PID);
    EXPECT_EQ(afc->CurrentRate(), 176400u);
}

TEST_F(AfEndToEnd, Class1FullSpeed) {
    Start("quillon_q2_uac1_fs.json");
    ASSERT_EQ(Build(), XSTATUS_SUCCESS);
    EXPECT_EQ(afc->CurrentRate(), 44100u);
    ASSERT_EQ(afc->SetSampleRate(48000), XSTATUS_SUCCESS);
    ASSERT_EQ(afc->ActivateStreamFormats(), XSTATUS_SUCCESS);
    EXPECT_EQ(responder->EndpointRate(0x01), 48000u);
    EXPECT_EQ(responder->EndpointRate(0x82), 48000u);
    EXPECT_EQ(model->SampleRate(0x82), 48000u);
    ASSERT_EQ(afc->SetChannelMute(false, -1, 1), XSTATUS_SUCCESS);
    EXPECT_TRUE(responder->Mute(0x02, 0));
}

}  // namespace
