// Trace contexts and trace files of the Wn base library.
//
// A named context (WnTraceLogContext) formats an optional prefix for a trace
// line and routes the line to the debugger and, when file output is on, to a
// size-limited log file. The file (WnTraceLogFileBuffered) is written
// directly, or, once a writer thread runs, through a ring buffer that the
// writer drains: callers then never wait for the disk, and a full ring drops
// lines and leaves one overrun marker in the file after it has drained.
//
// A context whose provider is registered (WnTraceInitialize or
// RegisterProvider) also writes each text it outputs as one event of that
// provider through Event Tracing for Windows: id 1, version 1, level 4
// (information), the text with its terminator as the one data item.
//
// Each user-mode library has one process-wide context named "default"
// (WnTraceDefaultContext), built when the library is loaded and destroyed
// when it is unloaded. The library's trace statements compile to nothing, so
// in a delivered library the context is only built and destroyed.
//
// Locks: the context lock serialises Output from all threads; the ring lock
// guards the ring between writers and the writer thread, which lowers the
// ring's used count with atomic operations so that writers can go on
// filling while it writes to the file. Trace output never fails its caller:
// write errors, a full ring and open failures are swallowed.
#pragma once

#include "wnbase.h"

#include <evntprov.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Log file

class WnTraceLogFile {
public:
    static constexpr std::uint32_t kDefaultSizeLimit = 0xA00000;  // 10 MiB

    WnTraceLogFile();
    virtual ~WnTraceLogFile();
    WnTraceLogFile(const WnTraceLogFile&) = delete;
    WnTraceLogFile& operator=(const WnTraceLogFile&) = delete;

    // Writes count bytes to the open file; false when none is open or the
    // write was short. Flushes when set, counts the bytes and, once a size
    // limit is reached, moves the file to its backup and starts a new one.
    virtual bool Write(const void* bytes, std::uint32_t count);

    // The full path of the file; it must leave room for the backup suffix
    // (0, or ERROR_FILENAME_EXCED_RANGE with nothing changed). A path is
    // trusted here: names from settings go through WnTraceLogContext.
    std::uint32_t SetPath(const WCHAR* path);
    const WCHAR* Path() const { return path_; }
    // Opens the path for appending (or anew), sharing read and write; the
    // byte count becomes the file's current size. False on failure.
    bool OpenLogFile();
    void CloseLogFile();
    bool IsOpen() const { return file_ != nullptr; }
    // Backup = path + ".bak": the old backup is deleted and the file renamed.
    void RotateToBackup();

    void SetSizeLimit(std::uint32_t bytes) { sizeLimit_ = bytes; }  // 0: no limit
    void SetAppend(bool append) { append_ = append; }
    void SetFlushEachWrite(bool flush) { flush_ = flush; }
    std::uint32_t BytesWritten() const { return bytesWritten_; }

protected:
    // Write of the plain file, shared by the direct path and the writer.
    bool WriteToFile(const void* bytes, std::uint32_t count);

    std::FILE* file_ = nullptr;
    WCHAR path_[MAX_PATH];
    WCHAR backupSuffix_[5];
    std::uint32_t bytesWritten_ = 0;
    std::uint32_t sizeLimit_ = kDefaultSizeLimit;
    bool append_ = true;
    bool flush_ = true;
};

// ---------------------------------------------------------------------------
// Log file with a ring buffer and a writer thread

class WnTraceLogFileBuffered : public WnTraceLogFile {
public:
    // Largest chunk the writer takes from the ring at a time.
    static constexpr std::uint32_t kWriterChunk = 512;

    WnTraceLogFileBuffered();
    ~WnTraceLogFileBuffered() override;

    // Direct write while buffered mode is off. With it on: copies as much as
    // fits into the ring and wakes the writer; when not all of it fits, the
    // rest and every later write are dropped (false) until the writer has
    // drained the ring and written the overrun marker.
    bool Write(const void* bytes, std::uint32_t count) override;

    // Switches buffered mode on with a ring of capacity bytes and starts the
    // writer thread; 0 or a Win32 error (nothing changed). 183 while a
    // writer runs, 87 for capacity 0, 8 when the ring cannot be had.
    std::uint32_t StartWriter(std::uint32_t capacity);
    // Stops and waits for the writer, then writes what is left in the ring
    // (and the overrun marker when one is pending) and frees the ring. The
    // destructor does the same; a library that starts a writer stops it
    // before it is unloaded, outside DllMain: its static destructors run
    // under the loader lock, where waiting for a thread never ends.
    void StopWriter();
    bool IsBuffered();

    std::uint32_t WriterThread();

private:
    // Takes everything in the ring to the file, then the overrun marker when
    // one is pending. Runs on the writer thread, or in StopWriter once the
    // writer has ended.
    void Drain();

