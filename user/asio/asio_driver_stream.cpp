// Buffers, start and stop, and the buffer-switch thread.
#include <xstatus.h>

#include <cstring>
#include <utility>

#include "asio_driver.h"
#include "asio_system.h"

namespace {

constexpr std::uint32_t kSilenceResetsInARow = 5;
constexpr std::uint32_t kMinimumTimeoutMs = 500;
constexpr std::uint32_t kFailedWaitSleepMs = 20;
constexpr std::uint32_t kTimeInfoFlagsAtStart = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;

void Split(std::uint64_t value, ASIOSamples* out) {
    out->hi = static_cast<std::uint32_t>(value >> 32);
    out->lo = static_cast<std::uint32_t>(value);
}

void Store(std::uint32_t* field, std::uint32_t value) { __atomic_store_n(field, value, __ATOMIC_RELAXED); }

}  // namespace

// --- createBuffers, disposeBuffers ---

ASIOError AsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                    ASIOCallbacks* callbacks) {
    if (state_.load() != 1) return ASE_NotPresent;
    if (bufferInfos == nullptr || callbacks == nullptr || numChannels < 1 || bufferSize < 1)
        return ASE_InvalidParameter;
    bool dsd = dsdMode_.load();
    if (dsd && bufferSize % 64 != 0) return ASE_InvalidParameter;
    // A channel named twice would get two buffers registered for one
    // channel at the driver: refused before anything is made.
    for (LONG i = 0; i < numChannels; ++i)
        for (LONG j = 0; j < i; ++j)
            if ((bufferInfos[i].isInput != ASIOFalse) == (bufferInfos[j].isInput != ASIOFalse) &&
                bufferInfos[i].channelNum == bufferInfos[j].channelNum)
                return ASE_InvalidParameter;

    std::uint32_t size = static_cast<std::uint32_t>(bufferSize);
    if (device_.IoctlSync(IOCTL_NEMBRA_ASIO_SET_BUFFER_SIZE, &size, sizeof size, nullptr, 0) != 0)
        return ASE_HWMalfunction;
    bufferSize_ = size;
    callbacks_.store(callbacks);

    lists_.ClearActive();
    std::memset(stats_, 0, sizeof *stats_);

    for (LONG i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& entry = bufferInfos[i];
        entry.buffers[0] = entry.buffers[1] = nullptr;
        std::shared_ptr<AsioChannel> channel =
            entry.isInput != ASIOFalse ? lists_.FindInput(entry.channelNum) : lists_.FindOutput(entry.channelNum);
        if (channel == nullptr) {
            disposeBuffers();
            return ASE_InvalidParameter;
        }
        // A half's size follows its channel's own type.
        std::uint32_t half = channel->HalfBytes(size);
        if (!lists_.Activate(channel, half)) {
            disposeBuffers();
            return ASE_NoMemory;
        }
        if (!channel->placeholder) {
            AsioChannelRef ref{channel->descriptor.DeviceId, channel->descriptor.ChannelId};
            std::uint32_t status = device_.IoctlSync(IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, &ref, sizeof ref, nullptr, 0);
            if (status == 0) {
                AsioChannelBufferRegistration registration{};
                registration.ChannelId = channel->descriptor.ChannelId;
                registration.BytesPerHalf = half;
                registration.BitsPerSample = channel->IsDsd() ? 1u : 32u;
                registration.Buffer = reinterpret_cast<std::uint64_t>(channel->buffer);
                status = device_.IoctlSync(IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER, &registration,
                                           sizeof registration, nullptr, 0);
            }
            if (status != 0) {
                disposeBuffers();
                return ASE_HWMalfunction;
            }
        }
        entry.buffers[0] = channel->buffer;
        entry.buffers[1] = channel->buffer + half;
    }
    state_.store(2);

    // What the host understands.
    auto ask = [callbacks](LONG selector, LONG value) -> LONG {
        return callbacks->asioMessage != nullptr ? callbacks->asioMessage(selector, value, nullptr, nullptr) : 0;
    };
    hostTimeInfo_.store(ask(kAsioSupportsTimeInfo, 0) == 1);
    if (ask(kAsioSelectorSupported, kAsioEngineVersion) > 0) ask(kAsioEngineVersion, 0);
    hostResetRequest_.store(ask(kAsioSelectorSupported, kAsioResetRequest) > 0);
    ask(kAsioSelectorSupported, kAsioBufferSizeChange);
    ask(kAsioSelectorSupported, kAsioResyncRequest);
    hostLatenciesChanged_.store(ask(kAsioSelectorSupported, kAsioLatenciesChanged) > 0);

    for (WnEvent* event : {static_cast<WnEvent*>(&startEvent_), static_cast<WnEvent*>(&stopEvent_),
                           static_cast<WnEvent*>(&startedEvent_), static_cast<WnEvent*>(&stoppedEvent_),
                           static_cast<WnEvent*>(&exitEvent_), static_cast<WnEvent*>(&resetRequestEvent_),
                           static_cast<WnEvent*>(&latenciesChangedEvent_)})
        ResetEvent(event->Get());

    if (thread_.Start(&threadForwarder_) != 0) {
        disposeBuffers();
        return ASE_NoMemory;
    }
    threadId_.store(thread_.Id());
    return ASE_OK;
}

