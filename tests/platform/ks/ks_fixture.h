// Shared fixture of the class's tests: a machine with the test minidriver
// started on a simbus device, and helpers for the requests a client sends.
#pragma once

#include "machine.h"
#include "simks.h"
#include "test_minidriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

class KsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ksmini::Reset();
        machine_ = std::make_unique<sim::Machine>();
        sim::DriverService service;
        service.name = u"kstest";
        service.entry = ksmini::DriverEntry;
        service.hardwareIds = {u"KSTEST\\DEVICE"};
        machine_->InstallDriver(service);
    }
    void TearDown() override {
        machine_.reset();
        ksmini::Reset();
    }

    PDEVICE_OBJECT Plug() {
        sim::SimBusDeviceConfig config;
        config.deviceId = u"KSTEST\\DEVICE";
        config.hardwareIds = {u"KSTEST\\DEVICE"};
        pdo_ = machine_->Bus().Plug(config);
        EXPECT_EQ(sim::NodeState::Started, machine_->Node(pdo_)->state);
        return pdo_;
    }

    simks::Object OpenFilter() {
        simks::Object filter;
        EXPECT_EQ(STATUS_SUCCESS, simks::OpenFilter(pdo_, ksmini::kReference, &filter));
        return filter;
    }

    simks::Object CreatePin(const simks::Object& filter, ULONG id, USHORT channels = 2, ULONG rate = 48000) {
        KSDATAFORMAT_WAVEFORMATEX format = ksmini::PcmFormat(channels, rate);
        simks::Object pin;
        EXPECT_EQ(STATUS_SUCCESS, simks::CreatePin(filter, id, &format.DataFormat, &pin));
        return pin;
    }

    // A get of a pin property (KSP_PIN) into `data`.
    NTSTATUS GetPinProperty(const simks::Object& filter, const GUID& set, ULONG id, ULONG pin, void* data, ULONG length,
                            ULONG_PTR* returned) {
        KSP_PIN request{{set, id, KSPROPERTY_TYPE_GET}, pin, 0};
        return simks::Property(filter, &request, sizeof request, data, length, returned);
    }

    // Index of the first log entry equal to text, or -1.
    static int At(const std::string& text) {
        const auto& log = ksmini::Log();
        auto it = std::find(log.begin(), log.end(), text);
        return it == log.end() ? -1 : static_cast<int>(it - log.begin());
    }
    static int Count(const std::string& text) {
        const auto& log = ksmini::Log();
        return static_cast<int>(std::count(log.begin(), log.end(), text));
    }
    // Entries starting with prefix, in order.
    static std::vector<std::string> Starting(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& l : ksmini::Log()) {
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        }
        return out;
    }

    std::unique_ptr<sim::Machine> machine_;
    PDEVICE_OBJECT pdo_ = nullptr;
};

// Runs fn at DISPATCH_LEVEL, as the audio pump does.
template <typename Fn>
auto AtDispatch(Fn fn) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    struct Lower {
        KIRQL old;
        ~Lower() { KeLowerIrql(old); }
    } lower{old};
    return fn();
}
