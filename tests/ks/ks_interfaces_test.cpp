// The registry values under each interface key of a filter: the proxy
// class, the friendly name and the endpoint values, byte for byte; the
// sound device's endpoint and effects templates copied one level deep; the
// default effects when effects are on and no template names them.
#include "ks_test_support.h"

using namespace kstest;

namespace {

// The template location below the USB device's registry key: WriteTemplates writes under it plus
// "\ks", and Blob copies it into the description's RegistrySubkey.
const std::u16string kSubkey = u"Config\\SoundDeviceProfiles\\Studio\\Out12";

// Each test starts with the USB device and nembra's kernel-streaming child plugged, then creates
// filters from KsFilterBlob descriptions and reads back the registry values under their interface
// keys.
class KsInterfaceValuesTest : public KsDriverTest {
protected:
    void SetUp() override {
        KsDriverTest::SetUp();
        // The USB device is plugged before the child; the assertion below stops a test before any
        // Create if the child gave no callback.
        PlugUsbDevice();
        PlugChild();
        ASSERT_NE(callback_, nullptr);
    }

    // The interface keys of a filter's two interfaces, audio first.
    std::vector<std::u16string> KeysOf(const std::u16string& reference) const {
        std::vector<std::u16string> keys;
        for (const Interface& i : ChildInterfaces()) {
            // One key per interface whose reference string matches, in ChildInterfaces order; no
            // match gives an empty list, which the tests catch by expecting two keys.
            if (i.reference == reference) keys.push_back(InterfaceKey(i.link, i.classGuid));
        }
        return keys;
    }
    // An audio filter with two channels named "Studio Out 1/2"; with templates it carries kSubkey
    // and names usbDevice_ as its device object, without them the filter gets the base values
    // only.
    KsFilterBlob Blob(const std::u16string& reference, ULONG flags, bool withTemplates = true) {
        KsFilterBlob blob = MakeBlob(KS_FILTER_KIND_AUDIO, 1, reference, 2, flags, u"Studio Out 1/2");
        if (withTemplates) {
            std::copy(kSubkey.begin(), kSubkey.end(), blob.RegistrySubkey);
            blob.DeviceObject = usbDevice_;
        }
        return blob;
    }
    void WriteTemplates(bool effects) {
        // Each item seeded below tests one copy rule: the own value of EP and the Deeper key must
        // stay behind, while EP\0, EP\1 and, with effects, FX\0 are copied.
        const std::u16string ks = UsbDeviceKey() + u"\\" + kSubkey + u"\\ks";
        simreg::SetValue(ks + u"\\EP", u"OwnValue", simreg::Dword(7));  // the template key's own value: not copied
        simreg::SetValue(ks + u"\\EP\\0", u"{A45C254E-DF1C-4EFD-8020-67D146A850E0},2", simreg::Sz(u"Studio"));
        simreg::SetValue(ks + u"\\EP\\0", u"Flags", simreg::Dword(3));
        simreg::SetValue(ks + u"\\EP\\0\\Deeper", u"Lost", simreg::Dword(1));  // two levels down: not copied
        // 9000 bytes, so the copy has to handle a value larger than its first data buffer.
        simreg::SetValue(ks + u"\\EP\\1", u"Big", simreg::Binary(std::vector<std::uint8_t>(9000, 0xAB)));
        if (effects) simreg::SetValue(ks + u"\\FX\\0", u"Chain", simreg::MultiSz({u"{1}", u"{2}"}));
    }
    static std::vector<std::u16string> Names(const std::u16string& key) {
        std::vector<std::u16string> names;
        // Names keep the order simreg::Values yields, so the tests below check order as well as
        // contents.
        for (const auto& [name, value] : simreg::Values(key)) names.push_back(name);
        return names;
    }
};

// Written by nembraks under EP\0 of every interface key: kEventDriven as DWORD 1, kAssociation as
// the all-zero GUID string.
const std::u16string kEventDriven = u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},7";
const std::u16string kAssociation = u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},2";

