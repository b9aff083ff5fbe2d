// nembraasio as a COM server: the registry layout its self-registration
// writes for every identity of "custom.ini" (and refuses to write for one
// whose identities would overwrite each other's keys), its class object and
// factory, and a host that finds it under SOFTWARE\ASIO and creates it
// through COM. The programs run as real processes on the machine, with the
// library as "C:\nembraasio.dll" next to the test's "custom.ini".
#include "api_program_fixture.h"

#include <simregistry.h>

#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using apitest::ProgramRun;
using Lines = std::vector<std::string>;

constexpr char kClsid[] = "{5F3C2A10-7B4D-4E6F-8A9B-0C1D2E3F4A5B}";
constexpr char kFloatClsid[] = "{5F3C2A11-7B4D-4E6F-8A9B-0C1D2E3F4A5B}";
constexpr char kHiddenClsid[] = "{5F3C2A12-7B4D-4E6F-8A9B-0C1D2E3F4A5B}";
constexpr char kHiddenFloatClsid[] = "{5F3C2A13-7B4D-4E6F-8A9B-0C1D2E3F4A5B}";  // without a float name
constexpr char kUnknownClsid[] = "{5F3C2A1F-7B4D-4E6F-8A9B-0C1D2E3F4A5B}";

const std::u16string kClasses = apitest::kMachineClsid;
const std::u16string kAsio = u"\\Registry\\Machine\\SOFTWARE\\ASIO";

std::u16string ClassKey(const char* clsid) { return kClasses + u"\\" + simreg::ToU16(clsid); }
std::u16string ServerKey(const char* clsid) { return ClassKey(clsid) + u"\\InprocServer32"; }
std::u16string AsioKey(const char* name) { return kAsio + u"\\" + simreg::ToU16(name); }
std::optional<simreg::Value> Value(const std::u16string& key, const char16_t* name = u"") {
    return simreg::GetValue(key, name);
}

std::string Ini(const std::string& sections) {
    return apitest::ApiProgramTest::DefaultCustomIni() + sections;
}

// Two instances: "ASIO" with a float identity, "ASIO1" hidden, with a float
// CLSID but no float name (so no float identity).
std::string TwoInstances() {
    return Ini(std::string("[ASIO]\r\nAsioDriverGUID=") + kClsid +
               "\r\nAsioDisplayName=Nembra ASIO\r\nAsioDriverGUIDFloat=" + kFloatClsid +
               "\r\nAsioDisplayNameFloat=Nembra ASIO Float\r\n"
               "[ASIO1]\r\nAsioDriverGUID=" + kHiddenClsid + "\r\nAsioDisplayName=Nembra ASIO 2\r\nAsioHide=1\r\n"
               "AsioDriverGUIDFloat=" + kHiddenFloatClsid + "\r\n");
}

class AsioComTest : public apitest::ApiProgramTest {
protected:
    void SetUp() override {
        ApiProgramTest::SetUp();
        ASSERT_EQ(symlink(NEMBRAASIO_LIBRARY, (Folder() + "/nembraasio.dll").c_str()), 0);
        WriteCustomIni(TwoInstances());
    }
    ProgramRun Registration(const Lines& steps, bool elevated = true) {
        return RunProbe(ASIO_COM_PROBE, "registration", steps, elevated);
    }
};

TEST_F(AsioComTest, RegistersEveryIdentityAndUnregistersThemAgain) {
    ProgramRun run = Registration({"register", "C:\\nembraasio.dll"});
    EXPECT_EQ(run.Lines(), (Lines{"register 0x00000000"}));
    EXPECT_EQ(run.err, "") << "no message box on success";
    for (const char* clsid : {kClsid, kFloatClsid, kHiddenClsid}) {
        SCOPED_TRACE(clsid);
        EXPECT_EQ(Value(ServerKey(clsid)), simreg::Sz(u"c:\\nembraasio.dll")) << "the path in lower case";
        EXPECT_EQ(Value(ServerKey(clsid), u"ThreadingModel"), simreg::Sz(u"Apartment"));
    }
    EXPECT_EQ(Value(ClassKey(kClsid)), simreg::Sz(u"Nembra ASIO"));
    EXPECT_EQ(Value(ClassKey(kFloatClsid)), simreg::Sz(u"Nembra ASIO Float"));
    EXPECT_EQ(Value(ClassKey(kHiddenClsid)), simreg::Sz(u"Nembra ASIO 2"));
    EXPECT_FALSE(simreg::KeyExists(ClassKey(kHiddenFloatClsid))) << "a float CLSID without a name is no identity";
    // Hosts see the two identities of the visible instance only.
    EXPECT_EQ(simreg::SubkeyNames(kAsio), (std::vector<std::u16string>{u"Nembra ASIO", u"Nembra ASIO Float"}));
    EXPECT_EQ(Value(AsioKey("Nembra ASIO"), u"CLSID"), simreg::Sz(simreg::ToU16(kClsid)));
    EXPECT_EQ(Value(AsioKey("Nembra ASIO"), u"Description"), simreg::Sz(u"Nembra ASIO"));
    EXPECT_EQ(Value(AsioKey("Nembra ASIO Float"), u"CLSID"), simreg::Sz(simreg::ToU16(kFloatClsid)));

    // Unregistering removes a host entry named after the hidden instance too.
    simreg::CreateKey(AsioKey("Nembra ASIO 2"));
    run = Registration({"unregister", "C:\\nembraasio.dll", "unregister", "C:\\nembraasio.dll"});
    EXPECT_EQ(run.Lines(), (Lines{"unregister 0x00000000", "unregister 0x00000000"})) << "missing keys are no failure";
    EXPECT_EQ(run.err, "");
    for (const char* clsid : {kClsid, kFloatClsid, kHiddenClsid}) EXPECT_FALSE(simreg::KeyExists(ClassKey(clsid)));
    EXPECT_TRUE(simreg::SubkeyNames(kAsio).empty());
}