ASIOError AsioDriver::disposeBuffers() {
    // From inside a host callback the thread would wait for itself.
    if (OnBufferSwitchThread()) return ASE_InvalidMode;
    stop();
    EndThread();
    callbacks_.store(nullptr);
    hostResetRequest_ = hostTimeInfo_ = hostLatenciesChanged_ = false;
    ReleaseActiveChannels();
    if (state_.load() > 1) state_.store(1);
    return ASE_OK;
}

void AsioDriver::EndThread() {
    if (!thread_.IsSet()) return;
    SetEvent(exitEvent_.Get());
    if (OnBufferSwitchThread()) return;
    // Nothing the thread uses may go while it runs: wait for its real end.
    for (;;) {
        std::uint32_t result = thread_.Wait(kThreadWaitMs);
        if (result == 0 || result == WAIT_FAILED) break;
    }
    threadId_.store(0);
    // A stop made inside a callback has been seen: the loop ended with the
    // thread, and no start may wait for it any more.
    stopPending_.store(false);
}

// --- start, stop ---

ASIOError AsioDriver::start() {
    if (state_.load() == 3) return ASE_OK;
    if (OnBufferSwitchThread()) return ASE_InvalidMode;
    // A stop made inside a callback ends the loop only when the callback
    // returns: until then the loop still owns the position, the time info
    // and the halves the host is working on.
    if (stopPending_.exchange(false)) WaitForSingleObject(stoppedEvent_.Get(), kThreadWaitMs);
    samplePosition_ = 0;
    {
        WnCriticalSectionLock lock(timeLock_);
        time_ = ASIOTime{};
        time_.timeInfo.speed = 1.0;
        time_.timeInfo.sampleRate = CurrentRate();
        time_.timeInfo.flags = kTimeInfoFlagsAtStart;
    }
    for (const auto* list : {&lists_.activeInputs, &lists_.activeOutputs})
        for (const auto& channel : *list) channel->ClearBuffers();
    return StartStreaming();
}

ASIOError AsioDriver::StartStreaming() {
    if (state_.load() != 2 || callbacks_.load() == nullptr) return ASE_NotPresent;
    if (CurrentRate() == 0) return ASE_NoClock;
    // A stop made inside a callback ends the loop only when the callback
    // returns: a restart after a rate change waits for that end too.
    if (stopPending_.exchange(false)) WaitForSingleObject(stoppedEvent_.Get(), kThreadWaitMs);
    if (!timerPeriodActive_) timerPeriodActive_ = asiosys::TimerBeginPeriod(timerPeriodMs_);
    for (WnEvent* event : {static_cast<WnEvent*>(&startEvent_), static_cast<WnEvent*>(&stopEvent_),
                           static_cast<WnEvent*>(&stoppedEvent_), static_cast<WnEvent*>(&startedEvent_),
                           static_cast<WnEvent*>(&bufferReadyEvent_)})
        ResetEvent(event->Get());
    startResult_.store(XSTATUS_NOT_POSSIBLE);
    state_.store(3);
    SetEvent(startEvent_.Get());
    // The thread answers once the driver has prepared the stream, before it
    // hands out the first buffer: a host that holds a lock of its callback
    // across start does not hold up its own start.
    if (WaitForSingleObject(startedEvent_.Get(), kThreadWaitMs) == WAIT_OBJECT_0 && startResult_.load() == 0)
        return ASE_OK;
    stop();
    return ASE_HWMalfunction;
}

ASIOError AsioDriver::stop() {
    if (state_.load() == 3) {
        SetEvent(stopEvent_.Get());
        // On the thread itself (inside a host callback) the loop ends when
        // the callback returns.
        if (OnBufferSwitchThread()) {
            stoppedInCallback_ = true;
            stopPending_.store(true);
        } else {
            WaitForSingleObject(stoppedEvent_.Get(), kThreadWaitMs);
        }
        state_.store(2);
    }
    if (timerPeriodActive_) {
        asiosys::TimerEndPeriod(timerPeriodMs_);
        timerPeriodActive_ = false;
    }
    return ASE_OK;
}

void AsioDriver::StopStreaming() { stop(); }

