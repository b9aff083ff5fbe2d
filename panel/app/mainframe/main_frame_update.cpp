// The main window's update windows: firmware and software.
#include "main_frame.h"

#include "main_frame_internal.h"

using namespace mainframe;

void MainFrame::OpenFirmwareWindow() {}

void MainFrame::OpenSoftwareWindow() {}
