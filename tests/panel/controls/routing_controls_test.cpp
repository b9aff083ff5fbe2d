// The routing view's controls: drags of end points and nodes, node hovering,
// wheel and double click, the node box's narrow-node rule, and a node that a
// listener removes inside its own notification.
#include "routing_controls.h"

#include "controls_test.h"

#include <functional>
#include <memory>

namespace {

using controls_test::ControlFixture;

// Adds a way to compare the whole sequence of notification types sent.
class RoutingControlsTest : public ControlFixture {
protected:
    // Returns only the types, in the order they were recorded.
    std::vector<std::string> Types() const {
        std::vector<std::string> out;
        for (const auto& n : recorder.notes) out.push_back(n.type);
        return out;
    }
};

TEST_F(RoutingControlsTest, EndPointDragsOnlyOnceThePressedMouseLeavesIt) {
    CEndPointUI source;
    // The end point is 28 by 20 pixels. Group 1 and channel 2 are what each drag note later
    // carries.
    Place(&source, {10, 10, 38, 30});
    source.SetAttribute(_T("group"), _T("1"));
    source.SetAttribute(_T("channel"), _T("2"));

    // Press and release inside: a click, no drag.
    Press(&source, 20, 20);
    Move(&source, 21, 20);
    Release(&source, 21, 20);
    // A press, a move and a release that all stay inside the end point send nothing at all.
    EXPECT_TRUE(recorder.notes.empty());

    // Press, leave, three moves, release elsewhere.
    Press(&source, 20, 20);
    // It is the leave while the mouse is pressed that starts the drag: "dragbegin" comes here,
    // each later move sends one "draging", and the release sends "dragend".
    Send(&source, UIEVENT_MOUSELEAVE, 40, 20);
    Move(&source, 60, 20);
    Move(&source, 80, 25);
    Move(&source, 100, 30);
    Release(&source, 100, 30);
    EXPECT_EQ(Types(), (std::vector<std::string>{"dragbegin", "draging", "draging", "draging", "dragend"}));
    for (const auto& n : recorder.notes) {
        // Every drag note carries the group in wParam and the channel in lParam.
        EXPECT_EQ(n.wParam, 1u);
        EXPECT_EQ(n.lParam, 2);
        EXPECT_EQ(n.sender, &source);
    }
    EXPECT_FALSE(source.IsDragging());
    // Moving again after the release sends nothing.
    recorder.notes.clear();
    Move(&source, 20, 20);
    Send(&source, UIEVENT_MOUSELEAVE, 40, 20);
    EXPECT_TRUE(recorder.notes.empty());
}

// The caller owns the new node: one test wraps it in a unique_ptr, and others hand it to a box set
// to auto-destroy. The height is always 20.
CNodeUI* MakeNode(int column, int row, int group, int level, int width) {
    auto* node = new CNodeUI;
    node->SetColumn(column);
    node->SetRow(row);
    node->SetGroup(group);
    node->SetLevel(level);
    node->SetFixedWidth(width);
    node->SetFixedHeight(20);
    return node;
}

TEST_F(RoutingControlsTest, NodeReportsHoverLevelAndDrags) {
    std::unique_ptr<CNodeUI> node(MakeNode(3, 5, 2, 1, 28));
    Place(node.get(), {0, 0, 28, 20});
    Move(node.get(), 5, 5);
    Move(node.get(), 6, 5);
    Send(node.get(), UIEVENT_MOUSELEAVE, 50, 5);
    // Each move sends a highlight, even when it stays on the same node, and the leave sends a
    // third.
    EXPECT_EQ(Types(), (std::vector<std::string>{"highlight", "highlight", "highlight"}));
    // 0x305 packs column 3 and row 5, and lParam 2 is the group. The leave's highlight is 0xFFFF
    // with lParam 0.
    EXPECT_EQ(recorder.notes[0].wParam, 0x305u);
    EXPECT_EQ(recorder.notes[0].lParam, 2);
    EXPECT_EQ(recorder.notes[2].wParam, 0xFFFFu);
    EXPECT_EQ(recorder.notes[2].lParam, 0);

    // The wheel at level 1 down: the change, then the removal.
    Move(node.get(), 5, 5);
    recorder.notes.clear();
    WheelDown(node.get());
    // Stepping level 1 down to 0 sends the change with lParam 0 and then asks for the node's
    // removal, with the group (2) in lParam.
    EXPECT_EQ(Types(), (std::vector<std::string>{"mixerchanged", "removenode"}));
    EXPECT_EQ(recorder.notes[0].wParam, 0x305u);
    EXPECT_EQ(recorder.notes[0].lParam, 0);
    EXPECT_EQ(recorder.notes[1].lParam, 2);
    // At 0 down, and at 100 up: nothing.
    recorder.notes.clear();
    WheelDown(node.get());
    node->SetLevel(100);
    WheelUp(node.get());
    EXPECT_TRUE(recorder.notes.empty());
    WheelDown(node.get());
    // Stepping down from 100 to 99 sends only the change; the removal comes only on reaching 0.
    EXPECT_EQ(Types(), (std::vector<std::string>{"mixerchanged"}));
    EXPECT_EQ(node->GetLevel(), 99);

    // A drag out of the node.
    recorder.notes.clear();
    Press(node.get(), 5, 5);
    Send(node.get(), UIEVENT_MOUSELEAVE, 40, 5);
    Move(node.get(), 60, 5);
    Release(node.get(), 60, 5);
    // The leave while pressed sends both "dragbegin" and the leave's highlight, in that order,
    // before the move's "draging".
    EXPECT_EQ(Types(), (std::vector<std::string>{"dragbegin", "highlight", "draging", "dragend"}));
    EXPECT_EQ(recorder.notes[0].wParam, 0x305u);
    EXPECT_EQ(recorder.notes[1].wParam, 0xFFFFu);
}

TEST_F(RoutingControlsTest, NodeBoxNarrowsItsNodesFromTheEighthOn) {
    CNodeBoxUI box;
    // The box is 400 pixels wide, and its nodes are 30 wide.
    Place(&box, {0, 0, 400, 24});
    box.SetAutoDestroy(true);
    std::vector<CNodeUI*> nodes;
    for (int i = 0; i < 7; ++i) {
        nodes.push_back(MakeNode(i, 0, 1, 100, 30));
        ASSERT_TRUE(box.Add(nodes.back()));
    }
    // With seven nodes, none is narrowed.
    for (CNodeUI* n : nodes) EXPECT_EQ(n->GetFixedWidth(), 30);
    // An 8th node; a source column of 9 or more keeps its width.
    nodes.push_back(MakeNode(9, 0, 2, 100, 30));
    ASSERT_TRUE(box.Add(nodes.back()));
    for (int i = 0; i < 7; ++i) {
        // Adding the eighth narrows the first seven to 22, while their base width keeps the 30
        // they had.
        EXPECT_EQ(nodes[i]->GetFixedWidth(), 22) << i;
        EXPECT_EQ(nodes[i]->GetBaseWidth(), 30) << i;
    }
    // The eighth node's column, 9, keeps its full width even though it is the eighth.
    EXPECT_EQ(nodes[7]->GetFixedWidth(), 30);
    // Back to 7: full widths again.
    ASSERT_TRUE(box.Remove(nodes[0]));
    for (int i = 1; i < 8; ++i) EXPECT_EQ(nodes[i]->GetFixedWidth(), 30) << i;

    EXPECT_EQ(controls_test::Narrow(box.GetClass()), "NodeBoxUI");
    for (const char16_t* name : {u"NodeBox", u"HorizontalLayout", u"Container", u"Control"})
        EXPECT_EQ(box.GetInterface(name), &box) << controls_test::Narrow(name);
    // The IContainer pointer is compared after a cast, because under multiple inheritance that
    // base need not share the box's address.
    EXPECT_EQ(box.GetInterface(_T("IContainer")), static_cast<IContainer*>(&box));
    EXPECT_EQ(box.GetInterface(_T("Label")), nullptr);
    box.SetAttribute(_T("channel"), _T("4"));
    box.SetAttribute(_T("type"), _T("2"));
    EXPECT_EQ(box.GetChannel(), 4);
    EXPECT_EQ(box.GetType(), 2);
}

// A listener that removes the node from its box when told to, as the main
// window does.
class Remover : public INotifyUI {
public:
    // The box is not owned; it must outlive the listener's use of it.
    explicit Remover(CNodeBoxUI* box) : box_(box) {}
    void Notify(TNotifyUI& msg) override {
        // This removes the sender from its box while the sender is still sending the notification.
        if (msg.sType == _T("removenode")) box_->Remove(msg.pSender);
        // Highlight senders are kept so the test can check which pointer came after the removal.
        if (msg.sType == _T("highlight")) senders.push_back(msg.pSender);
    }
    std::vector<CControlUI*> senders;

private:
    CNodeBoxUI* box_;
};

TEST_F(RoutingControlsTest, ADoubleClickedNodeIsRemovedInsideItsOwnEvent) {
    auto* box = new CNodeBoxUI;
    box->SetAutoDestroy(true);
    box->SetAttribute(_T("name"), _T("NB1"));
    // The box becomes the paint manager's root, and its position is set only after it is attached.
    ASSERT_TRUE(pm.AttachDialog(box));
    box->SetPos({0, 0, 400, 24}, false);
    CNodeUI* node = MakeNode(1, 0, 1, 100, 30);
    ASSERT_TRUE(box->Add(node));
    node->SetPos({2, 2, 32, 22}, false);
    Remover remover(box);
    pm.AddNotifier(&remover);
    // DOWN, UP, DBLCLK, UP as a double click arrives.
    Press(node, 5, 5);
    Release(node, 5, 5);
    // The double click is what asks for removal. removenode's wParam 0x100 packs column 1 and row
    // 0, and lParam is group 1.
    Send(node, UIEVENT_DBLCLICK, 5, 5);
    // The listener has already removed the node by the time DoEvent returns.
    EXPECT_EQ(box->GetCount(), 0);
    auto removes = recorder.Of("removenode");
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(removes[0].wParam, 0x100u);
    EXPECT_EQ(removes[0].lParam, 1);
    // The highlight after the removal still names the node (not yet deleted).
    ASSERT_EQ(remover.senders.size(), 1u);
    EXPECT_EQ(remover.senders[0], node);
    // The listener is removed before it goes out of scope. The paint manager belongs to the
    // fixture and lives longer, so it would otherwise keep a pointer to a dead listener.
    pm.RemoveNotifier(&remover);
}

TEST_F(RoutingControlsTest, EndPointAndConnectLinesAttributes) {
    CEndPointUI source;
    EXPECT_EQ(controls_test::Narrow(source.GetClass()), "EndPointUI");
    for (const char16_t* name : {u"EndPoint", u"Label", u"Control"}) EXPECT_EQ(source.GetInterface(name), &source);
    EXPECT_EQ(source.GetInterface(_T("Button")), nullptr);
    source.SetAttribute(_T("text"), _T("3"));
    EXPECT_EQ(controls_test::Narrow(source.GetText().GetData()), "3");

    CNodeUI node;
    EXPECT_EQ(controls_test::Narrow(node.GetClass()), "NodeUI");
    for (const char16_t* name : {u"Node", u"Label", u"Control"}) EXPECT_EQ(node.GetInterface(name), &node);
    node.SetAttribute(_T("width"), _T("24"));
    EXPECT_EQ(node.GetBaseWidth(), 24);
    // The "width" attribute sets both the base width and the applied fixed width.
    EXPECT_EQ(node.GetFixedWidth(), 24);
    node.SetFixedWidth(-1);  // stored, not applied
    EXPECT_EQ(node.GetBaseWidth(), -1);
    EXPECT_EQ(node.GetFixedWidth(), 24);

    CConnectLinesUI lines;
    EXPECT_EQ(controls_test::Narrow(lines.GetClass()), "ConnectLinesUI");
    lines.SetAttribute(_T("chd"), _T("1"));
    lines.SetAttribute(_T("grd"), _T("2"));
    lines.SetAttribute(_T("cld"), _T("3"));
    lines.SetAttribute(_T("wid"), _T("4"));
    EXPECT_EQ(lines.GetChd(), 1);
    EXPECT_EQ(lines.GetGrd(), 2);
    EXPECT_EQ(lines.GetCld(), 3);
    EXPECT_EQ(lines.GetWid(), 4);
    // The connection lines are placed and pressed, but they answer no mouse event with any
    // notification.
    Place(&lines, {0, 0, 100, 100});
    Press(&lines, 5, 5);
    WheelUp(&lines);
    Release(&lines, 5, 5);
    EXPECT_TRUE(recorder.notes.empty());
}

}  // namespace
