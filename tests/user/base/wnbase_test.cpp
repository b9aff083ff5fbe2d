// The Wn base library's strings, formatting and handle owners, in this
// process (the rest runs as a program on a machine: wnbase_program_test.cpp).
#include "wnbase.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The copies return the characters written and always leave room for the terminator. 150
// characters into 100 give 99; a buffer of 1 holds only the terminator and gives 0.
TEST(WnStrings, CopiesStopAtTheBufferAndAlwaysTerminate) {
    std::u16string longer(150, u'x');
    WCHAR hundred[100];
    EXPECT_EQ(WnStrCpyW(hundred, 100, longer.c_str()), 99u);
    EXPECT_EQ(WnStrLenW(hundred), 99u);
    char narrow[4];
    // Narrowing keeps each character's low byte, so U+0141 becomes 'A'. A 4-byte buffer keeps 3
    // characters.
    EXPECT_EQ(WnStrCpyWToA(narrow, 4, u"\u0141bcd"), 3u);
    EXPECT_STREQ(narrow, "Abc");  // low byte of U+0141
    WCHAR wide[8];
    // Widening takes each byte as a code point: 0xE9 becomes U+00E9.
    EXPECT_EQ(WnStrCpyAToW(wide, 8, "\xE9t\xE9"), 3u);
    EXPECT_EQ(std::u16string(wide), u"\u00E9t\u00E9");
    WCHAR cat[8] = u"abc";
    // The concatenations return the new total length. "abc" plus four of "defghij" fills 7 of 8
    // characters; "ab" plus "cde" fills 5 of 6.
    EXPECT_EQ(WnStrCatW(cat, 8, u"defghij"), 7u);
    EXPECT_EQ(std::u16string(cat), u"abcdefg");
    char catA[6] = "ab";
    EXPECT_EQ(WnStrCatWToA(catA, 6, u"cdef"), 5u);
    EXPECT_STREQ(catA, "abcde");
    WCHAR one[1] = {u'q'};
    EXPECT_EQ(WnStrCpyW(one, 1, u"abc"), 0u);
    EXPECT_EQ(one[0], 0);
}

// Case folding covers ASCII letters only, and strings of different lengths are unequal. WnStrChr
// finds '#' at index 11 of "chan_i_0003#x" and gives null when the character is absent.
TEST(WnStrings, CompareSearchReplaceAndUnquote) {
    EXPECT_EQ(WnStringEqualNoCase(u"Custom.INI", u"custom.ini"), 1u);
    EXPECT_EQ(WnStringEqualNoCase(u"\u00C9", u"\u00E9"), 0u);  // only ASCII letters fold
    EXPECT_EQ(WnStringEqualNoCase(u"abc", u"abcd"), 0u);
    EXPECT_EQ(WnStrEqual("a", "a"), 1u);
    EXPECT_EQ(WnStrEqual("a", "A"), 0u);
    const char* text = "chan_i_0003#x";
    EXPECT_EQ(WnStrChr(text, '#'), text + 11);
    EXPECT_EQ(WnStrChr(text, '!'), nullptr);
    WCHAR path[] = u"\\\\?\\usb#vid\\x";
    EXPECT_EQ(WnStrReplaceChars(path, u"\\", u'_'), 4u);
    EXPECT_EQ(std::u16string(path), u"__?_usb#vid_x");
    struct Row {
        const char16_t* in;
        const char16_t* out;
        std::uint32_t result;
    } rows[] = {{u"\"quoted\"", u"quoted", 1}, {u"\"", u"\"", 0}, {u"\"\"", u"", 1}, {u"\"open", u"\"open", 0},
                {u"plain", u"plain", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.in, row.in + std::char_traits<char16_t>::length(row.in)));
        WCHAR buffer[16];
        WnStrCpyW(buffer, 16, row.in);
        EXPECT_EQ(WnStrStripEnclosing(buffer, u'"'), row.result);
        EXPECT_EQ(std::u16string(buffer), row.out);
    }
}

// An overflow still leaves the first 7 characters and a terminator in an 8-character buffer. %n is
// refused with ERROR_INVALID_PARAMETER, and %S in a narrow format takes a wide string.
TEST(WnFormat, TruncationAndInvalidArgumentsGiveWin32Codes) {
    WCHAR wide[16];
    EXPECT_EQ(WnFormatStringW(wide, 16, u"%s_%u_%u", u"Wnd", 3u, 4u), 0u);
    EXPECT_EQ(std::u16string(wide), u"Wnd_3_4");
    EXPECT_EQ(WnFormatStringW(wide, 8, u"Nembra_DFU_Event_%s", u"x"), static_cast<std::uint32_t>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(std::u16string(wide), u"Nembra_");
    EXPECT_EQ(WnFormatStringW(wide, 16, u"%n", nullptr), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    char narrow[32];
    EXPECT_EQ(WnFormatStringA(narrow, 32, "%04u-%02u-%02u ", 2024u, 12u, 30u), 0u);
    EXPECT_STREQ(narrow, "2024-12-30 ");
    EXPECT_EQ(WnFormatStringA(narrow, 32, "'%S' failed", u"Open"), 0u);
    EXPECT_STREQ(narrow, "'Open' failed");
}

// INVALID_HANDLE_VALUE counts as no handle, so Close has nothing to do. A file owner's Close
// clears the open flag that SetOpen set.
TEST(WnHandles, OwnersCloseTheirHandleOnceAndTreatInvalidAsNone) {
    WnHandle invalid;
    invalid.Attach(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(invalid.IsSet());
    invalid.Close();  // nothing to close: no machine call is made
    WnFileHandle file;
    file.SetOpen(true);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
}

}  // namespace
