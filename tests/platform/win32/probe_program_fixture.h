// A machine, its process server and a scratch folder for the tests that run
// a probe program as a process of its own and read what it printed.
#pragma once

#include "machine.h"
#include "process_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class ProbeProgramFixture : public ::testing::Test {
protected:
    // probe: the program Run starts; prefix: the scratch folder's name in /tmp.
    ProbeProgramFixture(const char* probe, const char* prefix) : probe_(probe), prefix_(prefix) {}

    void SetUp() override {
        std::string pattern = "/tmp/" + prefix_ + "_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        server_ = std::make_unique<sim::ProcessServer>();
    }
    void TearDown() override {
        server_.reset();
        std::system(("rm -rf " + folder_).c_str());
    }

    std::uint32_t Run(std::vector<std::string> args, const std::string& tag, sim::LaunchOptions options = {}) {
        options.arguments = std::move(args);
        options.stdoutPath = folder_ + "/" + tag + ".out";
        std::string error;
        std::uint32_t id = server_->Launch(probe_, options, &error);
        EXPECT_NE(id, 0u) << error;
        return id;
    }
    std::string Output(const std::string& tag) { return ReadFile(folder_ + "/" + tag + ".out"); }
    // Waits for the end, at most a minute of machine time.
    sim::ProcessResult Finish(std::uint32_t id) {
        EXPECT_TRUE(server_->Wait(id, 60 * simk::kTicksPerSecond));
        return server_->Result(id);
    }

    const char* probe_;
    std::string prefix_;
    sim::Machine machine_;
    std::unique_ptr<sim::ProcessServer> server_;
    std::string folder_;
};
