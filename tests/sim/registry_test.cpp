// The Zw* key routines: information classes and their buffer rules, access
// enforcement per handle, leaf-only creation, enumeration order, deletion.
// A registry that is laxer than Windows hides driver faults (a write through a
// read-only handle, a recursive delete that never has to recurse), so each
// rule here is one a driver can get wrong.

#include "machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Exercises the simulated Zw key routines, building a fresh sim::Machine for each test with one
// service key already made through simreg. The fixture's Open and Create wrap ZwOpenKey and
// ZwCreateKey and record every handle they return, so TearDown closes it before the machine goes
// away. Tests arrange state either directly through simreg or through Zw calls, then check it
// through the other path. They assert status codes, reported lengths and the exact bytes written.
// Str builds UNICODE_STRING views that point into the caller's storage, so that storage must
// outlive each call.
const std::u16string kBase = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\regtest";

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // The machine is created before the base key, so every test starts from a registry that
        // holds kBase.
        machine_ = std::make_unique<sim::Machine>();
        simreg::CreateKey(kBase);
    }
    void TearDown() override {
        // Recorded handles are closed while the machine that issued them still exists, which is
        // why this line comes before the reset.
        for (HANDLE h : handles_) ZwClose(h);
        machine_.reset();
    }

    // With a root handle the path is relative to that open key. Only a successful open is
    // recorded, so a failed call leaves nothing for TearDown to close.
    NTSTATUS Open(const std::u16string& path, ACCESS_MASK access, HANDLE* h, HANDLE root = nullptr) {
        UNICODE_STRING name = Str(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        NTSTATUS status = ZwOpenKey(h, access, &oa);
        if (NT_SUCCESS(status)) handles_.push_back(*h);
        return status;
    }
    // Keys are created non-volatile with no class. The disposition pointer may be null when a test
    // does not check it.
    NTSTATUS Create(const std::u16string& path, ACCESS_MASK access, HANDLE* h, HANDLE root = nullptr,
                    ULONG* disposition = nullptr) {
        UNICODE_STRING name = Str(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        NTSTATUS status = ZwCreateKey(h, access, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
        if (NT_SUCCESS(status)) handles_.push_back(*h);
        return status;
    }
    // Counts char16_t units up to the terminator, and Length is in bytes, so u"four" gives 8.
    // MaximumLength equals Length, so the terminator is not counted.
    static UNICODE_STRING Str(const char16_t* literal) {  // static storage: the view stays valid
        std::size_t n = 0;
        while (literal[n]) ++n;
        return UNICODE_STRING{static_cast<USHORT>(n * 2), static_cast<USHORT>(n * 2), const_cast<PWSTR>(literal)};
    }
    // The view points into s, so s must outlive every use of the returned string.
    static UNICODE_STRING Str(const std::u16string& s) {
        UNICODE_STRING u;
        u.Length = static_cast<USHORT>(s.size() * 2);
        u.MaximumLength = u.Length;
        u.Buffer = const_cast<PWSTR>(s.c_str());
        return u;
    }
    // Passes the value's type and raw bytes through unchanged, so malformed data reaches
    // ZwSetValueKey as it is.
    NTSTATUS Set(HANDLE h, const std::u16string& name, const simreg::Value& v) {
        UNICODE_STRING n = Str(name);
        return ZwSetValueKey(h, &n, 0, v.type, const_cast<uint8_t*>(v.data.data()), static_cast<ULONG>(v.data.size()));
    }

    std::unique_ptr<sim::Machine> machine_;
    std::vector<HANDLE> handles_;
};

// The partial-information header is 12 bytes: TitleIndex, Type and DataLength. A DWORD value
// therefore needs 16 bytes in all, and each row probes one boundary around those sizes.
TEST_F(Registry, QueryValuePartialInformationFollowsTheBufferRules) {
    simreg::SetValue(kBase, u"Four", simreg::Dword(0x11223344));
    HANDLE h;
    ASSERT_EQ(STATUS_SUCCESS, Open(kBase, KEY_READ, &h));
    struct Row {
        ULONG length;
        NTSTATUS status;
        ULONG dataCopied;  // bytes of data written
    } rows[] = {
        {0, STATUS_BUFFER_TOO_SMALL, 0},   // nothing fits
        {11, STATUS_BUFFER_TOO_SMALL, 0},  // the 12-byte header does not fit
        {12, STATUS_BUFFER_OVERFLOW, 0},   // header only
        {14, STATUS_BUFFER_OVERFLOW, 2},   // header and the start of the data
        {16, STATUS_SUCCESS, 4},
        {40, STATUS_SUCCESS, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.length);
        // The 0xEE fill shows any byte the call wrote, including bytes past what it should copy.
        std::vector<UCHAR> buffer(64, 0xEE);
        ULONG result = 0;
        UNICODE_STRING name = Str(u"four");  // names are case-insensitive
        EXPECT_EQ(r.status, ZwQueryValueKey(h, &name, KeyValuePartialInformation, buffer.data(), r.length, &result));
        EXPECT_EQ(16u, result) << "the full size in every case";
        // Type and DataLength are checked only when the whole header fits; below 12 bytes nothing
        // may be written.
        if (r.length >= 12) {
            auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
            EXPECT_EQ(ULONG(REG_DWORD), info->Type);
            EXPECT_EQ(4u, info->DataLength);
            // 0x11223344 stored little-endian, so the first two bytes copied in the 14-byte row
            // are 0x44 0x33.
            const UCHAR expected[4] = {0x44, 0x33, 0x22, 0x11};
            EXPECT_EQ(0, std::memcmp(expected, buffer.data() + 12, r.dataCopied));
        }
        // Checks the first byte after the copied ones. In the 14-byte row that is buffer[14], and
        // in the 0- and 11-byte rows it is buffer[12].
        EXPECT_EQ(0xEE, buffer[12 + r.dataCopied]) << "nothing written past the copied bytes";
    }
    ULONG result = 0;
    UCHAR buffer[32];
    UNICODE_STRING missing = Str(u"Missing");
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
              ZwQueryValueKey(h, &missing, KeyValuePartialInformation, buffer, sizeof(buffer), &result));
}

// Each row is malformed for its type, yet the stored bytes must match exactly, with no padding,
// terminator or conversion.
TEST_F(Registry, ValuesKeepTheirBytesExactly) {
    HANDLE h;
    ASSERT_EQ(STATUS_SUCCESS, Open(kBase, KEY_READ | KEY_WRITE, &h));
    const std::vector<std::pair<std::u16string, simreg::Value>> rows = {
        {u"OddSz", simreg::Raw(REG_SZ, {'a', 0, 'b', 0, 'c'})},           // 5 bytes, no terminator
        {u"ShortDword", simreg::Raw(REG_DWORD, {1, 2, 3})},               // 3-byte DWORD
        {u"Odd", simreg::Raw(0x1234, {9, 8, 7})},                         // unknown type
        {u"Empty", simreg::Raw(REG_BINARY, {})},                           // zero length
        {u"Multi", simreg::Raw(REG_MULTI_SZ, {'x', 0, 'y', 0})},           // unterminated list
    };
    for (const auto& [name, v] : rows) ASSERT_EQ(STATUS_SUCCESS, Set(h, name, v));
    for (const auto& [name, v] : rows) {
        SCOPED_TRACE(simreg::ToUtf8(name));
        auto stored = simreg::GetValue(kBase, name);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(v, *stored);
    }
    // Overwriting keeps the value's place in the order.
    ASSERT_EQ(STATUS_SUCCESS, Set(h, u"oddsz", simreg::Dword(5)));
    // Values lists entries in insertion order. Writing through the lowercase name keeps the
    // original spelling and position 0 and replaces the type and data.
    EXPECT_EQ(u"OddSz", simreg::Values(kBase)[0].first);
    EXPECT_EQ(simreg::Dword(5), simreg::Values(kBase)[0].second);
}

// Each row opens the same key with a different mask and tries five operations, each of which needs
// a different right.
TEST_F(Registry, AccessIsEnforcedPerHandle) {
    simreg::SetValue(kBase, u"V", simreg::Dword(1));
    simreg::CreateKey(kBase + u"\\Child");
    struct Row {
        const char* what;
        ACCESS_MASK access;
        NTSTATUS query, set, deleteValue, createSubkey, enumerateKeys;
    } rows[] = {
        {"read", KEY_READ, STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED,
         STATUS_SUCCESS},
        {"write", KEY_WRITE, STATUS_ACCESS_DENIED, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS,
         STATUS_ACCESS_DENIED},
        {"set value only", KEY_READ | KEY_SET_VALUE, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS,
         STATUS_ACCESS_DENIED, STATUS_SUCCESS},
        {"read-write", KEY_READ | KEY_WRITE, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS,
         STATUS_SUCCESS},
        {"generic read", GENERIC_READ, STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED,
         STATUS_ACCESS_DENIED, STATUS_SUCCESS},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The previous row may have deleted V or created New, so both are reset and every row
        // starts from the same state.
        simreg::SetValue(kBase, u"V", simreg::Dword(1));
        simreg::DeleteKeyTree(kBase + u"\\New");
        HANDLE h;
        ASSERT_EQ(STATUS_SUCCESS, Open(kBase, r.access, &h));
        UCHAR buffer[32];
        ULONG result;
        UNICODE_STRING v = Str(u"V");
        EXPECT_EQ(r.query, ZwQueryValueKey(h, &v, KeyValuePartialInformation, buffer, sizeof(buffer), &result));
        EXPECT_EQ(r.set, Set(h, u"W", simreg::Dword(2)));
        EXPECT_EQ(r.deleteValue, ZwDeleteValueKey(h, &v));
        HANDLE sub = nullptr;
        // Creating New relative to h needs a subkey-creation right on h. The "set value only" row
        // shows that KEY_SET_VALUE does not grant it.
        EXPECT_EQ(r.createSubkey, Create(u"New", KEY_READ, &sub, h));
        EXPECT_EQ(r.enumerateKeys, ZwEnumerateKey(h, 0, KeyBasicInformation, buffer, sizeof(buffer), &result));
    }
    // Opening an existing key by create needs no create right.
    HANDLE h, child;
    ASSERT_EQ(STATUS_SUCCESS, Open(kBase, KEY_READ, &h));
    ULONG disposition = 0;
    // "child" finds the existing "Child" by case-insensitive match, so a read-only parent handle
    // is enough.
    EXPECT_EQ(STATUS_SUCCESS, Create(u"child", KEY_READ, &child, h, &disposition));
    EXPECT_EQ(ULONG(REG_OPENED_EXISTING_KEY), disposition);
}

TEST_F(Registry, CreateMakesOnlyTheLeaf) {
    HANDLE h, sub;
    ASSERT_EQ(STATUS_SUCCESS, Open(kBase, KEY_READ | KEY_WRITE, &h));
    // The intermediate key Settings is missing, so the call fails and creates nothing along the
    // way.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Create(u"Settings\\AsioInstance0", KEY_READ, &sub, h));
    EXPECT_FALSE(simreg::KeyExists(kBase + u"\\Settings"));
    ULONG disposition = 0;
    ASSERT_EQ(STATUS_SUCCESS, Create(u"Settings", KEY_READ | KEY_WRITE, &sub, h, &disposition));
    EXPECT_EQ(ULONG(REG_CREATED_NEW_KEY), disposition);
    EXPECT_EQ(STATUS_SUCCESS, Create(u"Settings\\AsioInstance0", KEY_READ, &sub, h, &disposition));
    EXPECT_EQ(ULONG(REG_CREATED_NEW_KEY), disposition);
    // The path is looked up in different case, which shows the stored names are matched
    // case-insensitively.
    EXPECT_TRUE(simreg::KeyExists(kBase + u"\\SETTINGS\\asioinstance0"));
    // Malformed names are refused, not guessed at.
    for (const char16_t* bad : {u"\\Leading", u"a\\\\b", u"Trailing\\"}) {
        SCOPED_TRACE(simreg::ToUtf8(bad));
        EXPECT_EQ(STATUS_OBJECT_NAME_INVALID, Create(bad, KEY_READ, &sub, h));
    }
    // A Length of 3 bytes is not a whole number of UTF-16 units.
    UNICODE_STRING odd{3, 4, const_cast<PWSTR>(u"ab")};  // odd byte length
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &odd, OBJ_KERNEL_HANDLE, h, nullptr);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, ZwOpenKey(&sub, KEY_READ, &oa));
}