TEST_F(KsInterfaceValuesTest, BothInterfacesCarryTheProxyTheNameAndTheEndpointValues) {
    ASSERT_NE(Create(Blob(u"pcm_out_00_c_00", 0, false)), nullptr);
    const std::vector<std::u16string> keys = KeysOf(u"pcm_out_00_c_00");
    ASSERT_EQ(keys.size(), 2u);
    for (const std::u16string& key : keys) {
        SCOPED_TRACE(simreg::ToUtf8(key));
        // REG_SZ as UTF-16 with the terminator counted.
        EXPECT_EQ(simreg::GetValue(key, u"CLSID"), simreg::Sz(u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}"));
        // The 38-character GUID string plus its terminator is 39 UTF-16 units, 2 bytes each: 78.
        EXPECT_EQ(simreg::GetValue(key, u"CLSID")->data.size(), 78u);
        EXPECT_EQ(simreg::GetValue(key, u"FriendlyName"), simreg::Sz(u"Studio Out 1/2"));
        EXPECT_EQ(simreg::GetValue(key + u"\\EP\\0", kEventDriven), simreg::Dword(1));
        EXPECT_EQ(simreg::GetValue(key + u"\\EP\\0", kAssociation),
                  simreg::Sz(u"{00000000-0000-0000-0000-000000000000}"));
        // Only the two base values sit on the key itself; everything else is below EP.
        EXPECT_EQ(Names(key), (std::vector<std::u16string>{u"CLSID", u"FriendlyName"}));
        EXPECT_EQ(simreg::SubkeyNames(key), std::vector<std::u16string>{u"EP"});
    }
}

TEST_F(KsInterfaceValuesTest, TemplatesAreCopiedOneLevelDeepAndReplaceTheDefaultEffects) {
    WriteTemplates(true);
    struct Row {
        const char* name;
        ULONG flags;
        bool fxCopied;
    } rows[] = {
        {"endpoint template only without effects", 0, false},
        {"effects template replaces the defaults", KS_FILTER_FLAG_AUDIO_EFFECTS, true},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A distinct reference string per row, so each row creates its own filter and interface
        // keys.
        const std::u16string reference = Numbered(u"pcm_out_0", n++, u"_c_00");
        ASSERT_NE(Create(Blob(reference, row.flags)), nullptr);
        for (const std::u16string& key : KeysOf(reference)) {
            const std::u16string ep = key + u"\\EP";
            EXPECT_TRUE(Names(ep).empty()) << "the template key's own values stay behind";
            EXPECT_EQ(simreg::SubkeyNames(ep), (std::vector<std::u16string>{u"0", u"1"}));
            // The driver's own two values come first, then the template's values in their order.
            EXPECT_EQ(Names(ep + u"\\0"), (std::vector<std::u16string>{kEventDriven, kAssociation,
                                                                       u"{A45C254E-DF1C-4EFD-8020-67D146A850E0},2",
                                                                       u"Flags"}));
            EXPECT_TRUE(simreg::SubkeyNames(ep + u"\\0").empty()) << "deeper keys are not copied";
            EXPECT_EQ(simreg::GetValue(ep + u"\\1", u"Big"), simreg::Binary(std::vector<std::uint8_t>(9000, 0xAB)))
                << "a value larger than the first data buffer";
            if (row.fxCopied) {
                EXPECT_EQ(Names(key + u"\\FX\\0"), std::vector<std::u16string>{u"Chain"}) << "no defaults";
                EXPECT_EQ(simreg::GetValue(key + u"\\FX\\0", u"Chain"), simreg::MultiSz({u"{1}", u"{2}"}));
            } else {
                // Without the effects flag no FX key is made, even though an FX template exists.
                EXPECT_FALSE(simreg::KeyExists(key + u"\\FX"));
            }
        }
    }
}

TEST_F(KsInterfaceValuesTest, EffectsWithoutTheirTemplateGetTheNineDefaultsInOrder) {
    struct Row {
        const char* name;
        bool endpointTemplate;
        std::u16string subkey;
    } rows[] = {
        {"endpoint template but no effects template", true, kSubkey},
        {"a sound device key that is not there", false, u"Config\\SoundDeviceProfiles\\Missing\\Out"},
    };
    // No FX template in either row, so the effects flag falls back to the defaults.
    WriteTemplates(false);
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::u16string reference = Numbered(u"pcm_out_1", n++, u"_c_00");
        KsFilterBlob blob = Blob(reference, KS_FILTER_FLAG_AUDIO_EFFECTS);
        // Blob already copied kSubkey (39 characters); the missing path is 38, so without
        // clearing, the copy would leave kSubkey's final '2' behind, giving "...Missing\Out2".
        std::fill(std::begin(blob.RegistrySubkey), std::end(blob.RegistrySubkey), u'\0');
        std::copy(row.subkey.begin(), row.subkey.end(), blob.RegistrySubkey);
        ASSERT_NE(Create(blob), nullptr);
        for (const std::u16string& key : KeysOf(reference)) {
            const std::vector<std::pair<std::u16string, simreg::Value>> expected = {
                {u"{B725F130-47EF-101A-A5F1-02608C9EEBAC},10", simreg::Sz(u"Microsoft Audio Home Theater Effects")},
                {u"{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},1", simreg::Sz(u"{62dc1a93-ae24-464c-a43e-452f824c4250}")},
                {u"{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},2", simreg::Sz(u"{637c490d-eee3-4c0a-973f-371958802da2}")},
                {u"{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},3", simreg::Sz(u"{5860E1C5-F95C-4a7a-8EC8-8AEF24F379A1}")},
                {u"{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},0", simreg::Sz(u"{00000000-0000-0000-0000-000000000000}")},
                {u"{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},5", simreg::Sz(u"{62dc1a93-ae24-464c-a43e-452f824c4250}")},
                {u"{D04E05A6-594B-4fb6-A80D-01AF5EED7D1D},6", simreg::Sz(u"{637c490d-eee3-4c0a-973f-371958802da2}")},
                {u"{D3993A3F-99C2-4402-B5EC-A92A0367664B},5", simreg::MultiSz({u"{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}"})},
                {u"{D3993A3F-99C2-4402-B5EC-A92A0367664B},6", simreg::MultiSz({u"{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}"})},
            };
            // The comparison checks order too: the ",0" entry comes after ",3", so the defaults
            // must be written in exactly this sequence.
            EXPECT_EQ(simreg::Values(key + u"\\FX\\0"), expected);
            // Only the first row finds the endpoint template and copies EP\1; the missing key
            // gives EP\0 alone.
            EXPECT_EQ(simreg::KeyExists(key + u"\\EP\\1"), row.endpointTemplate);
            // The defaults go under FX\0 only, leaving the interface key with just its two base
            // values.
            EXPECT_EQ(Names(key), (std::vector<std::u16string>{u"CLSID", u"FriendlyName"}));
        }
    }
}

