// The program's 20 channel names and their file "cn.chn". The file is
// written only once the names were read from it or changed (edited, or
// taken from a mixer configuration), so an exit before a device was ever
// bound keeps the names the file holds.
#pragma once

#include "settings_files.h"

namespace faderdeck {

class ChannelNames {
public:
    const ChannelNameTable& Table() const { return table_; }
    const std::u16string& Name(int index) const { return table_[static_cast<std::size_t>(index)]; }

    // Reads "cn.chn" (only at its exact size); false leaves the names as they were.
    bool Load(const std::u16string& folder);
    // A name the user edited: an empty text is stored as the cleared mark.
    void Edit(int index, const std::u16string& text);
    // The names were changed in the table by other means: they are the
    // program's to write from now on.
    void MarkEdited() { owned_ = true; }
    // All names at once (a loaded mixer configuration).
    void Replace(const ChannelNameTable& table);
    // Writes "cn.chn" when the names are the program's to write; errors are
    // not reported (the result is for tests).
    WriteResult Save(const std::u16string& folder) const;
    bool Owned() const { return owned_; }

private:
    ChannelNameTable table_;
    bool owned_ = false;
};

// A restart without the device controls bound: only the window size of an
// existing "hwsetting.hwj4" changes; without a file nothing is written (a
// block of zeros would be applied as settings at the next start).
WriteResult PatchHardwareSettingsUiSize(const std::u16string& folder, std::int32_t uiSize);

}  // namespace faderdeck
