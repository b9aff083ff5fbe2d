// "custom.ini" as a file may hold it: any bytes, through the encoding rule,
// SimpleIni and the value rules. Every loaded record must be terminated
// within its fields, and a load must be repeatable with the same result.
#include "custom_ini.h"

#include <cstdlib>
#include <cstring>

namespace {

void CheckTerminated(const WCHAR* field, std::size_t capacity) {
    for (std::size_t i = 0; i < capacity; ++i)
        if (field[i] == 0) return;
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CustomIniConfig config;
    std::uint32_t status = config.LoadFromBytes(data, size);
    if ((status == 0) != config.IsLoaded()) std::abort();
    std::uint32_t number = 0;
    for (const AsioInstanceConfig& c : config.Instances()) {
        if (c.instanceNumber != number++) std::abort();
        if (c.displayName[0] == 0) std::abort();  // required and non-empty
        CheckTerminated(c.displayName, 100);
        CheckTerminated(c.controlPanel, 260);
        CheckTerminated(c.controlPanelArgs, 260);
        CheckTerminated(c.floatDisplayName, 100);
        bool isFloat = false;
        if (config.FindByClsid(c.clsid, &isFloat) == nullptr) std::abort();
    }
    CustomIniConfig again;
    if (again.LoadFromBytes(data, size) != status || again.Instances().size() != config.Instances().size()) std::abort();
    return 0;
}
