// The visible steps a dialog's check worker hands to the dialog's window:
// the worker never touches the dialog or its controls; it queues each step
// here and posts one UpdateStepMessage per step, and the window applies one
// step per message, in order, on its own thread. Once the window has closed the channel, steps
// are dropped (and nothing is left queued to leak).
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace faderdeck {

inline constexpr UINT UpdateStepMessage = WM_APP + 7;

struct UpdateStep {
    enum Kind : std::uint8_t {
        kCheckText,    // "labelCheckVersion"
        kStatusText,   // "labelStatus"
        kStatus1Text,  // "labelStatus1"
        kBar,          // "DFUProgress"
        kShowButton,   // "dfubtn" shown (for the firmware window: with the verified image)
    };
    Kind kind = kBar;
    std::u16string text;
    int value = 0;
    // kShowButton of the firmware window: the stored file and its verified bytes.
    std::u16string path;
    std::shared_ptr<const std::string> image;
};

class UpdateStepChannel {
public:
    explicit UpdateStepChannel(HWND window) : window_(window) {}

    // From the worker: false when the window is gone (the step is dropped).
    bool Post(UpdateStep step);
    // A text step (kCheckText, kStatusText, kStatus1Text), a kBar step.
    bool PostText(UpdateStep::Kind kind, std::u16string text);
    bool PostBar(int value);
    bool Open();
    // From the window's thread, once per UpdateStepMessage: the oldest step
    // (false when none is left).
    bool Take(UpdateStep* step);
    void Close();

private:
    std::mutex lock_;
    std::deque<UpdateStep> steps_;
    HWND window_;
    bool open_ = true;
};

// Starts `work` on a thread of its own that nobody waits for; false when no
// thread could be made (`work` has not run).
bool StartDetachedWorker(void (*work)(void*), void* context);

}  // namespace faderdeck
