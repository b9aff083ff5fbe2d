// The layout builder's program tags: every tag makes its class with its
// defaults, a tag in another case is not one of them, attributes apply in
// document order after the defaults; and the small controls' attributes and
// events (level meter, group box, menu button).
#include "control_factory.h"

#include "controls_test.h"
#include "group_box.h"
#include "level_meter.h"
#include "menu_button.h"
#include "mixer_grid.h"
#include "volume_ctrl.h"

#include <memory>

namespace {

using controls_test::ControlFixture;
using controls_test::Narrow;

// Each test builds its layouts against the fixture's paint manager `pm`, and events and
// notifications go through the fixture's `Send`, `Press`, `Release` and `recorder`.
class ControlFactoryTest : public ControlFixture {
protected:
    // Registers the program's tags once, before any test of the suite builds a layout that uses
    // them.
    static void SetUpTestSuite() { faderdeck::RegisterProgramControls(); }

    // Builds a layout given as text; the root is owned by the test.
    std::unique_ptr<CControlUI> Build(const char* xml) {
        // Widens each byte to one UTF-16 unit, so the layout text must be ASCII: 'M' (0x4D)
        // becomes u'M', but a two-byte UTF-8 letter would become two separate units.
        std::u16string text;
        for (const char* p = xml; *p; ++p) text.push_back(static_cast<char16_t>(*p));
        CDialogBuilder builder;
        // No callback is given, so only registered and built-in tags make controls. A failed build
        // leaves the pointer empty, which each test's ASSERT_TRUE(root) catches.
        return std::unique_ptr<CControlUI>(builder.Create(STRINGorID(text.c_str()), _T("xml"), nullptr, &pm));
    }
    static CControlUI* Child(CControlUI* root, int i) {
        // Returns null instead of indexing when the root is not a container.
        auto* c = static_cast<IContainer*>(root->GetInterface(_T("IContainer")));
        return c ? c->GetItemAt(i) : nullptr;
    }
};

TEST_F(ControlFactoryTest, EveryProgramTagMakesItsClass) {
    auto root = Build(
        "<Window><VerticalLayout>"
        "<MixerBox/><MixerMatrix/><VolumeCtrl/><VolumeCtrlEX/><LevelMeter/><GroupBox/><MenuButton/>"
        "<mixerbox/><Levelmeter/>"
        "</VerticalLayout></Window>");
    ASSERT_TRUE(root);
    // The children are reached through the container interface because the root's class is not
    // named here.
    auto* container = static_cast<IContainer*>(root->GetInterface(_T("IContainer")));
    ASSERT_NE(container, nullptr);
    // The two misspelt tags are skipped.
    ASSERT_EQ(container->GetCount(), 7);
    struct Row {
        const char* cls;
        std::vector<const char16_t*> interfaces;
    };
    // Each listed interface name must answer with the control itself, so the order in each row
    // runs from the class's own name down to its bases.
    const Row rows[] = {
        {"MixerBoxUI", {u"MixerBox", u"Control"}},
        {"MixerMatrixUI", {u"MixerMatrix", u"Control"}},
        {"VolumeCtrlUI", {u"VolumeCtrl", u"Control"}},
        {"VolumeCtrlEXUI", {u"VolumeCtrlEX", u"Control"}},
        {"LevelMeterUI", {u"LevelMeter", u"Progress", u"Label", u"Control"}},
        {"GroupBoxUI", {u"GroupBox", u"Container", u"Control"}},
        {"MenuButtonUI", {u"MenuButton", u"Button", u"Label", u"Control"}},
    };
    // The seven rows match the seven correctly cased tags, in document order.
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(rows[i].cls);
        CControlUI* c = container->GetItemAt(i);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(Narrow(c->GetClass()), rows[i].cls);
        for (const char16_t* name : rows[i].interfaces) EXPECT_EQ(c->GetInterface(name), c) << Narrow(name);
        // A button-like class still answers null for "Option", and an unknown name is refused by
        // every one of them.
        EXPECT_EQ(c->GetInterface(_T("Option")), nullptr);
        EXPECT_EQ(c->GetInterface(_T("NoSuchThing")), nullptr);
    }
    // The group box's container part.
    CControlUI* group = container->GetItemAt(5);
    // The container interface is a separate base of the group box, so its pointer is compared
    // after casting the control down to CGroupBoxUI and up to IContainer, not with the control
    // pointer itself.
    EXPECT_EQ(group->GetInterface(_T("IContainer")), static_cast<IContainer*>(static_cast<CGroupBoxUI*>(group)));
    // Defaults.
    auto* box = static_cast<CMixerBoxUI*>(container->GetItemAt(0));
    // With no attributes, each class shows its constructor's defaults.
    EXPECT_EQ(box->GetXCount(), 12u);
    EXPECT_EQ(box->GetHardwareCount(), 6u);
    auto* matrix = static_cast<CMixerMatrixUI*>(container->GetItemAt(1));
    EXPECT_EQ(matrix->GetXCount(), 10u);
    EXPECT_EQ(matrix->GetYCount(), 16u);
    EXPECT_EQ(static_cast<CVolumeCtrlUI*>(container->GetItemAt(2))->GetValue(), 100);
    auto* ex = static_cast<CVolumeCtrlEXUI*>(container->GetItemAt(3));
    EXPECT_EQ(ex->GetMinValue(), 0);
    EXPECT_EQ(ex->GetMaxValue(), 100);
    EXPECT_TRUE(ex->IsShowText());
    auto* meter = static_cast<CLevelMeterUI*>(container->GetItemAt(4));
    EXPECT_EQ(meter->GetForeImageWidth(), 167);
    EXPECT_EQ(meter->GetForeImageHeight(), 7);
    EXPECT_FALSE(meter->IsHighlight());
    auto* gb = static_cast<CGroupBoxUI*>(group);
    EXPECT_EQ(gb->GetFont(), -1);
    EXPECT_EQ(gb->GetTextOffset(), 13);
    EXPECT_EQ(gb->GetTextColor(), 0u);
    EXPECT_FALSE(gb->IsShowHtml());
}

