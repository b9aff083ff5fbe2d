// Test bench of the Wn libraries in a program: a simulated machine whose
// process server runs a probe program to its end, with its standard output
// collected from a file of its own.
#pragma once

#include "machine.h"
#include "process_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace wntest {

struct ProbeRun {
    std::uint32_t exitCode = 1;
    std::string failure;  // the stand-in's fail-fast message, if any
    std::string out;      // standard output
};

class WnProgramFixture : public ::testing::Test {
protected:
    void TearDown() override { server_.reset(); }

    // Runs `program` with `arguments` until it ends (at most 600 s of machine
    // time); `hostFolders` are the host folders it reaches on drive Z:.
    ProbeRun RunProgram(const char* program, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& hostFolders = {}) {
        char pattern[] = "/tmp/wn_program_XXXXXX";
        const int fd = mkstemp(pattern);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        sim::LaunchOptions options;
        options.arguments = arguments;
        options.hostFolders = hostFolders;
        options.stdoutPath = pattern;
        std::string error;
        const std::uint32_t id = server_->Launch(program, options, &error);
        EXPECT_NE(id, 0u) << error;
        EXPECT_TRUE(server_->Wait(id, 600 * simk::kTicksPerSecond));
        const sim::ProcessResult result = server_->Result(id);
        ProbeRun run;
        run.exitCode = result.exitCode;
        run.failure = result.failure;
        std::ifstream f(pattern);
        std::stringstream s;
        s << f.rdbuf();
        run.out = s.str();
        std::remove(pattern);
        return run;
    }

    sim::Machine machine_;
    std::unique_ptr<sim::ProcessServer> server_ = std::make_unique<sim::ProcessServer>();
};

}  // namespace wntest
