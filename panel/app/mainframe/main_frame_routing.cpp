// The interface language texts and the routing view: end points dragged onto
// node boxes become crosspoints, nodes removed or turned down remove them.
#include "main_frame.h"

#include "main_frame_internal.h"

#include "mixer_grid.h"
#include "routing_controls.h"
#include "routing_rules.h"

using namespace mainframe;

namespace {

// The font of the channel-name edits.
constexpr int kChannelNameFont = 3;
constexpr const WCHAR* kClearedName = u"</>";

struct LanguageText {
    const WCHAR* control;
    bool toolTip;  // the text is the control's tooltip, not its caption
    const WCHAR* english;
    const WCHAR* chinese;
};

constexpr LanguageText kLanguageTexts[] = {
    {u"minbtn", true, u"Minimize", u"最小化"},
    {u"closebtn", true, u"Close", u"关闭"},
    {u"FileMenu", false, u"File", u"文件"},
    {u"ViewMenu", false, u"View", u"视图"},
    {u"SettingMenu", false, u"Settings", u"设置"},
    {u"AboutMenu", false, u"About", u"关于"},
    {u"LabelDI", false, u"Device Inputs", u"硬件输入"},
    {u"LabelAP", false, u"Application Playback", u"软件播放"},
    // The routing view's headings read as the matrix view's.
    {u"LabelRoutingDI", false, u"Device Inputs", u"硬件输入"},
    {u"LabelRoutingAP", false, u"Application Playback", u"软件播放"},
    {u"LabelHO", false, u"Device Outputs", u"硬件输出"},
    {u"LabelVI", false, u"Mixer Recording", u"混音录制"},
};

bool IsClass(CControlUI* control, const WCHAR* name) {
    return control != nullptr && CDuiString(control->GetClass()).CompareNoCase(name) == 0;
}

CDuiString Number(int value) {
    CDuiString text;
    text.Format(u"%d", value);
    return text;
}

CContainerUI* AsContainer(CControlUI* control) {
    return control != nullptr ? static_cast<CContainerUI*>(control->GetInterface(u"Container")) : nullptr;
}

// Places a floating control at `rc` (client coordinates) inside `parent`,
// so that the parent's next layout keeps it there.
void PlaceFloating(CControlUI* control, const RECT& rc) {
    CControlUI* parent = control->GetParent();
    const RECT origin = parent != nullptr ? parent->GetPos() : RECT{0, 0, 0, 0};
    control->SetFixedXY(SIZE{rc.left - origin.left, rc.top - origin.top});
    control->SetFixedWidth(rc.right - rc.left);
    control->SetFixedHeight(rc.bottom - rc.top);
    control->SetPos(rc);
}

// The look a floating copy takes from the control it copies.
void CopyGhostStyle(CLabelUI* ghost, CLabelUI* from) {
    ghost->SetBkColor(GhostColour(from->GetBkColor()));
    ghost->SetBorderColor(GhostColour(from->GetBorderColor()));
    ghost->SetBorderSize(from->GetBorderSize());
    ghost->SetText(from->GetText().GetData());
    ghost->SetFont(from->GetFont());
    ghost->SetTextColor(kGhostTextColour);
    ghost->SetTextStyle(from->GetTextStyle());
    ghost->SetFloat(true);
    // A copy follows the mouse; it never takes it.
    ghost->SetMouseEnabled(false);
}

void RemoveFromParent(CControlUI* control) {
    if (CContainerUI* parent = AsContainer(control->GetParent())) parent->Remove(control);
}

}  // namespace

// --- language texts --------------------------------------------------------------

void MainFrame::ApplyLanguage(int language) {
    language_ = language;
    for (int i = 0; i < kChannelNameCount; ++i) {
        CDuiString name;
        name.Format(u"ChannelName%d", i);
        CEditUI* edit = Find<CEditUI>(m_PaintManager, name.GetData());
        if (edit == nullptr) continue;
        const std::u16string& entry = ChannelName(i);
        const CDuiString text = entry.empty() ? CDuiString(kClearedName) : CDuiString(entry.c_str());
        edit->SetText(text.GetData());
        edit->SetFont(kChannelNameFont);
        edit->SetToolTip(text == kClearedName ? u"" : text.GetData());
    }
    for (const LanguageText& entry : kLanguageTexts) {
        CControlUI* control = m_PaintManager.FindControl(entry.control);
        if (control == nullptr) continue;
        const WCHAR* text = language == 1 ? entry.chinese : entry.english;
        if (entry.toolTip)
            control->SetToolTip(text);
        else
            control->SetText(text);
    }
    // The tray icon keeps the tip it was added with; the menus take the
    // language when they open.
}