    WnThread writer_;
    WnThreadCallbackForwarderT<WnTraceLogFileBuffered> writerForwarder_;
    WnAutoResetEvent wakeUp_;
    bool buffered_ = false;
    std::atomic<bool> stopRequest_{false};
    bool overrunPending_ = false;
    std::uint8_t* ring_ = nullptr;
    std::uint8_t* ringEnd_ = nullptr;
    std::uint32_t capacity_ = 0;
    std::atomic<std::uint32_t> used_{0};
    std::uint32_t readPos_ = 0;
    std::uint32_t writePos_ = 0;
    WnCriticalSection ringLock_;
};

// ---------------------------------------------------------------------------
// Trace context

struct WnTraceLevelName {
    char name[32];
    char description[64];
};

class WnTraceLogContext {
public:
    static constexpr std::uint32_t kMagic = 0x46454542;  // "BEEF"
    static constexpr std::uint32_t kLevels = 32;
    // Largest chunk of input text handed to the file at a time.
    static constexpr std::uint32_t kOutputChunk = 512;

    explicit WnTraceLogContext(const WCHAR* name);
    virtual ~WnTraceLogContext();
    WnTraceLogContext(const WnTraceLogContext&) = delete;
    WnTraceLogContext& operator=(const WnTraceLogContext&) = delete;

    // Routes one text: to the debugger when that switch is on, to the file
    // when file output is on, with every line feed that does not follow a
    // carriage return (also one ending the previous call) written as CR LF.
    virtual void Output(const char* text);
    // The prefix of a line at level into buffer[size], each field only when
    // its switch is on: prefix text, "yyyy-mm-dd ", "hh:mm:ss.mmm ",
    // "[pid] ", "(tid) ", the level's name and a blank (an empty name above
    // level 31, nothing for a negative level). Returns its length.
    virtual std::uint32_t FormatPrefix(int level, char* buffer, std::uint32_t size);

    // The log file as a plain file name from settings, placed in folder (the
    // caller's own, e.g. the library's folder). A name that could leave the
    // folder or name a device (a separator, a drive or stream colon, "." or
    // "..", wildcards, control characters, a trailing dot or blank, CON, NUL,
    // COM1...) gives ERROR_INVALID_NAME; a path with no room for the backup
    // suffix ERROR_FILENAME_EXCED_RANGE. Nothing changes on failure.
    std::uint32_t SetLogFile(const WCHAR* folder, const WCHAR* name);
    // Turns file output on (opening the file if it is not open; false when
    // it cannot be opened, and file output stays off) or off. Configure the
    // file before its writer starts: while it runs, SetLogFile gives
    // ERROR_ACCESS_DENIED and the file is not opened here.
    bool SetFileOutput(bool on);
    void SetDebuggerOutput(bool on);
    void SetLevelMask(std::uint32_t mask);
    bool IsLevelEnabled(int level);
    void SetPrefixText(const char* text);
    void SetPrefixSwitches(bool date, bool time, bool processId, bool threadId, bool levelName);
    void SetLevelName(std::uint32_t level, const char* name, const char* description);
    void SetDefaultLevelNames();
    // Takes all kLevels names and descriptions of a table.
    void SetLevelNames(const WnTraceLevelName* levels);
    // Registers the event provider the context writes to (0, or the error
    // of EventRegister; ERROR_ALREADY_EXISTS while one is registered). It
    // is unregistered when the context is destroyed.
    std::uint32_t RegisterProvider(const GUID& provider);
    bool ProviderRegistered();

    const WCHAR* Name() const { return name_; }
    std::uint32_t Magic() const { return magic_; }
    WnTraceLogFileBuffered& File() { return file_; }

private:
    void WriteConverted(const char* text, std::uint32_t length);

    std::uint32_t magic_ = 0;
    std::uint32_t levelMask_ = 7;
    WnTraceLogFileBuffered file_;
    WCHAR tracePath_[MAX_PATH];
    bool fileOutput_ = false;
    bool debuggerOutput_ = true;
    char prefix_[44];
    WCHAR name_[40];
    bool prefixDate_ = false;
    bool prefixTime_ = false;
    bool prefixProcessId_ = false;
    bool prefixThreadId_ = true;
    bool prefixLevelName_ = true;
    WnTraceLevelName levels_[kLevels];
    bool lastWasCarriageReturn_ = false;
    REGHANDLE eventHandle_ = 0;  // 0: no provider registered
    EVENT_DESCRIPTOR eventDescriptor_{1, 1, 0, TRACE_LEVEL_INFORMATION, 0, 0, 0};
    WnCriticalSection lock_;
};

// The process-wide "default" context of the library that contains this
// code; each library (each shared object) has its own.
WnTraceLogContext& WnTraceDefaultContext() __attribute__((visibility("hidden")));

// The registration called by the libraries' entry points, for the library's
// "default" context: the level names of a table of
// WnTraceLogContext::kLevels entries (null: the defaults stay) and the
// event provider (null: none). 0, or the error of the registration.
std::uint32_t WnTraceInitialize(const WnTraceLevelName* levels, HMODULE module, void* reserved, const GUID* provider);