TEST_F(Registry, EnumerationIsByIndexInCreationOrder) {
    HANDLE h;
    ASSERT_EQ(STATUS_SUCCESS, Open(kBase, KEY_ALL_ACCESS, &h));
    for (const char16_t* n : {u"Zeta", u"Alpha", u"Mid"}) ASSERT_EQ(STATUS_SUCCESS, Set(h, n, simreg::Dword(1)));
    // Returns an empty name on failure. NameLength is in bytes, hence the division by 2.
    auto nameAt = [&](ULONG index, NTSTATUS* status) {
        UCHAR buffer[64];
        ULONG result = 0;
        *status = ZwEnumerateValueKey(h, index, KeyValueBasicInformation, buffer, sizeof(buffer), &result);
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        return NT_SUCCESS(*status) ? std::u16string(info->Name, info->NameLength / 2) : std::u16string();
    };
    NTSTATUS status;
    EXPECT_EQ(u"Zeta", nameAt(0, &status));
    EXPECT_EQ(u"Alpha", nameAt(1, &status));
    EXPECT_EQ(u"Mid", nameAt(2, &status));
    nameAt(3, &status);
    EXPECT_EQ(STATUS_NO_MORE_ENTRIES, status);
    UNICODE_STRING zeta = Str(u"Zeta");
    ASSERT_EQ(STATUS_SUCCESS, ZwDeleteValueKey(h, &zeta));
    // Indices are positions in the current list, not stable ids, so Alpha moves from index 1 to
    // index 0.
    EXPECT_EQ(u"Alpha", nameAt(0, &status)) << "after a delete, index 0 is the next entry";

    // Subkeys: name at offset 16, the buffer rules of the value classes.
    simreg::CreateKey(kBase + u"\\LongSubkeyName");
    UCHAR buffer[64];
    ULONG result = 0;
    // KEY_BASIC_INFORMATION has a 16-byte header, and "LongSubkeyName" adds 14 × 2 bytes, making
    // 44. At 15 bytes not even the header fits; at 20 bytes the header and part of the name fit,
    // which gives an overflow instead.
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, ZwEnumerateKey(h, 0, KeyBasicInformation, buffer, 15, &result));
    EXPECT_EQ(16u + 28u, result);
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, ZwEnumerateKey(h, 0, KeyBasicInformation, buffer, 20, &result));
    ASSERT_EQ(STATUS_SUCCESS, ZwEnumerateKey(h, 0, KeyBasicInformation, buffer, sizeof(buffer), &result));
    auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
    EXPECT_EQ(u"LongSubkeyName", std::u16string(info->Name, info->NameLength / 2));
    // Only one subkey exists, so index 1 is past the end.
    EXPECT_EQ(STATUS_NO_MORE_ENTRIES, ZwEnumerateKey(h, 1, KeyBasicInformation, buffer, sizeof(buffer), &result));
}

