// Registry access: the typed query routine, raw readers, enumeration,
// recursive deletion, the driver key pair and the persistent-state reset.
#include <errors.h>
#include <registry.h>

#include <cstring>
#include <functional>

#include "kernel_fixture.h"

namespace fwtest {
namespace {

// Every test starts with Parameters\Fixtures open as key_. Tests that close it themselves set it
// to null, so TearDown does not close it a second time before the kernel goes away.
class RegistryTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        key_ = CreateKeyPath(kServiceKey + u"\\Parameters\\Fixtures");
    }
    void TearDown() override {
        if (key_ != nullptr) ZwClose(key_);
        KernelTest::TearDown();
    }

    // The key is opened through IoOpenDriverRegistryKey on the fixture's driver object, the same
    // way the code under test opens it; the caller closes the handle.
    HANDLE OpenDriverKey(DRIVER_REGKEY_TYPE type) {
        HANDLE h = nullptr;
        EXPECT_EQ(IoOpenDriverRegistryKey(driver_, type, KEY_ALL_ACCESS, 0, &h), STATUS_SUCCESS);
        return h;
    }

    HANDLE key_ = nullptr;
};

// Gives the UTF-16 bytes of s without a terminator, followed by extraBytes copies of extra. For
// example, Bytes(u"ab", 1) is five bytes: the four of "ab" and one 'x'.
std::vector<unsigned char> Bytes(const std::u16string& s, std::size_t extraBytes = 0, unsigned char extra = 'x') {
    std::vector<unsigned char> v(s.size() * 2);
    std::memcpy(v.data(), s.data(), v.size());
    for (std::size_t i = 0; i < extraBytes; ++i) v.push_back(extra);
    return v;
}

