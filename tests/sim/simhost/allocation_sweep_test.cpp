// simhost --fail-allocation over a whole run: for both shipped profiles, with
// the settings their installation writes, the stream scenario (plug, settle,
// streaming, stop, unplug, unload) is run again and again with one pool
// allocation of the machine failing, from the first allocation of the plug
// step up to the first one the run never reaches. Whatever failed, every run
// ends with the verifier quiet, no pool left and a clean result.
//
// By default every 8th allocation is failed (every 32nd in the sanitized
// build), and the first of the settle and stop steps, which keeps the test
// short; NEMBRA_ALLOCATION_SWEEP_STRIDE=1 in the environment runs the whole
// sweep.
#include <cstdlib>
#include <future>
#include <set>

#include "simhost_runner.h"

namespace {

using namespace simhosttest;

std::uint32_t Stride() {
    const char* text = std::getenv("NEMBRA_ALLOCATION_SWEEP_STRIDE");
    if (text != nullptr && text[0] != 0) {
        const long n = std::strtol(text, nullptr, 10);
        if (n >= 1) return static_cast<std::uint32_t>(n);
    }
#if defined(NEMBRA_SANITIZED)
    return 32;
#else
    return 8;
#endif
}

struct Outcome {
    std::uint32_t allocation;
    RunResult run;
};

TEST(SimhostAllocationSweep, EveryFailedAllocationEndsClean) {
    constexpr std::uint32_t kParallel = 4;
    constexpr std::uint32_t kLimit = 20000;  // far beyond a run's allocations
    const std::uint32_t stride = Stride();
    for (const ShippedProfile& p : Shipped()) {
        SCOPED_TRACE(p.label);
        std::string registry = p.file;
        registry.replace(registry.rfind(".json"), 5, ".registry.json");
        std::set<std::string> failedIn;
        bool beyondTheRun = false;
        std::uint32_t runs = 0;
        for (std::uint32_t first = 1; !beyondTheRun && first < kLimit; first += kParallel * stride) {
            std::vector<std::future<Outcome>> batch;
            for (std::uint32_t i = 0; i < kParallel; ++i) {
                const std::uint32_t k = first + i * stride;
                batch.push_back(std::async(std::launch::async, [&p, &registry, k] {
                    return Outcome{k, RunSimhost({"--profile", p.file, "--registry", registry, "--scenario", "stream",
                                                  "--seconds", "1", "--fail-allocation", std::to_string(k), "--json"})};
                }));
            }
            for (std::future<Outcome>& f : batch) {
                const Outcome o = f.get();
                SCOPED_TRACE("allocation " + std::to_string(o.allocation));
                ++runs;
                ASSERT_FALSE(o.run.timedOut);
                EXPECT_EQ(o.run.exitCode, 0) << o.run.err;
                const Json::Value report = ParseJson(o.run.out);
                EXPECT_EQ(report["result"].asString(), "ok");
                EXPECT_TRUE(report["verifier"].empty()) << report["verifier"];
                EXPECT_TRUE(report["pool_outstanding"].empty()) << report["pool_outstanding"];
                const Json::Value& failed = report["fault_injection"]["failed"];
                if (failed.isNull()) {
                    beyondTheRun = true;
                } else {
                    failedIn.insert(failed["step"].asString());
                }
            }
        }
        // The first allocation of each later step fails too, whatever the
        // stride stepped over.
        for (const char* step : {"settle", "stop"}) {
            SCOPED_TRACE(std::string("first allocation of ") + step);
            const RunResult run = RunSimhost({"--profile", p.file, "--registry", registry, "--scenario", "stream",
                                              "--seconds", "1", "--fail-allocation", std::string("1@") + step,
                                              "--json"});
            ++runs;
            ASSERT_FALSE(run.timedOut);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            const Json::Value report = ParseJson(run.out);
            EXPECT_EQ(report["result"].asString(), "ok");
            EXPECT_TRUE(report["verifier"].empty()) << report["verifier"];
            EXPECT_TRUE(report["pool_outstanding"].empty()) << report["pool_outstanding"];
            const Json::Value& failed = report["fault_injection"]["failed"];
            if (!failed.isNull()) failedIn.insert(failed["step"].asString());
        }
        EXPECT_TRUE(beyondTheRun) << "no run went beyond the last allocation";
        // The sweep reached the driver's start, and the allocations after it.
        EXPECT_EQ(failedIn.count("plug"), 1u);
        EXPECT_EQ(failedIn.count("settle"), 1u);
        EXPECT_GT(runs, 10u);
    }
}

}  // namespace
