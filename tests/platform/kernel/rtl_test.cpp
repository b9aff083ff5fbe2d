// Run-time library: formatting with Microsoft's rules, safe strings, counted
// strings, integers and GUIDs.
#include "kernel_fixture.h"

#include <string>

namespace {

// Copies a terminated wide string so EXPECT_EQ can compare contents rather than pointers.
std::u16string W(PCWSTR s) { return std::u16string(s); }

// Builds a SCOPED_TRACE label from wide text, one char per code unit, with any unit at or above
// 0x80 shown as '?'.
std::string Text(const char16_t* s) {
    std::string out;
    for (; *s; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
    return out;
}

// In the wide function, %s and %ls take wide strings, %hs and %S take narrow ones, %wZ takes a
// UNICODE_STRING and %Z an ANSI_STRING.
TEST(RtlPrintfTest, WideFormatsFollowMicrosoftRules) {
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, u"Mix");
    // Length 3 and MaximumLength 4 count bytes, so the buffer's terminator lies outside Length.
    ANSI_STRING as{3, 4, const_cast<PCHAR>("ans")};
    WCHAR buf[64];
    struct Row {
        const char* what;
        std::u16string expected;
        NTSTATUS status;
    };
    // Each row formats one call; written out so the argument types are exact.
    auto run = [&](PCWSTR fmt, auto... args) {
        // Each call formats into the same 64-character buffer. The pair copies the result before
        // the next call overwrites it.
        NTSTATUS st = RtlStringCchPrintfW(buf, 64, fmt, args...);
        return std::make_pair(st, W(buf));
    };
    // got[i] is checked against rows[i] by position, so both arrays must list the cases in the
    // same order.
    std::pair<NTSTATUS, std::u16string> got[] = {
        run(u"%s|%ls|%ws", u"wide", u"also", u"too"),
        run(u"%hs|%S", "narrow", "again"),
        run(u"%wZ|%Z", &us, &as),
        run(u"%c%hc%C", (int)u'W', (int)'n', (int)'N'),
        run(u"%d %i %u", -5, 7, 4000000000u),
        run(u"%x %X %02X %#x", 0xabcu, 0xabcu, 0x5u, 0x1fu),
        run(u"%I64u %llu %lu %I64d", 18446744073709551615ULL, 12345678901ULL, 4294967295u, -9000000000LL),
        run(u"[%5d][%-5d][%05d][%.3d][%+d]", 42, 42, -42, 7, 3),
        run(u"[%8s][%-6hs][%.2s]", u"ab", "cd", u"xyz"),
        run(u"%p", reinterpret_cast<void*>(0x1234)),
        run(u"%s", static_cast<PCWSTR>(nullptr)),
        run(u"100%%"),
    };
    // The pointer row expects 16 zero-padded hex digits. The "l is 32 bits" row prints 4294967295
    // from %lu, and a null %s prints "(null)".
    Row rows[] = {
        {"wide strings", u"wide|also|too", STATUS_SUCCESS},
        {"narrow strings", u"narrow|again", STATUS_SUCCESS},
        {"counted strings", u"Mix|ans", STATUS_SUCCESS},
        {"characters", u"WnN", STATUS_SUCCESS},
        {"signed and unsigned", u"-5 7 4000000000", STATUS_SUCCESS},
        {"hex", u"abc ABC 05 0x1f", STATUS_SUCCESS},
        {"64-bit sizes; l is 32 bits", u"18446744073709551615 12345678901 4294967295 -9000000000", STATUS_SUCCESS},
        {"width and precision", u"[   42][42   ][-0042][007][+3]", STATUS_SUCCESS},
        {"string width and precision", u"[      ab][cd    ][xy]", STATUS_SUCCESS},
        {"pointer", u"0000000000001234", STATUS_SUCCESS},
        {"null string", u"(null)", STATUS_SUCCESS},
        {"percent", u"100%", STATUS_SUCCESS},
    };
    // Fails the build if a case is added to one array but not the other.
    static_assert(std::size(rows) == std::size(got));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(got[i].first, rows[i].status);
        EXPECT_EQ(got[i].second, rows[i].expected);
    }
}

