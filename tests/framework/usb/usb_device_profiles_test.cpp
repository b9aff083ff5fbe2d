// The configuration layer against the device models of the profiles that
// ship with the project: real descriptor blocks (interface associations,
// class-specific descriptors, many alternate settings, DFU) must parse,
// select and switch cleanly, and the strings must read back as the profile
// gives them.
#include <simdevices/device_model.h>
#include <simdevices/profile.h>

#include "usbio_support.h"

namespace usbio_test {
namespace {

// An interrupt pipe that keeps what it received.
class MessagePipe : public UsbBulkInterruptPipe {
public:
    // Payloads of successful transfers in the order they were taken. Each is cut to
    // TransferBufferLength, which the stack sets on completion to the bytes actually received.
    std::vector<Bytes> messages;
    // Drains every completed request. Data is copied only when the IRP succeeded, and failed
    // transfers leave no record. New requests go out only while both running and accepting are
    // set, so a stopped pipe leaves its requests free in the pool.
    void ProcessCompletions() override {
        while (UsbRequest* r = TakeCompletedRequest()) {
            if (NT_SUCCESS(r->irp->IoStatus.Status)) {
                auto* data = static_cast<std::uint8_t*>(r->dataAddress);
                messages.emplace_back(data, data + r->urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
            }
            // Every request goes back, failed or not; otherwise pool.Outstanding() would stay
            // above zero at the end of the test.
            r->ReturnToPool();
        }
        if (running != 0 && accepting != 0) SubmitFreeRequests();
    }
    // Only delegates to RecoverAfterError and submits nothing itself.
    void RecoverFromError() override { RecoverAfterError(); }
};

// Fields of a standard interface descriptor: bInterfaceNumber, bAlternateSetting, bInterfaceClass
// and bInterfaceSubClass, read from bytes 2, 3, 5 and 6.
struct InterfaceKey {
    std::uint8_t number, alternate, cls, subClass;
};

// Lists every interface descriptor (type 0x04) in block order, one entry per alternate setting. It
// steps one descriptor on before searching again, so the search starts past the one just recorded.
// The loop ends when NextDescriptor or FindDescriptor returns null.
std::vector<InterfaceKey> Interfaces(UsbConfiguration& c) {
    std::vector<InterfaceKey> out;
    for (const UCHAR* p = c.FindDescriptor(nullptr, 0x04); p != nullptr;) {
        out.push_back({p[2], p[3], p[5], p[6]});
        const UCHAR* next = c.NextDescriptor(p);
        p = next != nullptr ? c.FindDescriptor(next, 0x04) : nullptr;
    }
    return out;
}

using UsbDeviceProfileTest = UsbIoFixture;

TEST_F(UsbDeviceProfileTest, ShippedProfilesParseSelectAndSwitch) {
    for (const char* file : {"quillon_q6_uac2_hs.json", "quillon_q2_uac1_fs.json"}) {
        SCOPED_TRACE(file);
        // TearDown then SetUp gives each profile a fresh simulated stack and fixture.
        TearDown();
        SetUp();
        simdev::ProfileResult loaded = simdev::LoadProfileFile(simdev::ProfileDirectory() + "/" + file);
        ASSERT_TRUE(loaded) << loaded.error;
        const simdev::Profile profile = *loaded.profile;
        auto model = std::make_shared<simdev::DeviceModel>(profile);
        ConnectFunction(model);

        ASSERT_EQ(configuration->Parse(device, 0), STATUS_SUCCESS);
        // The parsed block must be exactly the profile's first configuration, byte for byte in
        // size.
        EXPECT_EQ(configuration->BlockSize(), profile.configurations[0].size());
        ASSERT_EQ(configuration->SelectConfiguration(device), STATUS_SUCCESS);
        EXPECT_EQ(model->Configuration(), configuration->ConfigurationValue());

        // Strings, in the device's first language.
        USHORT languages[4] = {};
        ULONG count = 0;
        ASSERT_EQ(device->GetLanguageIds(languages, 4, &count), STATUS_SUCCESS);
        ASSERT_EQ(count, profile.languages.size());
        for (const auto& [index, text] : profile.strings) {
            SCOPED_TRACE(testing::Message() << "string " << (int)index);
            WCHAR buffer[256] = {};
            // The buffer starts zeroed, so the u16string below ends at the first zero after the
            // text.
            ASSERT_EQ(device->GetStringDescriptor(index, languages[0], buffer, 256), STATUS_SUCCESS);
            EXPECT_EQ(std::u16string(buffer), text);
        }

        // Every alternate setting can be entered and left; its pipes get
        // handles the stack knows.
        for (const InterfaceKey& k : Interfaces(*configuration)) {
            // Alternate 0 is skipped because every switch below returns to it, so each test starts
            // from the default setting.
            if (k.alternate == 0) continue;
            SCOPED_TRACE(testing::Message() << "interface " << (int)k.number << " alt " << (int)k.alternate);
            ASSERT_EQ(configuration->PrepareSelectInterface(k.number, k.alternate), STATUS_SUCCESS);
            ASSERT_EQ(configuration->SubmitSelectInterface(device, 500, nullptr), STATUS_SUCCESS);
            EXPECT_EQ(model->AlternateSetting(k.number), k.alternate);
            UsbInterfaceRecord* record = configuration->FindRecord(k.number);
            ASSERT_NE(record, nullptr);
            for (ULONG i = 0; i < record->info.NumberOfPipes; ++i) {
                // Each pipe handle must resolve to a pipe the simulated port knows.
                EXPECT_NE(port->Pipe(record->info.Pipes[i].PipeHandle), nullptr);
            }
            ASSERT_EQ(configuration->PrepareSelectInterface(k.number, 0), STATUS_SUCCESS);
            ASSERT_EQ(configuration->SubmitSelectInterface(device, 500, nullptr), STATUS_SUCCESS);
        }

        // A DFU interface finds its functional descriptor inside itself.
        for (const InterfaceKey& k : Interfaces(*configuration)) {
            // Class 0xFE with subclass 0x01 marks a DFU interface; its functional descriptor has
            // type 0x21 and a bLength of at least 7.
            if (k.cls != 0xFE || k.subClass != 0x01) continue;
            const UCHAR* dfu = configuration->FindInterface(k.number, k.alternate);
            const UCHAR* functional = configuration->FindInterfaceDescriptor(dfu, nullptr, 0x21);
            ASSERT_NE(functional, nullptr);
            EXPECT_GE(functional[0], 7);
        }

        // Unconfiguring must leave the model at configuration 0, and clearing must not leave the
        // layer broken.
        EXPECT_EQ(configuration->Unconfigure(device, true), STATUS_SUCCESS);
        EXPECT_EQ(model->Configuration(), 0);
        configuration->Clear();
        EXPECT_FALSE(configuration->IsBroken());
    }
}

TEST_F(UsbDeviceProfileTest, InterruptMessagesOfTheAudioInterfaceArrive) {
    simdev::ProfileResult loaded =
        simdev::LoadProfileFile(simdev::ProfileDirectory() + "/quillon_q6_uac2_hs.json");
    ASSERT_TRUE(loaded) << loaded.error;
    auto model = std::make_shared<simdev::DeviceModel>(*loaded.profile);
    ConnectFunction(model);
    SelectStandardConfiguration();

    const USBD_PIPE_INFORMATION* interrupt = nullptr;
    // If several interrupt pipes exist, the last one found across all records is used.
    for (UsbInterfaceRecord* r = configuration->FirstRecord(); r != nullptr; r = configuration->NextRecord(r)) {
        for (ULONG i = 0; i < r->info.NumberOfPipes; ++i) {
            if (r->info.Pipes[i].PipeType == UsbdPipeTypeInterrupt) interrupt = &r->info.Pipes[i];
        }
    }
    ASSERT_NE(interrupt, nullptr);
    auto* pipe = NewPoolObject<MessagePipe>(POOL_TAG('T', 's', 't', 'P'));
    pipe->usbDevice = device;
    pipe->workDevice = fdo;
    pipe->passiveProcessing = 1;
    // Four requests are opened, each buffer one maximum packet. Completions run at passive level
    // because passiveProcessing is set.
    ASSERT_EQ(pipe->Open(*interrupt, 4, interrupt->MaximumPacketSize), STATUS_SUCCESS);
    pipe->running = 1;
    pipe->accepting = 1;
    pipe->SubmitFreeRequests();

    const Bytes message{0x00, 0x01, 0x00, 0x01, 0x0A, 0x00};
    model->QueueIn(interrupt->EndpointAddress, message);
    model->QueueIn(interrupt->EndpointAddress, message);
    // Two queued messages both arrive within 20 ms because each completion resubmits its request.
    simk::AdvanceMs(20);
    ASSERT_EQ(pipe->messages.size(), 2u);
    EXPECT_EQ(pipe->messages[0], message);

    // running is cleared first, so the completions produced by the abort are not resubmitted. The
    // teardown order is abort, take requests back, check none are outstanding, delete them, then
    // destroy the pipe.
    pipe->running = 0;
    EXPECT_EQ(pipe->Abort(), STATUS_SUCCESS);
    pipe->ReleaseRequests();
    EXPECT_EQ(pipe->pool.Outstanding(), 0);
    pipe->pool.DeleteAll();
    pipe->Destroy(kDestroyFree);
}

}  // namespace
}  // namespace usbio_test
