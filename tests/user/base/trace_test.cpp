// Trace contexts and trace files in this process: line ends, size limit and
// rotation, log file names from settings, the prefix, and one "default"
// context per library. The ring writer and threads run as a program on a
// machine (trace_program_test.cpp).
#include "trace.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/wntrace_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + folder_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    // A context writing only to folder_/name (no debugger output).
    std::unique_ptr<WnTraceLogContext> FileContext(const std::string& name) {
        auto context = std::make_unique<WnTraceLogContext>(TEXT_W("default"));
        context->SetDebuggerOutput(false);
        EXPECT_EQ(context->SetLogFile(Wide(folder_).c_str(), Wide(name).c_str()), 0u);
        EXPECT_TRUE(context->SetFileOutput(true));
        return context;
    }
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }

    std::string folder_;
};

TEST_F(TraceTest, ContextStartsWithItsDefaults) {
    WnTraceLogContext context(TEXT_W("default"));
    EXPECT_EQ(context.Magic(), 0x46454542u);
    EXPECT_EQ(std::u16string(context.Name()), u"default");
    EXPECT_TRUE(context.IsLevelEnabled(0));
    EXPECT_TRUE(context.IsLevelEnabled(2));
    EXPECT_FALSE(context.IsLevelEnabled(3));
    EXPECT_FALSE(context.IsLevelEnabled(-1));
    EXPECT_FALSE(context.IsLevelEnabled(32));
    context.SetLevelMask(0x80000000u);
    EXPECT_TRUE(context.IsLevelEnabled(31));
    EXPECT_FALSE(context.IsLevelEnabled(0));
    // No file output until a file is named and opened.
    EXPECT_FALSE(context.SetFileOutput(true));
    context.Output("nothing to write to\n");
    EXPECT_EQ(context.File().BytesWritten(), 0u);
}

// Line feeds without a carriage return before them become CR LF in the file,
// also when the CR ended the previous call or the previous 512-byte chunk.
TEST_F(TraceTest, LineFeedsBecomeCarriageReturnLineFeedOnce) {
    struct Row {
        const char* what;
        std::vector<std::string> calls;
        std::string file;
    } rows[] = {
        {"bare line feeds", {"a\nb\n"}, "a\r\nb\r\n"},
        {"a pair stays as it came", {"a\r\nb"}, "a\r\nb"},
        {"CR ends one call, LF starts the next", {"a\r", "\nb"}, "a\r\nb"},
        {"LF after an LF", {"a\n", "\n"}, "a\r\n\r\n"},
        {"a lone CR stays", {"a\rb\r\r\n"}, "a\rb\r\r\n"},
        {"empty calls change nothing", {"a\r", "", "\n"}, "a\r\n"},
        {"CR at the end of a 512-byte chunk", {std::string(511, 'x') + "\r\n"}, std::string(511, 'x') + "\r\n"},
        {"LF first in the second chunk", {std::string(512, 'x') + "\n"}, std::string(512, 'x') + "\r\n"},
        {"every byte a line feed", {std::string(600, '\n')}, [] {
             std::string s;
             for (int i = 0; i < 600; ++i) s += "\r\n";
             return s;
         }()},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string name = "lines" + std::to_string(n++) + ".log";
        {
            auto context = FileContext(name);
            for (const std::string& call : row.calls) context->Output(call.c_str());
        }
        EXPECT_EQ(ReadFile(Path(name)), row.file);
    }
}

