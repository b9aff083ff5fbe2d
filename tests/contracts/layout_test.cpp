// Byte layouts of the records that cross deliverables, read and written the
// way the other side sees them: as bytes at fixed offsets.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dsp_plugin.h"
#include "ks_host_interface.h"

namespace {

// memcpy allows any offset, including unaligned ones, and stores the value in host byte order.
template <typename T>
void PutAt(void* base, std::size_t offset, T value) {
    std::memcpy(static_cast<unsigned char*>(base) + offset, &value, sizeof(value));
}

// The read counterpart of PutAt: copies sizeof(T) bytes from `offset` into a fresh value.
template <typename T>
T GetAt(const void* base, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof(value));
    return value;
}

// The braced text is 38 characters, so with the terminator it fits the 40-byte array.
std::string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Checks each GUID both as registry text and as the 16 bytes other code compares in memory.
TEST(ContractGuids, MatchTheirRegistryFormAndWireBytes) {
    EXPECT_EQ(GuidText(GUID_KS_HOST_INTERFACE), "{F11ED66D-0865-4697-B69C-73316F70E5A5}");
    EXPECT_EQ(GuidText(GUID_DSP_PLUGIN_INTERFACE), "{EA47CD8B-ED19-429E-A183-AF9F8E3E33EE}");
    // In memory the first three groups are little-endian.
    const std::array<unsigned char, 16> ksBytes = {0x6D, 0xD6, 0x1E, 0xF1, 0x65, 0x08, 0x97, 0x46,
                                                   0xB6, 0x9C, 0x73, 0x31, 0x6F, 0x70, 0xE5, 0xA5};
    EXPECT_EQ(std::memcmp(&GUID_KS_HOST_INTERFACE, ksBytes.data(), 16), 0);
    // The two interfaces must be told apart by their GUIDs.
    EXPECT_FALSE(IsEqualGUID(GUID_KS_HOST_INTERFACE, GUID_DSP_PLUGIN_INTERFACE));
}

// nembraks fills the query record as bytes; nembra reads it through fields,
// writes its answer at byte 40, and nembraks reads that back as bytes.
TEST(KsHostInterfaceRecordLayout, FieldsSitAtTheirByteOffsets) {
    std::array<unsigned char, 48> bytes{};
    // Bytes 4 to 7 are never written and keep 0xEE, so the header checks pass only if its fields
    // come from bytes 0 to 3.
    bytes.fill(0xEE);
    // A size of 48 and version 1547, which the next expectations require to equal the record size
    // and interface version.
    PutAt<std::uint16_t>(bytes.data(), 0, 48);
    PutAt<std::uint16_t>(bytes.data(), 2, 1547);
    PutAt<std::uint64_t>(bytes.data(), 8, 0);
    PutAt<std::uint64_t>(bytes.data(), 16, 0);
    PutAt<std::uint64_t>(bytes.data(), 24, 0);
    PutAt<std::uint64_t>(bytes.data(), 32, 0x0000123456789AB0ull);
    PutAt<std::uint64_t>(bytes.data(), 40, 0);

    KsHostInterfaceRecord record;
    // The record is filled from the bytes exactly as the other side would lay them out.
    std::memcpy(&record, bytes.data(), sizeof(record));
    EXPECT_EQ(record.Header.Size, KS_HOST_INTERFACE_RECORD_SIZE);
    EXPECT_EQ(record.Header.Version, KS_HOST_INTERFACE_VERSION);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record.CallbackInterface), 0x0000123456789AB0ull);
    EXPECT_EQ(record.HostInterface, nullptr);

    record.HostInterface = reinterpret_cast<KsHostInterface*>(std::uintptr_t{0x0000CAFEBABE0010ull});
    // Copying the record back shows where the field write landed.
    std::memcpy(bytes.data(), &record, sizeof(record));
    EXPECT_EQ(GetAt<std::uint64_t>(bytes.data(), 40), 0x0000CAFEBABE0010ull);
    // Writing at 40 must leave the callback pointer at 32 untouched.
    EXPECT_EQ(GetAt<std::uint64_t>(bytes.data(), 32), 0x0000123456789AB0ull);

    // The query carries the record as a PINTERFACE; the header is its first
    // member, so the same address serves both views.
    PINTERFACE asInterface = &record.Header;
    // The header pointer and the record pointer must be the same address, or the cast back would
    // point into the wrong place.
    EXPECT_EQ(static_cast<void*>(asInterface), static_cast<void*>(&record));
    EXPECT_EQ(reinterpret_cast<KsHostInterfaceRecord*>(asInterface), &record);
}

