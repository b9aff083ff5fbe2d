// A request log that keeps what a person did and only the latest reads.
//
// A control panel left open on the machine for a day reads the device
// every second; a log that kept every read would grow all day. A bounded
// log keeps every entry that does not roll (the requests that change the
// device) and the latest `keep` of those that do (the reads), dropping the
// oldest in batches: the log is compacted when twice `keep` rolling entries
// are held, so an entry costs amortised constant time.
//
// This is the machine side of the simulation: normal C++, never included by
// driver code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace usbsim {

class RollingCount {
public:
    // 0: every entry is kept (the default).
    void SetKeep(std::size_t keep) { keep_ = keep; }
    std::size_t Keep() const { return keep_; }
    // Entries dropped so far.
    std::uint64_t Dropped() const { return dropped_; }
    void Clear() { rolling_ = 0; }

    // Appends `entry`; `rolls` says which entries may be dropped.
    template <class T, class Rolls>
    void Append(std::vector<T>& log, T entry, Rolls rolls) {
        const bool rolling = rolls(entry);
        log.push_back(std::move(entry));
        if (!rolling) return;
        if (++rolling_ <= 2 * keep_ || keep_ == 0) return;
        std::size_t drop = rolling_ - keep_;
        std::size_t to = 0;
        for (std::size_t from = 0; from < log.size(); ++from) {
            if (drop > 0 && rolls(log[from])) {
                --drop;
                continue;
            }
            if (to != from) log[to] = std::move(log[from]);
            ++to;
        }
        dropped_ += log.size() - to;
        rolling_ -= log.size() - to;
        log.erase(log.begin() + static_cast<std::ptrdiff_t>(to), log.end());
    }

private:
    std::size_t keep_ = 0;
    std::size_t rolling_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace usbsim
