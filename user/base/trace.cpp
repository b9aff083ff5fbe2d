// Trace contexts and trace files of the Wn base library (see trace.h).
#include "trace.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Drain writes this marker once after a dropped write, when the ring has emptied again; sizeof
// minus one keeps the terminator out of the file.
const char kOverrunMarker[] = "\r\n***\r\n*** TRACE BUFFER OVERRUN\r\n***\r\n";

// Byte counts clamp at 0xFFFFFFFF instead of wrapping: 0xFFFFFFF0 + 0x20 gives 0xFFFFFFFF, so a
// huge count stays at or above any nonzero size limit.
std::uint32_t SaturatingAdd(std::uint32_t a, std::uint32_t b) {
    std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
    return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

}  // namespace

// --- log file ---

WnTraceLogFile::WnTraceLogFile() {
    path_[0] = 0;
    // The four characters and the terminator fill the five-element array exactly; SetPath reserves
    // room for this suffix.
    WnStrCpyW(backupSuffix_, 5, TEXT_W(".bak"));
}

WnTraceLogFile::~WnTraceLogFile() { CloseLogFile(); }

std::uint32_t WnTraceLogFile::SetPath(const WCHAR* path) {
    // A null path leaves path_ as it was.
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    // The backup path is this path with the suffix appended; it must fit too.
    if (static_cast<std::uint64_t>(WnStrLenW(path)) + WnStrLenW(backupSuffix_) >= MAX_PATH)
        return ERROR_FILENAME_EXCED_RANGE;
    // The 64-bit sum above cannot wrap: a 256-character path plus the 4-character suffix gives 260
    // and is refused, while 255 gives 259 and leaves room for the terminator.
    WnStrCpyW(path_, MAX_PATH, path);
    return 0;
}

bool WnTraceLogFile::OpenLogFile() {
    // "ab" keeps the old content and "wb" truncates it; _SH_DENYNO lets other handles read and
    // write the file while it is open.
    std::FILE* f = _wfsopen(path_, append_ ? TEXT_W("ab") : TEXT_W("wb"), _SH_DENYNO);
    if (f == nullptr) {
        WnDebugOut("WnTraceLogFile::OpenLogFile: ERROR: open file '%S' failed, err=0x%08X\n", path_,
                   static_cast<unsigned>(GetLastError()));
        return false;
    }
    file_ = f;
    bytesWritten_ = 0;
    // The count starts from the file's current size, so in append mode the old content counts
    // toward the size limit. If the seek or tell fails, the count stays 0.
    if (_fseeki64(file_, 0, SEEK_END) == 0) {
        long long position = _ftelli64(file_);
        if (position > 0)
            bytesWritten_ = position > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(position);
    }
    return true;
}

