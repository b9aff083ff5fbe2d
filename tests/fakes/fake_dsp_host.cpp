/*
 * Implements a plug-in host that keeps named values in memory under case-insensitive keys. It logs
 * every read and write with its result, and lets a test inject failures per name and a check that
 * runs on each call. The values, the two failure tables and both logs share one mutex. A test
 * seeds values with Put or PutDword, runs the plug-in, then inspects Writes, Reads and Value.
 */
#include "fake_dsp_host.h"

#include <cstring>

#include <ntstatus.h>

namespace contract_fakes {

namespace {

// A null name is logged as an empty string.
std::u16string NameOf(const WCHAR* name) { return name == nullptr ? std::u16string() : std::u16string(name); }

}  // namespace

ULONG FakeDspPluginHost::GetVersion() { return DSP_PLUGIN_VERSION; }

// The check is copied under the lock and run without it, so the check can itself call into the
// host.
void FakeDspPluginHost::RunCallCheck(const char* operation) {
    std::function<void(const char*)> check;
    {
        std::lock_guard lock(mutex_);
        check = check_;
    }
    if (check) check(operation);
}

XSTATUS FakeDspPluginHost::SetValue(const WCHAR* name, const void* data, ULONG length) {
    RunCallCheck("SetValue");

    std::lock_guard lock(mutex_);
    Access access{NameOf(name), {}, length, 0};
    // A rejected write is still logged, with the rejecting status.
    if (name == nullptr || name[0] == 0 || (length != 0 && data == nullptr)) {
        access.result = XSTATUS_INVALID_PARAMETER;
        writes_.push_back(std::move(access));
        return XSTATUS_INVALID_PARAMETER;
    }
    const auto* bytes = static_cast<const UCHAR*>(data);
    if (length != 0) access.data.assign(bytes, bytes + length);
    // An injected failure wins: the write is logged with that status and no stored value changes.
    const std::u16string folded = Fold(access.name);
    auto failure = writeFailures_.find(folded);
    if (failure != writeFailures_.end()) {
        access.result = failure->second;
        writes_.push_back(std::move(access));
        return failure->second;
    }
    // Keyed by the folded name, but keeps the spelling of the latest write.
    values_[folded] = {access.name, access.data};
    writes_.push_back(std::move(access));
    return 0;
}

XSTATUS FakeDspPluginHost::GetValue(const WCHAR* name, void* buffer, ULONG length, ULONG* lengthRead) {
    RunCallCheck("GetValue");

    std::lock_guard lock(mutex_);
    Access access{NameOf(name), {}, length, 0};
    auto finish = [&](XSTATUS result) {
        access.result = result;
        reads_.push_back(std::move(access));
        return result;
    };
    if (name == nullptr || name[0] == 0 || (length != 0 && buffer == nullptr)) {
        return finish(XSTATUS_INVALID_PARAMETER);
    }
    // A zero length, or one with the top bit set, gets the NT status, which differs from the
    // XSTATUS returned above for bad pointers.
    if (length == 0 || (length & 0x80000000u) != 0) {
        return finish(static_cast<XSTATUS>(STATUS_INVALID_PARAMETER));
    }
    const std::u16string folded = Fold(access.name);
    auto failure = readFailures_.find(folded);
    if (failure != readFailures_.end()) return finish(failure->second);
    auto found = values_.find(folded);
    if (found == values_.end()) return finish(static_cast<XSTATUS>(STATUS_OBJECT_NAME_NOT_FOUND));
    const std::vector<UCHAR>& data = found->second.second;
    // The registry read underneath has room for length + 3 data bytes.
    if (data.size() > static_cast<std::size_t>(length) + 3) {
        return finish(static_cast<XSTATUS>(STATUS_BUFFER_OVERFLOW));
    }
    const ULONG copied = data.size() < length ? static_cast<ULONG>(data.size()) : length;
    if (copied != 0) std::memcpy(buffer, data.data(), copied);
    // The log holds only the bytes actually handed back.
    access.data.assign(data.begin(), data.begin() + copied);
    if (lengthRead != nullptr) *lengthRead = copied;
    return finish(0);
}

void FakeDspPluginHost::Put(std::u16string_view name, std::vector<UCHAR> data) {
    std::lock_guard lock(mutex_);
    values_[Fold(name)] = {std::u16string(name), std::move(data)};
}

void FakeDspPluginHost::PutDword(std::u16string_view name, ULONG value) {
    // Little-endian: 0x01020304 is stored as the bytes 04 03 02 01.
    Put(name, {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
               static_cast<UCHAR>(value >> 24)});
}

std::optional<std::vector<UCHAR>> FakeDspPluginHost::Value(std::u16string_view name) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(Fold(name));
    if (found == values_.end()) return std::nullopt;
    return found->second.second;
}

std::size_t FakeDspPluginHost::ValueCount() const {
    std::lock_guard lock(mutex_);
    return values_.size();
}

void FakeDspPluginHost::Erase(std::u16string_view name) {
    std::lock_guard lock(mutex_);
    values_.erase(Fold(name));
}

void FakeDspPluginHost::FailWrites(std::u16string_view name, XSTATUS status) {
    std::lock_guard lock(mutex_);
    // A status of zero removes the injected failure for that name.
    if (status == 0) {
        writeFailures_.erase(Fold(name));
    } else {
        writeFailures_[Fold(name)] = status;
    }
}

void FakeDspPluginHost::FailReads(std::u16string_view name, XSTATUS status) {
    std::lock_guard lock(mutex_);
    if (status == 0) {
        readFailures_.erase(Fold(name));
    } else {
        readFailures_[Fold(name)] = status;
    }
}

std::vector<FakeDspPluginHost::Access> FakeDspPluginHost::Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::vector<FakeDspPluginHost::Access> FakeDspPluginHost::Reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

void FakeDspPluginHost::ClearLog() {
    std::lock_guard lock(mutex_);
    writes_.clear();
    reads_.clear();
}

void FakeDspPluginHost::SetCallCheck(std::function<void(const char*)> check) {
    std::lock_guard lock(mutex_);
    check_ = std::move(check);
}

// Only ASCII a-z are raised, so "Gain" and "GAIN" share a key, while other characters must match
// exactly.
std::u16string FakeDspPluginHost::Fold(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& c : folded) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return folded;
}

}  // namespace contract_fakes