// The plug-in writes only offset 32 of nembra's 40-byte record.
TEST(DspPluginInterfaceRecordLayout, FactoryIsTheLastField) {
    DspPluginInterfaceRecord record{};
    record.Header.Size = DSP_PLUGIN_INTERFACE_RECORD_SIZE;
    record.Header.Version = DSP_PLUGIN_INTERFACE_RECORD_VERSION;
    std::array<unsigned char, 40> before;
    // Snapshot taken before the plug-in's write, for comparing the first 32 bytes later.
    std::memcpy(before.data(), &record, 40);
    EXPECT_EQ(GetAt<std::uint16_t>(before.data(), 0), 40);
    // 0x060B is 1547, the same version value the KS record carries.
    EXPECT_EQ(GetAt<std::uint16_t>(before.data(), 2), 0x060B);

    PINTERFACE asInterface = &record.Header;
    // Written through the header pointer at an offset, as a plug-in holding only that pointer
    // would do it.
    PutAt<std::uint64_t>(asInterface, 32, 0x00007F0012345670ull);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record.Factory), 0x00007F0012345670ull);
    std::array<unsigned char, 40> after;
    std::memcpy(after.data(), &record, 40);
    // Only the first 32 bytes are compared: everything before the factory must be unchanged by the
    // write.
    EXPECT_EQ(std::memcmp(before.data(), after.data(), 32), 0);
}

TEST(KsStreamBufferLayout, CallerWritesBytesUsedAtTwelve) {
    std::array<unsigned char, 32> bytes{};
    // Data sits at 0 and Size at 8; bytes 12 to 15 stay zero and must read back as BytesUsed.
    PutAt<std::uint64_t>(bytes.data(), 0, 0x0000100000000000ull);
    PutAt<std::uint32_t>(bytes.data(), 8, 3840);
    PutAt<std::uint64_t>(bytes.data(), 16, 0x0000200000000000ull);
    KsStreamBuffer buffer;
    std::memcpy(&buffer, bytes.data(), sizeof(buffer));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.Data), 0x0000100000000000ull);
    EXPECT_EQ(buffer.Size, 3840u);
    EXPECT_EQ(buffer.BytesUsed, 0u);
    buffer.BytesUsed = 1920;
    std::memcpy(bytes.data(), &buffer, sizeof(buffer));
    EXPECT_EQ(GetAt<std::uint32_t>(bytes.data(), 12), 1920u);
    // Setting BytesUsed must not disturb the 8 bytes at 16.
    EXPECT_EQ(GetAt<std::uint64_t>(bytes.data(), 16), 0x0000200000000000ull);
}

TEST(KsChannelMapLayout, CountsThenSixtyFourEntries) {
    // 264 bytes is two 4-byte counts plus 64 entries of 4 bytes.
    std::vector<unsigned char> bytes(264);
    PutAt<std::uint32_t>(bytes.data(), 0, 8);
    PutAt<std::uint32_t>(bytes.data(), 4, 4);
    // Entries 0 to 3 map to themselves and the rest are -1. The checks on Map[4] and Map[63]
    // therefore require KS_CHANNEL_MAP_NONE to be -1.
    for (int d = 0; d < 64; ++d) PutAt<std::int32_t>(bytes.data(), 8 + 4 * d, d < 4 ? d : -1);
    KsChannelMap map;
    std::memcpy(&map, bytes.data(), sizeof(map));
    EXPECT_EQ(map.DeviceChannels, 8u);
    EXPECT_EQ(map.StreamChannels, 4u);
    EXPECT_EQ(map.Map[3], 3);
    EXPECT_EQ(map.Map[4], KS_CHANNEL_MAP_NONE);
    EXPECT_EQ(map.Map[63], KS_CHANNEL_MAP_NONE);
}