// Every row is read through RtlQueryRegistryValuesEx and, with that routine
// hidden, through RtlQueryRegistryValues: both must give the same answer.
TEST_F(RegistryTest, QueryRoutineTable) {
    struct Row {
        const char* name;
        ULONG storedType;
        std::vector<unsigned char> data;
        ULONG expectedType;
        u32 capacity;
        NTSTATUS status;      // context status
        // On success this is the number of bytes written; on STATUS_BUFFER_TOO_SMALL it is the
        // number needed. Unterminated "abcd" (8 bytes) needs 10 once its terminator is added, and
        // 5 bytes of "ab" plus 'x' are first cut to 4 bytes and then terminated, which gives 6.
        u32 size;             // context size
        std::vector<unsigned char> output;  // the first `size` bytes on success
    } rows[] = {
        {"5-byte unterminated string gets a terminator", REG_SZ, Bytes(u"ab", 1), REG_SZ, 64, STATUS_SUCCESS, 6,
         Bytes(std::u16string(u"ab\0", 3))},
        {"terminated string", REG_SZ, Bytes(std::u16string(u"hello\0", 6)), REG_SZ, 64, STATUS_SUCCESS, 12,
         Bytes(std::u16string(u"hello\0", 6))},
        {"terminated string exactly fits", REG_SZ, Bytes(std::u16string(u"hello\0", 6)), REG_SZ, 12, STATUS_SUCCESS,
         12, Bytes(std::u16string(u"hello\0", 6))},
        {"string too large: bytes needed, nothing copied", REG_SZ, Bytes(std::u16string(u"hello\0", 6)), REG_SZ, 10,
         STATUS_BUFFER_TOO_SMALL, 12, {}},
        {"unterminated string needs room for the terminator", REG_SZ, Bytes(u"abcd"), REG_SZ, 8,
         STATUS_BUFFER_TOO_SMALL, 10, {}},
        {"one-byte string reads as empty", REG_SZ, {'z'}, REG_SZ, 64, STATUS_SUCCESS, 2, {0, 0}},
        {"string capacity below one character", REG_SZ, Bytes(std::u16string(u"a\0", 2)), REG_SZ, 1,
         STATUS_BUFFER_TOO_SMALL, 4, {}},
        {"expand string read as a string", REG_EXPAND_SZ, Bytes(std::u16string(u"x\0", 2)), REG_SZ, 64,
         STATUS_SUCCESS, 4, Bytes(std::u16string(u"x\0", 2))},
        {"dword stored where a string is expected", REG_DWORD, {1, 0, 0, 0}, REG_SZ, 64, STATUS_OBJECT_TYPE_MISMATCH,
         0, {}},
        {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, REG_DWORD, 4, STATUS_SUCCESS, 4, {0x78, 0x56, 0x34, 0x12}},
        {"binary stored where a dword is expected", REG_BINARY, {1, 2, 3, 4}, REG_DWORD, 4,
         STATUS_OBJECT_TYPE_MISMATCH, 0, {}},
        {"3-byte dword", REG_DWORD, {1, 2, 3}, REG_DWORD, 4, STATUS_UNSUCCESSFUL, 0, {}},
        {"dword capacity too small", REG_DWORD, {1, 2, 3, 4}, REG_DWORD, 2, STATUS_BUFFER_TOO_SMALL, 4, {}},
        {"multi-string shorter than 4 bytes is an empty list", REG_MULTI_SZ, {'a', 0}, REG_MULTI_SZ, 64,
         STATUS_SUCCESS, 4, {0, 0, 0, 0}},
        {"two unterminated characters get two NULs", REG_MULTI_SZ, Bytes(u"ab"), REG_MULTI_SZ, 64, STATUS_SUCCESS, 8,
         Bytes(std::u16string(u"ab\0\0", 4))},
        {"odd length is cut to whole characters first", REG_MULTI_SZ, Bytes(u"ab", 1), REG_MULTI_SZ, 64,
         STATUS_SUCCESS, 8, Bytes(std::u16string(u"ab\0\0", 4))},
        {"well-formed multi-string", REG_MULTI_SZ, Bytes(std::u16string(u"a\0b\0\0", 5)), REG_MULTI_SZ, 64,
         STATUS_SUCCESS, 10, Bytes(std::u16string(u"a\0b\0\0", 5))},
        {"multi-string capacity below two characters", REG_MULTI_SZ, Bytes(std::u16string(u"a\0\0", 3)),
         REG_MULTI_SZ, 3, STATUS_BUFFER_TOO_SMALL, 6, {}},
        {"multi-string too large", REG_MULTI_SZ, Bytes(std::u16string(u"abc\0\0", 5)), REG_MULTI_SZ, 8,
         STATUS_BUFFER_TOO_SMALL, 10, {}},
        {"string stored where a multi-string is expected", REG_SZ, Bytes(std::u16string(u"a\0", 2)), REG_MULTI_SZ, 64,
         STATUS_OBJECT_TYPE_MISMATCH, 0, {}},
        {"unsupported expected type", REG_BINARY, {1, 2}, REG_BINARY, 64, STATUS_INVALID_PARAMETER, 0, {}},
    };
    // Every row runs twice, with RtlQueryRegistryValuesEx available and then hidden. The hiding is
    // not undone here, so the checks after the loop also run with it hidden.
    for (bool hideEx : {false, true}) {
        if (hideEx) simk::HideSystemRoutine(u"RtlQueryRegistryValuesEx");
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (hideEx ? " (RtlQueryRegistryValues)" : " (Ex)"));
            // Every row overwrites the same value V, so no row depends on the one before it.
            SetValue(key_, u"V", row.storedType, row.data.data(), static_cast<ULONG>(row.data.size()));
            // out is filled with 0xEE, so a failure that copies even one byte shows up in out[0].
            // Its 80 bytes exceed the largest capacity in the table, which is 64.
            std::vector<unsigned char> out(80, 0xEE);
            RegistryQueryContext ctx{row.expectedType, out.data(), row.capacity, STATUS_UNSUCCESSFUL};
            // Multi-string rows are read without expansion. The REG_EXPAND_SZ row, read with
            // expansion allowed, is expected back as REG_SZ.
            const bool noExpand = row.expectedType == REG_MULTI_SZ;
            // The query succeeds for every row that exists; the outcome for each value comes back
            // through ctx.status and ctx.size, so a type mismatch or a short buffer does not fail
            // the query itself.
            ASSERT_EQ(QueryRegistryValue(key_, u"V", &ctx, noExpand), STATUS_SUCCESS);
            EXPECT_EQ(ctx.status, row.status);
            if (row.status == STATUS_SUCCESS || row.status == STATUS_BUFFER_TOO_SMALL) {
                EXPECT_EQ(ctx.size, row.size);
            }
            if (row.status == STATUS_SUCCESS) {
                EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + row.size), row.output);
            } else {
                EXPECT_EQ(out[0], 0xEE) << "nothing may be copied on failure";
            }
        }
    }

    // A missing value fails the query itself rather than setting ctx. Called directly, the routine
    // answers STATUS_INVALID_PARAMETER both for a null context and for null data.
    RegistryQueryContext ctx{REG_DWORD, nullptr, 4, STATUS_UNSUCCESSFUL};
    EXPECT_EQ(QueryRegistryValue(key_, u"Missing", &ctx, false), STATUS_OBJECT_NAME_NOT_FOUND);
    unsigned char data[4] = {};
    EXPECT_EQ(RegistryQueryRoutine(nullptr, REG_DWORD, data, 4, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RegistryQueryRoutine(nullptr, REG_DWORD, nullptr, 4, nullptr, &ctx), STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryTest, TypedReadersKeepTheDefaultOnBadValues) {
    SetDword(key_, u"Good", 42);
    unsigned char binary[4] = {9, 9, 9, 9};
    SetValue(key_, u"Binary", REG_BINARY, binary, 4);
    SetValue(key_, u"Short", REG_DWORD, binary, 3);

    struct Row {
        const char16_t* name;
        NTSTATUS status;
        u32 value;
    } rows[] = {
        {u"Good", STATUS_SUCCESS, 42},
        {u"Missing", STATUS_OBJECT_NAME_NOT_FOUND, 7},
        {u"Binary", STATUS_OBJECT_TYPE_MISMATCH, 7},
        {u"Short", STATUS_UNSUCCESSFUL, 7},
    };
    // Each row starts from 7, and every failure must leave that default in place: a missing value,
    // a REG_BINARY value, or a 3-byte REG_DWORD, which answers STATUS_UNSUCCESSFUL.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name, row.name + std::char_traits<char16_t>::length(row.name)).c_str());
        u32 value = 7;
        EXPECT_EQ(ReadRegistryDword(key_, row.name, &value), row.status);
        EXPECT_EQ(value, row.value);
    }

    WCHAR text[8];
    // A zero capacity is refused before anything is read.
    EXPECT_EQ(ReadRegistryString(key_, u"Good", text, 0), STATUS_INVALID_PARAMETER);
    SetString(key_, u"Text", u"abc");
    EXPECT_EQ(ReadRegistryString(key_, u"Text", text, 8), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"abc");
    // A capacity of 3 characters cannot hold "abc" together with its terminator.
    EXPECT_EQ(ReadRegistryString(key_, u"Text", text, 3), STATUS_BUFFER_TOO_SMALL);

    // A multi-string read as a string arrives one string per call and keeps
    // the last one.
    const std::u16string multi(u"first\0sec\0\0", 11);
    SetValue(key_, u"Multi", REG_MULTI_SZ, multi.data(), static_cast<ULONG>(multi.size() * 2));
    // "first" fits in 8 characters with its terminator, but "sec" overwrites it, so only the last
    // string remains in text.
    EXPECT_EQ(ReadRegistryString(key_, u"Multi", text, 8), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"sec");

    SetValue(key_, u"ValidSoundDeviceProfiles", REG_MULTI_SZ, multi.data(), static_cast<ULONG>(multi.size() * 2));
    WCHAR profiles[32];
    // ReadValidSoundDeviceProfiles hands back the whole list, embedded and double terminators
    // included, so all 11 characters fit into 32, while a capacity of 1 is refused.
    EXPECT_EQ(ReadValidSoundDeviceProfiles(key_, profiles, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ReadValidSoundDeviceProfiles(key_, profiles, 32), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(profiles, 11), multi);

    SetString(key_, u"Guid", u"{12345678-9ABC-DEF0-1122-334455667788}");
    SetString(key_, u"NotGuid", u"hello");
    GUID guid{};
    ASSERT_EQ(ReadRegistryGuid(key_, u"Guid", &guid), STATUS_SUCCESS);
    // Data1 holds the first group as one number, and Data4[7] holds the last byte pair of the
    // string.
    EXPECT_EQ(guid.Data1, 0x12345678u);
    EXPECT_EQ(guid.Data4[7], 0x88);
    EXPECT_FALSE(NT_SUCCESS(ReadRegistryGuid(key_, u"NotGuid", &guid)));
    EXPECT_EQ(ReadRegistryGuid(key_, u"Missing", &guid), STATUS_OBJECT_NAME_NOT_FOUND);
    // Both pool tags count zero after every reader, on the failing paths as well as the successful
    // ones.
    EXPECT_EQ(PoolCount("KnSB"), 0u);
    EXPECT_EQ(PoolCount("KnRg"), 0u);
}

// Every numeric value goes through one row reader: each store kind at its
// edges, and a ranged value outside its range keeps the default, answers
// STATUS_INVALID_PARAMETER and is written to the event log once.
TEST_F(RegistryTest, DwordRowsStoreByKindAndLogWhatIsOutOfRange) {
    struct Row {
        const char* what;
        RegistryStore store;
        u32 low, high;
        // low and high matter only for Clamp, Range and Present. For example, Clamp with [8, 64]
        // turns 1 into 8 and 0xFFFFFFFF into 64, while Range with [1, 13] rejects 0 and keeps the
        // default.
        u32 stored;    // what the registry holds
        NTSTATUS status;
        // Flag turns 0x100 into 1. Byte saturates 0x1FF at 255. LowByte keeps the low 8 bits of
        // 0x1FF, which is 0xFF. Word keeps all 32 bits.
        u32 field;     // the field afterwards (default 7)
        bool logged;
    } rows[] = {
        {"flag", RegistryStore::Flag, 0, 0, 0x100, STATUS_SUCCESS, 1, false},
        {"byte saturates", RegistryStore::Byte, 0, 0, 0x1FF, STATUS_SUCCESS, 255, false},
        {"low byte", RegistryStore::LowByte, 0, 0, 0x1FF, STATUS_SUCCESS, 0xFF, false},
        {"word", RegistryStore::Word, 0, 0, 0xFFFFFFFF, STATUS_SUCCESS, 0xFFFFFFFF, false},
        {"clamp below", RegistryStore::Clamp, 8, 64, 1, STATUS_SUCCESS, 8, false},
        {"clamp above", RegistryStore::Clamp, 8, 64, 0xFFFFFFFF, STATUS_SUCCESS, 64, false},
        {"range at its low end", RegistryStore::Range, 1, 13, 1, STATUS_SUCCESS, 1, false},
        {"range at its high end", RegistryStore::Range, 1, 13, 13, STATUS_SUCCESS, 13, false},
        {"range below", RegistryStore::Range, 1, 13, 0, STATUS_INVALID_PARAMETER, 7, true},
        {"range above", RegistryStore::Range, 1, 13, 0xFFFFFFFF, STATUS_INVALID_PARAMETER, 7, true},
        {"present inside", RegistryStore::Present, 0, 64, 64, STATUS_SUCCESS, 64, false},
        {"present above", RegistryStore::Present, 0, 64, 65, STATUS_INVALID_PARAMETER, 7, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetDword(key_, u"Value", row.stored);
        // The log is cleared before each row, so the count below sees only that row's entry.
        simk::ClearErrorLog();
        u32 word = 7;
        u8 byte = 7;
        // Present starts with value 7 and present 0. An in-range read sets both; an out-of-range
        // read leaves both unchanged.
        PresentU32 present{7, 0};
        // Flag, Byte and LowByte write a single byte and so get the u8 target, Present writes a
        // PresentU32, and every other kind writes a u32.
        const bool small = row.store == RegistryStore::Flag || row.store == RegistryStore::Byte ||
                           row.store == RegistryStore::LowByte;
        void* target = small ? static_cast<void*>(&byte)
                             : row.store == RegistryStore::Present ? static_cast<void*>(&present) : &word;
        // The driver object is passed so the out-of-range entry can be written to its error log.
        EXPECT_EQ(ReadRegistryDwordRow(key_, {u"Value", row.store, target, row.low, row.high}, driver_), row.status);
        const u32 field = small ? byte : row.store == RegistryStore::Present ? present.value : word;
        EXPECT_EQ(field, row.field);
        if (row.store == RegistryStore::Present) {
            EXPECT_EQ(present.present, row.logged ? 0 : 1);
        }
        const auto log = simk::ErrorLog();
        ASSERT_EQ(log.size(), row.logged ? 1u : 0u);
        if (row.logged) {
            EXPECT_NE(log[0].text.find(u"Registry value Value out of range"), std::u16string::npos);
        }
    }
    // A missing value and one of another type leave the field and log nothing.
    simk::ClearErrorLog();
    SetString(key_, u"Text", u"12");
    u32 word = 7;
    EXPECT_EQ(ReadRegistryDwordRow(key_, {u"Missing", RegistryStore::Range, &word, 1, 2}, driver_),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ReadRegistryDwordRow(key_, {u"Text", RegistryStore::Range, &word, 1, 2}, driver_),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(word, 7u);
    EXPECT_TRUE(simk::ErrorLog().empty());
}

TEST_F(RegistryTest, ReadRegistryBinaryCapacities) {
    // The capacity is in bytes. With n = 8, a value up to three bytes longer is cut to 8 bytes and
    // succeeds, while one four or more bytes longer answers STATUS_BUFFER_OVERFLOW with length 0.
    constexpr u32 n = 8;
    struct Row {
        const char* name;
        u32 valueBytes;
        u32 capacity;
        NTSTATUS status;
        u32 length;
    } rows[] = {
        {"shorter than the capacity", 3, n, STATUS_SUCCESS, 3},
        {"exactly the capacity", n, n, STATUS_SUCCESS, n},
        {"capacity + 3 copies the capacity", n + 3, n, STATUS_SUCCESS, n},
        {"capacity + 4 overflows", n + 4, n, STATUS_BUFFER_OVERFLOW, 0},
        {"zero capacity", 3, 0, STATUS_INVALID_PARAMETER, 0},
        {"capacity with the top bit set", 3, 0x80000004u, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<unsigned char> value(row.valueBytes);
        // The bytes are numbered 1 upwards, so the loop below shows that the copied bytes start at
        // the beginning of the value and keep their order.
        for (u32 i = 0; i < row.valueBytes; ++i) value[i] = static_cast<unsigned char>(i + 1);
        SetValue(key_, u"Blob", REG_DWORD, value.data(), row.valueBytes);  // the type is ignored
        unsigned char out[16] = {};
        u32 length = 0;
        EXPECT_EQ(ReadRegistryBinary(key_, u"Blob", out, row.capacity, &length), row.status);
        EXPECT_EQ(length, row.length);
        for (u32 i = 0; i < row.length; ++i) EXPECT_EQ(out[i], i + 1);
    }
    u32 length = 0;
    unsigned char out[4];
    EXPECT_EQ(ReadRegistryBinary(key_, u"Missing", out, 4, &length), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(PoolCount("KnRg"), 0u);
}

TEST_F(RegistryTest, EnumerateSubkeyNameCapacities) {
    // The capacity is in characters and includes the terminator: with 6, "abcde" fits and "abcdef"
    // overflows, leaving out empty. Refused capacities leave out untouched as "?".
    constexpr u32 n = 6;
    struct Row {
        const char* name;
        std::u16string subkey;
        u32 capacity;
        NTSTATUS status;
        std::u16string output;
    } rows[] = {
        {"n - 1 characters fit", u"abcde", n, STATUS_SUCCESS, u"abcde"},
        {"exactly n characters overflow", u"abcdef", n, STATUS_BUFFER_OVERFLOW, u""},
        {"far longer overflows", u"abcdefghijklmnop", n, STATUS_BUFFER_OVERFLOW, u""},
        {"capacity below 2", u"a", 1, STATUS_INVALID_PARAMETER, u"?"},
        {"capacity above the limit", u"a", 0x40000000u, STATUS_INVALID_PARAMETER, u"?"},
    };
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own parent, Enum0 to Enum4, so index 0 names only that row's subkey
        // and index 1 is past the end.
        const std::u16string parent = kServiceKey + u"\\Parameters\\Enum" + static_cast<char16_t>(u'0' + round++);
        // CreateKeyPath returns a handle to the new child, which is closed at once; the parent is
        // then opened for enumeration.
        HANDLE p = CreateKeyPath(parent + u"\\" + row.subkey);
        ZwClose(p);
        p = OpenKeyPath(parent);
        WCHAR out[32] = {u'?', 0};
        EXPECT_EQ(EnumerateSubkeyName(p, 0, out, row.capacity), row.status);
        EXPECT_EQ(std::u16string(out), row.output);
        EXPECT_EQ(EnumerateSubkeyName(p, 1, out, 32), STATUS_NO_MORE_ENTRIES);
        ZwClose(p);
    }
}

TEST_F(RegistryTest, DeleteAllValuesAndNestedSubkeys) {
    // A value three levels deep and a sibling key D check that subkey deletion reaches nested keys
    // and every sibling.
    HANDLE nested = CreateKeyPath(kServiceKey + u"\\Parameters\\Fixtures\\A\\B\\C");
    SetDword(nested, u"deep", 1);
    ZwClose(nested);
    nested = CreateKeyPath(kServiceKey + u"\\Parameters\\Fixtures\\D");
    ZwClose(nested);
    for (int i = 0; i < 5; ++i) SetDword(key_, std::u16string(u"v") + static_cast<char16_t>(u'0' + i), i);
    // A value name longer than the first buffer (524 bytes) makes it grow.
    SetDword(key_, std::u16string(300, u'n'), 1);

    EXPECT_EQ(DeleteAllRegistryValues(key_), STATUS_SUCCESS);
    EXPECT_TRUE(ValueNames(key_).empty());
    EXPECT_EQ(DeleteAllRegistrySubkeys(key_), STATUS_SUCCESS);
    EXPECT_TRUE(SubkeyNames(key_).empty());
    EXPECT_EQ(PoolCount("KnRg"), 0u);
    EXPECT_EQ(PoolCount("KnSB"), 0u);
}

TEST_F(RegistryTest, OpenAsioInstanceKeys) {
    HANDLE settings = CreateKeyPath(kServiceKey + u"\\Parameters\\Settings\\AsioInstance2");
    SetDword(settings, u"FromInstall", 5);
    ZwClose(settings);

    // driverPair starts with only the driver object. OpenAsioInstanceKeys opens the driver keys
    // into it on the first call and keeps them for the second call.
    DriverKeyPair driverPair{};
    driverPair.driverObject = driver_;
    DriverKeyPair instance{};
    // Only the Parameters side exists: one handle, success.
    ASSERT_EQ(OpenAsioInstanceKeys(&driverPair, &instance, u"Settings", 2, false, false), STATUS_SUCCESS);
    EXPECT_NE(instance.parameters, nullptr);
    EXPECT_EQ(instance.persistentState, nullptr);
    u32 value = 0;
    EXPECT_EQ(ReadRegistryDword(instance.parameters, u"FromInstall", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 5u);

    // The driver pair is open read-only now; asking for write access reopens
    // it, so the instance key is created under PersistentState and writable.
    ASSERT_EQ(OpenAsioInstanceKeys(&driverPair, &instance, u"Settings", 3, true, true), STATUS_SUCCESS);
    ASSERT_NE(instance.persistentState, nullptr);
    // AsioInstance3 exists nowhere under Parameters, so that side of the instance pair stays null.
    EXPECT_EQ(instance.parameters, nullptr);
    EXPECT_EQ(driverPair.writable, 1u);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Chosen");
    ULONG chosen = 9;
    EXPECT_EQ(ZwSetValueKey(instance.persistentState, &name, 0, REG_DWORD, &chosen, 4), STATUS_SUCCESS);
    // Both pairs are closed before reopening through IoOpenDriverRegistryKey, so the read-back
    // below goes through a fresh handle.
    instance.Close();
    driverPair.Close();

    HANDLE persistent = OpenDriverKey(DriverRegKeyPersistentState);
    HANDLE created = nullptr;
    // The key is only opened here, not created, so success shows the instance key written through
    // the pair still exists.
    ASSERT_EQ(OpenOrCreateRegistryKey(&created, persistent, u"Settings\\AsioInstance3", KEY_READ, false),
              STATUS_SUCCESS);
    EXPECT_EQ(ReadRegistryDword(created, u"Chosen", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 9u);
    ZwClose(created);
    ZwClose(persistent);
    EXPECT_EQ(PoolCount("KnSB"), 0u);
}

// The key-pair operations' own refusals are the XSTATUS codes that user
// mode sees (the ASIO instance settings hand them on), unchanged by the
// mapping of kernel statuses.
TEST_F(RegistryTest, KeyPairRefusalsAreXstatusCodes) {
    // Settings exists under Parameters, so the rows that reach the registry find it.
    HANDLE settings = CreateKeyPath(kServiceKey + u"\\Parameters\\Settings");
    ZwClose(settings);
    struct Row {
        const char* name;
        std::function<NTSTATUS()> call;
        XSTATUS expected;
    };
    const Row rows[] = {
        {"driver keys without a driver object",
         [] {
             DriverKeyPair pair{};
             return pair.OpenDriverKeys(false);
         },
         XSTATUS_INTERNAL_ERROR},
        {"subkey of a pair with no side open",
         [] {
             DriverKeyPair parentless{};
             DriverKeyPair child{};
             return child.OpenSubkey(parentless, u"Settings", false, false);
         },
         XSTATUS_INVALID_HANDLE},
        {"ASIO instance keys without a driver object",
         [] {
             DriverKeyPair pair{};
             DriverKeyPair instance{};
             return OpenAsioInstanceKeys(&pair, &instance, u"Settings", 0, false, false);
         },
         XSTATUS_INTERNAL_ERROR},
        {"no memory for the instance key name",
         [this] {
             DriverKeyPair pair{};
             pair.driverObject = driver_;
             DriverKeyPair instance{};
             // A fault on the pooltag::kString tag makes the allocation of the instance key name
             // fail. The faults are cleared before the pairs are closed, so closing runs without
             // the fault.
             simk::InjectPoolFault(pooltag::kString);
             NTSTATUS status = OpenAsioInstanceKeys(&pair, &instance, u"Settings", 0, false, false);
             simk::ClearFaults();
             instance.Close();
             pair.Close();
             return status;
         },
         XSTATUS_NO_MEMORY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const NTSTATUS status = row.call();
        EXPECT_EQ(static_cast<XSTATUS>(status), row.expected);
        EXPECT_EQ(MapStatusToXstatus(status, 0), row.expected);
    }
    // Each row closes whatever it opened, so key_ must be the only key handle left.
    EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Key), 1u) << "only the fixture's key is open";
}

// ---------------------------------------------------------------------------

struct StoredTag {
    // None writes no StateTag. Binary stores the text and its terminator as REG_BINARY, so its
    // bytes match a string tag but its type differs.
    enum Kind { None, String, Dword, Binary } kind = None;
    std::u16string text;
};

void WriteTag(HANDLE key, const StoredTag& tag) {
    switch (tag.kind) {
    case StoredTag::None:
        break;
    case StoredTag::String:
        SetString(key, u"StateTag", tag.text);
        break;
    case StoredTag::Dword:
        SetDword(key, u"StateTag", 1);
        break;
    case StoredTag::Binary:
        SetValue(key, u"StateTag", REG_BINARY, tag.text.c_str(), static_cast<ULONG>((tag.text.size() + 1) * 2));
        break;
    }
}

TEST_F(RegistryTest, ResetPersistentStateOnNewTag) {
    const std::u16string longTag(300, u't');  // 602 bytes with its terminator
    // Tags are compared exactly and case-sensitively. A missing or non-string installed tag leaves
    // the state alone, and a missing or non-string stored tag counts as different. The
    // 300-character tags exercise values longer than a small fixed buffer.
    struct Row {
        const char* name;
        StoredTag installed;
        StoredTag stored;
        bool cleared;
    } rows[] = {
        {"equal tags", {StoredTag::String, u"v1"}, {StoredTag::String, u"v1"}, false},
        {"different tags", {StoredTag::String, u"v2"}, {StoredTag::String, u"v1"}, true},
        {"tags differing only in case", {StoredTag::String, u"V1"}, {StoredTag::String, u"v1"}, true},
        {"stored tag is a prefix", {StoredTag::String, u"v12"}, {StoredTag::String, u"v1"}, true},
        {"no stored tag", {StoredTag::String, u"v1"}, {}, true},
        {"stored tag of another type", {StoredTag::String, u"v1"}, {StoredTag::Binary, u"v1"}, true},
        {"no installed tag", {}, {StoredTag::String, u"v1"}, false},
        {"installed tag of another type", {StoredTag::Dword, u""}, {StoredTag::String, u"v1"}, false},
        {"long equal tags", {StoredTag::String, longTag}, {StoredTag::String, longTag}, false},
        {"long different tags", {StoredTag::String, longTag}, {StoredTag::String, u"short"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HANDLE parameters = OpenDriverKey(DriverRegKeyParameters);
        HANDLE persistent = OpenDriverKey(DriverRegKeyPersistentState);
        // Each row starts from empty value lists on both keys and no subkeys under
        // PersistentState. The Fixtures subkey under Parameters stays.
        DeleteAllRegistryValues(parameters);
        DeleteAllRegistryValues(persistent);
        DeleteAllRegistrySubkeys(persistent);
        WriteTag(parameters, row.installed);
        WriteTag(persistent, row.stored);
        // Marker and the nested Settings\AsioInstance0\Deep show whether the reset cleared both
        // the values and the subkeys at every depth.
        SetDword(persistent, u"Marker", 1);
        HANDLE sub = nullptr;
        ASSERT_EQ(OpenOrCreateRegistryKey(&sub, persistent, u"Settings", KEY_ALL_ACCESS, true), STATUS_SUCCESS);
        HANDLE subsub = nullptr;
        ASSERT_EQ(OpenOrCreateRegistryKey(&subsub, sub, u"AsioInstance0", KEY_ALL_ACCESS, true), STATUS_SUCCESS);
        SetDword(subsub, u"Deep", 1);
        ZwClose(subsub);
        ZwClose(sub);

        EXPECT_EQ(ResetPersistentStateOnNewTag(driver_), STATUS_SUCCESS);

        EXPECT_EQ(ValueExists(persistent, u"Marker"), !row.cleared);
        EXPECT_EQ(SubkeyNames(persistent).empty(), row.cleared);
        // After a clear, the installed tag must be the only trace left, written back as REG_SZ.
        if (row.cleared) {
            alignas(8) unsigned char buffer[1024];
            ULONG result = 0;
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"StateTag");
            ASSERT_EQ(ZwQueryValueKey(persistent, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
                      STATUS_SUCCESS);
            auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
            EXPECT_EQ(info->Type, static_cast<ULONG>(REG_SZ));
            EXPECT_EQ(info->DataLength, (row.installed.text.size() + 1) * 2) << "the tag is written with its terminator";
            EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(info->Data)), row.installed.text);
        }
        ZwClose(parameters);
        ZwClose(persistent);
        EXPECT_EQ(PoolCount("KnRg"), 0u);
        EXPECT_EQ(PoolCount("KnSB"), 0u);
    }
}

TEST_F(RegistryTest, ResetFailsWithoutParametersKey) {
    // key_ is closed and set to null so that TearDown does not close it again. Parameters' subkeys
    // are deleted before the key itself, because ZwDeleteKey does not delete a key that still has
    // subkeys.
    ZwClose(key_);
    key_ = nullptr;
    HANDLE parameters = OpenDriverKey(DriverRegKeyParameters);
    ASSERT_EQ(DeleteAllRegistrySubkeys(parameters), STATUS_SUCCESS);
    ASSERT_EQ(ZwDeleteKey(parameters), STATUS_SUCCESS);
    ZwClose(parameters);
    EXPECT_FALSE(NT_SUCCESS(ResetPersistentStateOnNewTag(driver_)));
}

}  // namespace
}  // namespace fwtest
