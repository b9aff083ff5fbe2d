// How the plays of simhost's test tone ended, and when its player gives up.
//
// The player runs `audio_engine play FILE --rate device` again each time a
// play ends. audio_engine tells three endings apart by its exit code:
//   0                     the tone played to its end;
//   kExitDeviceChanged    the device's rate, format or buffer size changed
//                         under the play (audio_engine saw its stream stop
//                         and the endpoint's format, or its stream, changed):
//                         not a failure - the next play starts at once at
//                         the device's new rate;
//   anything else         a failed play.
// Only failed plays count toward the kFailuresInARow that make the player
// give up; a good play ends the row, a play ended by a change leaves it as
// it was (it says nothing of the device as it is now).
#pragma once

#include <cstdint>

namespace sim {

class ToneTally {
public:
    // audio_engine's exit code for a play ended by a change of the device.
    static constexpr std::uint32_t kExitDeviceChanged = 4;
    // Failed plays one after the other that make the player give up.
    static constexpr unsigned kFailuresInARow = 3;

    // One more play started.
    void Started() { ++plays_; }
    // A play ended with `exitCode`; true when it counts as a failed play.
    bool Ended(std::uint32_t exitCode) {
        if (exitCode == 0) {
            inARow_ = 0;
            return false;
        }
        if (exitCode == kExitDeviceChanged) {
            ++changed_;
            return false;
        }
        ++failed_;
        ++inARow_;
        return true;
    }
    bool GaveUp() const { return inARow_ >= kFailuresInARow; }

    unsigned plays() const { return plays_; }
    unsigned failed() const { return failed_; }
    unsigned endedByAChange() const { return changed_; }
    unsigned failedInARow() const { return inARow_; }

private:
    unsigned plays_ = 0;
    unsigned failed_ = 0;
    unsigned changed_ = 0;
    unsigned inARow_ = 0;
};

}  // namespace sim
