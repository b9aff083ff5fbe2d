// Names of the XSTATUS codes.
#include "status_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Converts a null-terminated UTF-16 name to ASCII so it can be compared with the narrow name; any
// unit at or above 0x80 becomes '?', so such a name cannot match an all-ASCII name.
std::string Narrow(const char16_t* s) {
    std::string out;
    for (; *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
    return out;
}

TEST(StatusNames, KnownCodesAndUnknownValues) {
    struct Row {
        std::uint32_t code;
        const char* name;
    } rows[] = {{0, "XSTATUS_SUCCESS"},
                {0xEE000048, "XSTATUS_INVALID_HANDLE"},
                {0xEF000004, "XSTATUS_USBD_STATUS_STALL_PID"},
                {0xEE001006, "XSTATUS_CANNOT_OPEN_INI_FILE"},
                {0xEE001100, "XSTATUS_DFU_STATE_ERROR"},
                {0xEF000F00, "XSTATUS_USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR"},
                {0xEF005000, "XSTATUS_USBD_STATUS_INAVLID_PIPE_FLAGS"},
                {0xAF000200, "XSTATUS_USBD_STATUS_INVALID_URB_FUNCTION"},
                {0xEF100009, "XSTATUS_USBD_STATUS_BAD_ENDPOINT_ADDRESS"},
                {0xEE00000B, "unknown"},
                {0xEE001107, "unknown"},  // DFU state error | 7, which the library itself returns
                {5, "unknown"},
                {0xE0000008, "unknown"},
                {0xEE000048 | 0x100000, "unknown"},
                {0xFFFFFFFF, "unknown"}};
    // Each code is checked through both the narrow and the wide lookup, and both must give the
    // same text, including "unknown" for codes outside the table.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_STREQ(nembra::StatusCodeNameA(row.code), row.name);
        EXPECT_EQ(Narrow(nembra::StatusCodeNameW(row.code)), row.name);
    }
}

TEST(StatusNames, EveryRowHasTheSameNarrowAndWideNameAndTheRangesAreComplete) {
    ASSERT_EQ(nembra::StatusCodeCount(), 136u);
    std::set<std::string> names;
    int success = 0, generic = 0, package = 0, usbErrors = 0, usbWarnings = 0;
    // Walks the table by index; StatusCodeAt(i) is the only source of codes here, so the counts
    // below describe the table itself.
    for (std::size_t i = 0; i < nembra::StatusCodeCount(); ++i) {
        std::uint32_t code = nembra::StatusCodeAt(i);
        SCOPED_TRACE(code);
        std::string narrow = nembra::StatusCodeNameA(code);
        EXPECT_EQ(Narrow(nembra::StatusCodeNameW(code)), narrow);
        // rfind with position 0 only matches at the start, so this requires every name to begin
        // with "XSTATUS_".
        EXPECT_EQ(narrow.rfind("XSTATUS_", 0), 0u);
        names.insert(narrow);
        // The five counts add up to 1 + 64 + 15 + 49 + 7 = 136, which equals the table size, so
        // every code falls in exactly one range.
        if (code == 0) ++success;
        else if (code >= 0xEE000001 && code <= 0xEE000100) ++generic;
        else if (code >= 0xEE001001 && code <= 0xEE001100) ++package;
        else if (code >= 0xEF000001 && code <= 0xEF100009) ++usbErrors;
        else if (code >= 0xAF000200 && code <= 0xAF000900) ++usbWarnings;
    }
    // The set drops duplicates, so reaching 136 means no two codes share a name.
    EXPECT_EQ(names.size(), 136u);
    EXPECT_EQ(success, 1);
    // 0xEE000100 (XSTATUS_INTERFACE_USED) lies in the generic range.
    EXPECT_EQ(generic, 64);
    EXPECT_EQ(package, 15);
    EXPECT_EQ(usbErrors, 49);
    EXPECT_EQ(usbWarnings, 7);
    // The same pointer each time: constant static text.
    EXPECT_EQ(nembra::StatusCodeNameA(0xEE000041), nembra::StatusCodeNameA(0xEE000041));
}

}  // namespace
