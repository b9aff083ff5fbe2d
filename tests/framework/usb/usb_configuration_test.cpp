// Reading, walking and selecting a configuration against the simulated USB
// stack. Guards: out-of-bounds reads on damaged descriptor blocks, trusting
// a length the device sent twice, searches that run into the next
// interface, and an interface record that claims an alternate setting the
// device never entered.
#include <cstring>

#include "usbio_support.h"

namespace usbio_test {
namespace {

using UsbConfigurationTest = UsbIoFixture;

// Counts only standard IN GET_DESCRIPTOR requests for configuration descriptors (type 0x02 in the
// high byte of wValue). Other descriptor reads in the log are excluded.
std::size_t ConfigurationReads(const ScriptedFunction& f) {
    std::size_t n = 0;
    for (const auto& s : f.controlLog) {
        if (s.bmRequestType == 0x80 && s.bRequest == 0x06 && (s.wValue >> 8) == 0x02) ++n;
    }
    return n;
}

std::vector<std::uint8_t> WalkTypes(UsbConfiguration& c) {
    std::vector<std::uint8_t> types;
    // Starting from nullptr yields the first descriptor, which is the configuration header. p[1]
    // is bDescriptorType, and the walk ends when NextDescriptor returns nullptr.
    for (const UCHAR* p = c.NextDescriptor(nullptr); p != nullptr; p = c.NextDescriptor(p)) types.push_back(p[1]);
    return types;
}

TEST_F(UsbConfigurationTest, WalkTakesOnlyWholeDescriptorsOfTheirTypesLength) {
    const Bytes head = Configuration({}, 1, 0);  // header; the block length is what the walk trusts
    auto block = [&](std::vector<Bytes> tail) { return Join({Bytes(head.begin(), head.end()), Join(tail)}); };
    struct Row {
        const char* name;
        Bytes bytes;
        std::vector<std::uint8_t> types;
        bool broken;
    };
    // In a broken row, types lists only the descriptors before the bad one. The first row is
    // 9+9+3+7 bytes; the class-specific 0x24 descriptor of length 3 is accepted because only the
    // standard types checked here need a minimum size.
    const Row rows[] = {
        {"a chain that ends exactly at the block end",
         block({InterfaceDesc(0, 0, 1), {3, 0x24, 0x01}, EndpointDesc(0x81, 2, 512, 0)}),
         {0x02, 0x04, 0x24, 0x05},
         false},
        // bLength 1 can never be whole.
        {"bLength 1 in the middle", block({InterfaceDesc(0, 0, 1), {1, 0x05, 0, 0, 0, 0, 0}}), {0x02, 0x04}, true},
        {"bLength 0 in the middle", block({InterfaceDesc(0, 0, 1), {0, 0x05, 0, 0, 0, 0, 0}}), {0x02, 0x04}, true},
        {"a descriptor running past the end", block({InterfaceDesc(0, 0, 1), {9, 0x04, 0, 0}}), {0x02, 0x04}, true},
        {"one stray byte at the end", block({InterfaceDesc(0, 0, 0), {5}}), {0x02, 0x04}, true},
        // Short standard descriptors: their fields would lie past their bytes.
        {"an interface of bLength 2 at the end", block({InterfaceDesc(0, 0, 0), {2, 0x04}}), {0x02, 0x04}, true},
        {"an endpoint of bLength 6", block({InterfaceDesc(0, 0, 1), {6, 0x05, 0x81, 2, 0, 2}}), {0x02, 0x04}, true},
        {"an interface association of bLength 7", block({{7, 0x0B, 0, 2, 1, 1, 0}}), {0x02}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row uses a fresh object, so a broken state cannot carry over between rows.
        UsbConfiguration c;
        // SetDescriptor accepts damaged blocks; the damage shows up only when the block is walked.
        ASSERT_EQ(c.SetDescriptor(row.bytes.data(), (ULONG)row.bytes.size(), NonPagedPoolNx), STATUS_SUCCESS);
        EXPECT_EQ(WalkTypes(c), row.types);
        EXPECT_EQ(c.IsBroken(), row.broken);
        if (row.broken) {
            // A broken block stays broken: every later walk finds nothing.
            EXPECT_EQ(c.FindDescriptor(nullptr, 0x02), nullptr);
            EXPECT_EQ(c.FindInterface(0, 0), nullptr);
        }
    }
}

TEST_F(UsbConfigurationTest, SetDescriptorCopiesTheHeldSizeNotTheLengthField) {
    // wTotalLength claims 65535 bytes; only 25 exist.
    Bytes bytes = Configuration({InterfaceDesc(0, 0, 1), EndpointDesc(0x81, 2, 64, 0)}, 1, 0xFFFF);
    UsbConfiguration c;
    ASSERT_EQ(c.SetDescriptor(bytes.data(), (ULONG)bytes.size(), NonPagedPoolNx), STATUS_SUCCESS);
    EXPECT_EQ(c.BlockSize(), bytes.size());
    // The held copy has its wTotalLength rewritten to the 25 bytes it really holds, so later walks
    // cannot run past it.
    EXPECT_EQ(usbdesc::ReadLe16(c.Block() + 2), bytes.size());  // the copy claims no more than it holds
    EXPECT_NE(c.FindDescriptor(nullptr, 0x05), nullptr);
    EXPECT_FALSE(c.IsBroken());
}

TEST_F(UsbConfigurationTest, InterfaceSearchesStopAtTheNextInterface) {
    // A DFU interface without its functional descriptor, followed by a HID
    // interface whose HID descriptor has the same type 0x21.
    Bytes bytes = Configuration({InterfaceDesc(0, 0, 0, 0xFE, 0x01, 0x01), InterfaceDesc(1, 0, 0, 0x03),
                                 {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x20, 0}});
    // The DFU interface (class 0xFE, subclass 0x01) would own a descriptor of type 0x21, and the
    // HID descriptor after interface 1 has the same type. A search from interface 0 must end at
    // interface 1's header instead of returning the HID descriptor.
    UsbConfiguration c;
    ASSERT_EQ(c.SetDescriptor(bytes.data(), (ULONG)bytes.size(), NonPagedPoolNx), STATUS_SUCCESS);
    const UCHAR* dfu = c.FindInterface(0, 0);
    const UCHAR* hid = c.FindInterface(1, 0);
    ASSERT_NE(dfu, nullptr);
    ASSERT_NE(hid, nullptr);
    EXPECT_EQ(c.FindInterfaceDescriptor(dfu, nullptr, 0x21), nullptr);
    EXPECT_NE(c.FindInterfaceDescriptor(hid, nullptr, 0x21), nullptr);
}

TEST_F(UsbConfigurationTest, EndpointsAreNotBorrowedFromTheNextInterface) {
    // Interface 0 claims two endpoints but has one; interface 1's endpoint
    // must not be taken for the second.
    function->configurations[0] = Configuration({InterfaceDesc(0, 0, 2), EndpointDesc(0x81, 2, 64, 0),
                                                 InterfaceDesc(1, 0, 1), EndpointDesc(0x02, 2, 64, 0)});
    // Interface 0 has bNumEndpoints 2 but only endpoint 0x81 before interface 1 begins.
    Connect();
    // Parse fails and must leave no records and no allocations under either pool tag.
    EXPECT_EQ(configuration->Parse(device, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(configuration->FirstRecord(), nullptr);
    EXPECT_EQ(PoolCount("UsbC"), 0u);
    EXPECT_EQ(PoolCount("USBD"), 0u);
}

TEST_F(UsbConfigurationTest, ReadDescriptorRejectsLengthsItCannotTrust) {
    Connect();
    const Bytes good = StandardConfiguration();
    struct Row {
        const char* name;
        // Answer of the 9-byte read and of the full read, given the request.
        std::function<std::optional<usbsim::TransferResult>(const usbsim::SetupPacket&, std::uint8_t*)> hook;
        NTSTATUS status;
        std::size_t reads;
        ULONG heldSize;
    };
    // Each hook answers only configuration reads and returns std::nullopt for everything else, so
    // other requests get the scripted defaults.
    auto isConfigRead = [](const usbsim::SetupPacket& s) { return s.bRequest == 0x06 && (s.wValue >> 8) == 0x02; };
    auto send = [](std::uint8_t* data, const Bytes& bytes, std::size_t n) {
        std::memcpy(data, bytes.data(), n);
        return usbsim::TransferResult::Ack((std::uint32_t)n);
    };
    const Row rows[] = {
        {"an 8-byte answer to the 9-byte read",
         [&](const usbsim::SetupPacket& s, std::uint8_t* d) -> std::optional<usbsim::TransferResult> {
             // 8 bytes is less than the 9-byte header, so the block length is rejected after one
             // read.
             if (isConfigRead(s)) return send(d, good, 8);
             return std::nullopt;
         },
         STATUS_INVALID_BLOCK_LENGTH, 1, 0},
        {"wTotalLength 4097, no second read",
         [&](const usbsim::SetupPacket& s, std::uint8_t* d) -> std::optional<usbsim::TransferResult> {
             if (!isConfigRead(s)) return std::nullopt;
             Bytes b = good;
             // Little-endian 0x1001 is 4097. The length is refused as a parameter before any
             // full-length read is sent.
             b[2] = 0x01;
             b[3] = 0x10;
             return send(d, b, std::min<std::size_t>(s.wLength, b.size()));
         },
         STATUS_INVALID_PARAMETER, 1, 0},
        {"wTotalLength 8",
         [&](const usbsim::SetupPacket& s, std::uint8_t* d) -> std::optional<usbsim::TransferResult> {
             if (!isConfigRead(s)) return std::nullopt;
             Bytes b = good;
             // wTotalLength 8 is smaller than the 9-byte header it sits in, even though all 9
             // bytes arrive.
             b[2] = 8;
             b[3] = 0;
             return send(d, b, 9);
         },
         STATUS_INVALID_PARAMETER, 1, 0},
        {"a full read whose wTotalLength differs from the first",
         [&](const usbsim::SetupPacket& s, std::uint8_t* d) -> std::optional<usbsim::TransferResult> {
             if (!isConfigRead(s)) return std::nullopt;
             Bytes b = good;
             // The 9-byte first read sees the true wTotalLength, but the full read reports a
             // different low byte. The mismatch fails after two reads and keeps nothing.
             if (s.wLength > 9) b[2] = 0xFF;  // the second answer claims more
             return send(d, b, std::min<std::size_t>(s.wLength, b.size()));
         },
         STATUS_INVALID_BLOCK_LENGTH, 2, 0},
        {"a full read shorter than wTotalLength is held with its real size",
         [&](const usbsim::SetupPacket& s, std::uint8_t* d) -> std::optional<usbsim::TransferResult> {
             if (!isConfigRead(s)) return std::nullopt;
             // At most 30 bytes arrive. The block is kept at 30, and its wTotalLength is rewritten
             // to 30, as checked below.
             return send(d, good, std::min<std::size_t>(s.wLength, 30));
         },
         STATUS_SUCCESS, 2, 30},
        {"a stalled read",
         [&](const usbsim::SetupPacket& s, std::uint8_t*) -> std::optional<usbsim::TransferResult> {
             if (isConfigRead(s)) return usbsim::TransferResult::Stall();
             return std::nullopt;
         },
         STATUS_UNSUCCESSFUL, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The log is cleared so each row counts only its own reads, and the row's hook replaces
        // the previous one.
        function->controlLog.clear();
        function->controlHook = row.hook;
        UsbConfiguration c;
        EXPECT_EQ(c.ReadDescriptor(device, 0), row.status);
        EXPECT_EQ(ConfigurationReads(*function), row.reads);
        EXPECT_EQ(c.BlockSize(), row.heldSize);
        // A block is held exactly when a size is expected; every failing row leaves nothing
        // behind.
        EXPECT_EQ(c.Block() != nullptr, row.heldSize != 0);
        if (c.Block() != nullptr) {
            EXPECT_EQ(usbdesc::ReadLe16(c.Block() + 2), row.heldSize);
        }
        // Clear must free the block on every path; a nonzero "UsbC" count would mean a leak.
        c.Clear();
        EXPECT_EQ(PoolCount("UsbC"), 0u);
    }
}

// Parse compares the number of alternate-setting-0 interfaces with bNumInterfaces. Row one has 3
// against 2. Row two has 2 against 3, because interface 1 alt 1 does not count. Row three fails on
// an endpoint only 2 bytes long.
TEST_F(UsbConfigurationTest, ParseCountsAlternateZeroInterfacesAgainstBNumInterfaces) {
    Connect();
    struct Row {
        const char* name;
        Bytes configuration;
    };
    const Row rows[] = {
        {"bNumInterfaces 2, three interfaces at alt 0",
         Configuration({InterfaceDesc(0, 0, 0), InterfaceDesc(1, 0, 0), InterfaceDesc(2, 0, 0)}, 2)},
        {"bNumInterfaces 3, two interfaces at alt 0",
         Configuration({InterfaceDesc(0, 0, 0), InterfaceDesc(1, 0, 0), InterfaceDesc(1, 1, 0)}, 3)},
        {"a short endpoint at the end of the block",
         Configuration({InterfaceDesc(0, 0, 1), {2, 0x05}}, 1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        function->configurations[0] = row.configuration;
        // Each failure must release whatever Parse had allocated before it stopped.
        EXPECT_EQ(configuration->Parse(device, 0), STATUS_BAD_DESCRIPTOR_FORMAT);
        EXPECT_EQ(PoolCount("UsbC"), 0u);
    }
}

TEST_F(UsbConfigurationTest, SelectConfigurationKeepsTheAnsweredHandles) {
    Connect();
    SelectStandardConfiguration();
    EXPECT_TRUE(configuration->IsConfigured());
    EXPECT_EQ(configuration->ConfigurationValue(), 1);
    EXPECT_NE(configuration->ConfigurationHandle(), nullptr);
    EXPECT_TRUE(port->Configured());
    // The interface list and the URB of the selection are gone.
    EXPECT_EQ(PoolCount("USBD"), 0u);

    UsbInterfaceRecord* first = configuration->FindRecord(0);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->info.NumberOfPipes, 3u);
    // The expected length is a 24-byte interface part plus 24 bytes per pipe: 24 + 3 * 24 = 96.
    EXPECT_EQ(first->info.Length, 24u + 3 * 24u);
    const std::uint8_t endpoints[] = {0x83, 0x81, 0x02};
    const USBD_PIPE_TYPE types[] = {UsbdPipeTypeInterrupt, UsbdPipeTypeBulk, UsbdPipeTypeBulk};
    // Pipes follow the endpoint descriptor order. Each handle must map to a live simulated pipe
    // with the same endpoint address.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const USBD_PIPE_INFORMATION& pipe = first->info.Pipes[i];
        EXPECT_EQ(pipe.EndpointAddress, endpoints[i]);
        EXPECT_EQ(pipe.PipeType, types[i]);
        EXPECT_EQ(pipe.MaximumTransferSize, 4096u);
        // port->Pipe returns nullptr for a handle the stack no longer knows, which the end of the
        // next test relies on.
        const usbsim::PipeState* state = port->Pipe(pipe.PipeHandle);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->endpointAddress, endpoints[i]);
    }
    UsbInterfaceRecord* second = configuration->FindRecord(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->info.AlternateSetting, 0);
    EXPECT_EQ(second->info.NumberOfPipes, 0u);
}

TEST_F(UsbConfigurationTest, FailedSelectInterfaceKeepsTheOldRecord) {
    Connect();
    // Before any configuration is selected, preparing an interface switch is refused. Alt 5 does
    // not exist in the descriptors, so it is refused as well.
    EXPECT_EQ(configuration->PrepareSelectInterface(1, 1), STATUS_INVALID_DEVICE_STATE);
    SelectStandardConfiguration();
    EXPECT_EQ(configuration->PrepareSelectInterface(1, 5), STATUS_NO_SUCH_MEMBER);

    ASSERT_EQ(configuration->PrepareSelectInterface(1, 1), STATUS_SUCCESS);
    const URB* urb = configuration->PreparedSelectInterfaceUrb();
    ASSERT_NE(urb, nullptr);
    // The URB is 56 bytes plus 24 for its one pipe, and the interface part inside it is 24 + 24.
    EXPECT_EQ(urb->UrbHeader.Length, 56 + 24);
    EXPECT_EQ(urb->UrbSelectInterface.Interface.Length, 24 + 24);
    EXPECT_EQ(urb->UrbSelectInterface.Interface.NumberOfPipes, 1u);

    // With the injected failure, the submit fails and reports the stack's USBD status. Record 1
    // must still show alt 0 with no pipes.
    port->InjectUrbFailure(URB_FUNCTION_SELECT_INTERFACE, USBD_STATUS_NO_BANDWIDTH);
    USBD_STATUS urbStatus = 0;
    EXPECT_FALSE(NT_SUCCESS(configuration->SubmitSelectInterface(device, 500, &urbStatus)));
    EXPECT_EQ(urbStatus, USBD_STATUS_NO_BANDWIDTH);
    UsbInterfaceRecord* record = configuration->FindRecord(1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->info.AlternateSetting, 0);
    EXPECT_EQ(record->info.NumberOfPipes, 0u);

    // The prepared request stays and can be sent again.
    ASSERT_EQ(configuration->SubmitSelectInterface(device, 500, &urbStatus), STATUS_SUCCESS);
    // After success, the record is rebuilt for alt 1 with its one pipe on endpoint 0x84.
    record = configuration->FindRecord(1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->info.AlternateSetting, 1);
    ASSERT_EQ(record->info.NumberOfPipes, 1u);
    USBD_PIPE_HANDLE isoHandle = record->info.Pipes[0].PipeHandle;
    ASSERT_NE(port->Pipe(isoHandle), nullptr);
    EXPECT_EQ(port->Pipe(isoHandle)->endpointAddress, 0x84);
    // A successful submit releases the prepared URB, so a new switch needs another Prepare call.
    EXPECT_EQ(configuration->PreparedSelectInterfaceUrb(), nullptr);

    // Back to alt 0: the old pipe handle is no longer valid at the stack.
    ASSERT_EQ(configuration->PrepareSelectInterface(1, 0), STATUS_SUCCESS);
    ASSERT_EQ(configuration->SubmitSelectInterface(device, 500, nullptr), STATUS_SUCCESS);
    // The alt 1 handle is invalid once alt 0 is selected, so any code still holding it must drop
    // it.
    EXPECT_EQ(port->Pipe(isoHandle), nullptr);
}

TEST_F(UsbConfigurationTest, UnconfigureSendsANullSelectionOnlyWhenAsked) {
    Connect();
    port->ClearUrbLog();
    // When nothing is configured, Unconfigure succeeds without contacting the stack.
    EXPECT_EQ(configuration->Unconfigure(device, true), STATUS_SUCCESS);  // not configured: nothing to do
    EXPECT_EQ(port->UrbCount(URB_FUNCTION_SELECT_CONFIGURATION), 0u);

    SelectStandardConfiguration();
    port->ClearUrbLog();
    // Passing false drops the records and the configured state locally without sending a URB.
    EXPECT_EQ(configuration->Unconfigure(device, false), STATUS_SUCCESS);
    EXPECT_EQ(port->UrbCount(URB_FUNCTION_SELECT_CONFIGURATION), 0u);
    EXPECT_FALSE(configuration->IsConfigured());
    EXPECT_EQ(configuration->FirstRecord(), nullptr);
    EXPECT_NE(configuration->Block(), nullptr);  // the block stays until Clear

    SelectStandardConfiguration();
    port->ClearUrbLog();
    // Passing true sends one SELECT_CONFIGURATION, and the simulated port then reports the device
    // unconfigured.
    EXPECT_EQ(configuration->Unconfigure(device, true), STATUS_SUCCESS);
    EXPECT_EQ(port->UrbCount(URB_FUNCTION_SELECT_CONFIGURATION), 1u);
    EXPECT_FALSE(port->Configured());
    // The descriptor block survives Unconfigure and is released only here, which the pool check
    // confirms.
    configuration->Clear();
    EXPECT_EQ(PoolCount("UsbC"), 0u);
}

}  // namespace
}  // namespace usbio_test