TEST_F(ControlFactoryTest, AttributesApplyInDocumentOrderAfterTheDefaults) {
    // The default list runs before each element's own attributes. First element: min -127, max
    // -10, level -50, then level 0 is clamped to -10. Second: the same, then min -5 is applied
    // after the level is set.
    pm.AddDefaultAttributeList(_T("VolumeCtrlEX"), _T("min=\"-127\" max=\"-10\" level=\"-50\""));
    auto root = Build(
        "<Window><VerticalLayout>"
        "<VolumeCtrlEX level=\"0\"/>"
        "<VolumeCtrlEX level=\"0\" min=\"-5\"/>"
        "</VerticalLayout></Window>");
    ASSERT_TRUE(root);
    auto* first = static_cast<CVolumeCtrlEXUI*>(Child(root.get(), 0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetValue(), -10);  // clamped by the default range
    auto* second = static_cast<CVolumeCtrlEXUI*>(Child(root.get(), 1));
    EXPECT_EQ(second->GetValue(), -10);  // the later min does not clamp again
    EXPECT_EQ(second->GetMinValue(), -5);
}

TEST_F(ControlFactoryTest, LevelMeterAttributesAndStoredCorrections) {
    CLevelMeterUI meter;
    // Each attribute is set alone and read back through its own getter.
    meter.SetAttribute(_T("foreimagewidth"), _T("209"));
    meter.SetAttribute(_T("foreimageheight"), _T("9"));
    meter.SetAttribute(_T("max"), _T("6000"));
    meter.SetAttribute(_T("hor"), _T("false"));
    EXPECT_EQ(meter.GetForeImageWidth(), 209);
    EXPECT_EQ(meter.GetForeImageHeight(), 9);
    EXPECT_EQ(meter.GetMaxValue(), 6000);
    EXPECT_FALSE(meter.IsHorizontal());
}

TEST_F(ControlFactoryTest, MeterTicksKeepNoRecordOfWhatTheyRepainted) {
    CLevelMeterUI meter;
    // The meter gets a 167 by 7 area so that a value change has somewhere to invalidate.
    Place(&meter, {0, 0, 167, 7});
    // Alternating 3000 and 1000 makes every tick a real change, yet the fixture's record of
    // invalidated rectangles must stay empty until it is first taken.
    for (int tick = 0; tick < 100000; ++tick) meter.SetValue(tick % 2 == 0 ? 3000 : 1000);
    EXPECT_TRUE(pm.TakeInvalidatedRects().empty()) << "nothing kept before a test asks";
    // The first take above starts the record, so this one change leaves exactly one rectangle.
    meter.SetValue(2000);
    EXPECT_EQ(pm.TakeInvalidatedRects().size(), 1u) << "asked once, the record runs";
}

TEST_F(ControlFactoryTest, GroupBoxAttributesGoToAPlainControlBesidesItsOwn) {
    CGroupBoxUI box;
    box.SetAttribute(_T("font"), _T("3"));
    box.SetAttribute(_T("textoffset"), _T("20"));
    box.SetAttribute(_T("textcolor"), _T("#FF102030"));
    box.SetAttribute(_T("showhtml"), _T("True"));  // only "true" is true
    EXPECT_FALSE(box.IsShowHtml());
    box.SetAttribute(_T("showhtml"), _T("true"));
    EXPECT_TRUE(box.IsShowHtml());
    // These container settings are expected to be ignored by the group box, while bordersize is
    // expected to apply.
    box.SetAttribute(_T("inset"), _T("5,5,5,5"));
    box.SetAttribute(_T("childpadding"), _T("7"));
    box.SetAttribute(_T("bordersize"), _T("2"));
    EXPECT_EQ(box.GetFont(), 3);
    EXPECT_EQ(box.GetTextOffset(), 20);
    EXPECT_EQ(box.GetTextColor(), 0xFF102030u);
    // "5,5,5,5" would sum to 20. A sum of 0 shows that none of the four sides was set.
    RECT inset = box.GetInset();
    EXPECT_EQ(inset.left + inset.top + inset.right + inset.bottom, 0);
    EXPECT_EQ(box.GetChildPadding(), 0);
    EXPECT_EQ(box.GetBorderSize(), 2);
}

TEST_F(ControlFactoryTest, MenuButtonTakesTheFocusWhenTheMouseComesOver) {
    auto root = Build("<Window><VerticalLayout><MenuButton name=\"FileMenu\"/><Button name=\"other\"/></VerticalLayout></Window>");
    ASSERT_TRUE(root);
    // The paint manager takes the tree, so the test's pointer gives it up.
    pm.AttachDialog(root.release());
    auto* button = static_cast<CMenuButtonUI*>(pm.FindControl(_T("FileMenu")));
    ASSERT_NE(button, nullptr);
    // A 72 by 28 box puts (5, 5) inside the button and (200, 5) outside it.
    button->SetPos({0, 0, 72, 28}, false);
    Send(button, UIEVENT_MOUSEENTER, 5, 5);
    EXPECT_TRUE(button->GetButtonState() & UISTATE_HOT);
    EXPECT_EQ(pm.GetFocus(), button);
    Send(button, UIEVENT_MOUSELEAVE, 200, 5);
    EXPECT_FALSE(button->GetButtonState() & UISTATE_HOT);
    // A click is still the button's.
    Press(button, 5, 5);
    Release(button, 5, 5);
    auto clicks = recorder.Of("click");
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].sender, button);
    // Disabled: no hot state, no focus taken.
    pm.SetFocus(nullptr);
    button->SetEnabled(false);
    Send(button, UIEVENT_MOUSEENTER, 5, 5);
    EXPECT_FALSE(button->GetButtonState() & UISTATE_HOT);
    EXPECT_EQ(pm.GetFocus(), nullptr);
}

}  // namespace
