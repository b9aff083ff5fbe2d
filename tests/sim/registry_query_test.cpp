// RtlQueryRegistryValues and RtlQueryRegistryValuesEx: both run every case.
// The drivers' one-value reader depends on the exact delivery: expansion and
// per-string calls without NOEXPAND, raw data in one call with it, REQUIRED,
// a routine failure ending the query, and a valid pointer for empty data.

#include "machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::u16string kKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\querytest\\Parameters";

// Record copies the bytes it is given, so each call can be checked after the query returns.
struct Call {
    std::u16string name;
    ULONG type;
    std::vector<UCHAR> data;
    // Tells a null data pointer apart from a valid pointer with zero length.
    bool nullData;
};

// Passed as the query's Context; answer is returned from every call, so a test can make the
// routine fail.
struct Recorder {
    std::vector<Call> calls;
    NTSTATUS answer = STATUS_SUCCESS;
};

// The trailing unnamed parameter is the entry context, which Record ignores. A null name is
// recorded as "(null)".
NTSTATUS Record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) {
    auto* r = static_cast<Recorder*>(context);
    Call c{name ? std::u16string(name) : std::u16string(u"(null)"), type, {}, data == nullptr};
    if (data) c.data.assign(static_cast<UCHAR*>(data), static_cast<UCHAR*>(data) + length);
    r->calls.push_back(c);
    return r->answer;
}

// For example, "one" gives (3+1)*2 = 8 bytes; the last two stay zero as the terminator.
std::vector<UCHAR> Bytes(const std::u16string& s) {  // with terminator
    std::vector<UCHAR> b((s.size() + 1) * 2, 0);
    std::memcpy(b.data(), s.data(), s.size() * 2);
    return b;
}

using QueryFn = NTSTATUS (*)(ULONG, PCWSTR, PRTL_QUERY_REGISTRY_TABLE, PVOID, PVOID);

// Each test runs once per query routine, named Plain and Ex by the instantiation below.
class RegistryQuery : public ::testing::TestWithParam<QueryFn> {
protected:
    void SetUp() override {
        machine_ = std::make_unique<sim::Machine>();
        // One variable here is known and one is not: the expected result has %SystemRoot% replaced
        // by C:\Windows and %Unknown% left as written.
        simreg::SetValue(kKey, u"Expand", simreg::ExpandSz(u"%SystemRoot%\\system32\\%Unknown%"));
        simreg::SetValue(kKey, u"Multi", simreg::MultiSz({u"one", u"two", u"three"}));
        // A zero-length value, used to check the pointer passed with empty data.
        simreg::SetValue(kKey, u"Empty", simreg::Raw(REG_BINARY, {}));
        simreg::SetValue(kKey, u"Dword", simreg::Dword(7));
        // Bytes 'a',0,0,0 are "a" and its terminator; 'b',0 then ends the data with no final
        // terminator.
        simreg::SetValue(kKey, u"Unterminated", simreg::Raw(REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0}));
        // Length and MaximumLength are byte counts without a terminator.
        UNICODE_STRING name{static_cast<USHORT>(kKey.size() * 2), static_cast<USHORT>(kKey.size() * 2),
                            const_cast<PWSTR>(kKey.c_str())};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        // key_ is opened read-only and serves every RTL_REGISTRY_HANDLE query.
        ASSERT_EQ(STATUS_SUCCESS, ZwOpenKey(&key_, KEY_READ, &oa));
    }
    void TearDown() override {
        ZwClose(key_);
        machine_.reset();
    }

    // The second, zeroed table entry ends the table, so exactly one value is queried.
    NTSTATUS QueryOne(const char16_t* name, ULONG flags, Recorder* r) {
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].QueryRoutine = Record;
        table[0].Flags = flags;
        table[0].Name = const_cast<PWSTR>(name);
        // With RTL_REGISTRY_HANDLE the path argument carries the handle itself, cast to PCWSTR.
        return GetParam()(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key_), table, r, nullptr);
    }

    std::unique_ptr<sim::Machine> machine_;
    HANDLE key_ = nullptr;
};

