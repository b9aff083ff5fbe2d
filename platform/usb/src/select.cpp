// Configuration and interface selection, and the attempts of scheduled
// transfers against the function.
#include <algorithm>
#include <cstring>

#include "host_controller_private.h"

namespace usbsim {

bool FindInterface(const std::vector<std::uint8_t>& block, std::uint8_t number, std::uint8_t alternate,
                   InterfaceView* out) {
    std::size_t pos = 0;
    const std::size_t n = block.size();
    bool inside = false;
    // The loop continues only while both header bytes are in the block, bLength is at least 2 (so
    // pos always advances) and the whole descriptor fits. For example, an 18-byte block whose
    // descriptor at pos 9 claims 12 bytes stops there, because 9 + 12 > 18.
    while (pos + 2 <= n && block[pos] >= 2 && pos + block[pos] <= n) {
        const std::uint8_t* d = &block[pos];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // Any interface descriptor after the match, including another alternate of the same
            // number, closes the matched interface's endpoint list.
            if (inside) return true;
            // Interface descriptors shorter than the structure are skipped rather than matched, so
            // reading bytes 2 and 3 and the later casts stay inside the descriptor.
            if (d[0] >= sizeof(USB_INTERFACE_DESCRIPTOR) && d[2] == number && d[3] == alternate) {
                inside = true;
                // The view points into block, so it is valid only while that vector is unchanged.
                out->interface = d;
                out->endpoints.clear();
            }
        } else if (inside && d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            out->endpoints.push_back(d);
        }
        pos += d[0];
    }
    // When the matched interface is the last one, the walk ends at the block end or at the first
    // malformed descriptor, and the endpoints gathered so far are returned.
    return inside;
}

