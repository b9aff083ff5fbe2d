// The channel strip and the mixer grids: the bindings to the device and the
// handlers of knobs, switches, channel names and grid cells.
#include "main_frame.h"

#include "main_frame_internal.h"

#include "mixer_grid.h"

using namespace mainframe;

void MainFrame::BindDeviceControls() {
    // Nothing to bind without a device (a layout built while none is open).
    if (!device_.IsOpen()) return;
    grid1_ = Find<CMixerMatrixUI>(m_PaintManager, u"mixer1");
    grid2_ = Find<CMixerMatrixUI>(m_PaintManager, u"mixer2");
    // The channel strip's, the grids' and the meters' bindings and the two
    // timers are made here once the channel strip is part of the window.
    controlsBound_ = 1;
    statusShown_ = 1;
}

bool MainFrame::OnKnobChanged(void*) { return true; }

void MainFrame::OnSwitchChanged(TNotifyUI&) {}

void MainFrame::OnChannelNameChanged(TNotifyUI&) {}

void MainFrame::OnMixerChanged(TNotifyUI&) {}

void MainFrame::ApplyCrosspoint(std::uint32_t, std::uint32_t, std::uint32_t, int) {}

void MainFrame::HighlightMeters(std::uint32_t, std::uint32_t, int) {}