// Each field of the filter description is written through the record and
// found at its offset, as nembraks reads it.
TEST(KsFilterBlobLayout, FieldsAreFoundAtTheirOffsets) {
    auto blob = std::make_unique<KsFilterBlob>();
    // Zeroing matters because each row copies only `width` bytes, and the bytes around a field
    // must not leak into the comparison.
    std::memset(blob.get(), 0, sizeof(KsFilterBlob));
    blob->Kind = KS_FILTER_KIND_DIGITAL_AUDIO;
    blob->Direction = KS_FILTER_DIRECTION_RENDER;
    blob->ReferenceString[0] = u'p';
    blob->ReferenceString[127] = u'Z';
    blob->FriendlyName[0] = u'S';
    blob->FriendlyName[63] = u'Y';
    blob->PinCategory.Data1 = 0xC0C0C0C0u;
    blob->PinName.Data1 = 0xD0D0D0D0u;
    blob->ChannelCount = 8;
    blob->ProposedChannelCount = 6;
    blob->FormatCount = 5;
    blob->Formats[0].Type = KS_FORMAT_TYPE_PCM24;
    blob->Formats[0].RateCount = 14;
    blob->Formats[0].Rates[13] = 384000;
    blob->Formats[4].Type = KS_FORMAT_TYPE_WMA_PRO;
    blob->Flags = KS_FILTER_FLAG_VOLUME_NODE | KS_FILTER_FLAG_PROPOSED_CHANNEL_COUNT;
    blob->VolumeRanges[0] = {-0x7F0000, 0, 0x100};
    blob->VolumeRanges[63].Step = 0x4242;
    blob->JackCount = 2;
    blob->RegistrySubkey[0] = u'C';
    blob->RegistrySubkey[255] = u'X';
    blob->DeviceObject = reinterpret_cast<PDEVICE_OBJECT>(std::uintptr_t{0x0000ABCDEF000040ull});

    const auto* b = reinterpret_cast<const unsigned char*>(blob.get());
    struct Row {
        const char* field;
        std::size_t offset;
        std::uint64_t expected;
        std::size_t width;
    };
    // Offsets chain field to field. 128 UTF-16 units from 8 end at 264; 64 more end at 392; two
    // 16-byte GUIDs end at 424; three counts reach 436; five 64-byte format entries end at 756.
    // After flags, 64 volume ranges of 12 bytes from 760 end at 1528. The 512-byte subkey from
    // 3324 ends at 3836, and the device object then sits at 3840.
    const Row rows[] = {
        {"kind", 0, 2, 4},
        {"direction", 4, 1, 4},
        {"reference string[0]", 8, u'p', 2},
        {"reference string[127]", 8 + 254, u'Z', 2},
        {"friendly name[0]", 264, u'S', 2},
        {"friendly name[63]", 264 + 126, u'Y', 2},
        {"pin category", 392, 0xC0C0C0C0u, 4},
        {"pin name", 408, 0xD0D0D0D0u, 4},
        {"channel count", 424, 8, 4},
        {"channel limit", 428, 6, 4},
        {"format count", 432, 5, 4},
        {"format 0 type", 436, 2, 4},
        {"format 0 rate count", 440, 14, 4},
        {"format 0 rate 13", 444 + 13 * 4, 384000, 4},
        {"format 4 type", 436 + 4 * 64, 5, 4},
        {"flags", 756, 0x1000001, 4},
        {"volume range 0 minimum", 760, static_cast<std::uint32_t>(-0x7F0000), 4},
        {"volume range 0 step", 768, 0x100, 4},
        {"volume range 63 step", 760 + 63 * 12 + 8, 0x4242, 4},
        {"jack count", 1528, 2, 4},
        {"registry subkey[0]", 3324, u'C', 2},
        {"registry subkey[255]", 3324 + 510, u'X', 2},
        {"device object", 3840, 0x0000ABCDEF000040ull, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.field);
        std::uint64_t actual = 0;
        // Only `width` bytes are copied into a zeroed 64-bit value. On a little-endian host they
        // fill its low end, so narrow fields compare as plain numbers.
        std::memcpy(&actual, b + row.offset, row.width);
        EXPECT_EQ(actual, row.expected);
    }
}

