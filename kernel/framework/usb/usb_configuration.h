// The selected USB configuration of a device: its descriptor block, the
// interfaces with their pipe handles after selection, and alternate-setting
// changes.
//
// Callers serialise every operation (start, stop and device I/O control all
// run under the driver mutex) at PASSIVE_LEVEL.
//
// Lifecycle: empty -> parsed (block, interface list, configuration URB,
// records) -> configured (records with handles; list and URB freed) ->
// per alternate-setting change: prepared -> configured again ->
// unconfigured (records dropped, block kept) or cleared.
#pragma once

#include "usb_device.h"

// One interface of the selected configuration, with its own copy of the
// USBD_INTERFACE_INFORMATION (Length bytes, every pipe's information). After
// a selection the copy holds the interface handle and the pipe handles.
struct UsbInterfaceRecord {
    IntrusiveListLink link;
    const UCHAR* interfaceDescriptor;  // inside the held descriptor block
    USBD_INTERFACE_INFORMATION info;   // Length bytes, allocated with the record

    static UsbInterfaceRecord* Create(const USBD_INTERFACE_INFORMATION* information, const UCHAR* descriptor);
    void Free();
};

class UsbConfiguration {
public:
    UsbConfiguration();
    ~UsbConfiguration();
    UsbConfiguration(const UsbConfiguration&) = delete;
    UsbConfiguration& operator=(const UsbConfiguration&) = delete;

    // Reads configuration `index` from the device and holds it with the
    // size the device really sent; a wTotalLength above that size is cut
    // down to it in the held copy.
    NTSTATUS ReadDescriptor(UsbDevice* device, UCHAR index);
    // Holds a copy of `length` bytes of a configuration block held elsewhere
    // (wTotalLength cut down to `length` in the copy when it claims more).
    NTSTATUS SetDescriptor(const UCHAR* descriptor, ULONG length, POOL_TYPE poolType);

    // Walk of the held block (see usb_descriptor_walk.h): the descriptor
    // after `position`, or the first one when `position` is null; null at
    // the end of the block or when the block is broken.
    const UCHAR* NextDescriptor(const UCHAR* position);
    // The first descriptor of `type` at `position` or after it (from the
    // start when null).
    const UCHAR* FindDescriptor(const UCHAR* position, UCHAR type);
    // As FindDescriptor, for descriptors that belong to one interface: the
    // search starts after `interfaceDescriptor` and stops at the next
    // interface descriptor.
    const UCHAR* FindInterfaceDescriptor(const UCHAR* interfaceDescriptor, const UCHAR* position, UCHAR type);
    // Interface descriptor with this number and alternate setting.
    const UCHAR* FindInterface(UCHAR interfaceNumber, UCHAR alternateSetting);

    NTSTATUS Parse(UsbDevice* device, UCHAR index);
    NTSTATUS SelectConfiguration(UsbDevice* device);
    NTSTATUS Unconfigure(UsbDevice* device, bool sendRequest);
    void Clear();

    NTSTATUS PrepareSelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting);
    NTSTATUS SubmitSelectInterface(UsbDevice* device, ULONG timeoutMs, USBD_STATUS* urbStatus);
    // The interface information of the prepared selection (null when none
    // is prepared): its pipes' MaximumTransferSize and PipeFlags are sent
    // with the request.
    USBD_INTERFACE_INFORMATION* PreparedInterface() { return preparedRecord != nullptr ? &preparedRecord->info : nullptr; }

    // The record of an interface of the selected configuration, or null.
    UsbInterfaceRecord* FindRecord(UCHAR interfaceNumber);
    UsbInterfaceRecord* FirstRecord() const { return static_cast<UsbInterfaceRecord*>(records.first); }
    UsbInterfaceRecord* NextRecord(UsbInterfaceRecord* r) const {
        return static_cast<UsbInterfaceRecord*>(records.Next(r));
    }

    const UCHAR* Block() const { return block; }
    ULONG BlockSize() const { return blockSize; }
    bool IsBroken() const { return broken != 0; }
    bool IsConfigured() const { return configured != 0; }
    USBD_CONFIGURATION_HANDLE ConfigurationHandle() const { return configurationHandle; }
    UCHAR ConfigurationValue() const { return configurationValue; }
    const URB* PreparedSelectInterfaceUrb() const { return preparedUrb; }

private:
    // The walk of the held block from `position` (the first descriptor when
    // null), or from the descriptor after it; a position that is no whole
    // descriptor of the block, and a walk that breaks, mark the block
    // broken. Callers check first that a block is held and not broken.
    usbdesc::DescriptorIterator WalkFrom(const UCHAR* position);
    usbdesc::DescriptorIterator WalkAfter(const UCHAR* position);
    void NoteBroken(const usbdesc::DescriptorIterator& walk);

    bool AddInterfaceRecord(const USBD_INTERFACE_INFORMATION* information, const UCHAR* descriptor,
                            UsbInterfaceRecord** created);
    void ClampTotalLength();
    void FreeBlock();
    void FreeRecords();
    void FreePrepared();
    void FreeSelection();

    UCHAR* block;      // non-paged (or the caller's pool type), tag "UsbC"
    ULONG blockSize;   // bytes held; never a length field read from the block
    UCHAR broken;
    PUSBD_INTERFACE_LIST_ENTRY interfaceList;
    PUSBD_INTERFACE_LIST_ENTRY interfaceListEnd;
    PURB configurationUrb;         // from USBD_CreateConfigurationRequestEx
    PURB preparedUrb;              // select-interface URB between prepare and submit
    UsbInterfaceRecord* preparedRecord;  // replaces its interface's record once the select succeeds
    IntrusiveList records;
    UCHAR configured;
    USBD_CONFIGURATION_HANDLE configurationHandle;
    UCHAR configurationValue;
};
