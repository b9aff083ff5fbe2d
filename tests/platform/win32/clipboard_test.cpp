// Global memory blocks and the clipboard of the Win32 stand-in.
#include <windows.h>

#include "win32sim/shell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

HGLOBAL TextBlock(const std::u16string& text) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * 2);
    if (block == nullptr) return nullptr;
    auto* units = static_cast<char16_t*>(GlobalLock(block));
    std::memcpy(units, text.c_str(), (text.size() + 1) * 2);
    GlobalUnlock(block);
    return block;
}

// A moveable block's handle is not its address; locks are counted; a freed
// or foreign handle is no block.
TEST(GlobalMemoryTest, BlocksAreHandlesWithCountedLocks) {
    HGLOBAL block = GlobalAlloc(GHND, 10);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalSize(block), 10u);
    auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
    ASSERT_NE(bytes, nullptr);
    EXPECT_NE(static_cast<void*>(bytes), block);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(bytes[i], 0) << "zeroed";
    EXPECT_EQ(GlobalLock(block), bytes) << "the block does not move while locked";
    EXPECT_TRUE(GlobalUnlock(block));
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
    EXPECT_EQ(GlobalFree(block), nullptr);
    EXPECT_EQ(GlobalLock(block), nullptr);
    EXPECT_EQ(GlobalFree(block), block);

    HGLOBAL fixed = GlobalAlloc(GMEM_FIXED, 4);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(GlobalLock(fixed), static_cast<void*>(fixed)) << "a fixed block's handle is its address";
    GlobalUnlock(fixed);
    EXPECT_EQ(GlobalFree(fixed), nullptr);
}

// Open, empty, set, close: the text is there for the next opener; a second
// open while it is open, or while another program holds it, fails; every
// call but open needs it open; a set replaces (and frees) the old block.
TEST(ClipboardTest, TextGoesThroughAnOpenClipboardOnly) {
    win32sim::Clipboard().Clear();
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_FALSE(OpenClipboard(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(EmptyClipboard());
    HGLOBAL first = TextBlock(u"0A0B0C0D");
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, first), first);
    HGLOBAL second = TextBlock(u"SN 2");
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, second), second);
    EXPECT_EQ(GlobalSize(first), 0u) << "the replaced block was freed";
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, nullptr), nullptr);
    EXPECT_TRUE(CloseClipboard());
    EXPECT_FALSE(CloseClipboard());

    std::u16string text;
    ASSERT_TRUE(win32sim::Clipboard().Text(&text));
    EXPECT_EQ(text, u"SN 2");
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr) << "closed";
    EXPECT_FALSE(EmptyClipboard());
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, TextBlock(u"x")), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLIPBOARD_NOT_OPEN));

    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE held = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(GlobalLock(held))), u"SN 2");
    GlobalUnlock(held);
    EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
    EXPECT_TRUE(EmptyClipboard());
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr);
    EXPECT_TRUE(CloseClipboard());
    EXPECT_FALSE(win32sim::Clipboard().Text(nullptr));

    win32sim::Clipboard().SetBusy(true);
    EXPECT_FALSE(OpenClipboard(nullptr));
    win32sim::Clipboard().SetBusy(false);
    EXPECT_TRUE(OpenClipboard(nullptr));
    EXPECT_TRUE(CloseClipboard());
}

}  // namespace
