// A program run on the simulated machine by the trace tests. The first
// argument is a host folder for the log files, each further one names a
// group of checks; it prints "FAIL: ..." for a broken expectation and exits
// with the number of failures.
//
// The machine runs one program thread at a time and switches only when the
// running thread waits, so the writer thread drains the ring exactly where
// a group sleeps: what is in the ring at each point is known.
#include "trace.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

int g_failures = 0;
std::string g_folder;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAIL: %s\n", what.c_str());
        ++g_failures;
    }
}

void CheckText(const std::string& got, const std::string& expected, const std::string& what) {
    if (got != expected) {
        std::printf("FAIL: %s\n  got      [%s]\n  expected [%s]\n", what.c_str(), got.c_str(), expected.c_str());
        ++g_failures;
    }
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string ReadFile(const std::string& name) {
    std::ifstream f(g_folder + "/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::unique_ptr<WnTraceLogContext> FileContext(const char16_t* name) {
    auto context = std::make_unique<WnTraceLogContext>(TEXT_W("default"));
    context->SetDebuggerOutput(false);
    Check(context->SetLogFile(Wide(g_folder).c_str(), name) == 0, "SetLogFile");
    Check(context->SetFileOutput(true), "SetFileOutput");
    return context;
}

const std::string kMarker = "\r\n***\r\n*** TRACE BUFFER OVERRUN\r\n***\r\n";

// A ring too small for a line keeps what fits, drops the rest and every
// later line until the writer has drained, then the marker, once.
void Overrun() {
    {
        auto context = FileContext(u"overrun.log");
        Check(context->File().StartWriter(64) == 0, "StartWriter(64)");
        Check(context->File().StartWriter(64) == ERROR_ALREADY_EXISTS, "a second StartWriter gives 183");
        context->Output("0123456789abcdefgh\n");  // 20 bytes in the file form
        context->Output("0123456789abcdefgh\n");
        context->Output("0123456789abcdefgh\n");  // 60 of 64
        context->Output("KLMNOPQRSTUVWXYZ\n");      // 4 fit, the rest is dropped
        context->Output("dropped while the overrun is pending\n");
        Sleep(10);  // the writer drains and writes the marker
        CheckText(ReadFile("overrun.log"),
                  "0123456789abcdefgh\r\n0123456789abcdefgh\r\n0123456789abcdefgh\r\nKLMN" + kMarker,
                  "the ring's lines, what fitted of the next and one marker");
        context->Output("after\n");
        context->Output("after again\n");
        Sleep(10);
        context->File().StopWriter();
        Check(!context->File().IsBuffered(), "StopWriter ends buffered mode");
        context->Output("direct\n");
    }
    CheckText(ReadFile("overrun.log"),
              "0123456789abcdefgh\r\n0123456789abcdefgh\r\n0123456789abcdefgh\r\nKLMN" + kMarker +
                  "after\r\nafter again\r\ndirect\r\n",
              "lines after the drain are kept; the marker is not repeated");
}

// Writes that wrap at the ring's end come out whole and in order, also in
// more than one 512-byte chunk, and the writer rotates by the same limit.
void Wrap() {
    {
        auto context = FileContext(u"wrap.log");
        Check(context->File().StartWriter(50) == 0, "StartWriter(50)");
        context->Output("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");  // 30 bytes
        Sleep(1);
        context->Output("bbbbbbbbbbbbbbbbbbbbcccccccccccccccccccc");  // 20 to the end, 20 from the start
        Sleep(1);
        context->Output("dddddddddddddddddddddddddddddddddddddddddddddddddd");  // exactly full
        Sleep(1);
    }
    CheckText(ReadFile("wrap.log"),
              std::string(30, 'a') + std::string(20, 'b') + std::string(20, 'c') + std::string(50, 'd'),
              "wrapped text comes out in order");

    std::string big;
    for (int i = 0; i < 1500; ++i) big.push_back(static_cast<char>('A' + i % 26));
    {
        auto context = FileContext(u"chunks.log");
        Check(context->File().StartWriter(1600) == 0, "StartWriter(1600)");
        context->Output(big.substr(0, 100).c_str());
        Sleep(1);
        context->Output(big.substr(100).c_str());  // 1400 bytes, wrapping, in three chunks
        Sleep(1);
        CheckText(ReadFile("chunks.log"), big, "1500 bytes through a 1600-byte ring");
    }

    {
        auto context = FileContext(u"limit.log");
        context->File().SetSizeLimit(100);
        Check(context->File().StartWriter(256) == 0, "StartWriter(256)");
        context->Output(std::string(60, 'x').c_str());
        context->Output(std::string(60, 'y').c_str());
        Sleep(1);
    }
    CheckText(ReadFile("limit.log.bak"), std::string(60, 'x') + std::string(60, 'y'),
              "the writer rotates at the limit");
    CheckText(ReadFile("limit.log"), "", "and starts a new file");
}

// StopWriter (and the context's destructor) writes what the writer has not
// taken yet, with the marker when an overrun is pending.
void Stop() {
    auto context = FileContext(u"stop.log");
    Check(context->File().StartWriter(16) == 0, "StartWriter(16)");
    Check(context->SetLogFile(Wide(g_folder).c_str(), u"other.log") == ERROR_ACCESS_DENIED,
          "the file does not change under a running writer");
    context->Output("0123456789");
    context->Output("abcdefghij");  // 6 fit
    context->File().StopWriter();
    CheckText(ReadFile("stop.log"), "0123456789abcdef" + kMarker, "StopWriter drains and marks the overrun");
    Check(context->File().StartWriter(16) == 0, "a writer can start again");
    context->Output("again");
    context.reset();
    CheckText(ReadFile("stop.log"), "0123456789abcdef" + kMarker + "again", "the destructor stops the writer");
}

// Several threads trace at once through one context with the writer
// running: every line arrives whole, once, and in its thread's order.
class Tracer {
public:
    Tracer(WnTraceLogContext* context, int id) : context_(context), id_(id) {}
    std::uint32_t Run() {
        for (int i = 0; i < kLines; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "thread %d line %03d\n", id_, i);
            context_->Output(line);
            if (i % (id_ + 2) == 0) Sleep(static_cast<DWORD>(id_ % 2));  // threads interleave differently
        }
        return 0;
    }
    static constexpr int kLines = 60;

private:
    WnTraceLogContext* context_;
    int id_;
};

void Threads() {
    constexpr int kThreads = 4;
    {
        auto context = FileContext(u"threads.log");
        Check(context->File().StartWriter(4096) == 0, "StartWriter(4096)");
        std::vector<std::unique_ptr<Tracer>> tracers;
        std::vector<std::unique_ptr<WnThreadCallbackForwarderT<Tracer>>> forwarders;
        std::vector<std::unique_ptr<WnThread>> threads;
        for (int t = 0; t < kThreads; ++t) {
            tracers.push_back(std::make_unique<Tracer>(context.get(), t));
            forwarders.push_back(
                std::make_unique<WnThreadCallbackForwarderT<Tracer>>(tracers.back().get(), &Tracer::Run));
            threads.push_back(std::make_unique<WnThread>());
            Check(threads.back()->Start(forwarders.back().get()) == 0, "thread start");
        }
        for (auto& thread : threads) Check(thread->Wait(INFINITE) == 0, "thread end");
    }
    const std::string text = ReadFile("threads.log");
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    int switches = 0;
    int previous = -1;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            Check(false, "a line without CR LF at the end of the file");
            break;
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        int t = -1;
        int n = -1;
        char check[64];
        if (std::sscanf(line.c_str(), "thread %d line %d", &t, &n) != 2 || t < 0 || t >= kThreads) {
            Check(false, "a broken line: " + line);
            break;
        }
        std::snprintf(check, sizeof check, "thread %d line %03d", t, n);
        Check(line == check, "a whole line: " + line);
        Check(n == next[t], "thread " + std::to_string(t) + " line " + std::to_string(n) + " in order");
        next[t] = n + 1;
        if (previous != -1 && previous != t) ++switches;
        previous = t;
        ++lines;
    }
    Check(lines == kThreads * Tracer::kLines, "every line once: " + std::to_string(lines));
    // Without interleaving the check above would prove nothing.
    Check(switches > kThreads, "the threads interleaved: " + std::to_string(switches));
}