// With a 100-byte limit, 120 bytes rotate once: the first file becomes
// ".bak" (an old read-only backup is replaced) and a new file goes on.
TEST_F(TraceTest, SizeLimitRotatesToTheBackupOnce) {
    {
        std::ofstream old(Path("rot.log.bak"));
        old << "old backup";
    }
    chmod(Path("rot.log.bak").c_str(), 0444);
    std::string all;
    {
        auto context = FileContext("rot.log");
        context->File().SetSizeLimit(100);
        for (int i = 0; i < 12; ++i) {
            std::string chunk = "line " + std::to_string(i) + "....";
            chunk.resize(10, '.');
            all += chunk;
            context->Output(chunk.c_str());
        }
        EXPECT_EQ(context->File().BytesWritten(), 20u);
    }
    EXPECT_EQ(ReadFile(Path("rot.log.bak")), all.substr(0, 100));
    EXPECT_EQ(ReadFile(Path("rot.log")), all.substr(100));
    EXPECT_FALSE(Exists(Path("rot.log.bak.bak")));

    // One write past the limit: the whole of it goes to the backup and the
    // new file starts empty.
    {
        auto context = FileContext("one.log");
        context->File().SetSizeLimit(100);
        std::string big(120, 'b');
        context->Output(big.c_str());
        EXPECT_EQ(context->File().BytesWritten(), 0u);
        EXPECT_TRUE(context->File().IsOpen());
    }
    EXPECT_EQ(ReadFile(Path("one.log.bak")), std::string(120, 'b'));
    EXPECT_TRUE(Exists(Path("one.log")));
    EXPECT_EQ(ReadFile(Path("one.log")), "");

    // A backup that cannot be replaced (a folder of that name) stops the
    // rotation, not the log: nothing written is lost.
    ASSERT_EQ(mkdir(Path("stuck.log.bak").c_str(), 0755), 0);
    {
        auto context = FileContext("stuck.log");
        context->File().SetSizeLimit(100);
        for (int i = 0; i < 12; ++i) context->Output("0123456789");
    }
    EXPECT_EQ(ReadFile(Path("stuck.log")), [] {
        std::string s;
        for (int i = 0; i < 12; ++i) s += "0123456789";
        return s;
    }());

    // A limit of 0 is no limit.
    {
        auto context = FileContext("nolimit.log");
        context->File().SetSizeLimit(0);
        for (int i = 0; i < 30; ++i) context->Output("0123456789");
        EXPECT_EQ(context->File().BytesWritten(), 300u);
    }
    EXPECT_EQ(ReadFile(Path("nolimit.log")).size(), 300u);
    EXPECT_FALSE(Exists(Path("nolimit.log.bak")));
}

// Appending counts the bytes already in the file; "wb" starts it anew.
TEST_F(TraceTest, AppendingCountsTheExistingFile) {
    {
        std::ofstream old(Path("app.log"));
        old << std::string(90, 'o');
    }
    {
        auto context = FileContext("app.log");
        context->File().SetSizeLimit(100);
        EXPECT_EQ(context->File().BytesWritten(), 90u);
        context->Output("0123456789");  // reaches 100
    }
    EXPECT_EQ(ReadFile(Path("app.log.bak")), std::string(90, 'o') + "0123456789");
    EXPECT_EQ(ReadFile(Path("app.log")), "");

    {
        std::ofstream old(Path("new.log"));
        old << "previous run";
    }
    {
        WnTraceLogContext context(TEXT_W("default"));
        context.SetDebuggerOutput(false);
        ASSERT_EQ(context.SetLogFile(Wide(folder_).c_str(), TEXT_W("new.log")), 0u);
        context.File().SetAppend(false);
        ASSERT_TRUE(context.SetFileOutput(true));
        context.Output("fresh");
    }
    EXPECT_EQ(ReadFile(Path("new.log")), "fresh");
}

