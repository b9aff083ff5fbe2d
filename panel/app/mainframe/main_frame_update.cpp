// The main window's update windows: firmware and software.
#include "main_frame.h"

#include "firmware_frame.h"
#include "main_frame_internal.h"
#include "software_frame.h"

using namespace mainframe;

void MainFrame::OpenFirmwareWindow() {
    // The ModalScope lives until ShowModalOver returns, covering the whole time the window is up;
    // the language and firmware version go over as unsigned numbers.
    const ModalScope modal(this);
    faderdeck::FirmwareFrame::ShowModalOver(static_cast<std::uint32_t>(language_), this,
                                            static_cast<std::uint32_t>(firmwareMajor_),
                                            static_cast<std::uint32_t>(firmwareMinor_));
}

void MainFrame::OpenSoftwareWindow() {
    // The same modal scope, without the firmware version.
    const ModalScope modal(this);
    faderdeck::SoftwareFrame::ShowModalOver(static_cast<std::uint32_t>(language_), this);
}

bool MainFrame::FirmwareUpdateRunning() const { return faderdeck::FirmwareFrame::RunInProgress(); }