ASIOError AsioDriver::getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) {
    WnCriticalSectionLock lock(timeLock_);
    if (samplePosition != nullptr) *samplePosition = time_.timeInfo.samplePosition;
    if (timeStamp != nullptr) *timeStamp = time_.timeInfo.systemTime;
    return ASE_OK;
}

// --- the buffer-switch thread ---

void AsioDriver::PostHostMessage(LONG selector) {
    ASIOCallbacks* callbacks = callbacks_.load();
    if (selector == kAsioResetRequest) {
        bool suppressed = suppressNextReset_.exchange(false);
        if (suppressed || !hostResetRequest_.load()) return;
    } else if (!hostLatenciesChanged_.load()) {
        return;
    }
    if (callbacks != nullptr && callbacks->asioMessage != nullptr)
        callbacks->asioMessage(selector, 0, nullptr, nullptr);
}

std::uint32_t AsioDriver::WorkerThreadRoutine() {
    threadId_.store(GetCurrentThreadId());
    asiosys::RaiseThreadToTimeCritical();
    const HANDLE handles[4] = {startEvent_.Get(), resetRequestEvent_.Get(), latenciesChangedEvent_.Get(),
                               exitEvent_.Get()};
    for (bool running = true; running;) {
        switch (asiosys::WaitAny(4, handles, INFINITE)) {
        case WAIT_OBJECT_0:
            ResetEvent(startEvent_.Get());
            StreamingLoop();
            SetEvent(stoppedEvent_.Get());
            break;
        case WAIT_OBJECT_0 + 1:
            PostHostMessage(kAsioResetRequest);
            break;
        case WAIT_OBJECT_0 + 2:
            PostHostMessage(kAsioLatenciesChanged);
            break;
        case WAIT_OBJECT_0 + 3:
            running = false;
            break;
        default:
            WnSleep(kFailedWaitSleepMs);
            break;
        }
    }
    // The last reference went inside a host callback: the object ends here,
    // where nothing of it runs any more.
    if (destroyOnThreadEnd_.load()) {
        HMODULE library = keepLibrary_;
        delete this;
        if (library != nullptr) FreeLibraryAndExitThread(library, 0);
    }
    return 0;
}

std::uint32_t AsioDriver::MicrosecondsSince(LONGLONG start) const {
    LONGLONG ticks = asiosys::PerformanceCounter() - start;
    if (ticks <= 0 || frequency_ <= 0) return 0;
    unsigned __int128 us = static_cast<unsigned __int128>(ticks) * 1000000u / static_cast<unsigned __int128>(frequency_);
    return us > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(us);
}

bool AsioDriver::TimingEnabled() const {
    return stats_ != nullptr && __atomic_load_n(&stats_->timingEnable, __ATOMIC_RELAXED) != 0;
}

void AsioDriver::StreamingLoop() {
    std::uint32_t status = device_.IoctlSync(IOCTL_NEMBRA_ASIO_PREPARE, nullptr, 0, nullptr, 0);
    if (status != 0) {
        startResult_.store(status);
        SetEvent(startedEvent_.Get());
        return;
    }
    startResult_.store(0);
    SetEvent(startedEvent_.Get());
    Store(&stats_->lostBuffers, 0);
    bufferCounter_ = 0;
    waitFirst_ = true;
    stoppedInCallback_ = false;

    // Buffer 0 goes to the host before the stream runs.
    CallBufferSwitch();
    samplePosition_ += bufferSize_;
    bufferCounter_ = 1;

    // A start the driver refuses (a suspended client, a size it no longer
    // takes) is a stream that brings no buffer: the silence below tells the
    // host to reset.
    std::uint32_t size = bufferSize_;
    device_.IoctlSync(IOCTL_NEMBRA_ASIO_START, &size, sizeof size, nullptr, 0);

    std::uint32_t rate = CurrentRate();
    std::uint32_t timeoutMs = kMinimumTimeoutMs;
    if (rate != 0) {
        std::uint64_t periodMs = static_cast<std::uint64_t>(bufferSize_) * 1000u / rate;
        std::uint64_t t = 10 * periodMs;
        timeoutMs = t < kMinimumTimeoutMs + 1 ? kMinimumTimeoutMs : static_cast<std::uint32_t>(t > 0xFFFFFFF0u ? 0xFFFFFFF0u : t);
    }

    const HANDLE handles[4] = {stopEvent_.Get(), bufferReadyEvent_.Get(), resetRequestEvent_.Get(),
                               latenciesChangedEvent_.Get()};
    std::uint32_t silences = 0;
    for (;;) {
        bool timing = TimingEnabled();
        LONGLONG t0 = timing ? asiosys::PerformanceCounter() : 0;
        DWORD result = asiosys::WaitAny(4, handles, timeoutMs);
        std::uint32_t waited = timing ? MicrosecondsSince(t0) : 0;
        if (waitFirst_ || waited < waitMin_) waitMin_ = waited;
        if (waitFirst_ || waited > waitMax_) waitMax_ = waited;
        waitFirst_ = false;
        Store(&stats_->waitUs[0], waited);
        Store(&stats_->waitUs[1], waitMin_);
        Store(&stats_->waitUs[2], waitMax_);

        if (result == WAIT_OBJECT_0) break;
        if (result == WAIT_OBJECT_0 + 1) {
            ServeDueBuffers();
            silences = 0;
        } else if (result == WAIT_OBJECT_0 + 2) {
            PostHostMessage(kAsioResetRequest);
            silences = 0;
        } else if (result == WAIT_OBJECT_0 + 3) {
            PostHostMessage(kAsioLatenciesChanged);
        } else {
            if (result != WAIT_TIMEOUT) WnSleep(kFailedWaitSleepMs);
            if (silences < kSilenceResetsInARow) {
                PostHostMessage(kAsioResetRequest);
                ++silences;
            }
        }
    }
    device_.IoctlSync(IOCTL_NEMBRA_ASIO_STOP, nullptr, 0, nullptr, 0);
}