TEST_P(RegistryQuery, DeliversByTypeAndFlags) {
    // The "dword" row finds the value named "Dword", so value names are matched without regard to
    // case.
    struct Row {
        const char* what;
        const char16_t* name;
        ULONG flags;
        NTSTATUS status;
        std::vector<std::pair<ULONG, std::vector<UCHAR>>> calls;
    } rows[] = {
        {"expand string expanded, delivered as REG_SZ", u"Expand", RTL_QUERY_REGISTRY_REQUIRED, STATUS_SUCCESS,
         {{REG_SZ, Bytes(u"C:\\Windows\\system32\\%Unknown%")}}},
        {"expand string raw with NOEXPAND", u"Expand", RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND,
         STATUS_SUCCESS, {{REG_EXPAND_SZ, Bytes(u"%SystemRoot%\\system32\\%Unknown%")}}},
        {"multi-string one REG_SZ call per string", u"Multi", RTL_QUERY_REGISTRY_REQUIRED, STATUS_SUCCESS,
         {{REG_SZ, Bytes(u"one")}, {REG_SZ, Bytes(u"two")}, {REG_SZ, Bytes(u"three")}}},
        {"multi-string in one call with NOEXPAND", u"Multi", RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND,
         STATUS_SUCCESS, {{REG_MULTI_SZ, simreg::MultiSz({u"one", u"two", u"three"}).data}}},
        {"unterminated multi-string keeps its last string", u"Unterminated", 0, STATUS_SUCCESS,
         {{REG_SZ, Bytes(u"a")}, {REG_SZ, Bytes(u"b")}}},
        {"dword", u"dword", RTL_QUERY_REGISTRY_REQUIRED, STATUS_SUCCESS, {{REG_DWORD, {7, 0, 0, 0}}}},
        {"missing and required", u"Missing", RTL_QUERY_REGISTRY_REQUIRED, STATUS_OBJECT_NAME_NOT_FOUND, {}},
        {"missing, optional, no default: not called", u"Missing", 0, STATUS_SUCCESS, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Recorder r;
        EXPECT_EQ(row.status, QueryOne(row.name, row.flags, &r));
        // ASSERT here keeps the indexing below in bounds.
        ASSERT_EQ(row.calls.size(), r.calls.size());
        for (std::size_t i = 0; i < row.calls.size(); ++i) {
            EXPECT_EQ(row.calls[i].first, r.calls[i].type);
            EXPECT_EQ(row.calls[i].second, r.calls[i].data);
        }
    }
}

// Zero-length data must still arrive with a non-null pointer, with length 0.
TEST_P(RegistryQuery, EmptyDataComesWithAValidPointer) {
    Recorder r;
    ASSERT_EQ(STATUS_SUCCESS, QueryOne(u"Empty", RTL_QUERY_REGISTRY_REQUIRED, &r));
    ASSERT_EQ(1u, r.calls.size());
    EXPECT_FALSE(r.calls[0].nullData);
    EXPECT_TRUE(r.calls[0].data.empty());
}

// The routine's first result ends the query, that status is returned, and the second entry never
// runs.
TEST_P(RegistryQuery, RoutineFailureEndsTheQuery) {
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0].QueryRoutine = Record;
    table[0].Name = const_cast<PWSTR>(u"Dword");
    table[1].QueryRoutine = Record;
    table[1].Name = const_cast<PWSTR>(u"Expand");
    Recorder r;
    r.answer = STATUS_BUFFER_TOO_SMALL;
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, GetParam()(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key_), table, &r, nullptr));
    EXPECT_EQ(1u, r.calls.size()) << "the second entry is never queried";
}

