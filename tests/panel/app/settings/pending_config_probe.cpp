// A program that applies the pending configuration of `LoadConfig` as the
// main window does, up to the apply, and prints what it found.
#include "pending_config.h"

#include <cstdio>
#include <string>

int main() {
    faderdeck::RegistryPendingConfig store;
    faderdeck::MixerSettingsBlock block;
    faderdeck::ChannelNameTable names;
    int reports = 0;
    const faderdeck::PendingConfigResult result = faderdeck::TakePendingConfig(store, &block, &names, [&] {
        // The window shows "Load from file Failed." here.
        ++reports;
    });
    std::string name;
    for (char16_t c : names[5]) name.push_back(static_cast<char>(c));
    std::printf("result %d reports %d cell %d name %s\n", static_cast<int>(result), reports, block.mixer2[0],
                name.c_str());
    return 0;
}