// nembra writes jacks as {ChannelCount, ChannelMapping, ..., PortConnection}
// from 1532; nembraks reads 28-byte jack descriptions from 1536 whose seventh
// word it ignores. Both views must name the same bytes.
TEST(KsFilterBlobLayout, JackDescriptionsReadFromByte1536) {
    auto blob = std::make_unique<KsFilterBlob>();
    std::memset(blob.get(), 0, sizeof(KsFilterBlob));
    blob->JackCount = 3;
    for (ULONG j = 0; j < 3; ++j) {
        // Every jack gets different values, so reading the wrong jack or the wrong word shows up.
        blob->Jacks[j] = {2 + j, 0x3u << (2 * j), 0x100 + j, 1, 1, 0, 10 + j};
    }
    const auto* b = reinterpret_cast<const unsigned char*>(blob.get());
    for (ULONG j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        // 1536 + 28j is 4 bytes past the start of jack j at 1532 + 28j, which is its
        // ChannelMapping. The other view's seventh word, at +24, is therefore the next jack's
        // ChannelCount.
        const std::size_t at = 1536 + 28 * j;
        EXPECT_EQ(GetAt<std::uint32_t>(b, at + 0), blob->Jacks[j].ChannelMapping);
        EXPECT_EQ(GetAt<std::uint32_t>(b, at + 4), blob->Jacks[j].Color);
        EXPECT_EQ(GetAt<std::uint32_t>(b, at + 8), blob->Jacks[j].ConnectionType);
        EXPECT_EQ(GetAt<std::uint32_t>(b, at + 12), blob->Jacks[j].GeoLocation);
        EXPECT_EQ(GetAt<std::uint32_t>(b, at + 16), blob->Jacks[j].GenLocation);
        EXPECT_EQ(GetAt<std::uint32_t>(b, at + 20), blob->Jacks[j].PortConnection);
    }
    // The last jack's description ends before the registry subkey.
    EXPECT_LE(1536u + 28u * 63u + 24u, 3324u);
}

// The control panel builds blocks as bytes; the plug-in reads the records at
// their offsets. 201's gain sits at the unaligned 10 + 6n.
TEST(DspMixerRequestLayout, OutputGainRecordsArePackedAtSixBytes) {
    // 20 bytes is the 8-byte header plus two 6-byte output-gain records.
    std::vector<unsigned char> block(20);
    PutAt<std::uint32_t>(block.data(), 0, DSP_MIXER_MAGIC);
    PutAt<std::uint32_t>(block.data(), 4, DSP_MIXER_PROPERTY_OUTPUT_GAINS);
    block[8] = DSP_MIXER_KIND_DEV;
    block[9] = 3;
    // The first record starts at 8: kind at 8, index at 9, and the 4-byte gain at 10, which is not
    // 4-byte aligned.
    PutAt<std::int32_t>(block.data(), 10, 0x00800000);
    block[14] = DSP_MIXER_KIND_APP;
    block[15] = 1;
    PutAt<std::int32_t>(block.data(), 16, DSP_MIXER_GAIN_MAX);

    // (20 - 8) / 6 = 2 records.
    ASSERT_EQ(DspMixerOutputGainCount(block.size()), 2u);
    DspMixerOutputGainEntry entries[2];
    for (std::size_t n = 0; n < 2; ++n) {
        // Records are copied out by offset because the gain sits unaligned inside the packed
        // block.
        std::memcpy(&entries[n], block.data() + DspMixerRecordOffset(n, sizeof(DspMixerOutputGainEntry)),
                    sizeof(DspMixerOutputGainEntry));
    }
    EXPECT_EQ(entries[0].OutputKind, DSP_MIXER_KIND_DEV);
    EXPECT_EQ(entries[0].OutputIndex, 3);
    EXPECT_EQ(std::int32_t{entries[0].Gain}, 0x00800000);  // by value: the member is unaligned
    EXPECT_EQ(entries[1].OutputKind, DSP_MIXER_KIND_APP);
    EXPECT_EQ(entries[1].OutputIndex, 1);
    EXPECT_EQ(std::int32_t{entries[1].Gain}, DSP_MIXER_GAIN_MAX);

    // A gain written through a record lands at 10 + 6n.
    entries[1].Gain = -1;
    std::memcpy(block.data() + DspMixerRecordOffset(1, sizeof(DspMixerOutputGainEntry)), &entries[1],
                sizeof(entries[1]));
    EXPECT_EQ(GetAt<std::int32_t>(block.data(), 16), -1);
}

