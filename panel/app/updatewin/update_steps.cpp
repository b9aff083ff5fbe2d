// The step channel between a dialog's worker and its window.
#include "update_steps.h"

#include <process.h>

namespace faderdeck {

bool UpdateStepChannel::Post(UpdateStep step) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!open_) return false;
    steps_.push_back(std::move(step));
    // One message per step.
    if (!::PostMessageW(window_, UpdateStepMessage, 0, 0)) {
        steps_.pop_back();
        return false;
    }
    return true;
}

bool UpdateStepChannel::PostText(UpdateStep::Kind kind, std::u16string text) {
    UpdateStep step;
    step.kind = kind;
    step.text = std::move(text);
    return Post(std::move(step));
}

bool UpdateStepChannel::PostBar(int value) {
    UpdateStep step;
    step.kind = UpdateStep::kBar;
    step.value = value;
    return Post(std::move(step));
}

bool UpdateStepChannel::Open() {
    std::lock_guard<std::mutex> hold(lock_);
    return open_;
}

bool UpdateStepChannel::Take(UpdateStep* step) {
    std::lock_guard<std::mutex> hold(lock_);
    if (steps_.empty()) return false;
    *step = std::move(steps_.front());
    steps_.pop_front();
    return true;
}

void UpdateStepChannel::Close() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = false;
    steps_.clear();
}

namespace {

struct WorkerStart {
    void (*work)(void*);
    void* context;
};

unsigned RunWorker(void* parameter) {
    const WorkerStart start = *static_cast<WorkerStart*>(parameter);
    delete static_cast<WorkerStart*>(parameter);
    start.work(start.context);
    return 0;
}

}  // namespace

bool StartDetachedWorker(void (*work)(void*), void* context) {
    auto* start = new WorkerStart{work, context};
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, &RunWorker, start, 0, nullptr);
    if (thread == 0) {
        delete start;
        return false;
    }
    ::CloseHandle(reinterpret_cast<HANDLE>(thread));
    return true;
}

}  // namespace faderdeck
