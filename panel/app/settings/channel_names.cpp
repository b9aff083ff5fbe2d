// The channel names and the window-size patch of the hardware settings.
#include "channel_names.h"

namespace faderdeck {

// On failure neither table_ nor owned_ changes. On success the names become the program's to write
// back.
bool ChannelNames::Load(const std::u16string& folder) {
    if (!LoadChannelNames(folder, &table_)) return false;
    owned_ = true;
    return true;
}

// An index outside 0 to 19 is ignored and does not mark the names as owned.
void ChannelNames::Edit(int index, const std::u16string& text) {
    if (index < 0 || index >= kChannelNameCount) return;
    table_[static_cast<std::size_t>(index)] = ChannelNameAfterEdit(text);
    owned_ = true;
}

void ChannelNames::Replace(const ChannelNameTable& table) {
    table_ = table;
    owned_ = true;
}

// Unowned names leave the file untouched, so names that were never read or changed cannot
// overwrite it.
WriteResult ChannelNames::Save(const std::u16string& folder) const {
    if (!owned_) return WriteResult::Unchanged;
    return SaveChannelNames(folder, table_);
}

// Nothing is written if the file cannot be read. Otherwise only uiSize differs from what was read.
WriteResult PatchHardwareSettingsUiSize(const std::u16string& folder, std::int32_t uiSize) {
    HardwareSettingsBlock block;
    if (!LoadHardwareSettingsFile(folder, &block)) return WriteResult::Failed;
    block.uiSize = uiSize;
    return SaveHardwareSettingsFile(folder, block);
}

}  // namespace faderdeck