TEST_F(Registry, DeleteRefusesSubkeysAndLeavesHandlesDeleted) {
    simreg::CreateKey(kBase + u"\\Parent\\Child");
    HANDLE parent, child;
    ASSERT_EQ(STATUS_SUCCESS, Open(kBase + u"\\Parent", KEY_READ | KEY_WRITE, &parent));
    ASSERT_EQ(STATUS_SUCCESS, Open(u"Child", KEY_READ | KEY_WRITE, &child, parent));
    // Parent still has Child, and deletion never recurses.
    EXPECT_EQ(STATUS_CANNOT_DELETE, ZwDeleteKey(parent));
    HANDLE readOnly;
    ASSERT_EQ(STATUS_SUCCESS, Open(kBase + u"\\Parent\\Child", KEY_READ, &readOnly));
    // A read-only handle is refused, while the read-write handle to the same key succeeds below.
    EXPECT_EQ(STATUS_ACCESS_DENIED, ZwDeleteKey(readOnly));
    ASSERT_EQ(STATUS_SUCCESS, ZwDeleteKey(child));
    EXPECT_FALSE(simreg::KeyExists(kBase + u"\\Parent\\Child"));
    // Every operation through a handle of the deleted key says so.
    UCHAR buffer[32];
    ULONG result;
    UNICODE_STRING v = Str(u"V");
    HANDLE sub;
    EXPECT_EQ(STATUS_KEY_DELETED, ZwQueryValueKey(child, &v, KeyValuePartialInformation, buffer, 32, &result));
    EXPECT_EQ(STATUS_KEY_DELETED, Set(child, u"V", simreg::Dword(1)));
    EXPECT_EQ(STATUS_KEY_DELETED, ZwEnumerateValueKey(child, 0, KeyValueBasicInformation, buffer, 32, &result));
    EXPECT_EQ(STATUS_KEY_DELETED, ZwEnumerateKey(child, 0, KeyBasicInformation, buffer, 32, &result));
    EXPECT_EQ(STATUS_KEY_DELETED, Create(u"Sub", KEY_READ, &sub, child));
    EXPECT_EQ(STATUS_KEY_DELETED, ZwDeleteKey(child));
    // Deleting the parent succeeds now because its only subkey was removed through child.
    EXPECT_EQ(STATUS_SUCCESS, ZwDeleteKey(parent)) << "no subkeys left";
    // A key of the same name can be made again; the old handle stays deleted.
    simreg::CreateKey(kBase + u"\\Parent\\Child");
    // The recreated key is a separate object, so the handle to the deleted one keeps failing.
    EXPECT_EQ(STATUS_KEY_DELETED, Set(child, u"V", simreg::Dword(1)));
}