void WnTraceLogFile::CloseLogFile() {
    // Can be called with nothing open; clearing file_ makes IsOpen false and WriteToFile refuse
    // later writes.
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void WnTraceLogFile::RotateToBackup() {
    WCHAR backup[MAX_PATH];
    // A cut backup name could be the log file itself or another file: no
    // rotation then (SetPath keeps room for the suffix, so this is a guard).
    if (WnFormatStringW(backup, MAX_PATH, TEXT_W("%s%s"), path_, backupSuffix_) != 0) return;
    // Clearing the attributes lets DeleteFileW remove a read-only backup. None of the three
    // results is checked: if the rename fails, OpenLogFile reopens the same file and its size is
    // at the limit again.
    SetFileAttributesW(backup, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(backup);
    MoveFileW(path_, backup);
}

bool WnTraceLogFile::Write(const void* bytes, std::uint32_t count) { return WriteToFile(bytes, count); }

bool WnTraceLogFile::WriteToFile(const void* bytes, std::uint32_t count) {
    // With no file open, nothing is counted.
    if (file_ == nullptr) return false;
    // A zero count skips fwrite but still flushes and checks the limit. A short write returns
    // before counting, so its partial bytes are not added.
    if (count != 0 && std::fwrite(bytes, 1, count, file_) != count) return false;
    if (flush_) std::fflush(file_);
    bytesWritten_ = SaturatingAdd(bytesWritten_, count);
    // The check runs after the write, so a file can pass the limit by up to one write. With a 10
    // MiB limit, 10 MiB minus 10 bytes written and a 512-byte write, the file ends 502 bytes over
    // and is then rotated. If reopening fails, file_ stays null and later writes return false.
    if (sizeLimit_ != 0 && bytesWritten_ >= sizeLimit_) {
        CloseLogFile();
        RotateToBackup();
        OpenLogFile();
    }
    return true;
}

// --- ring buffer and writer thread ---

WnTraceLogFileBuffered::WnTraceLogFileBuffered() : writerForwarder_(this, &WnTraceLogFileBuffered::WriterThread) {}

// This runs before the base destructor closes the file, so what is left in the ring still reaches
// it.
WnTraceLogFileBuffered::~WnTraceLogFileBuffered() { StopWriter(); }

bool WnTraceLogFileBuffered::IsBuffered() {
    WnCriticalSectionLock lock(ringLock_);
    return buffered_;
}

bool WnTraceLogFileBuffered::Write(const void* bytes, std::uint32_t count) {
    bool stored;
    {
        WnCriticalSectionLock lock(ringLock_);
        // The direct write happens while the ring lock is held.
        if (!buffered_) return WriteToFile(bytes, count);
        // Returns without waking the writer; the write that set the flag already did that.
        if (overrunPending_) return false;
        // Example: capacity 1024, used 1000 and count 50 give room 24, so 24 bytes are stored, the
        // call returns false and the overrun flag is set.
        std::uint32_t room = capacity_ - used_.load(std::memory_order_acquire);
        std::uint32_t n = std::min(count, room);
        // The copy is split at the ring's end. With capacity 1024, writePos_ 1000 and n 50, 24
        // bytes go to the end and 26 to the start, and writePos_ becomes 26.
        std::uint32_t first = std::min(n, capacity_ - writePos_);
        const auto* source = static_cast<const std::uint8_t*>(bytes);
        std::memcpy(ring_ + writePos_, source, first);
        std::memcpy(ring_, source + first, n - first);
        writePos_ = (writePos_ + n) % capacity_;
        used_.fetch_add(n, std::memory_order_acq_rel);
        stored = n == count;
        if (!stored) overrunPending_ = true;
    }
    // The event is set after the lock is released, so the writer can take the lock at once.
    SetEvent(wakeUp_.Get());
    return stored;
}

std::uint32_t WnTraceLogFileBuffered::StartWriter(std::uint32_t capacity) {
    WnCriticalSectionLock lock(ringLock_);
    if (buffered_ || writer_.IsSet()) return ERROR_ALREADY_EXISTS;
    if (capacity == 0) return ERROR_INVALID_PARAMETER;
    // nothrow new turns a failed allocation into ERROR_NOT_ENOUGH_MEMORY instead of an exception.
    auto* ring = new (std::nothrow) std::uint8_t[capacity];
    if (ring == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    // The event is created before any member changes, so a failure frees only the new ring.
    std::uint32_t error = wakeUp_.Create();
    if (error != 0) {
        delete[] ring;
        return error;
    }
    ring_ = ring;
    ringEnd_ = ring + capacity;
    capacity_ = capacity;
    used_.store(0);
    readPos_ = 0;
    writePos_ = 0;
    overrunPending_ = false;
    stopRequest_.store(false);
    // Writers from other threads wait on the ring lock until StartWriter returns, and then see
    // buffered mode already on.
    buffered_ = true;
    error = writer_.Start(&writerForwarder_);
    // The thread did not start, so buffered mode, the event and the ring are undone.
    if (error != 0) {
        buffered_ = false;
        wakeUp_.Close();
        delete[] ring_;
        ring_ = ringEnd_ = nullptr;
        capacity_ = 0;
    }
    return error;
}

void WnTraceLogFileBuffered::StopWriter() {
    // This runs without the ring lock, because the writer's Drain takes that lock and would wait
    // forever while StopWriter waits for the thread.
    if (writer_.IsSet()) {
        // The flag is set before the event, so the woken writer returns without draining; the
        // drain below does that work.
        stopRequest_.store(true);
        SetEvent(wakeUp_.Get());
        writer_.Wait(INFINITE);
        writer_.Close();
    }
    WnCriticalSectionLock lock(ringLock_);
    // A second call, or a file that never started a writer, returns here.
    if (!buffered_) return;
    // Clearing the flag first means writes waiting on the ring lock go straight to the file
    // afterwards, after the ring's content.
    buffered_ = false;
    Drain();
    wakeUp_.Close();
    delete[] ring_;
    ring_ = ringEnd_ = nullptr;
    capacity_ = 0;
    used_.store(0);
    readPos_ = writePos_ = 0;
}

std::uint32_t WnTraceLogFileBuffered::WriterThread() {
    for (;;) {
        // The one-second timeout only rechecks the stop flag; data is drained only after a signal.
        DWORD result = WaitForSingleObject(wakeUp_.Get(), 1000);
        if (stopRequest_.load()) return 0;
        if (result == WAIT_FAILED) return 1;
        if (result == WAIT_OBJECT_0) Drain();
    }
}

void WnTraceLogFileBuffered::Drain() {
    std::uint8_t chunk[kWriterChunk];
    for (;;) {
        std::uint32_t n;
        {
            WnCriticalSectionLock lock(ringLock_);
            // At most 512 bytes are taken per round. With capacity 1024, readPos_ 900 and used
            // 300, 124 bytes come from the end and 176 from the start, and readPos_ becomes 176.
            n = std::min(used_.load(std::memory_order_acquire), kWriterChunk);
            std::uint32_t first = std::min(n, capacity_ - readPos_);
            if (n != 0) {
                std::memcpy(chunk, ring_ + readPos_, first);
                std::memcpy(chunk + first, ring_, n - first);
                readPos_ = (readPos_ + n) % capacity_;
                used_.fetch_sub(n, std::memory_order_acq_rel);
            }
        }
        // The loop ends only when a round finds the ring empty, so data added during file writes
        // is taken too.
        if (n == 0) break;
        // The file is written outside the lock so writers can keep filling the ring; a failed file
        // write still uses up the bytes.
        WriteToFile(chunk, n);
    }
    bool marker = false;
    {
        // Writes are dropped while the overrun is pending, so an empty ring
        // here means everything before the loss is in the file.
        WnCriticalSectionLock lock(ringLock_);
        if (overrunPending_ && used_.load(std::memory_order_acquire) == 0) {
            // Clearing the flag lets Write accept data again. Bytes it stores from now on reach
            // the file only in a later Drain, after the marker.
            overrunPending_ = false;
            marker = true;
        }
    }
    if (marker) WriteToFile(kOverrunMarker, sizeof kOverrunMarker - 1);
}

// --- trace context ---

namespace {

// Device names Windows resolves in any folder, with or without an extension.
bool IsDeviceName(const WCHAR* name) {
    // The base is the part before the first dot, with trailing blanks trimmed: "con .txt" gives
    // base 3, "CON".
    std::uint32_t base = 0;
    while (name[base] != 0 && name[base] != u'.') ++base;
    while (base > 0 && name[base - 1] == u' ') --base;
    char upper[8];
    // Device names run from 3 characters to 7 ("CONOUT$"); upper holds 7 and the terminator.
    if (base < 3 || base > 7) return false;
    for (std::uint32_t i = 0; i < base; ++i) {
        WCHAR c = name[i];
        // Superscript digits 1, 2 and 3 count as digits in COM and LPT names.
        if (c == 0x00B9) c = u'1';
        if (c == 0x00B2) c = u'2';
        if (c == 0x00B3) c = u'3';
        if (c > 0x7F) return false;
        // Only ASCII lowercase letters are raised, since the device names are ASCII.
        upper[i] = static_cast<char>(c >= u'a' && c <= u'z' ? c - 0x20 : c);
    }
    upper[base] = 0;
    static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* n : kNames)
        if (std::strcmp(upper, n) == 0) return true;
    // Only one digit may follow COM or LPT, so "COM10" (base 5) is not a device name.
    if (base == 4 && (std::strncmp(upper, "COM", 3) == 0 || std::strncmp(upper, "LPT", 3) == 0))
        return upper[3] >= '0' && upper[3] <= '9';
    return false;
}

// A plain file name that stays in the folder it is put in.
bool IsPlainFileName(const WCHAR* name) {
    if (name == nullptr || name[0] == 0) return false;
    std::uint32_t length = 0;
    for (const WCHAR* c = name; *c != 0; ++c, ++length) {
        // The nine characters cover separators, the drive or stream colon and wildcards; every
        // code below 0x20 is refused too.
        if (*c < 0x20 || std::char_traits<char16_t>::find(u"<>:\"/\\|?*", 9, *c) != nullptr) return false;
    }
    // Windows drops trailing dots and blanks: "..", "x." and "x " are not
    // the names they look like.
    WCHAR last = name[length - 1];
    // The length is at least 1 here, because an empty name was refused above; "." and ".." end in
    // a dot and are refused.
    if (last == u'.' || last == u' ') return false;
    return !IsDeviceName(name);
}

}  // namespace

WnTraceLogContext::WnTraceLogContext(const WCHAR* name) {
    // An empty trace path makes SetFileOutput(true) fail until SetLogFile stores one.
    tracePath_[0] = 0;
    prefix_[0] = 0;
    WnStrCpyW(name_, 40, name != nullptr ? name : TEXT_W(""));
    SetDefaultLevelNames();
    // magic_ holds kMagic only after construction has finished; the destructor sets it back to 0.
    magic_ = kMagic;
}

WnTraceLogContext::~WnTraceLogContext() {
    // The file stops its writer and closes in its own destructor.
    if (eventHandle_ != 0) EventUnregister(eventHandle_);
    eventHandle_ = 0;
    magic_ = 0;
}

std::uint32_t WnTraceLogContext::RegisterProvider(const GUID& provider) {
    WnCriticalSectionLock lock(lock_);
    // A second registration is refused and the first handle is kept.
    if (eventHandle_ != 0) return ERROR_ALREADY_EXISTS;
    REGHANDLE handle = 0;
    // No enable callback is given; eventHandle_ is stored only when the call succeeds.
    const ULONG error = EventRegister(&provider, nullptr, nullptr, &handle);
    if (error != 0) return error;
    eventHandle_ = handle;
    return 0;
}

bool WnTraceLogContext::ProviderRegistered() {
    WnCriticalSectionLock lock(lock_);
    return eventHandle_ != 0;
}

void WnTraceLogContext::SetLevelNames(const WnTraceLevelName* levels) {
    if (levels == nullptr) return;
    WnCriticalSectionLock lock(lock_);
    // The table's texts are taken within their fields, terminated or not.
    std::memcpy(levels_, levels, sizeof levels_);
    for (WnTraceLevelName& level : levels_) {
        level.name[sizeof level.name - 1] = 0;
        level.description[sizeof level.description - 1] = 0;
    }
}

void WnTraceLogContext::SetDefaultLevelNames() {
    WnCriticalSectionLock lock(lock_);
    // Zeroing all 32 entries gives levels 4 to 31 empty names; levels 2 and 3 are both named INFO.
    std::memset(levels_, 0, sizeof levels_);
    static const char* const kDefaults[][2] = {
        {"ERROR", "Error"}, {"WARNING", "Warning"}, {"INFO", "Info"}, {"INFO", "Extended Info"}};
    for (std::uint32_t i = 0; i < 4; ++i) {
        WnStrCpy(levels_[i].name, sizeof levels_[i].name, kDefaults[i][0]);
        WnStrCpy(levels_[i].description, sizeof levels_[i].description, kDefaults[i][1]);
    }
}

void WnTraceLogContext::SetLevelName(std::uint32_t level, const char* name, const char* description) {
    if (level >= kLevels) return;
    WnCriticalSectionLock lock(lock_);
    WnStrCpy(levels_[level].name, sizeof levels_[level].name, name != nullptr ? name : "");
    WnStrCpy(levels_[level].description, sizeof levels_[level].description, description != nullptr ? description : "");
}

void WnTraceLogContext::SetLevelMask(std::uint32_t mask) {
    WnCriticalSectionLock lock(lock_);
    // The default mask 7 enables levels 0, 1 and 2.
    levelMask_ = mask;
}

bool WnTraceLogContext::IsLevelEnabled(int level) {
    // The range check comes before the shift, since shifting by a negative count or by 32 or more
    // is undefined.
    if (level < 0 || level >= static_cast<int>(kLevels)) return false;
    WnCriticalSectionLock lock(lock_);
    return (levelMask_ >> level) & 1u;
}

void WnTraceLogContext::SetDebuggerOutput(bool on) {
    WnCriticalSectionLock lock(lock_);
    debuggerOutput_ = on;
}

void WnTraceLogContext::SetPrefixText(const char* text) {
    WnCriticalSectionLock lock(lock_);
    WnStrCpy(prefix_, sizeof prefix_, text != nullptr ? text : "");
}

void WnTraceLogContext::SetPrefixSwitches(bool date, bool time, bool processId, bool threadId, bool levelName) {
    WnCriticalSectionLock lock(lock_);
    prefixDate_ = date;
    prefixTime_ = time;
    prefixProcessId_ = processId;
    prefixThreadId_ = threadId;
    prefixLevelName_ = levelName;
}

std::uint32_t WnTraceLogContext::SetLogFile(const WCHAR* folder, const WCHAR* name) {
    if (folder == nullptr || folder[0] == 0) return ERROR_INVALID_PARAMETER;
    if (!IsPlainFileName(name)) return ERROR_INVALID_NAME;
    WCHAR path[MAX_PATH];
    std::uint32_t folderLength = WnStrLenW(folder);
    // A folder that already ends in a backslash gets no second one.
    const WCHAR* separator = folder[folderLength - 1] == u'\\' ? TEXT_W("") : TEXT_W("\\");
    // A nonzero result means the path was cut, so it is refused before anything changes.
    if (WnFormatStringW(path, MAX_PATH, TEXT_W("%s%s%s"), folder, separator, name) != 0)
        return ERROR_FILENAME_EXCED_RANGE;
    WnCriticalSectionLock lock(lock_);
    // The writer thread owns the file while it runs.
    if (file_.IsBuffered()) return ERROR_ACCESS_DENIED;
    // tracePath_ changes only after SetPath has accepted the path.
    std::uint32_t error = file_.SetPath(path);
    if (error != 0) return error;
    WnStrCpyW(tracePath_, MAX_PATH, path);
    // A file that was open is reopened at the new path; if that fails, file output is turned off.
    // A closed file stays closed.
    if (file_.IsOpen()) {
        file_.CloseLogFile();
        if (fileOutput_ && !file_.OpenLogFile()) fileOutput_ = false;
    }
    return 0;
}

bool WnTraceLogContext::SetFileOutput(bool on) {
    WnCriticalSectionLock lock(lock_);
    // While the writer runs, the file is its own: only the switch changes.
    if (on && !file_.IsBuffered() && !file_.IsOpen()) {
        if (tracePath_[0] == 0 || !file_.OpenLogFile()) return false;
    }
    fileOutput_ = on;
    return true;
}

void WnTraceLogContext::Output(const char* text) {
    if (text == nullptr) return;
    WnCriticalSectionLock lock(lock_);
    // The debugger gets the whole text without CR conversion.
    if (debuggerOutput_) OutputDebugStringA(text);
    if (fileOutput_) {
        std::size_t length = std::strlen(text);
        for (std::size_t done = 0; done < length;) {
            // Chunks of up to 512 bytes fit WriteConverted's 1024-byte buffer even when every byte
            // is a line feed: 512 line feeds become 1024 bytes.
            std::uint32_t chunk = static_cast<std::uint32_t>(std::min<std::size_t>(length - done, kOutputChunk));
            WriteConverted(text + done, chunk);
            done += chunk;
        }
    }
    // The event gets the original text and its terminator, not the converted one.
    if (eventHandle_ != 0) {
        EVENT_DATA_DESCRIPTOR item;
        EventDataDescCreate(&item, text, static_cast<ULONG>(std::strlen(text) + 1));
        EventWrite(eventHandle_, &eventDescriptor_, 1, &item);
    }
}

void WnTraceLogContext::WriteConverted(const char* text, std::uint32_t length) {
    char out[2 * kOutputChunk];
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        char c = text[i];
        // The flag carries across calls: "a\r" followed by "\nb" adds no second CR.
        if (c == '\n' && !lastWasCarriageReturn_) out[n++] = '\r';
        out[n++] = c;
        lastWasCarriageReturn_ = c == '\r';
    }
    // The result is ignored, so a dropped or failed write is swallowed here.
    file_.Write(out, n);
}

std::uint32_t WnTraceLogContext::FormatPrefix(int level, char* buffer, std::uint32_t size) {
    // A zero size returns 0 without touching buffer.
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = 0;
    WnCriticalSectionLock lock(lock_);
    std::uint32_t length = 0;
    // Each field goes after the previous one; a field that does not fit ends
    // the prefix (cut, terminated).
    auto append = [&](const char* format, auto... args) {
        // Appending stops once only room for the terminator is left. The length is measured again
        // from the buffer, so a cut field still counts what was written.
        if (length + 1 >= size) return false;
        std::uint32_t r = WnFormatStringA(buffer + length, size - length, format, args...);
        length = WnStrLen(buffer);
        // A nonzero result means the field was cut; fits becomes false and the later fields are
        // skipped.
        return r == 0;
    };
    bool fits = true;
    if (prefix_[0] != 0) fits = append("%s", prefix_);
    if (fits && (prefixDate_ || prefixTime_)) {
        SYSTEMTIME t;
        GetLocalTime(&t);
        if (prefixDate_) fits = append("%04u-%02u-%02u ", unsigned{t.wYear}, unsigned{t.wMonth}, unsigned{t.wDay});
        if (fits && prefixTime_)
            fits = append("%02u:%02u:%02u.%03u ", unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond},
                          unsigned{t.wMilliseconds});
    }
    if (fits && prefixProcessId_) fits = append("[%u] ", static_cast<unsigned>(GetCurrentProcessId()));
    if (fits && prefixThreadId_) fits = append("(%u) ", static_cast<unsigned>(GetCurrentThreadId()));
    // A level of kLevels or above gets an empty name, so only the blank is added; this last result
    // is not checked, since no field follows it.
    if (fits && prefixLevelName_ && level >= 0)
        append("%s ", level < static_cast<int>(kLevels) ? levels_[level].name : "");
    return length;
}

// --- the library's context and the registration ---

namespace {
WnTraceLogContext g_defaultContext(TEXT_W("default"));
}  // namespace

WnTraceLogContext& WnTraceDefaultContext() { return g_defaultContext; }

// The module and reserved arguments are not used here.
std::uint32_t WnTraceInitialize(const WnTraceLevelName* levels, HMODULE, void*, const GUID* provider) {
    WnTraceLogContext& context = WnTraceDefaultContext();
    context.SetLevelNames(levels);
    // The level names are taken even when registration then fails; a second call with a provider
    // gives ERROR_ALREADY_EXISTS.
    return provider != nullptr ? context.RegisterProvider(*provider) : 0;
}