// The class key stays as it is while it names this library (compared in
// lower case) and is replaced, with everything below it, when it names
// another; the host entry is written afresh each time.
TEST_F(AsioComTest, RegisteringAgainKeepsTheClassOfTheSameLibraryAndReplacesAnothers) {
    ASSERT_EQ(mkdir((Folder() + "/Other").c_str(), 0755), 0);
    ASSERT_EQ(symlink(NEMBRAASIO_LIBRARY, (Folder() + "/Other/nembraasio.dll").c_str()), 0);
    {
        std::ofstream copy(Folder() + "/Other/custom.ini", std::ios::binary);
        copy << TwoInstances();
    }
    EXPECT_EQ(Registration({"register", "C:\\nembraasio.dll"}).Lines(), (Lines{"register 0x00000000"}));
    simreg::CreateKey(ClassKey(kClsid) + u"\\Kept");
    simreg::SetValue(ServerKey(kClsid), u"", simreg::Sz(u"C:\\NembraASIO.dll"));
    simreg::SetValue(AsioKey("Nembra ASIO"), u"Description", simreg::Sz(u"stale"));
    EXPECT_EQ(Registration({"register", "C:\\nembraasio.dll"}).Lines(), (Lines{"register 0x00000000"}));
    EXPECT_TRUE(simreg::KeyExists(ClassKey(kClsid) + u"\\Kept")) << "the same library's class is left alone";
    EXPECT_EQ(Value(ServerKey(kClsid)), simreg::Sz(u"C:\\NembraASIO.dll"));
    EXPECT_EQ(Value(AsioKey("Nembra ASIO"), u"Description"), simreg::Sz(u"Nembra ASIO"));

    EXPECT_EQ(Registration({"register", "C:\\Other\\nembraasio.dll"}).Lines(), (Lines{"register 0x00000000"}));
    EXPECT_FALSE(simreg::KeyExists(ClassKey(kClsid) + u"\\Kept")) << "another library's class goes whole";
    EXPECT_EQ(Value(ServerKey(kClsid)), simreg::Sz(u"c:\\other\\nembraasio.dll"));
    EXPECT_EQ(Value(ClassKey(kClsid)), simreg::Sz(u"Nembra ASIO"));
    EXPECT_EQ(simreg::SubkeyNames(kAsio), (std::vector<std::u16string>{u"Nembra ASIO", u"Nembra ASIO Float"}));
}