// table[1] has no Name, so it is called once for every value in the key. Six calls are the default
// for Missing plus the five values set in SetUp, Expand first and Unterminated last, in the order
// they were set.
TEST_P(RegistryQuery, AbsolutePathsDefaultsAndDirect) {
    // Absolute path, a default for a missing value, and a whole-key entry.
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    // static keeps the default data alive. With no DefaultLength given, the REG_SZ default arrives
    // with its terminator, as Bytes(u"dflt").
    static const char16_t fallback[] = u"dflt";
    table[0].QueryRoutine = Record;
    table[0].Name = const_cast<PWSTR>(u"Missing");
    table[0].DefaultType = REG_SZ;
    table[0].DefaultData = const_cast<char16_t*>(fallback);
    table[1].QueryRoutine = Record;
    table[1].Flags = RTL_QUERY_REGISTRY_NOEXPAND;  // every value, raw
    Recorder r;
    ASSERT_EQ(STATUS_SUCCESS, GetParam()(RTL_REGISTRY_ABSOLUTE, kKey.c_str(), table, &r, nullptr));
    ASSERT_EQ(6u, r.calls.size());
    EXPECT_EQ(u"Missing", r.calls[0].name);
    EXPECT_EQ(Bytes(u"dflt"), r.calls[0].data);
    EXPECT_EQ(u"Expand", r.calls[1].name);
    EXPECT_EQ(u"Unterminated", r.calls[5].name);

    // Without RTL_REGISTRY_OPTIONAL a missing key fails the query; with it, the same query
    // succeeds.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
              GetParam()(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Nowhere", table, &r, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, GetParam()(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, u"\\Registry\\Machine\\Nowhere",
                                         table, &r, nullptr));

    // DIRECT: a DWORD into a ULONG, a string into a caller's UNICODE_STRING.
    ULONG dword = 0;
    WCHAR text[64] = {};
    // Length 0 and MaximumLength of 128 bytes; the string is written into the caller's text
    // buffer.
    UNICODE_STRING str{0, sizeof(text), text};
    RTL_QUERY_REGISTRY_TABLE direct[3] = {};
    // DIRECT entries have no routine: the value goes straight into EntryContext, so the query gets
    // no context.
    direct[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    direct[0].Name = const_cast<PWSTR>(u"Dword");
    direct[0].EntryContext = &dword;
    direct[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
    direct[1].Name = const_cast<PWSTR>(u"Expand");
    direct[1].EntryContext = &str;
    ASSERT_EQ(STATUS_SUCCESS, GetParam()(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key_), direct, nullptr, nullptr));
    EXPECT_EQ(7u, dword);
    // The direct string is expanded like a routine-delivered one.
    EXPECT_EQ(u"C:\\Windows\\system32\\%Unknown%", std::u16string(str.Buffer, str.Length / 2));
}

// A handle opened with KEY_WRITE only is refused with ACCESS_DENIED, and the routine is never
// called.
TEST_P(RegistryQuery, HandleNeedsQueryAccess) {
    HANDLE writeOnly;
    UNICODE_STRING name{static_cast<USHORT>(kKey.size() * 2), static_cast<USHORT>(kKey.size() * 2),
                        const_cast<PWSTR>(kKey.c_str())};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(STATUS_SUCCESS, ZwOpenKey(&writeOnly, KEY_WRITE, &oa));
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = Record;
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(u"Dword");
    Recorder r;
    EXPECT_EQ(STATUS_ACCESS_DENIED, GetParam()(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(writeOnly), table, &r, nullptr));
    EXPECT_TRUE(r.calls.empty());
    ZwClose(writeOnly);
}

INSTANTIATE_TEST_SUITE_P(BothRoutines, RegistryQuery,
                         ::testing::Values(&RtlQueryRegistryValues, &RtlQueryRegistryValuesEx),
                         [](const ::testing::TestParamInfo<QueryFn>& info) {
                             // The index follows the order of ::testing::Values: 0 is
                             // RtlQueryRegistryValues, 1 is the Ex routine.
                             return info.index == 0 ? std::string("Plain") : std::string("Ex");
                         });

// The drivers look the Ex routine up by name and fall back when it is hidden.
TEST(RegistryQueryLookup, ExFoundByNameUnlessHidden) {
    sim::Machine machine;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"RtlQueryRegistryValuesEx");
    // A lookup by name returns the simulator's own RtlQueryRegistryValuesEx.
    EXPECT_EQ(reinterpret_cast<PVOID>(&RtlQueryRegistryValuesEx), MmGetSystemRoutineAddress(&name));
    // Once hidden, the same lookup returns null.
    simk::HideSystemRoutine(u"RtlQueryRegistryValuesEx");
    EXPECT_EQ(nullptr, MmGetSystemRoutineAddress(&name));
    // ClearFaults runs before the machine is destroyed at the end of the scope.
    simk::ClearFaults();
}

}  // namespace
