// A recording stand-in for nembra's DspPluginHost: the registry store of the
// plug-in's values ("Plugin" subkey), kept in memory.
//
// It answers as the real host does:
//   SetValue: a null or empty name, or a non-zero length with null data:
//     XSTATUS_INVALID_PARAMETER; else the value is stored as written.
//   GetValue: the same name checks, a non-zero length with a null buffer
//     XSTATUS_INVALID_PARAMETER; then as the registry read underneath:
//     length 0 or with its top bit set: STATUS_INVALID_PARAMETER; a missing
//     value: STATUS_OBJECT_NAME_NOT_FOUND; a value longer than length + 3
//     bytes: STATUS_BUFFER_OVERFLOW; otherwise the first min(value, length)
//     bytes are copied and their count reported. *lengthRead is written only
//     on success.
// Value names compare without regard to case, as registry names do.
//
// Tests preset values, make writes or reads of one name fail, and read back
// every write in order. Safe to call from several threads.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp_plugin.h"

namespace contract_fakes {

class FakeDspPluginHost final : public DspPluginHost {
public:
    struct Access {
        std::u16string name;      // as the caller passed it (empty for a null name)
        std::vector<UCHAR> data;  // SetValue: the bytes written; GetValue: the bytes answered
        ULONG length = 0;         // the caller's length
        XSTATUS result = 0;
    };

    FakeDspPluginHost() = default;
    FakeDspPluginHost(const FakeDspPluginHost&) = delete;
    FakeDspPluginHost& operator=(const FakeDspPluginHost&) = delete;

    // DspPluginHost
    ULONG GetVersion() override;
    XSTATUS SetValue(const WCHAR* name, const void* data, ULONG length) override;
    XSTATUS GetValue(const WCHAR* name, void* buffer, ULONG length, ULONG* lengthRead) override;

    // The stored values.
    void Put(std::u16string_view name, std::vector<UCHAR> data);
    void PutDword(std::u16string_view name, ULONG value);  // 4 bytes, little-endian
    std::optional<std::vector<UCHAR>> Value(std::u16string_view name) const;
    std::size_t ValueCount() const;
    void Erase(std::u16string_view name);

    // While status is not 0, writes (or reads) of that name answer it and
    // change nothing.
    void FailWrites(std::u16string_view name, XSTATUS status);
    void FailReads(std::u16string_view name, XSTATUS status);

    // Every SetValue / GetValue call in order, failed ones included.
    std::vector<Access> Writes() const;
    std::vector<Access> Reads() const;
    void ClearLog();

    // Called with "SetValue" or "GetValue" at the start of each call, on the
    // caller's thread, so a test can check where the plug-in calls from (for
    // example that it runs at PASSIVE_LEVEL).
    void SetCallCheck(std::function<void(const char* operation)> check);

private:
    static std::u16string Fold(std::u16string_view name);
    // Runs the test's call check, if any, outside the lock.
    void RunCallCheck(const char* operation);

    mutable std::mutex mutex_;
    std::map<std::u16string, std::pair<std::u16string, std::vector<UCHAR>>> values_;  // folded name -> (name, data)
    std::map<std::u16string, XSTATUS> writeFailures_;
    std::map<std::u16string, XSTATUS> readFailures_;
    std::vector<Access> writes_;
    std::vector<Access> reads_;
    std::function<void(const char*)> check_;
};

}  // namespace contract_fakes
