// The installed configuration names one interface class in three places:
// nembra's InterfaceGUID setting as the installation writes it (the shipped
// registry files of the device profiles), the InterfaceGUID of the library's
// "custom.ini" (the bench writes the same value), and the API class id by
// which the control panel looks the library up under HKEY_CLASSES_ROOT\CLSID.
#include "api_program_fixture.h"

#include <json/json.h>

#include <dirent.h>
#include <strings.h>

#include <fstream>

#include "simdevices/profile.h"

namespace apitest {
namespace {

// The control panel's API class id.
constexpr char kControlPanelApiClassId[] = "{6A8A01C2-7038-4687-91DA-FD5C6E35312C}";

TEST(InstalledConfiguration, OneInterfaceClassInAllThreePlaces) {
    EXPECT_EQ(strcasecmp(kInterfaceGuid, kControlPanelApiClassId), 0);
    EXPECT_NE(ApiProgramTest::DefaultCustomIni().find(std::string("InterfaceGUID=") + kInterfaceGuid), std::string::npos);

    const std::string folder = simdev::ProfileDirectory();
    DIR* d = opendir(folder.c_str());
    ASSERT_NE(d, nullptr) << folder;
    int values = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 14 || name.compare(name.size() - 14, 14, ".registry.json") != 0) continue;
        SCOPED_TRACE(name);
        std::ifstream f(folder + "/" + name);
        Json::Value root;
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), f, &root, nullptr));
        for (const Json::Value& key : root["keys"])
            for (const Json::Value& value : key["values"])
                if (strcasecmp(value["name"].asCString(), "InterfaceGUID") == 0) {
                    EXPECT_EQ(strcasecmp(value["data"].asCString(), kInterfaceGuid), 0) << key["path"].asString();
                    ++values;
                }
    }
    closedir(d);
    EXPECT_GT(values, 0) << "the shipped registry files name the class";
}

}  // namespace
}  // namespace apitest
