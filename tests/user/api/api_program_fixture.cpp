/*
 * Gives each test a private temporary folder that the probe programs see as their drive, holding a
 * link to the library and a custom.ini, plus the two shipped device profiles, the machine's CLSID
 * key and a process server. Start launches a program with its output sent to numbered files in
 * that folder and keys those files by process id in outputs_. Finish, OutputSoFar and
 * RunUntilOutput read the files back through that map, so they need an id that Start returned.
 * TearDown releases the server and the fake before the base teardown, then deletes the folder.
 */
#include "api_program_fixture.h"

#include <simregistry.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace apitest {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Copies each byte into one char16_t, so the result matches the text only when it is ASCII, as the
// instance paths and GUID here are.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the '\n' but keeps any '\r', and a trailing newline adds no empty last line:
    // "a\nb\n" gives {"a", "b"}.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

std::vector<std::string> ProgramRun::Lines() const { return SplitLines(out); }
std::vector<std::string> ProgramRun::ErrLines() const { return SplitLines(err); }

void ApiProgramTest::SetUp() {
    DeviceMachineTest::SetUp();
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the created folder's name.
    char pattern[] = "/tmp/nembraapi_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ASSERT_EQ(symlink(NEMBRAAPI_LIBRARY, (folder_ + "/nembraapi.dll").c_str()), 0);
    WriteCustomIni(DefaultCustomIni());
    q6_ = devtest::LoadShippedProfile("quillon_q6_uac2_hs.json");
    q2_ = devtest::LoadShippedProfile("quillon_q2_uac1_fs.json");
    simreg::CreateKey(kMachineClsid);
    server_ = std::make_unique<sim::ProcessServer>();
}

FakeNembra& ApiProgramTest::AddFake(const std::string& instancePath) {
    fake_ = std::make_unique<FakeNembra>(kInterfaceClass, Wide(instancePath));
    return *fake_;
}

void ApiProgramTest::TearDown() {
    server_.reset();
    fake_.reset();
    DeviceMachineTest::TearDown();
    std::system(("rm -rf " + folder_).c_str());
}

usbsim::Port& ApiProgramTest::PlugQ6() {
    SetDeviceString(q6_, Wide(kQ6Instance), u"InterfaceGUID", Wide(kInterfaceGuid));
    return Plug(q6_);
}

usbsim::Port& ApiProgramTest::PlugQ2() {
    SetDeviceString(q2_, Wide(kQ2Instance), u"InterfaceGUID", Wide(kInterfaceGuid));
    return Plug(q2_);
}

std::string ApiProgramTest::DefaultCustomIni() {
    return std::string("[DriverInterface]\r\nInterfaceGUID=") + kInterfaceGuid + "\r\n";
}

void ApiProgramTest::WriteCustomIni(const std::string& bytes) {
    std::ofstream f(folder_ + "/custom.ini", std::ios::binary | std::ios::trunc);
    f << bytes;
}

void ApiProgramTest::RemoveCustomIni() { std::remove((folder_ + "/custom.ini").c_str()); }

std::uint32_t ApiProgramTest::Start(const std::string& program, const std::string& scenario,
                                    const std::vector<std::string>& args, bool elevated) {
    sim::LaunchOptions options;
    options.arguments = {scenario};
    options.arguments.insert(options.arguments.end(), args.begin(), args.end());
    options.driveRoot = folder_;
    options.elevated = elevated;
    // runs_ counts launches within the test, so every run gets its own files, for example
    // run1.out, then run2.out.
    const std::string tag = folder_ + "/run" + std::to_string(++runs_);
    options.stdoutPath = tag + ".out";
    options.stderrPath = tag + ".err";
    std::string error;
    std::uint32_t id = server_->Launch(program, options, &error);
    EXPECT_NE(id, 0u) << error;
    outputs_[id] = tag;
    return id;
}

ProgramRun ApiProgramTest::Finish(std::uint32_t id, simk::Ticks timeout) {
    ProgramRun run;
    run.ended = server_->Wait(id, timeout);
    EXPECT_TRUE(run.ended) << "the program did not end in time";
    // After a timeout the run is still collected once the process has been killed, so out and err
    // hold whatever it printed before that.
    if (!run.ended) server_->Kill(id);
    const sim::ProcessResult result = server_->Result(id);
    run.exitCode = result.exitCode;
    run.failure = result.failure;
    run.out = ReadFile(outputs_[id] + ".out");
    run.err = ReadFile(outputs_[id] + ".err");
    return run;
}

ProgramRun ApiProgramTest::RunScenario(const std::string& program, const std::string& scenario,
                                       const std::vector<std::string>& args, bool elevated,
                                       std::source_location where) {
    return FinishScenario(Start(program, scenario, args, elevated), where);
}

ProgramRun ApiProgramTest::FinishScenario(std::uint32_t id, std::source_location where) {
    ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "the program's exit code");
    ProgramRun run = Finish(id);
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    return run;
}

std::string ApiProgramTest::OutputSoFar(std::uint32_t id) { return ReadFile(outputs_[id] + ".out"); }

bool ApiProgramTest::RunUntilOutput(std::uint32_t id, const std::string& text) {
    // 600 rounds of 100 ms make the minute. Wait returns true once the process has ended, which
    // stops the loop, and the last read still catches text written just before the end.
    for (int i = 0; i < 600; ++i) {
        if (OutputSoFar(id).find(text) != std::string::npos) return true;
        if (server_->Wait(id, 100 * simk::kTicksPerMs)) break;
    }
    return OutputSoFar(id).find(text) != std::string::npos;
}

}  // namespace apitest
