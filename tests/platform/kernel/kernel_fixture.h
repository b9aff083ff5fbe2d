// Shared fixture of the kernel tests: a fresh simulated kernel per test.
#pragma once

#include "simkernel.h"

#include <gtest/gtest.h>

#include <link.h>

#include <string>

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override { simk::CreateKernel(options_); }
    void TearDown() override {
        if (simk::KernelExists()) simk::DestroyKernel();
    }
    simk::KernelOptions options_;
};

// Registers the test program's own code as image `name`, so pool allocated
// by the tests is attributed to it.
inline void RegisterTestProgramAs(const std::string& name) {
    struct Range {
        std::uintptr_t lo = ~std::uintptr_t(0), hi = 0;
    } range;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && info->dlpi_name[0]) return 0;  // the main program has no name
            auto* r = static_cast<Range*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
                if (lo < r->lo) r->lo = lo;
                if (lo + ph.p_memsz > r->hi) r->hi = lo + ph.p_memsz;
            }
            return 1;
        },
        &range);
    simk::RegisterModule(name, reinterpret_cast<const void*>(range.lo), range.hi - range.lo);
}

inline LARGE_INTEGER RelativeMs(std::int64_t ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * simk::kTicksPerMs;
    return t;
}