// Date, time, process and thread id come from the machine.
void Prefix() {
    WnTraceLogContext context(TEXT_W("default"));
    context.SetPrefixText("api ");
    context.SetPrefixSwitches(true, true, true, true, true);
    Sleep(1234);
    SYSTEMTIME t;
    GetLocalTime(&t);
    char expected[128];
    std::snprintf(expected, sizeof expected, "api %04u-%02u-%02u %02u:%02u:%02u.%03u [%u] (%u) WARNING ",
                  unsigned{t.wYear}, unsigned{t.wMonth}, unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute},
                  unsigned{t.wSecond}, unsigned{t.wMilliseconds}, static_cast<unsigned>(GetCurrentProcessId()),
                  static_cast<unsigned>(GetCurrentThreadId()));
    char buffer[128];
    std::uint32_t length = context.FormatPrefix(1, buffer, sizeof buffer);
    CheckText(buffer, expected, "the full prefix");
    Check(length == std::strlen(expected), "its length");
}

// The library's registration: its level table and its event provider
// (the GUID of the test); each text the default context outputs is then an
// event the machine records.
void Events() {
    WnTraceLevelName levels[WnTraceLogContext::kLevels] = {};
    std::strcpy(levels[0].name, "ERROR");
    std::strcpy(levels[4].name, "APIFN");
    std::strcpy(levels[4].description, "API functions entry/exit");
    std::strcpy(levels[8].name, "DFU");
    // A name that fills its field without a terminator is cut, not overrun.
    std::memset(levels[9].name, 'N', sizeof levels[9].name);
    const GUID provider = {0xE79A31DB, 0xE20F, 0x427C, {0xBF, 0x54, 0xCB, 0xDA, 0x29, 0xFB, 0xA2, 0x7F}};
    WnTraceLogContext& context = WnTraceDefaultContext();
    Check(WnTraceInitialize(levels, nullptr, nullptr, &provider) == 0, "the registration");
    Check(context.ProviderRegistered(), "the provider is registered");
    Check(WnTraceInitialize(nullptr, nullptr, nullptr, &provider) == ERROR_ALREADY_EXISTS, "a second one: 183");
    context.SetPrefixSwitches(false, false, false, false, true);
    char buffer[64];
    context.FormatPrefix(4, buffer, sizeof buffer);
    CheckText(buffer, "APIFN ", "level 4 from the table");
    context.FormatPrefix(8, buffer, sizeof buffer);
    CheckText(buffer, "DFU ", "level 8 from the table");
    context.FormatPrefix(9, buffer, sizeof buffer);
    CheckText(buffer, std::string(31, 'N') + " ", "a full field cut to its size");
    context.FormatPrefix(2, buffer, sizeof buffer);
    CheckText(buffer, " ", "a level the table leaves empty");
    context.SetDebuggerOutput(false);
    context.Output("first line\n");
    context.Output("second");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    g_folder = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string group = argv[i];
        if (group == "overrun") Overrun();
        else if (group == "wrap") Wrap();
        else if (group == "stop") Stop();
        else if (group == "threads") Threads();
        else if (group == "prefix") Prefix();
        else if (group == "events") Events();
        else Check(false, "unknown group " + group);
    }
    return g_failures;
}
