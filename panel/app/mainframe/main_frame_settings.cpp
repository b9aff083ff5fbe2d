// The main window's side of the settings files: the hardware settings, the
// mixer configurations and the pending configuration.
#include "main_frame.h"

#include "main_frame_internal.h"

using namespace mainframe;

void MainFrame::LoadHardwareSettings() {
    // The hardware-settings file is applied here once the settings files
    // are part of the program; until then the UI size stays as it is.
}

void MainFrame::SaveHardwareSettings() {}

void MainFrame::ApplyPendingConfig() {}

bool MainFrame::SaveMixerConfig(const std::u16string&) { return false; }

void MainFrame::ApplyMixerConfig(const faderdeck::MixerSettingsBlock&) {}
