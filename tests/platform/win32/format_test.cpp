// The stand-in's printf engine, path splitter and UTF-8 conversion, with
// Microsoft's rules.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// In the wide function %s takes a wide string, while %S and %hs take narrow ones and %ls takes a
// wide one. The return value is the count of characters written, without the terminator. For
// example, "Wnd_12_7 0xBEEF" gives 15.
TEST(FormatTest, WideFormatTakesWideStringsForPercentS) {
    char16_t out[64];
    EXPECT_EQ(_snwprintf_s(out, 64, _TRUNCATE, u"%s%s", u"ab", u"cd"), 4);
    EXPECT_EQ(std::u16string(out), u"abcd");
    EXPECT_EQ(_snwprintf_s(out, 64, _TRUNCATE, u"%S|%hs|%ls", "na", "hs", u"ls"), 8);
    EXPECT_EQ(std::u16string(out), u"na|hs|ls");
    EXPECT_EQ(_snwprintf_s(out, 64, _TRUNCATE, u"Wnd_%u_%u 0x%X", 12u, 7u, 0xBEEFu), 15);
    EXPECT_EQ(std::u16string(out), u"Wnd_12_7 0xBEEF");
}

TEST(FormatTest, NarrowFormatTakesWideStringsForCapitalS) {
    char out[64];
    // In the narrow function %S takes a wide string instead. The count is 30: 6 for the quoted
    // name, 8 for " failed,", 5 for " err=", 10 for the padded hex with its prefix, and 1 for the
    // newline.
    EXPECT_EQ(_snprintf_s(out, 64, _TRUNCATE, "'%S' failed, err=0x%08X\n", u"Open", 5u), 30);
    EXPECT_STREQ(out, "'Open' failed, err=0x00000005\n");
    struct Row {
        const char* format;
        unsigned value;
        const char* expected;
    } rows[] = {{"%04u-", 7, "0007-"}, {"%02u:", 5, "05:"}, {"%03u ", 9, "009 "}, {"[%u] ", 0, "[0] "},
                {"%-4u|", 3, "3   |"}, {"%#x", 255, "0xff"}, {"%5.3u", 4, "  004"}};
    // Each row formats one unsigned value. For "%5.3u" of 4, the precision pads it to three digits
    // and the width then pads it with spaces, giving "  004".
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        _snprintf_s(out, 64, _TRUNCATE, row.format, row.value);
        EXPECT_STREQ(out, row.expected);
    }
    // A null pointer for %s prints "(null)" instead of failing, and %lld carries a value beyond 32
    // bits.
    _snprintf_s(out, 64, _TRUNCATE, "%d %lld %s", -12, -5000000000LL, static_cast<const char*>(nullptr));
    EXPECT_STREQ(out, "-12 -5000000000 (null)");
}

TEST(FormatTest, TruncationIsTerminatedAndReportedApartFromInvalidArguments) {
    char16_t out[6];
    errno = 0;
    // The buffer holds 6 units, so _TRUNCATE keeps the first 5 plus a terminator. The call returns
    // -1 with errno STRUNCATE, which keeps truncation apart from EINVAL.
    EXPECT_EQ(_snwprintf_s(out, 6, _TRUNCATE, u"%s", u"abcdefgh"), -1);
    EXPECT_EQ(errno, STRUNCATE);
    EXPECT_EQ(std::u16string(out), u"abcde");
    errno = 0;
    // %n is refused as invalid, giving -1 and EINVAL. The buffer is still reset to a lone
    // terminator.
    EXPECT_EQ(_snwprintf_s(out, 6, _TRUNCATE, u"%n", nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(out[0], 0);
    errno = 0;
    // A null buffer of size 0 is also an invalid argument, not a size query.
    EXPECT_EQ(_snwprintf_s(nullptr, 0, _TRUNCATE, u"x"), -1);
    EXPECT_EQ(errno, EINVAL);
    // Five characters and the terminator fill all 6 units, which counts as fitting, so the call
    // returns 5 instead of -1.
    EXPECT_EQ(_snwprintf_s(out, 6, _TRUNCATE, u"abcde"), 5);  // exactly fits
}

TEST(FormatTest, SplitPathGivesDriveDirNameAndExt) {
    char16_t drive[3], dir[256], name[256], ext[256];
    // The drive buffer of 3 holds "C:" and its terminator. The directory keeps both its leading
    // and trailing separators.
    ASSERT_EQ(_wsplitpath_s(u"C:\\Program Files\\Nembra\\nembraapi.dll", drive, 3, dir, 256, name, 256, ext, 256), 0);
    EXPECT_EQ(std::u16string(drive), u"C:");
    EXPECT_EQ(std::u16string(dir), u"\\Program Files\\Nembra\\");
    EXPECT_EQ(std::u16string(name), u"nembraapi");
    EXPECT_EQ(std::u16string(ext), u".dll");
    // The dot in the folder "a.b" does not start an extension, because only the last component is
    // split, so ext comes back empty.
    EXPECT_EQ(_wsplitpath_s(u"C:\\a.b\\noext", drive, 3, dir, 256, name, 256, ext, 256), 0);
    EXPECT_EQ(std::u16string(name), u"noext");
    EXPECT_EQ(std::u16string(ext), u"");
    char16_t tiny[2];
    // A 2-unit drive buffer cannot hold "C:" plus its terminator, so the call gives ERANGE. The
    // other outputs are emptied as well.
    EXPECT_EQ(_wsplitpath_s(u"C:\\x.y", tiny, 2, dir, 256, name, 256, ext, 256), ERANGE);
    EXPECT_EQ(dir[0], 0);
}

}  // namespace

TEST(FormatTest, WideCharToMultiByteConvertsToUtf8AndReportsItsSize) {
    struct Row {
        std::u16string wide;
        std::string utf8;
    };
    const Row rows[] = {
        {u"custom.ini", "custom.ini"},
        {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
        {u"\U0001F3B5", "\xf0\x9f\x8e\xb5"},            // surrogate pair -> 4 bytes
        {std::u16string(1, char16_t(0xD800)), "\xef\xbf\xbd"},  // lone surrogate -> U+FFFD
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.utf8);
        const int count = static_cast<int>(row.wide.size());
        // With no output buffer and size 0, the call returns the number of bytes needed. Passing
        // an explicit count means no terminator is converted or counted.
        ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, row.wide.data(), count, nullptr, 0, nullptr, nullptr),
                  static_cast<int>(row.utf8.size()));
        // The buffer is filled with 'x' and sized exactly, which shows the second call writes
        // every byte and needs no room beyond the reported size.
        std::string out(row.utf8.size(), 'x');
        ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, row.wide.data(), count, out.data(), static_cast<int>(out.size()),
                                      nullptr, nullptr),
                  static_cast<int>(row.utf8.size()));
        EXPECT_EQ(out, row.utf8);
    }
    // -1 converts through the terminator and counts it.
    char terminated[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    // "ab" gives 3, the terminator included, and the bytes after it stay 'x'.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab", -1, terminated, 8, nullptr, nullptr), 3);
    EXPECT_STREQ(terminated, "ab");
    // Too small: nothing is reported as written.
    char small[2];
    // U+20AC needs three UTF-8 bytes but only two are offered, so the call returns 0 and sets
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20ac", 1, small, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Code page 1252 is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(WideCharToMultiByte(1252, 0, u"a", 1, small, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