TEST(DspMixerRequestLayout, CrosspointAndMeterRecordsAtEightBytes) {
    // 24 bytes is the header plus two 8-byte records, so record 1 starts at 16 with its gain at
    // 20.
    std::vector<unsigned char> block(24);
    PutAt<std::uint32_t>(block.data(), 0, DSP_MIXER_MAGIC);
    PutAt<std::uint32_t>(block.data(), 4, DSP_MIXER_PROPERTY_CROSSPOINT_GAINS);
    const unsigned char rec1[4] = {DSP_MIXER_KIND_VIRT, 1, DSP_MIXER_KIND_DEV, 7};
    std::memcpy(block.data() + 16, rec1, 4);
    PutAt<std::int32_t>(block.data(), 20, DSP_MIXER_GAIN_UNITY);
    DspMixerCrosspointEntry cp;
    std::memcpy(&cp, block.data() + DspMixerRecordOffset(1, sizeof(cp)), sizeof(cp));
    EXPECT_EQ(cp.InputKind, DSP_MIXER_KIND_VIRT);
    EXPECT_EQ(cp.InputIndex, 1);
    EXPECT_EQ(cp.OutputKind, DSP_MIXER_KIND_DEV);
    EXPECT_EQ(cp.OutputIndex, 7);
    // The gain read back is DSP_MIXER_GAIN_UNITY, which this expectation fixes at 0x01000000.
    EXPECT_EQ(cp.Gain, 0x01000000);

    // The meter is written as record 0 at byte 8. Its 32-bit first field comes first, then kind at
    // 12, index at 13, and the 16-bit level at 14.
    DspMixerMeterEntry meter{1, DSP_MIXER_KIND_DEV, 2, DSP_MIXER_LEVEL_FLOOR};
    std::memcpy(block.data() + 8, &meter, sizeof(meter));
    EXPECT_EQ(GetAt<std::uint32_t>(block.data(), 8), 1u);
    EXPECT_EQ(block[12], DSP_MIXER_KIND_DEV);
    EXPECT_EQ(block[13], 2);
    EXPECT_EQ(GetAt<std::int16_t>(block.data(), 14), -12000);
}

// Record counts follow the block length; bytes after the last whole record
// do not count, and a block shorter than its header carries none.
TEST(DspMixerRequestLayout, RecordCountsFollowTheLength) {
    // Each count is the bytes after the 8-byte header divided by the record size, ignoring any
    // remainder. For example 14 gives one 6-byte gain, and 1032 gives 1024 / 8 = 128 and 1024 / 6
    // = 170 with 4 bytes left over.
    struct Row {
        std::size_t length;
        std::size_t crosspoints, outputGains, meters;
    };
    const Row rows[] = {
        {0, 0, 0, 0},   {7, 0, 0, 0},   {8, 0, 0, 0},   {13, 0, 0, 0}, {14, 0, 1, 0},
        {15, 0, 1, 0},  {16, 1, 1, 1},  {19, 1, 1, 1},  {20, 1, 2, 1}, {23, 1, 2, 1},
        {24, 2, 2, 2},  {1032, 128, 170, 128},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        EXPECT_EQ(DspMixerCrosspointCount(row.length), row.crosspoints);
        EXPECT_EQ(DspMixerOutputGainCount(row.length), row.outputGains);
        EXPECT_EQ(DspMixerMeterCount(row.length), row.meters);
    }
}

}  // namespace
