// Self-registration of the library: the key under HKEY_CLASSES_ROOT\CLSID
// named by custom.ini's InterfaceGUID, written by the newest registration and
// deleted with all its subkeys, and the message boxes of its failures.
#include "api_program_fixture.h"

#include <simregistry.h>

#include "event_trace.h"

namespace apitest {
namespace {

using Lines = std::vector<std::string>;

const std::u16string kKey = std::u16string(kMachineClsid) + u"\\" + simreg::ToU16(kInterfaceGuid);
const std::u16string kServerKey = kKey + u"\\InprocServer32";

std::optional<simreg::Value> Default(const std::u16string& key) { return simreg::GetValue(key, u""); }

TEST_F(ApiProgramTest, RegistersUnderTheInterfaceClassAndUnregistersAgain) {
    ProgramRun run = RunScenario(API_PROBE_CORE, "registration", {"register", "register"});
    EXPECT_EQ(run.Lines(), (Lines{"register 0x00000000", "register 0x00000000"})) << "registering again is fine";
    EXPECT_EQ(Default(kKey), simreg::Sz(u"Nembra API DLL"));
    EXPECT_EQ(Default(kServerKey), simreg::Sz(simreg::ToU16(LibraryWindowsPath())));
    EXPECT_FALSE(simreg::GetValue(kServerKey, u"ThreadingModel").has_value());
    EXPECT_EQ(run.err, "") << "no message box on success";

    run = RunProbe(API_PROBE_CORE, "registration", {"unregister", "unregister"});
    EXPECT_EQ(run.Lines(), (Lines{"unregister 0x00000000", "unregister 0x00000000"})) << "a missing key is success";
    EXPECT_FALSE(simreg::KeyExists(kKey));
    EXPECT_TRUE(simreg::KeyExists(kMachineClsid));
}

// Loading the library registers its trace provider with the machine;
// unloading it (here at the program's end) gives the registration back.
TEST_F(ApiProgramTest, TheLibraryRegistersItsTraceProviderWhileLoaded) {
    const std::uint32_t id = Start(API_PROBE_CORE, "registration", {"register"});
    ProgramRun run = FinishScenario(id);
    const std::vector<sim::TraceProvider> providers = sim::MachineEventTrace().Providers();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(sim::GuidText(providers[0].provider), "{E79A31DB-E20F-427C-BF54-CBDA29FBA27F}");
    EXPECT_EQ(providers[0].processId, id);
    EXPECT_TRUE(providers[0].unregistered);
    EXPECT_FALSE(providers[0].leftOpen);
}

// Failures: a message box with the caption and text, and E_FAIL.
TEST_F(ApiProgramTest, RegistrationFailuresShowTheirMessage) {
    const std::string denied = "Access denied. Make sure you have Administrator privileges.";
    struct Row {
        const char* name;
        bool elevated;
        bool iniPresent;
        const char* step;
        std::string message;
    } rows[] = {
        {"not elevated", false, true, "register", "MessageBoxW [Register API DLL] DLL registration failed. " + denied},
        {"no custom.ini", true, false, "register",
         "MessageBoxW [Register API DLL] Invalid configuration settings. Check custom.ini !"},
        {"no custom.ini, unregister", true, false, "unregister",
         "MessageBoxW [Unregister API DLL] Invalid configuration settings. Check custom.ini !"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.iniPresent)
            WriteCustomIni(DefaultCustomIni());
        else
            RemoveCustomIni();
        ProgramRun run = RunScenario(API_PROBE_CORE, "registration", {row.step}, row.elevated);
        EXPECT_EQ(run.Lines(), (Lines{std::string(row.step) + " 0x80004005"}));
        EXPECT_EQ(run.ErrLines(), (Lines{row.message}));
        EXPECT_FALSE(simreg::KeyExists(kKey));
    }

    // Registered by an administrator, the key cannot be removed by a user.
    WriteCustomIni(DefaultCustomIni());
    EXPECT_EQ(RunProbe(API_PROBE_CORE, "registration", {"register"}).Lines(), (Lines{"register 0x00000000"}));
    ProgramRun run = RunProbe(API_PROBE_CORE, "registration", {"unregister"}, false);
    EXPECT_EQ(run.Lines(), (Lines{"unregister 0x80004005"}));
    EXPECT_EQ(run.ErrLines(), (Lines{"MessageBoxW [Unregister API DLL] DLL unregistration failed. " + denied}));
    EXPECT_TRUE(simreg::KeyExists(kServerKey));
}

// A package installed again in another folder: the newest registration
// wins over the path the key named before, and unregistering removes the
// key with every subkey under it, whatever path it names.
TEST_F(ApiProgramTest, TheNewestRegistrationWinsAndUnregisteringRemovesTheWholeKey) {
    const auto installElsewhere = [] {
        simreg::SetValue(kKey, u"", simreg::Sz(u"Nembra API DLL"));
        simreg::SetValue(kServerKey, u"", simreg::Sz(u"C:\\Old Folder\\nembraapi.dll"));
        simreg::SetValue(kKey + u"\\Extra\\Deeper", u"Left", simreg::Sz(u"over"));
    };
    installElsewhere();
    ProgramRun run = RunProbe(API_PROBE_CORE, "registration", {"unregister"});
    EXPECT_EQ(run.Lines(), (Lines{"unregister 0x00000000"}));
    EXPECT_FALSE(simreg::KeyExists(kKey));

    installElsewhere();
    run = RunProbe(API_PROBE_CORE, "registration", {"register"});
    EXPECT_EQ(run.Lines(), (Lines{"register 0x00000000"}));
    EXPECT_EQ(run.err, "") << "no message box on success";
    EXPECT_EQ(Default(kServerKey), simreg::Sz(simreg::ToU16(LibraryWindowsPath())));
}

}  // namespace
}  // namespace apitest
