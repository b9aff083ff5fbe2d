// The pending mixer configuration: a ".cfj4" path that the program's start
// (or a second start handing over) left in the registry value `LoadConfig`
// (HKCU\SOFTWARE\Vastel\cfj4file\LoadConfig, default value) for the main
// window to load once the device controls are bound.
#pragma once

#include "settings_files.h"

#include <functional>
#include <string>

namespace faderdeck {

// Where the pending path lives.
class PendingConfigStore {
public:
    virtual ~PendingConfigStore() = default;
    // The stored text (at most 260 characters); false when the key cannot
    // be opened.
    virtual bool Read(std::u16string* text) = 0;
    // Sets the stored text to the empty string; failures are ignored.
    virtual void Clear() = 0;
};

// The registry value.
class RegistryPendingConfig : public PendingConfigStore {
public:
    bool Read(std::u16string* text) override;
    void Clear() override;
};

// The stored text with every double quote removed; empty when 5 characters
// or fewer remain (no file can be named by so little).
std::u16string PendingConfigPath(const std::u16string& stored);

enum class PendingConfigResult {
    None,    // nothing to load: the key is missing or the text too short (it stays)
    Failed,  // the file could not be read: reported, then the value cleared
    Loaded,  // the value cleared; the block and names are the file's, to be applied
};

// `MainFrame::ApplyPendingConfig` up to the apply: reads the value, reads
// the file it names into `block` and `names`. `reportFailure` shows "Load
// from file Failed." before the value is cleared.
PendingConfigResult TakePendingConfig(PendingConfigStore& store, MixerSettingsBlock* block, ChannelNameTable* names,
                                      const std::function<void()>& reportFailure);

}  // namespace faderdeck