// --- the two views ---------------------------------------------------------------

bool MainFrame::OnViewSwitchClick(const CDuiString& name) {
    if (name.CompareNoCase(u"stackbtn") == 0) {
        ShowRoutingView();
        return true;
    }
    if (name.CompareNoCase(u"matrixbtn") != 0) return false;
    COptionUI* stack = Find<COptionUI>(m_PaintManager, u"stackbtn");
    COptionUI* matrix = Find<COptionUI>(m_PaintManager, u"matrixbtn");
    if (stack != nullptr && stack->IsSelected()) stack->Selected(false);
    if (matrix != nullptr && !matrix->IsSelected()) matrix->Selected(true);
    if (CControlUI* middle1 = m_PaintManager.FindControl(u"Middle1")) middle1->SetVisible(true);
    routingShown_ = 0;
    // A drag cannot outlive the view it started in.
    RemoveDragGhosts();
    if (CControlUI* middle2 = m_PaintManager.FindControl(u"Middle2")) middle2->SetVisible(false);
    if (CControlUI* middle3 = m_PaintManager.FindControl(u"Middle3")) middle3->SetVisible(false);
    return true;
}

void MainFrame::ShowRoutingView() {
    COptionUI* stack = Find<COptionUI>(m_PaintManager, u"stackbtn");
    COptionUI* matrix = Find<COptionUI>(m_PaintManager, u"matrixbtn");
    if (stack != nullptr && !stack->IsSelected()) stack->Selected(true);
    if (matrix != nullptr && matrix->IsSelected()) {
        // An option outside any group reports the change itself.
        matrix->Selected(false);
        matrix->Invalidate();
    }
    if (CControlUI* middle1 = m_PaintManager.FindControl(u"Middle1")) middle1->SetVisible(false);
    CControlUI* middle2 = m_PaintManager.FindControl(u"Middle2");
    if (middle2 == nullptr) return;
    middle2->SetVisible(true);
    routingShown_ = 1;
    RebuildRoutingNodes();
}

// --- nodes -----------------------------------------------------------------------

CMixerMatrixUI* MainFrame::RoutingGrid(int group) const {
    if (group == 1) return grid1_;
    if (group == 2) return grid2_;
    return nullptr;
}

CContainerUI* MainFrame::FindNodeBox(int row) {
    if (row < 0) return nullptr;
    CDuiString name;
    name.Format(u"NB%d", row + 1);
    CControlUI* box = m_PaintManager.FindControl(name.GetData());
    return IsClass(box, u"NodeBoxUI") ? static_cast<CNodeBoxUI*>(box) : nullptr;
}

void MainFrame::RebuildRoutingNodes() {
    auto* inputTemplate = dynamic_cast<CLabelUI*>(m_PaintManager.FindControl(u"BoxDI1"));
    auto* playbackTemplate = dynamic_cast<CLabelUI*>(m_PaintManager.FindControl(u"BoxSO1"));
    if (inputTemplate == nullptr || playbackTemplate == nullptr || grid1_ == nullptr || grid2_ == nullptr) return;
    const std::uint32_t appIn = counts_[4];
    const std::uint32_t rows = MixerRows();
    const std::uint32_t capacity = NodeBoxCapacity(appIn);
    struct Source {
        CMixerMatrixUI* grid;
        CLabelUI* look;
        std::uint32_t columns;
        int group;
    };
    const Source sources[2] = {{grid1_, inputTemplate, kHardwareInputs, 1}, {grid2_, playbackTemplate, appIn, 2}};
    for (std::uint32_t row = 0; row < rows; ++row) {
        CContainerUI* box = FindNodeBox(static_cast<int>(row));
        if (box == nullptr) continue;
        box->RemoveAll();
        for (const Source& source : sources) {
            for (std::uint32_t column = 0; column < source.columns; ++column) {
                if (column >= source.grid->GetXCount() || row >= source.grid->GetYCount()) continue;
                const int cell = source.grid->GetCellValue(column, row);
                if (cell == 0 || static_cast<std::uint32_t>(box->GetCount()) >= capacity) continue;
                auto* node = new CNodeUI();
                node->SetBkColor(source.look->GetBkColor());
                node->SetBorderColor(source.look->GetBorderColor());
                node->SetBorderSize(source.look->GetBorderSize());
                node->SetTextColor(source.look->GetTextColor());
                node->SetTextStyle(source.look->GetTextStyle());
                node->SetFont(source.look->GetFont());
                node->SetFixedWidth(source.look->GetFixedWidth());
                node->SetFixedHeight(source.look->GetFixedHeight());
                node->SetText(Number(static_cast<int>(column) + 1).GetData());
                node->SetRow(static_cast<int>(row));
                node->SetGroup(source.group);
                node->SetLevel(cell < 100 ? cell : 100);
                node->SetColumn(static_cast<int>(column));
                SetNodeToolTip(node, column, source.group);
                box->Add(node);
            }
        }
    }
}