void AsioDriver::ServeDueBuffers() {
    std::uint32_t driverCounter = __atomic_load_n(&stats_->bufferCounter, __ATOMIC_ACQUIRE);
    std::int32_t d = static_cast<std::int32_t>(bufferCounter_ - driverCounter);
    if (d > 0) return;  // no new period yet
    if (d < 0) __atomic_fetch_add(&stats_->lostBuffers, 1u, __ATOMIC_RELAXED);
    std::int64_t due = 1 - static_cast<std::int64_t>(d);
    // Far behind: pairs go back to the driver unseen, which keeps the
    // host's buffer index alternating.
    // When a signal fails, every buffer still due goes to the host.
    while (due > 2) {
        samplePosition_ += 2 * static_cast<std::uint64_t>(bufferSize_);
        bufferCounter_ += 2;
        due -= 2;
        if (SignalBufferDone() != 0 || SignalBufferDone() != 0) {
            WnSleep(kFailedWaitSleepMs);
            break;
        }
    }
    for (; due > 0; --due) {
        // A host that stopped inside the callback before hears no more.
        if (stoppedInCallback_) break;
        CallBufferSwitch();
        samplePosition_ += bufferSize_;
        ++bufferCounter_;
        if (SignalBufferDone() != 0) {
            WnSleep(kFailedWaitSleepMs);
            break;
        }
    }
}

void AsioDriver::CallBufferSwitch() {
    // The system time in the hosts' clock: timeGetTime's milliseconds, as
    // nanoseconds.
    std::uint64_t ns = static_cast<std::uint64_t>(asiosys::TimeMs()) * 1000000u;
    std::uint32_t rate = CurrentRate();
    {
        WnCriticalSectionLock lock(timeLock_);
        if (static_cast<double>(rate) != time_.timeInfo.sampleRate) {
            time_.timeInfo.sampleRate = rate;
            time_.timeInfo.flags |= kSampleRateChanged;
        }
        Split(samplePosition_, &time_.timeInfo.samplePosition);
        Split(ns, &time_.timeInfo.systemTime);
    }
    LONG index = static_cast<LONG>(bufferCounter_ & 1u);
    bool timing = TimingEnabled();
    LONGLONG t0 = timing ? asiosys::PerformanceCounter() : 0;
    ASIOCallbacks* callbacks = callbacks_.load();
    if (callbacks != nullptr) {
        if (hostTimeInfo_.load() && callbacks->bufferSwitchTimeInfo != nullptr) {
            callbacks->bufferSwitchTimeInfo(&time_, index, ASIOTrue);
            WnCriticalSectionLock lock(timeLock_);
            time_.timeInfo.flags &= ~(kSampleRateChanged | kClockSourceChanged);
        } else if (callbacks->bufferSwitch != nullptr) {
            callbacks->bufferSwitch(index, ASIOTrue);
        }
    }
    if (timing) callbackUs_ = MicrosecondsSince(t0);
    Store(&stats_->callbackUs, callbackUs_);
}

std::uint32_t AsioDriver::SignalBufferDone() {
    bool timing = TimingEnabled();
    LONGLONG t0 = timing ? asiosys::PerformanceCounter() : 0;
    std::uint32_t status = device_.SignalBufferDone();
    // Minimum and maximum describe the time since the last signal.
    waitFirst_ = true;
    std::uint32_t took = timing ? MicrosecondsSince(t0) : 0;
    Store(&stats_->requestUs[0], took);
    Store(&stats_->requestUs[1], took);
    Store(&stats_->requestUs[2], took);
    return status;
}