// A 6-character buffer holds 5 characters plus the terminator, so "abcdefgh" becomes "abcde" with
// STATUS_BUFFER_OVERFLOW. The five digits of 12345 just fit, and 123456 is cut back to 12345.
TEST(RtlPrintfTest, TruncationAndBadArguments) {
    WCHAR w[6];
    EXPECT_EQ(RtlStringCchPrintfW(w, 6, u"%s", u"abcdefgh"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(W(w), u"abcde");
    EXPECT_EQ(RtlStringCbPrintfW(w, sizeof w, u"%d", 12345), STATUS_SUCCESS);
    EXPECT_EQ(W(w), u"12345");
    EXPECT_EQ(RtlStringCbPrintfW(w, sizeof w, u"%d", 123456), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(W(w), u"12345");
    // A count of zero and a %n conversion are both refused. After the %n call, the buffer holds an
    // empty string.
    EXPECT_EQ(RtlStringCchPrintfW(w, 0, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchPrintfW(w, 6, u"%n", nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(W(w), u"");

    // In the narrow functions %ws and %S take wide strings. Four characters of room hold "123"
    // plus the terminator.
    char a[8];
    EXPECT_EQ(RtlStringCbPrintfA(a, sizeof a, "%s-%ws", "ab", u"cd"), STATUS_SUCCESS);
    EXPECT_EQ(std::string(a), "ab-cd");
    EXPECT_EQ(RtlStringCchPrintfA(a, sizeof a, "%S|%04x", u"w", 0xbeu), STATUS_SUCCESS);
    EXPECT_EQ(std::string(a), "w|00be");
    EXPECT_EQ(RtlStringCchPrintfA(a, 4, "%u", 123456u), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(a), "123");
}

// buf holds 8 characters. "abcdef" leaves room for one more, so appending "ghi" stores only "g"
// and reports overflow.
TEST(RtlStringTest, SafeCopyCatAndLength) {
    WCHAR buf[8];
    EXPECT_EQ(RtlStringCchCopyW(buf, 8, u"abc"), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCchCatW(buf, 8, u"def"), STATUS_SUCCESS);
    EXPECT_EQ(W(buf), u"abcdef");
    EXPECT_EQ(RtlStringCbCatW(buf, sizeof buf, u"ghi"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(W(buf), u"abcdefg");
    SIZE_T len = 99;
    // The length is 7 characters, or 14 bytes. With a limit of 7, the terminator at index 7 lies
    // outside the limit, so the call is refused.
    EXPECT_EQ(RtlStringCchLengthW(buf, 8, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(RtlStringCbLengthW(buf, sizeof buf, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 14u);
    EXPECT_EQ(RtlStringCchLengthW(buf, 7, &len), STATUS_INVALID_PARAMETER);  // no terminator within 7
    // Ten digits are cut to the 7 that fit before the terminator.
    EXPECT_EQ(RtlStringCbCopyW(buf, sizeof buf, u"0123456789"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(W(buf), u"0123456");
    EXPECT_EQ(wcslen_w(u"12345"), 5u);
}

TEST(RtlStringTest, CountedStrings) {
    UNICODE_STRING a, b;
    // Length counts bytes without the terminator: 6 characters give 12, and MaximumLength adds 2
    // for the terminator.
    RtlInitUnicodeString(&a, u"Device");
    RtlInitUnicodeString(&b, u"DEVICE");
    EXPECT_EQ(a.Length, 12);
    EXPECT_EQ(a.MaximumLength, 14);
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    // In a case-sensitive comparison, lowercase 'e' sorts above 'E', so the result is positive.
    EXPECT_GT(RtlCompareUnicodeString(&a, &b, FALSE), 0);

    // The storage holds 20 bytes. "Device01" uses 16, so appending "234" would need 22 and is
    // refused, leaving Length at 16; appending b's 12 bytes is refused the same way.
    WCHAR storage[10];
    UNICODE_STRING d{0, sizeof storage, storage};
    RtlCopyUnicodeString(&d, &a);
    EXPECT_EQ(d.Length, 12);
    EXPECT_EQ(RtlAppendUnicodeToString(&d, u"01"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(d.Buffer, d.Length / 2), u"Device01");
    EXPECT_EQ(RtlAppendUnicodeToString(&d, u"234"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(d.Length, 16);  // unchanged
    EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &b), STATUS_BUFFER_TOO_SMALL);
}

// Leading spaces are skipped and parsing stops at the first non-digit. Base 0 takes the base from
// a 0x or 0b prefix. "-1" wraps to 0xFFFFFFFF, while a value above 32 bits is refused.
TEST(RtlStringTest, IntegerConversions) {
    struct Row {
        const char16_t* text;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    } rows[] = {
        {u"123", 10, STATUS_SUCCESS, 123},
        {u"  42abc", 10, STATUS_SUCCESS, 42},
        {u"0x1F", 0, STATUS_SUCCESS, 31},
        {u"0b101", 0, STATUS_SUCCESS, 5},
        {u"ff", 16, STATUS_SUCCESS, 255},
        {u"-1", 10, STATUS_SUCCESS, 0xFFFFFFFFu},
        {u"4294967295", 10, STATUS_SUCCESS, 4294967295u},
        {u"4294967296", 10, STATUS_INVALID_PARAMETER, 0},  // does not fit: refused, not wrapped
        {u"abc", 10, STATUS_INVALID_PARAMETER, 0},          // no digits
        {u"", 10, STATUS_INVALID_PARAMETER, 0},
        {u"12", 7, STATUS_INVALID_PARAMETER, 0},            // unsupported base
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(Text(r.text));
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, r.text);
        ULONG v = 0;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, r.base, &v), r.status);
        if (NT_SUCCESS(r.status)) {
            EXPECT_EQ(v, r.value);
        }
    }
    // 48879 in base 16 is written in upper case as BEEF.
    WCHAR buf[12];
    UNICODE_STRING out{0, sizeof buf, buf};
    EXPECT_EQ(RtlIntegerToUnicodeString(48879, 16, &out), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(out.Buffer, out.Length / 2), u"BEEF");
    EXPECT_EQ(RtlIntegerToUnicodeString(4294967295u, 10, &out), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(out.Buffer, out.Length / 2), u"4294967295");
    // MaximumLength 4 bytes holds two characters, and "123" needs three.
    UNICODE_STRING small{0, 4, buf};
    EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &small), STATUS_BUFFER_OVERFLOW);
}

// Only the braced 38-character form is accepted, with hex in either case and nothing after the
// closing brace.
TEST(RtlGuidTest, ParsesOnlyTheBracedForm) {
    const GUID expected = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    struct Row {
        const char16_t* text;
        bool ok;
    } rows[] = {
        {u"{12345678-9ABC-DEF0-0123-456789ABCDEF}", true},
        {u"{12345678-9abc-def0-0123-456789abcdef}", true},   // lower case
        {u"12345678-9ABC-DEF0-0123-456789ABCDEF", false},    // no braces
        {u"{12345678-9ABC-DEF0-0123-456789ABCDEF", false},   // missing closing brace
        {u"{12345678-9ABC-DEF0-0123-456789ABCDEG}", false},  // not hex
        {u"{12345678-9ABCDEF0-0123-456789ABCDEF0}", false},  // dash misplaced
        {u"{12345678-9ABC-DEF0-0123-456789ABCDEF}x", false}, // trailing text
        {u"", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(Text(r.text));
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, r.text);
        GUID g{};
        EXPECT_EQ(RtlGUIDFromString(&s, &g), r.ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        if (r.ok) {
            EXPECT_EQ(g, expected);
        }
    }
}

// The string's buffer comes from pool, so this test runs with a kernel. The eight trailing bytes
// print as 0001 followed by 0203FCFDFEFF. Freeing the string nulls Buffer and leaves no pool
// outstanding.
TEST_F(KernelTest, GuidRoundTripsThroughPoolString) {
    const GUID g = {0xA1B2C3D4, 0x0001, 0xFFFF, {0, 1, 2, 3, 0xFC, 0xFD, 0xFE, 0xFF}};
    UNICODE_STRING s{};
    ASSERT_EQ(RtlStringFromGUID(g, &s), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"{A1B2C3D4-0001-FFFF-0001-0203FCFDFEFF}");
    EXPECT_EQ(simk::OutstandingPool().size(), 1u);
    GUID back{};
    EXPECT_EQ(RtlGUIDFromString(&s, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, g);
    RtlFreeUnicodeString(&s);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_TRUE(simk::OutstandingPool().empty());
}

}  // namespace