namespace {

// Records both status codes on the transfer. Callers pass STATUS_INVALID_PARAMETER when the
// caller's URB is malformed and keep the generic failure for descriptor or device errors.
void Fail(Transfer& t, USBD_STATUS s, NTSTATUS status = STATUS_UNSUCCESSFUL) {
    t.usbdStatus = s;
    t.status = status;
}

// Makes t a control request with no data stage. Because wLength is 0, Attempt clamps the actual
// length of an acknowledged request to 0.
void ControlTo(Transfer& t, std::uint8_t bm, std::uint8_t request, std::uint16_t value, std::uint16_t index) {
    t.kind = TransferKind::Control;
    t.setup = SetupPacket{bm, request, value, index, 0};
    t.data = nullptr;
    t.length = 0;
}

// Checks one interface information record against the configuration block:
// the interface must exist and its pipe count match its endpoints.
bool CheckInterfaceInformation(const std::vector<std::uint8_t>& block, const USBD_INTERFACE_INFORMATION* info,
                               Transfer& t) {
    InterfaceView view;
    if (!FindInterface(block, info->InterfaceNumber, info->AlternateSetting, &view)) {
        Fail(t, USBD_STATUS_INTERFACE_NOT_FOUND);
        return false;
    }
    const auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(view.interface);
    // The endpoint descriptors actually found must equal bNumEndpoints; a mismatch is blamed on
    // the descriptor, not the caller.
    if (view.endpoints.size() != d->bNumEndpoints) {
        Fail(t, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
        return false;
    }
    // The record must name exactly the interface's pipe count and be long enough to hold that many
    // pipe entries, because FinishSelect later writes them in place.
    if (info->NumberOfPipes != d->bNumEndpoints || info->Length < GET_USBD_INTERFACE_SIZE(d->bNumEndpoints)) {
        Fail(t, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace

// Only validates and stages a SET_CONFIGURATION request. The port's state changes in FinishSelect,
// and only after the function acknowledges, through t.post.
NTSTATUS HostController::PrepareSelectConfiguration(Port& p, Transfer& t) {
    auto& sc = t.urb->UrbSelectConfiguration;
    const USHORT len = t.urb->UrbHeader.Length;
    // A null descriptor means unconfigure, which is SET_CONFIGURATION with value 0.
    if (sc.ConfigurationDescriptor == nullptr) {
        ControlTo(t, 0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0);
        t.post = PostAction::Unconfigure;
        return STATUS_SUCCESS;
    }
    const auto* cd = reinterpret_cast<const std::uint8_t*>(sc.ConfigurationDescriptor);
    if (cd[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) || cd[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        sc.ConfigurationDescriptor->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        Fail(t, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
        return STATUS_UNSUCCESSFUL;
    }
    // Copies wTotalLength bytes into the transfer, so the checks and FinishSelect use this copy
    // rather than the caller's memory.
    t.configuration.assign(cd, cd + sc.ConfigurationDescriptor->wTotalLength);
    const unsigned count = sc.ConfigurationDescriptor->bNumInterfaces;
    // The interface records follow the fixed URB header back to back, each info->Length bytes
    // long, and off walks them in order.
    std::size_t off = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    auto* base = reinterpret_cast<std::uint8_t*>(t.urb);
    for (unsigned i = 0; i < count; ++i) {
        // A minimal record with zero pipes must fit before its Length field is read.
        if (off + GET_USBD_INTERFACE_SIZE(0) > len) {
            Fail(t, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            return STATUS_UNSUCCESSFUL;
        }
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(base + off);
        // Length must be at least the minimal size, which also keeps off moving forward, and the
        // record must end inside the URB. For example, a URB length of 100 with off 40 and Length
        // 70 gives 110 > 100, so it is rejected.
        if (info->Length < GET_USBD_INTERFACE_SIZE(0) || off + info->Length > len) {
            Fail(t, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            return STATUS_UNSUCCESSFUL;
        }
        if (!CheckInterfaceInformation(t.configuration, info, t)) return STATUS_UNSUCCESSFUL;
        off += info->Length;
    }
    // Byte 5 of a configuration descriptor is bConfigurationValue, which becomes the request's
    // wValue.
    ControlTo(t, 0x00, USB_REQUEST_SET_CONFIGURATION, cd[5], 0);
    t.post = PostAction::SelectConfiguration;
    return STATUS_SUCCESS;
}

NTSTATUS HostController::PrepareSelectInterface(Port& p, Transfer& t) {
    auto& si = t.urb->UrbSelectInterface;
    const USHORT len = t.urb->UrbHeader.Length;
    // Requires a configured port and the exact handle issued by the last successful
    // select-configuration. Every new configuration gets a new handle, so older handles are
    // refused.
    if (p.configurationValue_ == 0 || reinterpret_cast<std::uintptr_t>(si.ConfigurationHandle) != p.configurationHandle_) {
        Fail(t, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        return STATUS_UNSUCCESSFUL;
    }
    USBD_INTERFACE_INFORMATION* info = &si.Interface;
    if (info->Length < GET_USBD_INTERFACE_SIZE(0) ||
        offsetof(struct _URB_SELECT_INTERFACE, Interface) + info->Length > len) {
        Fail(t, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        return STATUS_UNSUCCESSFUL;
    }
    // Validates against the port's current configuration copy, not against a per-transfer
    // snapshot.
    if (!CheckInterfaceInformation(p.configuration_, info, t)) return STATUS_UNSUCCESSFUL;
    // bmRequestType 0x01 is host-to-device, standard, recipient interface; wValue carries the
    // alternate setting and wIndex the interface number.
    ControlTo(t, 0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber);
    t.post = PostAction::SelectInterface;
    return STATUS_SUCCESS;
}

// Fills an interface information record with fresh handles for its pipes.
static void FillInterface(HostController&, Port&, const std::vector<std::uint8_t>& block,
                          USBD_INTERFACE_INFORMATION* info, std::map<std::uintptr_t, PipeState>& pipes,
                          const std::function<std::uintptr_t()>& newHandle) {
    InterfaceView view;
    // If the interface is not found, the record is left untouched.
    if (!FindInterface(block, info->InterfaceNumber, info->AlternateSetting, &view)) return;
    const auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(view.interface);
    info->Class = d->bInterfaceClass;
    info->SubClass = d->bInterfaceSubClass;
    info->Protocol = d->bInterfaceProtocol;
    info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(newHandle());
    // Bounded by both the caller's pipe count and the endpoints found; the Prepare functions
    // already made the two equal.
    for (ULONG i = 0; i < info->NumberOfPipes && i < view.endpoints.size(); ++i) {
        const auto* e = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(view.endpoints[i]);
        USBD_PIPE_INFORMATION& pi = info->Pipes[i];
        pi.MaximumPacketSize = e->wMaxPacketSize;
        pi.EndpointAddress = e->bEndpointAddress;
        pi.Interval = e->bInterval;
        // Maps the endpoint's transfer-type bits directly onto the pipe type value.
        pi.PipeType = static_cast<USBD_PIPE_TYPE>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        std::uintptr_t h = newHandle();
        pi.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(h);
        PipeState state;
        state.endpointAddress = e->bEndpointAddress;
        state.interval = e->bInterval;
        state.maxPacketSize = e->wMaxPacketSize;
        state.type = pi.PipeType;
        // Storing the interface number lets a later SELECT_INTERFACE drop only this interface's
        // pipes.
        state.interfaceNumber = info->InterfaceNumber;
        // Pipes are keyed by their handle, and later transfers such as PrepareIso look them up by
        // that handle.
        pipes[h] = state;
    }
}

// The function accepted SET_CONFIGURATION or SET_INTERFACE: the old pipes go
// (their transfers complete cancelled) and the URB gets the new handles.
void HostController::FinishSelect(Port& p, Transfer& t) {
    // Lets FillInterface make handles through this controller without reaching into its members.
    auto newHandle = [this] { return NewHandleLocked(); };
    switch (t.post) {
    case PostAction::None:
        return;
    case PostAction::Unconfigure:
        CancelPipeLocked(p, 0, &t);
        // Clearing the map invalidates every old pipe handle, so later transfers on them fail the
        // pipe lookup.
        p.pipes_.clear();
        p.configuration_.clear();
        p.configurationValue_ = 0;
        p.configurationHandle_ = 0;
        return;
    case PostAction::SelectConfiguration: {
        CancelPipeLocked(p, 0, &t);
        p.pipes_.clear();
        p.configuration_ = t.configuration;
        // Byte 5 is bConfigurationValue; the size guard returns 0 for a block shorter than that.
        p.configurationValue_ = t.configuration.size() > 5 ? t.configuration[5] : 0;
        // A fresh handle each time, so a SELECT_INTERFACE carrying the previous handle is refused.
        p.configurationHandle_ = NewHandleLocked();
        auto& sc = t.urb->UrbSelectConfiguration;
        sc.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(p.configurationHandle_);
        auto* base = reinterpret_cast<std::uint8_t*>(t.urb);
        std::size_t off = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
        // Walks the same records PrepareSelectConfiguration checked, in the same order, and writes
        // the new handles back into the caller's URB.
        for (unsigned i = 0; i < sc.ConfigurationDescriptor->bNumInterfaces; ++i) {
            auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(base + off);
            FillInterface(*this, p, p.configuration_, info, p.pipes_, newHandle);
            off += info->Length;
        }
        return;
    }
    case PostAction::SelectInterface: {
        USBD_INTERFACE_INFORMATION* info = &t.urb->UrbSelectInterface.Interface;
        // Only the reselected interface's pipes are cancelled and erased; other interfaces keep
        // their handles. erase returns the next iterator, so the loop does not skip entries.
        for (auto it = p.pipes_.begin(); it != p.pipes_.end();) {
            if (it->second.interfaceNumber == info->InterfaceNumber) {
                CancelPipeLocked(p, it->first, &t);
                it = p.pipes_.erase(it);
            } else {
                ++it;
            }
        }
        // configuration_ is unchanged; the new alternate's endpoints get fresh pipe handles.
        FillInterface(*this, p, p.configuration_, info, p.pipes_, newHandle);
        return;
    }
    }
}

// One attempt of a scheduled transfer. Returns false when the function NAKed
// (the transfer waits); otherwise the transfer's statuses are final.
bool HostController::Attempt(Port& p, Transfer& t) {
    Function& f = *p.function_;
    TransferResult r;
    switch (t.kind) {
    case TransferKind::Abort:
        // An abort transfer reports the same result as a NAK, so Attempt never completes it.
        return false;
    case TransferKind::Isochronous:
        // All packets of an isochronous transfer run in one attempt, so its result is always
        // final.
        RunIso(p, t);
        return true;
    case TransferKind::Control:
        r = f.Control(t.setup, t.data);
        break;
    case TransferKind::BulkOrInterrupt:
        r = f.BulkOrInterrupt(t.endpoint, t.data, t.length);
        break;
    }
    switch (r.handshake) {
    case Handshake::Nak:
        return false;
    case Handshake::Ack:
        // The actual length is clamped to what was requested: wLength for control, t.length
        // otherwise. For example, a function reporting 64 bytes on a 32-byte bulk request gives
        // actual 32.
        t.actual = std::min<ULONG>(r.length, t.kind == TransferKind::Control ? t.setup.wLength : t.length);
        t.status = STATUS_SUCCESS;
        t.usbdStatus = USBD_STATUS_SUCCESS;
        // Applies any staged select; it returns immediately when t.post is None.
        FinishSelect(p, t);
        return true;
    case Handshake::Stall:
        t.actual = 0;
        Fail(t, USBD_STATUS_STALL_PID);
        return true;
    case Handshake::Error:
        t.actual = 0;
        // An error without a code becomes a transaction error, and a device-gone error also sets
        // STATUS_NO_SUCH_DEVICE.
        Fail(t, r.error == USBD_STATUS_SUCCESS ? USBD_STATUS_XACT_ERROR : r.error,
             r.error == USBD_STATUS_DEVICE_GONE ? STATUS_NO_SUCH_DEVICE : STATUS_UNSUCCESSFUL);
        return true;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Isochronous transfers

NTSTATUS HostController::PrepareIso(Port& p, Transfer& t) {
    PURB urb = t.urb;
    auto& iso = urb->UrbIsochronousTransfer;
    const USHORT len = urb->UrbHeader.Length;
    // The fixed header must be present before any isochronous field is read.
    if (len < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket)) {
        Fail(t, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        return STATUS_UNSUCCESSFUL;
    }
    auto it = p.pipes_.find(reinterpret_cast<std::uintptr_t>(iso.PipeHandle));
    if (it == p.pipes_.end() || it->second.type != UsbdPipeTypeIsochronous) {
        Fail(t, USBD_STATUS_INVALID_PIPE_HANDLE);
        return STATUS_UNSUCCESSFUL;
    }
    PipeState& pipe = it->second;
    t.endpoint = pipe.endpointAddress;  // for the port's counts, refused or not
    const ULONG n = iso.NumberOfPackets;
    // At most 1024 packets, and the URB must be long enough for n packet descriptors.
    if (n == 0 || n > 1024 || len < GET_ISO_URB_SIZE(n)) {
        Fail(t, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        return STATUS_UNSUCCESSFUL;
    }
    std::uint8_t* data = nullptr;
    // The transfer buffer is resolved to a byte pointer; a false result rejects the request.
    if (!ResolveBuffer(iso.TransferBuffer, iso.TransferBufferMDL, iso.TransferBufferLength, &data)) {
        Fail(t, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        return STATUS_UNSUCCESSFUL;
    }
    // Any speed other than Full uses high-speed microframe timing.
    const bool highSpeed = p.function_->BusSpeed() != Speed::Full;
    // bInterval is clamped to 1..16 and the period is 2^(b-1) units, counted in frames at full
    // speed and microframes at high speed. For example, interval 4 gives 8 units.
    const std::uint32_t units = [&] {
        unsigned b = pipe.interval < 1 ? 1 : (pipe.interval > 16 ? 16 : pipe.interval);
        return 1u << (b - 1);
    }();
    // ppf is packets per 1 ms frame and fpp is frames per packet. At high speed, units 2 gives ppf
    // 4 and units 16 gives fpp 2; at full speed there is one packet every units frames.
    std::uint32_t ppf = 1, fpp = units;
    if (highSpeed) {
        if (units <= 8) {
            ppf = 8 / units;
            fpp = 1;
        } else {
            fpp = units / 8;
        }
    }
    // Packets must fill whole frames; with ppf 4, a count of 6 is rejected.
    if (n % ppf != 0) {
        Fail(t, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        return STATUS_UNSUCCESSFUL;
    }
    // Offsets must rise and stay inside the buffer; an OUT packet may not be
    // longer than the endpoint's bytes per interval.
    std::uint32_t maxBytes = pipe.maxPacketSize & USB_ENDPOINT_MAX_PACKET_SIZE_MASK;
    // For example, wMaxPacketSize 0x1400 gives 1024 bytes times 3 transactions, which is 3072
    // bytes at high speed.
    if (highSpeed) maxBytes *= 1 + USB_ENDPOINT_ADDITIONAL_TRANSACTIONS(pipe.maxPacketSize);
    const bool in = (pipe.endpointAddress & 0x80) != 0;
    for (ULONG i = 0; i < n; ++i) {
        ULONG off = iso.IsoPacket[i].Offset;
        // A packet runs up to the next packet's offset, and the last packet runs to the buffer
        // end. IN packets are not limited here; RunIso clamps them.
        ULONG end = i + 1 < n ? iso.IsoPacket[i + 1].Offset : iso.TransferBufferLength;
        if (off > iso.TransferBufferLength || end > iso.TransferBufferLength || end < off ||
            (!in && end - off > maxBytes)) {
            Fail(t, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            return STATUS_UNSUCCESSFUL;
        }
    }
    // Frames the request spans: 16 packets with ppf 4 and fpp 1 cover 4 frames.
    const std::uint64_t frames = static_cast<std::uint64_t>(n / ppf) * fpp;
    const std::uint64_t now = FrameIndex();
    std::uint64_t start;
    if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // ASAP continues right after this pipe's previous isochronous request if that end is still
        // ahead; otherwise it starts next frame. StartFrame is reported back as
        // options_.startFrame plus the internal frame.
        start = (pipe.isoActive && pipe.nextIsoFrame > now) ? pipe.nextIsoFrame : now + 1;
        iso.StartFrame = static_cast<ULONG>(options_.startFrame + start);
    } else {
        // The unsigned difference cast to signed makes a start frame in the past negative; it must
        // lie in [0, USBD_ISO_START_FRAME_RANGE).
        LONG diff = static_cast<LONG>(iso.StartFrame - CurrentFrame());
        if (diff < 0 || diff >= USBD_ISO_START_FRAME_RANGE) {
            Fail(t, USBD_STATUS_BAD_START_FRAME);
            return STATUS_UNSUCCESSFUL;
        }
        start = now + static_cast<std::uint64_t>(diff);
    }
    pipe.isoActive = true;
    // Remembering where this request ends lets the next ASAP request queue behind it.
    pipe.nextIsoFrame = start + frames;
    iso.ErrorCount = 0;
    t.kind = TransferKind::Isochronous;
    t.isIso = true;
    t.pipe = it->first;
    t.endpoint = pipe.endpointAddress;
    t.data = data;
    t.length = iso.TransferBufferLength;
    t.isoStart = start;
    t.packetsPerFrame = ppf;
    t.framesPerPacket = fpp;
    t.intervalUnits = units;
    // The last frame the request occupies: start 100 over 4 frames gives 103.
    t.dueFrame = start + frames - 1;
    t.isoLastFrame = t.dueFrame;
    return STATUS_SUCCESS;
}

void HostController::RunIso(Port& p, Transfer& t) {
    auto& iso = t.urb->UrbIsochronousTransfer;
    const ULONG n = iso.NumberOfPackets;
    const bool highSpeed = p.function_->BusSpeed() != Speed::Full;
    auto pit = p.pipes_.find(t.pipe);
    // With the pipe no longer in the map, IN packets have no size cap.
    std::uint32_t maxBytes = 0xFFFFFFFF;
    if (pit != p.pipes_.end()) {
        maxBytes = pit->second.maxPacketSize & USB_ENDPOINT_MAX_PACKET_SIZE_MASK;
        if (highSpeed) maxBytes *= 1 + USB_ENDPOINT_ADDITIONAL_TRANSACTIONS(pit->second.maxPacketSize);
    }
    const bool in = (t.endpoint & 0x80) != 0;
    t.isoAttempted = true;
    ULONG errors = 0;
    for (ULONG i = 0; i < n; ++i) {
        USBD_ISO_PACKET_DESCRIPTOR& pk = iso.IsoPacket[i];
        IsoSlot slot;
        // For example, with ppf 4 and units 2, packet 5 lands in frame isoStart+1, microframe 2,
        // and interval index frame*8+2.
        slot.frame = t.isoStart + static_cast<std::uint64_t>(i / t.packetsPerFrame) * t.framesPerPacket;
        slot.microframe = highSpeed && t.intervalUnits <= 8 ? (i % t.packetsPerFrame) * t.intervalUnits : 0;
        slot.intervalIndex = highSpeed ? slot.frame * 8 + slot.microframe : slot.frame;
        ULONG off = pk.Offset;
        ULONG end = i + 1 < n ? iso.IsoPacket[i + 1].Offset : t.length;
        // A packet with bad offsets is marked failed and the remaining packets still run.
        if (off > t.length || end > t.length || end < off) {
            pk.Status = USBD_STATUS_INVALID_PARAMETER;
            if (in) pk.Length = 0;
            ++errors;
            continue;
        }
        std::uint32_t cap = end - off;
        // Only IN packets are capped here; OUT lengths were checked in PrepareIso.
        if (in && cap > maxBytes) cap = maxBytes;
        TransferResult r = p.function_->Isochronous(t.endpoint, slot, t.data ? t.data + off : nullptr, cap);
        switch (r.handshake) {
        case Handshake::Ack:
            // Length is written only for IN packets; OUT packets keep their values.
            if (in) pk.Length = std::min<std::uint32_t>(r.length, cap);
            pk.Status = USBD_STATUS_SUCCESS;
            break;
        case Handshake::Nak:
            if (in) pk.Length = 0;
            // A NAK means the function did not use this slot, and it counts as a packet error.
            pk.Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
            ++errors;
            break;
        case Handshake::Stall:
        case Handshake::Error:
            if (in) pk.Length = 0;
            pk.Status = r.handshake == Handshake::Stall ? USBD_STATUS_STALL_PID : r.error;
            ++errors;
            break;
        }
    }
    iso.ErrorCount = errors;
    // The request fails only when every packet failed; partial failures still complete with
    // success and a non-zero ErrorCount.
    if (errors == n) {
        t.status = STATUS_UNSUCCESSFUL;
        t.usbdStatus = USBD_STATUS_ISOCH_REQUEST_FAILED;
    } else {
        t.status = STATUS_SUCCESS;
        t.usbdStatus = USBD_STATUS_SUCCESS;
    }
}

}  // namespace usbsim