// Failures show their message box and return E_FAIL. A configuration whose
// identities would overwrite each other's keys, or the API library's class
// key, is refused as a whole before anything is written.
TEST_F(AsioComTest, RegistrationFailuresShowTheirMessageAndWriteNothing) {
    const std::string visible = std::string("[ASIO]\r\nAsioDriverGUID=") + kClsid + "\r\nAsioDisplayName=Nembra ASIO\r\n";
    const std::string configuration = "MessageBoxW [Register ASIO Driver] Invalid configuration settings. Check custom.ini !";
    struct Row {
        const char* name;
        std::string ini;  // empty: no custom.ini
        bool elevated;
        std::string message;
    } rows[] = {
        {"not elevated", TwoInstances(), false,
         "MessageBoxW [Nembra ASIO] Registration failed! Access denied. Make sure you have Administrator privileges."},
        {"no custom.ini", "", true, configuration},
        {"two instances share a CLSID",
         Ini(visible + "[ASIO1]\r\nAsioDriverGUID=" + kClsid + "\r\nAsioDisplayName=Second\r\n"), true, configuration},
        {"the float CLSID is the instance's",
         Ini(visible + "AsioDriverGUIDFloat=" + kClsid + "\r\nAsioDisplayNameFloat=Float\r\n"), true, configuration},
        {"the API library's class",
         Ini(std::string("[ASIO]\r\nAsioDriverGUID=") + apitest::kInterfaceGuid + "\r\nAsioDisplayName=Nembra ASIO\r\n"),
         true, configuration},
        {"two identities share a name (without case)",
         Ini(visible + "[ASIO1]\r\nAsioDriverGUID=" + kHiddenClsid + "\r\nAsioDisplayName=NEMBRA asio\r\n"), true,
         configuration},
        {"a name that nests keys",
         Ini(std::string("[ASIO]\r\nAsioDriverGUID=") + kClsid + "\r\nAsioDisplayName=Nembra\\ASIO\r\n"), true,
         configuration},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.ini.empty())
            RemoveCustomIni();
        else
            WriteCustomIni(row.ini);
        ProgramRun run = Registration({"register", "C:\\nembraasio.dll"}, row.elevated);
        EXPECT_EQ(run.Lines(), (Lines{"register 0x80004005"}));
        EXPECT_EQ(run.ErrLines(), (Lines{row.message}));
        EXPECT_FALSE(simreg::KeyExists(ClassKey(kClsid)));
        EXPECT_FALSE(simreg::KeyExists(ClassKey(apitest::kInterfaceGuid)));
        EXPECT_TRUE(simreg::SubkeyNames(kAsio).empty());
    }
}

// A class key the registry refuses fails the identity even though its host
// entry could be written after it: the first failure is the one reported,
// and the walk stops there.
TEST_F(AsioComTest, RegistrationReportsTheFirstFailureOfAnIdentity) {
    server_->DenyRegistryWrites(kClasses);
    ProgramRun run = Registration({"register", "C:\\nembraasio.dll"});
    EXPECT_EQ(run.Lines(), (Lines{"register 0x80004005"}));
    EXPECT_EQ(run.ErrLines(),
              (Lines{"MessageBoxW [Nembra ASIO] Registration failed! Access denied. Make sure you have Administrator "
                     "privileges."}));
    EXPECT_FALSE(simreg::KeyExists(ClassKey(kClsid)));
    EXPECT_EQ(simreg::SubkeyNames(kAsio), (std::vector<std::u16string>{u"Nembra ASIO"}));
}

// Unregistering removes what it can and walks every identity whatever
// fails: a key it may not remove is no failure and keeps no later identity
// registered. A user cannot remove an administrator's registration and is
// not told otherwise, but still removes the float identity's class that is
// registered for the user only; only a configuration that is not loaded is
// reported.
TEST_F(AsioComTest, UnregisteringWalksEveryIdentityWhateverFails) {
    EXPECT_EQ(Registration({"register", "C:\\nembraasio.dll"}).Lines(), (Lines{"register 0x00000000"}));
    const std::u16string userFloat = u"\\Registry\\User\\Current\\Software\\Classes\\CLSID\\" + simreg::ToU16(kFloatClsid);
    simreg::DeleteKeyTree(ClassKey(kFloatClsid));
    simreg::CreateKey(userFloat);
    simreg::CreateKey(userFloat + u"\\InprocServer32");
    ProgramRun run = Registration({"unregister", "C:\\nembraasio.dll"}, false);
    EXPECT_EQ(run.Lines(), (Lines{"unregister 0x00000000"}));
    EXPECT_EQ(run.err, "") << "no message box";
    EXPECT_FALSE(simreg::KeyExists(userFloat)) << "the identity after the one that failed was walked";
    for (const char* clsid : {kClsid, kHiddenClsid}) EXPECT_TRUE(simreg::KeyExists(ServerKey(clsid)));
    EXPECT_EQ(simreg::SubkeyNames(kAsio), (std::vector<std::u16string>{u"Nembra ASIO", u"Nembra ASIO Float"}));

    RemoveCustomIni();
    run = Registration({"unregister", "C:\\nembraasio.dll"});
    EXPECT_EQ(run.Lines(), (Lines{"unregister 0x80004005"}));
    EXPECT_EQ(run.ErrLines(),
              (Lines{"MessageBoxW [Unregister ASIO Driver] Invalid configuration settings. Check custom.ini !"}));
}