void MainFrame::SetNodeToolTip(CControlUI* node, std::uint32_t column, int group) {
    if (node == nullptr) return;
    std::u16string text;
    if (NodeToolTipText(column, group, counts_[1], &text)) node->SetToolTip(text.c_str());
}

// --- dragging --------------------------------------------------------------------

void MainFrame::RemoveDragGhosts() {
    for (CControlUI** ghost : {&endPointGhost1_, &endPointGhost2_, &nodeGhost_}) {
        if (*ghost != nullptr) RemoveFromParent(*ghost);
        *ghost = nullptr;
    }
}

void MainFrame::ForgetRoutingDrag() {
    // The tree that held the copies is gone (or going) with them.
    endPointGhost1_ = endPointGhost2_ = nodeGhost_ = nullptr;
    stereoLinked_ = 0;
    routingShown_ = 0;
}

void MainFrame::OnDragBegin(TNotifyUI& msg) {
    CContainerUI* root = AsContainer(m_PaintManager.GetRoot());
    if (root == nullptr) return;
    if (IsClass(msg.pSender, u"NodeUI")) {
        auto* node = static_cast<CNodeUI*>(msg.pSender);
        if (nodeGhost_ != nullptr) RemoveFromParent(nodeGhost_);
        auto* ghost = new CNodeUI();
        CopyGhostStyle(ghost, node);
        root->Add(ghost);
        PlaceFloating(ghost, GhostRect(msg.ptMouse, node->GetBaseWidth(), node->GetHeight()));
        nodeGhost_ = ghost;
        return;
    }
    if (!IsClass(msg.pSender, u"EndPointUI")) return;
    auto* source = static_cast<CEndPointUI*>(msg.pSender);
    const int group = source->GetGroup();
    const int channel = source->GetChannel();
    stereoLinked_ = 0;
    CDuiString linkName;
    linkName.Format(u"stereo%d_%d", group, channel / 2);
    if (COptionUI* link = Find<COptionUI>(m_PaintManager, linkName.GetData()))
        stereoLinked_ = link->IsSelected() ? 1 : 0;
    for (CControlUI** ghost : {&endPointGhost1_, &endPointGhost2_}) {
        if (*ghost != nullptr) RemoveFromParent(*ghost);
        *ghost = nullptr;
    }
    const int width = source->GetWidth();
    const int height = source->GetHeight();
    auto* first = new CEndPointUI();
    CopyGhostStyle(first, source);
    first->SetGroup(group);
    first->SetChannel(channel);
    root->Add(first);
    PlaceFloating(first, GhostRect(msg.ptMouse, width, height));
    endPointGhost1_ = first;
    if (stereoLinked_ == 0) return;
    const int partner = StereoPartner(channel);
    auto* second = new CEndPointUI();
    CopyGhostStyle(second, source);
    second->SetText(Number(partner + 1).GetData());
    second->SetGroup(group);
    second->SetChannel(partner);
    root->Add(second);
    PlaceFloating(second, PartnerGhostRect(GhostRect(msg.ptMouse, width, height), height, partner < channel));
    endPointGhost2_ = second;
}

void MainFrame::OnDragMove(TNotifyUI& msg) {
    if (IsClass(msg.pSender, u"NodeUI")) {
        if (nodeGhost_ == nullptr) return;
        auto* node = static_cast<CNodeUI*>(msg.pSender);
        PlaceFloating(nodeGhost_, GhostRect(msg.ptMouse, node->GetWidth(), node->GetHeight()));
        return;
    }
    if (!IsClass(msg.pSender, u"EndPointUI") || endPointGhost1_ == nullptr) return;
    CControlUI* source = msg.pSender;
    const RECT first = GhostRect(msg.ptMouse, source->GetWidth(), source->GetHeight());
    PlaceFloating(endPointGhost1_, first);
    if (stereoLinked_ == 0 || endPointGhost2_ == nullptr) return;
    const bool below = static_cast<CEndPointUI*>(endPointGhost1_)->GetChannel() <
                       static_cast<CEndPointUI*>(endPointGhost2_)->GetChannel();
    PlaceFloating(endPointGhost2_, PartnerGhostRect(first, source->GetHeight(), !below));
}

