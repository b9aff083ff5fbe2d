#include "control_factory.h"

#include "group_box.h"
#include "level_meter.h"
#include "menu_button.h"
#include "mixer_grid.h"
#include "routing_controls.h"
#include "volume_ctrl.h"

namespace faderdeck {

namespace {

template <class T>
CControlUI* Make() {
    return new T;
}

}  // namespace

void RegisterProgramControls() {
    CDialogBuilder::RegisterControl(_T("MixerBox"), &Make<CMixerBoxUI>);
    CDialogBuilder::RegisterControl(_T("MixerMatrix"), &Make<CMixerMatrixUI>);
    CDialogBuilder::RegisterControl(_T("VolumeCtrl"), &Make<CVolumeCtrlUI>);
    CDialogBuilder::RegisterControl(_T("VolumeCtrlEX"), &Make<CVolumeCtrlEXUI>);
    CDialogBuilder::RegisterControl(_T("LevelMeter"), &Make<CLevelMeterUI>);
    CDialogBuilder::RegisterControl(_T("GroupBox"), &Make<CGroupBoxUI>);
    CDialogBuilder::RegisterControl(_T("MenuButton"), &Make<CMenuButtonUI>);
    CDialogBuilder::RegisterControl(_T("EndPoint"), &Make<CEndPointUI>);
    CDialogBuilder::RegisterControl(_T("NodeBox"), &Make<CNodeBoxUI>);
    CDialogBuilder::RegisterControl(_T("Node"), &Make<CNodeUI>);
    CDialogBuilder::RegisterControl(_T("ConnectLines"), &Make<CConnectLinesUI>);
}

}  // namespace faderdeck