// DllGetClassObject and the class factory: the interface ids they
// take, the classes they serve, and DllCanUnloadNow over objects and locks.
TEST_F(AsioComTest, ClassObjectServesTheConfiguredIdentitiesOnly) {
    ProgramRun run = RunScenario(ASIO_COM_PROBE, "classobject",
                                 {"C:\\nembraasio.dll", kClsid, kFloatClsid, kUnknownClsid, kHiddenFloatClsid});
    EXPECT_EQ(run.Lines(), (Lines{
                               "riid clsid 0x80004002",
                               "unknown 0x80040111",
                               "float without name 0x80040111",
                               "iunknown 0x00000000",
                               "factory 0x00000000",
                               "outer with clsid 0x80004002 null",
                               "null out 0x80004003",
                               "can unload 0x00000000",
                               "create iasio 0x00000000",
                               "can unload with an object 0x00000001",
                               "qi own clsid 0x00000000 same 1",
                               "qi float clsid 0x80004002",
                               "qi channel identification 0x00000000",
                               "release 0",
                               "can unload 0x00000000",
                               "locked 0x00000001",
                               "locked again 0x00000001",
                               "unlocked 0x00000000",
                               "factory release 0",
                               "float factory 0x00000000",
                               "create float 0x00000000",
                               "float qi float clsid 0x00000000",
                           }));
}

// A host finds the registered drivers under SOFTWARE\ASIO and creates each
// through COM (the CLSID as the interface id); the visible instance binds to
// the plugged device.
TEST_F(AsioComTest, AHostFindsTheDriverAndCreatesItThroughCom) {
    PlugQ6();
    EXPECT_EQ(Registration({"register", "C:\\nembraasio.dll"}).Lines(), (Lines{"register 0x00000000"}));
    ProgramRun run = RunScenario(ASIO_COM_PROBE, "host");
    const Lines lines = run.Lines();
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0], std::string("driver Nembra ASIO ") + kClsid + " create 0x00000000");
    EXPECT_EQ(lines.back(), "done");
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    EXPECT_NE(all.find("init 1 name \"Nembra ASIO\" version 1547 message \"\""), std::string::npos) << all;
    EXPECT_NE(all.find("channel identification 0x00000000"), std::string::npos) << all;
    EXPECT_NE(all.find(std::string("driver Nembra ASIO Float ") + kFloatClsid + " create 0x00000000"),
              std::string::npos)
        << all;
}

// The test ASIO host of simhost --run: registers the library as its
// installer does, finds the driver under SOFTWARE\ASIO, creates it through
// COM under the image name "ProTools.exe", and streams for one second of
// machine time at 64-sample buffers: the buffer-switch thread alternates the
// halves and the sample positions follow each other.
TEST_F(AsioComTest, TheTestHostStreamsThroughTheDriverItCreatedThroughCom) {
    PlugQ6();
    ProgramRun run = RunScenario(ASIO_HOST, "--register",
                                 {"C:\\nembraasio.dll", "--size", "64", "--seconds", "1", "--image", "ProTools.exe"});
    Json::Value out;
    std::istringstream text(run.out);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &out, nullptr)) << run.out;
    EXPECT_EQ(out["register"].asString(), "0x00000000");
    const std::string image = out["image"].asString();
    EXPECT_EQ(image.substr(image.rfind('\\') + 1), "ProTools.exe") << "the name it poses under";
    EXPECT_EQ(out["driver"]["entry"].asString(), "Nembra ASIO");
    EXPECT_EQ(out["driver"]["create"].asString(), "0x00000000");
    EXPECT_TRUE(out["driver"]["init"].asBool()) << run.out;
    EXPECT_EQ(out["driver"]["name"].asString(), "Nembra ASIO");
    EXPECT_EQ(out["stream"]["create_buffers"].asInt(), 0) << run.out;
    EXPECT_EQ(out["stream"]["start"].asInt(), 0) << run.out;
    const double rate = out["sample_rate"]["rate"].asDouble();
    ASSERT_GT(rate, 0.0) << run.out;
    // One second of buffers, give or take the start and the stop.
    const double expected = rate / 64.0;
    EXPECT_GT(out["stream"]["buffers"].asDouble(), expected * 0.9) << run.out;
    EXPECT_LT(out["stream"]["buffers"].asDouble(), expected * 1.1) << run.out;
    EXPECT_EQ(out["stream"]["time_info_calls"], out["stream"]["buffers"]);
    EXPECT_EQ(out["stream"]["index_errors"].asUInt64(), 0u) << run.out;
    EXPECT_EQ(out["stream"]["position_jumps"].asUInt64(), 0u) << run.out;
    EXPECT_EQ(out["driver"]["release"].asUInt(), 0u);
}

}  // namespace