void MainFrame::OnDragEnd(TNotifyUI& msg) {
    if (IsClass(msg.pSender, u"NodeUI")) {
        auto* node = static_cast<CNodeUI*>(msg.pSender);
        if (nodeGhost_ != nullptr) RemoveFromParent(nodeGhost_);
        nodeGhost_ = nullptr;
        // The capture went elsewhere before the button came up: no drop.
        if (node->IsDragging()) return;
        CControlUI* ownBox = node->GetParent();
        if (ownBox == nullptr) return;
        const RECT& area = ownBox->GetPos();
        if (::PtInRect(&area, msg.ptMouse)) return;
        CControlUI* hit = m_PaintManager.FindControl(msg.ptMouse);
        // Over a node, the node's box is where it was dropped.
        if (IsClass(hit, u"NodeUI")) hit = hit->GetParent();
        if (hit == ownBox) return;
        OnRemoveNode(msg);
        return;
    }
    if (!IsClass(msg.pSender, u"EndPointUI")) return;
    auto* source = static_cast<CEndPointUI*>(msg.pSender);
    for (CControlUI** ghost : {&endPointGhost1_, &endPointGhost2_}) {
        if (*ghost != nullptr) RemoveFromParent(*ghost);
        *ghost = nullptr;
    }
    if (source->IsDragging()) return;
    CControlUI* hit = m_PaintManager.FindControl(msg.ptMouse);
    if (IsClass(hit, u"NodeUI")) hit = hit->GetParent();
    if (!IsClass(hit, u"NodeBoxUI")) return;
    auto* box = static_cast<CNodeBoxUI*>(hit);
    const int group = source->GetGroup();
    CMixerMatrixUI* grid = RoutingGrid(group);
    // Only the two grids hold connections.
    if (grid == nullptr) return;
    const int column = source->GetChannel();
    const int row = box->GetChannel();
    const int rows = static_cast<int>(MixerRows());
    const std::uint32_t capacity = NodeBoxCapacity(counts_[4]);
    // The box a connection of row `r` goes to: the one dropped on for its
    // own row, the partner row's by name.
    const auto boxOf = [&](int r) -> CContainerUI* { return r == row ? box : FindNodeBox(r); };
    const auto free = [&](int c, int r) {
        if (c < 0 || r < 0 || r >= rows) return false;
        if (static_cast<unsigned>(c) >= grid->GetXCount() || static_cast<unsigned>(r) >= grid->GetYCount())
            return false;
        if (grid->GetCellValue(static_cast<unsigned>(c), static_cast<unsigned>(r)) != 0) return false;
        CContainerUI* target = boxOf(r);
        return target != nullptr && static_cast<std::uint32_t>(target->GetCount()) < capacity;
    };
    for (const RoutingConnection& made : PlanDrop(column, row, stereoLinked_ != 0, free)) {
        CContainerUI* target = boxOf(made.row);
        const CDuiString label = made.partner ? Number(made.column + 1) : source->GetText();
        AddConnectionNode(source, target, made.column, made.row, group, label);
    }
}

void MainFrame::AddConnectionNode(CLabelUI* source, CContainerUI* box, int column, int row, int group,
                                  const CDuiString& label) {
    if (box == nullptr) return;
    auto* node = new CNodeUI();
    node->SetBkColor(source->GetBkColor());
    node->SetBorderColor(source->GetBorderColor());
    node->SetBorderSize(source->GetBorderSize());
    node->SetTextColor(source->GetTextColor());
    node->SetFont(source->GetFont());
    node->SetTextStyle(source->GetTextStyle());
    node->SetText(label.GetData());
    node->SetFixedWidth(source->GetWidth());
    node->SetFixedHeight(source->GetHeight());
    node->SetRow(row);
    node->SetGroup(group);
    node->SetLevel(100);
    node->SetColumn(column);
    SetNodeToolTip(node, static_cast<std::uint32_t>(column), group);
    box->Add(node);
    ApplyCrosspoint(static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(row), 100, group);
}

void MainFrame::OnRemoveNode(TNotifyUI& msg) {
    if (!IsClass(msg.pSender, u"NodeUI")) return;
    const auto column = static_cast<std::uint32_t>(msg.wParam >> 8);
    const auto row = static_cast<std::uint32_t>(msg.wParam & 0xFF);
    const int group = static_cast<int>(msg.lParam);
    if (CContainerUI* box = FindNodeBox(static_cast<int>(row))) box->Remove(msg.pSender);
    ApplyCrosspoint(column, row, 0, group);
    // The node under the mouse is gone, and with it its highlight.
    HighlightMeters(0xFF, 0xFF, 0);
}