// A MIDI port's description names no device object: no template is looked
// for even with a subkey, and MIDI filters have no effects.
TEST_F(KsInterfaceValuesTest, MidiFiltersGetTheBaseValuesOnly) {
    // The effects template is present too, so the empty FX result below is due to the MIDI kind,
    // not to a missing template.
    WriteTemplates(true);
    // Direction 0 and zero channels; MakeBlob sets no device object, and the subkey copied below
    // still leads to no template lookup.
    KsFilterBlob blob = MakeBlob(KS_FILTER_KIND_MIDI, 0, u"midi_in_00_00", 0, KS_FILTER_FLAG_MIDI_SHARED, u"Q6 MIDI IN");
    std::copy(kSubkey.begin(), kSubkey.end(), blob.RegistrySubkey);
    ASSERT_NE(Create(blob), nullptr);
    const std::vector<std::u16string> keys = KeysOf(u"midi_in_00_00");
    ASSERT_EQ(keys.size(), 2u);
    for (const std::u16string& key : keys) {
        // Only the driver's own EP\0, so the template's EP\1 was not copied.
        EXPECT_EQ(simreg::SubkeyNames(key + u"\\EP"), std::vector<std::u16string>{u"0"});
        EXPECT_EQ(Names(key + u"\\EP\\0"), (std::vector<std::u16string>{kEventDriven, kAssociation}));
        EXPECT_FALSE(simreg::KeyExists(key + u"\\FX"));
    }
}

}  // namespace