TEST_F(Registry, HandlesAreCheckedAndClosed) {
    // Taken as a baseline because the count is compared by difference, not as an absolute number.
    const std::size_t before = simk::OpenHandleCount(simk::ObjectKind::Key);
    HANDLE h;
    ASSERT_EQ(STATUS_SUCCESS, Open(kBase, KEY_READ, &h));
    EXPECT_EQ(before + 1, simk::OpenHandleCount(simk::ObjectKind::Key));
    // Cleared so that TearDown does not close h a second time after the explicit close.
    handles_.clear();
    EXPECT_EQ(STATUS_SUCCESS, ZwClose(h));
    EXPECT_EQ(before, simk::OpenHandleCount(simk::ObjectKind::Key));
    UCHAR buffer[32];
    ULONG result;
    UNICODE_STRING v = Str(u"V");
    EXPECT_EQ(STATUS_INVALID_HANDLE, ZwQueryValueKey(h, &v, KeyValuePartialInformation, buffer, 32, &result));
    // A handle of another kind is not a key.
    HANDLE event = simk::CreateUserEvent(simk::SystemProcess(), NotificationEvent, false);
    // Only failure is asserted here, not a particular status.
    EXPECT_FALSE(NT_SUCCESS(ZwQueryValueKey(event, &v, KeyValuePartialInformation, buffer, 32, &result)));
}

}  // namespace