// A log file name comes from settings: only a plain name in the given
// folder is taken, so a name cannot reach another folder, a drive, a
// stream or a device.
TEST_F(TraceTest, LogFileNamesFromSettingsStayInTheirFolder) {
    struct Row {
        const char16_t* name;
        std::uint32_t result;
    } rows[] = {
        {u"nembraapi.log", 0},
        {u"trace", 0},
        {u"COM10.log", 0},          // not a device name
        {u"LPT", 0},
        {u"..\\escape.log", ERROR_INVALID_NAME},  // parent folder
        {u"sub/escape.log", ERROR_INVALID_NAME},
        {u"sub\\escape.log", ERROR_INVALID_NAME},
        {u"C:\\Windows\\x.log", ERROR_INVALID_NAME},  // absolute
        {u"C:x.log", ERROR_INVALID_NAME},             // drive-relative
        {u"\\\\server\\share\\x", ERROR_INVALID_NAME},
        {u"x.log:stream", ERROR_INVALID_NAME},  // alternate data stream
        {u"..", ERROR_INVALID_NAME},
        {u".", ERROR_INVALID_NAME},
        {u"x.log.", ERROR_INVALID_NAME},  // Windows drops the dot: another name
        {u"x.log ", ERROR_INVALID_NAME},
        {u"NUL", ERROR_INVALID_NAME},  // devices
        {u"con.txt", ERROR_INVALID_NAME},
        {u"Com1.log", ERROR_INVALID_NAME},
        {u"lpt9", ERROR_INVALID_NAME},
        {u"aux .log", ERROR_INVALID_NAME},
        {u"CONOUT$", ERROR_INVALID_NAME},
        {u"COM\u00B9", ERROR_INVALID_NAME},
        {u"x*.log", ERROR_INVALID_NAME},
        {u"x?.log", ERROR_INVALID_NAME},
        {u"x\u0001.log", ERROR_INVALID_NAME},
        {u"", ERROR_INVALID_NAME},
        {nullptr, ERROR_INVALID_NAME},
    };
    WnTraceLogContext context(TEXT_W("default"));
    ASSERT_EQ(context.SetLogFile(Wide(folder_).c_str(), TEXT_W("kept.log")), 0u);
    const std::u16string kept = Wide(folder_) + u"\\kept.log";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name ? std::string(row.name, row.name + std::char_traits<char16_t>::length(row.name)) : "null");
        EXPECT_EQ(context.SetLogFile(Wide(folder_).c_str(), row.name), row.result);
        if (row.result != 0) {
            EXPECT_EQ(std::u16string(context.File().Path()), kept);
        }
        ASSERT_EQ(context.SetLogFile(Wide(folder_).c_str(), TEXT_W("kept.log")), 0u);
    }
    // The folder is the caller's own; a trailing separator is not doubled.
    ASSERT_EQ(context.SetLogFile((Wide(folder_) + u"\\").c_str(), TEXT_W("a.log")), 0u);
    EXPECT_EQ(std::u16string(context.File().Path()), Wide(folder_) + u"\\a.log");
    EXPECT_EQ(context.SetLogFile(nullptr, TEXT_W("a.log")), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));

    // The path and its backup name must both fit in MAX_PATH: a path the
    // backup suffix would cut could make the backup the log file itself.
    std::u16string longFolder = Wide(folder_) + u"\\" + std::u16string(240 - folder_.size(), u'f');
    std::u16string name = std::u16string(MAX_PATH - 1 - 4 - longFolder.size() - 1, u'n');
    EXPECT_EQ(longFolder.size() + 1 + name.size() + 4, static_cast<std::size_t>(MAX_PATH - 1));
    EXPECT_EQ(context.SetLogFile(longFolder.c_str(), name.c_str()), 0u);
    name += u'n';
    EXPECT_EQ(context.SetLogFile(longFolder.c_str(), name.c_str()),
              static_cast<std::uint32_t>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(TraceTest, OpenFailureTurnsNoFileOutputOnAndOutputStillWorks) {
    WnTraceLogContext context(TEXT_W("default"));
    context.SetDebuggerOutput(false);
    ASSERT_EQ(context.SetLogFile(Wide(folder_ + "/missing").c_str(), TEXT_W("x.log")), 0u);
    EXPECT_FALSE(context.SetFileOutput(true));
    context.Output("lost\n");
    EXPECT_FALSE(Exists(folder_ + "/missing"));
}

// FormatPrefix in this process (thread id 0: the test thread is not a
// machine thread); date and time are checked on the machine.
TEST_F(TraceTest, PrefixFieldsFollowTheirSwitches) {
    struct Row {
        const char* what;
        const char* prefixText;
        bool threadId;
        bool levelName;
        int level;
        std::uint32_t size;
        const char* expected;
    } rows[] = {
        {"defaults: thread id and level name", "", true, true, 0, 64, "(0) ERROR "},
        {"level 40: an empty name and one blank", "", false, true, 40, 64, " "},
        {"level 31: empty by default", "", false, true, 31, 64, " "},
        {"negative level: no name field", "", false, true, -1, 64, ""},
        {"level 3 is INFO", "", false, true, 3, 64, "INFO "},
        {"prefix text first", "api: ", true, true, 2, 64, "api: (0) INFO "},
        {"everything off", "", false, false, 1, 64, ""},
        {"cut at the buffer, terminated", "nembraapi-trace: ", true, true, 1, 8, "nembraa"},
        {"a field that does not fit ends the prefix", "abc", true, true, 1, 6, "abc(0"},
        {"size 1 gives an empty prefix", "abc", true, true, 1, 1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WnTraceLogContext context(TEXT_W("default"));
        context.SetPrefixText(row.prefixText);
        context.SetPrefixSwitches(false, false, false, row.threadId, row.levelName);
        char buffer[64];
        std::memset(buffer, 'Z', sizeof buffer);
        std::uint32_t length = context.FormatPrefix(row.level, buffer, row.size);
        EXPECT_STREQ(buffer, row.expected);
        EXPECT_EQ(length, std::strlen(row.expected));
    }
    WnTraceLogContext context(TEXT_W("default"));
    context.SetPrefixSwitches(false, false, false, false, true);
    context.SetLevelName(8, "DFU", "DFU process");
    char buffer[16];
    EXPECT_EQ(context.FormatPrefix(8, buffer, sizeof buffer), 4u);
    EXPECT_STREQ(buffer, "DFU ");
    EXPECT_EQ(context.FormatPrefix(0, nullptr, 16), 0u);
}

// Each library has its own "default" context, also when the program and
// both libraries link the same trace code and a host loads one of them into
// its global scope: one module's context must not bind to another's.
TEST_F(TraceTest, EachModuleHasItsOwnDefaultContext) {
    typedef void* (*ContextOf)();
    void* a = dlopen(TRACE_MODULE_A, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(a, nullptr) << dlerror();
    void* b = dlopen(TRACE_MODULE_B, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(b, nullptr) << dlerror();
    auto contextA = reinterpret_cast<ContextOf>(dlsym(a, "TraceModuleContext"));
    auto contextB = reinterpret_cast<ContextOf>(dlsym(b, "TraceModuleContext"));
    ASSERT_NE(contextA, nullptr);
    ASSERT_NE(contextB, nullptr);
    auto* ca = static_cast<WnTraceLogContext*>(contextA());
    auto* cb = static_cast<WnTraceLogContext*>(contextB());
    WnTraceLogContext* own = &WnTraceDefaultContext();
    EXPECT_NE(ca, cb);
    EXPECT_NE(ca, own);
    EXPECT_NE(cb, own);
    for (WnTraceLogContext* c : {ca, cb, own}) {
        EXPECT_EQ(std::u16string(c->Name()), u"default");
        EXPECT_EQ(c->Magic(), WnTraceLogContext::kMagic);
    }
    // Configured apart, they write apart.
    ca->SetDebuggerOutput(false);
    cb->SetDebuggerOutput(false);
    ASSERT_EQ(ca->SetLogFile(Wide(folder_).c_str(), TEXT_W("a.log")), 0u);
    ASSERT_EQ(cb->SetLogFile(Wide(folder_).c_str(), TEXT_W("b.log")), 0u);
    ASSERT_TRUE(ca->SetFileOutput(true));
    ASSERT_TRUE(cb->SetFileOutput(true));
    ca->Output("from a\n");
    cb->Output("from b\n");
    EXPECT_FALSE(own->File().IsOpen());
    EXPECT_EQ(dlclose(a), 0);
    EXPECT_EQ(dlclose(b), 0);
    EXPECT_EQ(ReadFile(Path("a.log")), "from a\r\n");
    EXPECT_EQ(ReadFile(Path("b.log")), "from b\r\n");
}

}  // namespace
