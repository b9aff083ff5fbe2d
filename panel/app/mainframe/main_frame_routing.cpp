// The interface language texts and the routing view: end points dragged onto
// node boxes become crosspoints, nodes removed or turned down remove them.
#include "main_frame.h"

#include "main_frame_internal.h"

using namespace mainframe;

void MainFrame::ApplyLanguage(int language) { language_ = language; }

bool MainFrame::OnViewSwitchClick(const CDuiString&) { return false; }

void MainFrame::ShowRoutingView() {}

void MainFrame::RebuildRoutingNodes() {}

void MainFrame::SetNodeToolTip(CControlUI*, std::uint32_t, int) {}

void MainFrame::OnDragBegin(TNotifyUI&) {}

void MainFrame::OnDragMove(TNotifyUI&) {}

void MainFrame::OnDragEnd(TNotifyUI&) {}

void MainFrame::OnRemoveNode(TNotifyUI&) {}
