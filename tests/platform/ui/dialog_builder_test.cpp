// The dialog builder on a skin archive made by the test: lookup in the zip
// (exact, then ignoring case, backslashes as separators), the window's
// settings and fonts, default attribute lists before the element's own, the
// build order (children before the parent's attributes), program tags,
// unknown tags left out with what they hold, and a container that refuses
// an item; the budget of a window's decoded images.
#include "UIlib.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

CDuiString U16(const std::string& utf8) { return CDuiString::FromUtf8(utf8); }

std::vector<std::string> g_log;

// Logs its attributes with the number of children it had then.
class Probe : public CContainerUI {
public:
    LPCTSTR GetClass() const override { return u"ProbeUI"; }
    void SetAttribute(LPCTSTR name, LPCTSTR value) override {
        g_log.push_back(CDuiString(name).ToUtf8() + "=" + CDuiString(value).ToUtf8() + "@" +
                        std::to_string(GetCount()));
        CContainerUI::SetAttribute(name, value);
    }
};

int g_pickyDeleted = 0;

class Refused : public CButtonUI {
public:
    ~Refused() override { ++g_pickyDeleted; }
};

// Takes no buttons.
class Picky : public CContainerUI {
public:
    bool Add(CControlUI* c) override {
        if (c->GetInterface(u"Button") != nullptr) return false;
        return CContainerUI::Add(c);
    }
};

int g_attached = 0;

// Counts how often it is given its manager.
class Counted : public CContainerUI {
public:
    void SetManager(CPaintManagerUI* pm, CControlUI* parent, bool init) override {
        ++g_attached;
        CContainerUI::SetManager(pm, parent, init);
    }
};

class Callback : public IDialogBuilderCallback {
public:
    CControlUI* CreateControl(LPCTSTR tag) override {
        if (CDuiString(tag).CompareNoCase(u"refused") == 0) return new Refused;
        if (CDuiString(tag).CompareNoCase(u"custom") == 0) {
            auto* c = new CLabelUI;
            c->SetName(u"made-by-callback");
            return c;
        }
        return nullptr;
    }
};

const char* kLayout = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="320,240" caption="0,0,0,30" roundcorner="4,4">
  <Font id="0" name="DejaVu Sans" size="12"/>
  <Font name="DejaVu Sans" size="14" bold="true"/>
  <Font name="DejaVu Sans" size="16"/>
  <Default name="Label" value="textcolor=&quot;#FF112233&quot; text=&quot;default&quot;"/>
  <Probe name="probe" bkcolor="FF010203" childpadding="2">
    <Label name="first" text="设置"/>
    <Label name="second"/>
    <mixerbox name="skipped"><Label name="inside"/></mixerbox>
    <Custom/>
    <Picky name="picky"><Label name="kept"/><Refused name="refused"/></Picky>
  </Probe>
</Window>)";

class DialogBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ui_builder_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        int error = 0;
        zip_t* z = zip_open((folder_ + "/skin.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_NE(z, nullptr);
        zip_source_t* s = zip_source_buffer(z, kLayout, std::strlen(kLayout), 0);
        ASSERT_GE(zip_file_add(z, "Layouts/Main.xml", s, ZIP_FL_ENC_UTF_8), 0);
        // A PNG whose header claims 8192 x 8192 pixels (256 MiB decoded).
        static const unsigned char kHuge[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H',
                                              'D',  'R', 0,   0,   0x20, 0,    0,    0,    0x20, 0, 8, 6, 0, 0, 0};
        zip_source_t* huge = zip_source_buffer(z, kHuge, sizeof kHuge, 0);
        ASSERT_GE(zip_file_add(z, "huge.png", huge, ZIP_FL_ENC_UTF_8), 0);
        ASSERT_EQ(zip_close(z), 0);
        CDialogBuilder::RegisterControl(u"Probe", [] { return static_cast<CControlUI*>(new Probe); });
        CDialogBuilder::RegisterControl(u"Picky", [] { return static_cast<CControlUI*>(new Picky); });
        // Drive D: is the host's root.
        CPaintManagerUI::SetResourcePath(U16("Z:" + folder_));
        CPaintManagerUI::SetResourceZip(u"skin.zip", true);
        g_log.clear();
    }
    void TearDown() override {
        CPaintManagerUI::SetResourceZip(u"", false);
        std::system(("rm -rf " + folder_).c_str());
    }
    std::string folder_;
};

TEST_F(DialogBuilderTest, BuildsTheTreeFromTheArchiveInTheToolkitsOrder) {
    CPaintManagerUI pm;
    Callback cb;
    CDialogBuilder builder;
    g_pickyDeleted = 0;
    CControlUI* root = builder.Create(STRINGorID(u"layouts\\MAIN.xml"), nullptr, &cb, &pm);
    ASSERT_NE(root, nullptr) << builder.GetLastErrorMessage().ToUtf8();
    EXPECT_STREQ(CDuiString(root->GetClass()).ToUtf8().c_str(), "ProbeUI");
    // Children first, then the element's attributes in document order.
    EXPECT_EQ(g_log, (std::vector<std::string>{"name=probe@4", "bkcolor=FF010203@4", "childpadding=2@4"}));
    auto* probe = static_cast<CContainerUI*>(root);
    ASSERT_EQ(probe->GetCount(), 4) << "first, second, the callback's control and picky";
    EXPECT_EQ(probe->GetItemAt(2)->GetName(), u"made-by-callback");
    auto* first = static_cast<CLabelUI*>(probe->GetItemAt(0));
    EXPECT_EQ(first->GetText(), u"设置") << "the element's own text after the default";
    EXPECT_EQ(first->GetTextColor(), 0xFF112233u) << "the default list applies first";
    EXPECT_EQ(static_cast<CLabelUI*>(probe->GetItemAt(1))->GetText(), u"default");
    auto* picky = static_cast<CContainerUI*>(probe->GetItemAt(3));
    EXPECT_EQ(picky->GetCount(), 1);
    EXPECT_EQ(g_pickyDeleted, 1) << "a refused item is deleted";
    // The window's settings and fonts.
    EXPECT_EQ(pm.GetInitSize().cx, 320);
    EXPECT_EQ(pm.GetCaptionRect().bottom, 30);
    EXPECT_EQ(pm.GetRoundCorner().cx, 4);
    EXPECT_EQ(pm.GetFontInfo(1)->iSize, 14);
    EXPECT_TRUE(pm.GetFontInfo(1)->bBold);
    EXPECT_EQ(pm.GetFontInfo(2)->iSize, 16);
    EXPECT_EQ(pm.GetFont(-1), pm.GetDefaultFontInfo()->hFont);
    EXPECT_EQ(pm.GetFont(8), pm.GetDefaultFontInfo()->hFont) << "an index never defined";
    pm.AttachDialog(root);
    EXPECT_EQ(pm.FindControl(u"inside"), nullptr) << "an unknown tag is left out with what it holds";
    EXPECT_NE(pm.FindControl(u"kept"), nullptr);
}

TEST_F(DialogBuilderTest, AMissingOrBrokenLayoutGivesNoTree) {
    CPaintManagerUI pm;
    CDialogBuilder builder;
    EXPECT_EQ(builder.Create(STRINGorID(u"nothere.xml"), nullptr, nullptr, &pm), nullptr);
    EXPECT_FALSE(builder.GetLastErrorMessage().IsEmpty());
    EXPECT_EQ(builder.Create(STRINGorID(u"<Window><Label"), u"xml", nullptr, &pm), nullptr);
    // Without the archive the folder is read.
    CPaintManagerUI::SetResourceZip(u"missing.zip", false);
    EXPECT_EQ(builder.Create(STRINGorID(u"Layouts/Main.xml"), nullptr, nullptr, &pm), nullptr);
}

TEST_F(DialogBuilderTest, BadLayoutsAreRefusedOrCorrectedWithAClearError) {
    auto nested = [](int depth) {
        std::string xml;
        for (int i = 0; i < depth; ++i) xml += "<Container>";
        for (int i = 0; i < depth; ++i) xml += "</Container>";
        return xml;
    };
    std::string many = "<Container>";
    for (int i = 0; i < CDialogBuilder::kMaxLayoutElements; ++i) many += "<Control/>";
    many += "</Container>";
    struct Row {
        const char* what;
        std::string xml;  // text, or a file of the archive
        bool built;
        const char* error;  // a part of the builder's message
        std::function<void(CControlUI*)> check;
    } rows[] = {
        {"nested 100000 deep", nested(100000), false,
         "layout text: line 1: <Container>: elements nested deeper than 64 levels; the layout is refused"},
        {"nested as deep as allowed", nested(CDialogBuilder::kMaxLayoutDepth), true, ""},
        {"too many elements", many, false, "more than 10000 elements; the layout is refused"},
        {"INT_MAX size", "<Control\nwidth=\"2147483647\" height=\"20\"/>", true,
         "layout text: line 1: <Control> width: \"2147483647\" lies beyond what a window holds (-32768 to 32767); "
         "32767 is taken",
         [](CControlUI* c) { EXPECT_EQ(c->GetFixedWidth(), 32767); }},
        {"one past the range", "<Control width=\"32768\"/>", true, "\"32768\" lies beyond what a window holds",
         [](CControlUI* c) { EXPECT_EQ(c->GetFixedWidth(), 32767); }},
        {"endless digits", "<Control height=\"-99999999999999999999999999\"/>", true, "-32768 is taken",
         [](CControlUI* c) { EXPECT_EQ(c->GetFixedHeight(), 0); }},
        {"negative size", "<Control width=\"-20\"/>", true,
         "<Control> width: \"-20\" is a negative size; the size is left as it was",
         [](CControlUI* c) { EXPECT_EQ(c->GetFixedWidth(), 0); }},
        {"overflowing rectangle", "<Control float=\"true\" pos=\"-2147483648,0,2147483647,10\"/>", true,
         "<Control> pos: \"-2147483648\" lies beyond what a window holds",
         [](CControlUI* c) { EXPECT_EQ(c->GetFixedWidth(), 32767 + 32768); }},
        {"rectangle ending before it starts", "<Control pos=\"50,50,10,10\"/>", true,
         "<Control> pos: \"50,50,10,10\" ends before it starts"},
        {"INT_MAX window and font", "<Window size=\"2147483647,5\"><Font size=\"-2147483648\"/><Control/></Window>",
         true, "<Window> size: \"2147483647\" lies beyond"},
        {"program number attribute", "<Container><Progress max=\"2147483647\"/></Container>", true,
         "<Progress> max: \"2147483647\" lies beyond"},
        {"missing file", "nothere.xml", false, "nothere.xml: not found in the archive "},
        {"broken XML", "<Window>\n<Label", false, "layout text: line 2: "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        CPaintManagerUI pm;
        CDialogBuilder builder;
        std::unique_ptr<CControlUI> root(builder.Create(STRINGorID(U16(r.xml).GetData()), u"xml", nullptr, &pm));
        EXPECT_EQ(root != nullptr, r.built);
        const std::string error = builder.GetLastErrorMessage().ToUtf8();
        if (*r.error == 0)
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(r.error), std::string::npos) << error;
        if (root && r.check) r.check(root.get());
    }
    // Each element is given its manager once, however deep it sits.
    {
        CDialogBuilder::RegisterControl(u"Counted", [] { return static_cast<CControlUI*>(new Counted); });
        std::string xml;
        for (int i = 0; i < CDialogBuilder::kMaxLayoutDepth; ++i) xml += "<Counted>";
        for (int i = 0; i < CDialogBuilder::kMaxLayoutDepth; ++i) xml += "</Counted>";
        CPaintManagerUI pm;
        CDialogBuilder builder;
        g_attached = 0;
        std::unique_ptr<CControlUI> root(builder.Create(STRINGorID(U16(xml).GetData()), u"xml", nullptr, &pm));
        EXPECT_EQ(g_attached, CDialogBuilder::kMaxLayoutDepth);
    }
    // A window's size from a layout is held too.
    {
        CPaintManagerUI pm;
        CDialogBuilder builder;
        std::unique_ptr<CControlUI> root(builder.Create(STRINGorID(u"<Window size=\"2147483647,5\"><Control/></Window>"),
                                                        u"xml", nullptr, &pm));
        EXPECT_EQ(pm.GetInitSize().cx, 32767);
    }
    // An image whose decoded pixels would pass the window's budget is not
    // decoded, and says so.
    CPaintManagerUI pm;
    CDialogBuilder builder;
    std::unique_ptr<CControlUI> root(
        builder.Create(STRINGorID(u"<Window><Image name=\"huge.png\"/><Control bkimage=\"huge.png\"/></Window>"),
                       u"xml", nullptr, &pm));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(pm.GetImage(u"huge.png"), nullptr);
    EXPECT_EQ(pm.GetLastImageError().ToUtf8(),
              "huge.png: 8192 x 8192 pixels would take the window's decoded images past 64 MiB");
    EXPECT_EQ(pm.GetImage(u"nothere.png"), nullptr);
    EXPECT_NE(pm.GetLastImageError().ToUtf8().find("nothere.png: not found in the archive "), std::string::npos)
        << pm.GetLastImageError().ToUtf8();
}

// A PNG of w x h transparent pixels, as bytes.
std::vector<unsigned char> BlankPng(int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    std::vector<unsigned char> bytes;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* out = static_cast<std::vector<unsigned char>*>(closure);
            out->insert(out->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    cairo_surface_destroy(s);
    return bytes;
}

// The budget counts what the window holds decoded, and gets back what it
// lets go, however often the images are loaded again and let go (as a skin
// switch does). A 64 x 64 image (16 KiB decoded) is held; a file whose
// header claims 8192 x 2048 pixels (the whole 64 MiB) fits the budget only
// while nothing else is held: the budget's refusal or, past the budget, the
// decoder's tells which it was.
TEST_F(DialogBuilderTest, TheImageBudgetCountsWhatIsHeldAndGetsBackWhatIsLetGo) {
    const std::vector<unsigned char> small = BlankPng(64, 64);
    static const unsigned char kClaim[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H',
                                           'D',  'R', 0,   0,   0x20, 0,    0,    0,    0x08, 0, 8, 6, 0, 0, 0};
    int error = 0;
    zip_t* z = zip_open((folder_ + "/images.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    ASSERT_GE(zip_file_add(z, "small.png", zip_source_buffer(z, small.data(), small.size(), 0), ZIP_FL_ENC_UTF_8), 0);
    ASSERT_GE(zip_file_add(z, "claim.png", zip_source_buffer(z, kClaim, sizeof kClaim, 0), ZIP_FL_ENC_UTF_8), 0);
    ASSERT_EQ(zip_close(z), 0);
    CPaintManagerUI::SetResourceZip(u"images.zip", true);
    const std::string refused = "claim.png: 8192 x 2048 pixels would take the window's decoded images past 64 MiB";
    const std::string undecodable = "claim.png: not a PNG image that can be decoded";
    CPaintManagerUI pm;
    ASSERT_NE(pm.GetImage(u"small.png"), nullptr) << pm.GetLastImageError().ToUtf8();
    EXPECT_EQ(pm.AddImage(u"claim.png"), nullptr);
    EXPECT_EQ(pm.GetLastImageError().ToUtf8(), refused) << "the decoded image counts";
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Loaded again over itself: the old pixels go.
        ASSERT_NE(pm.AddImage(u"small.png"), nullptr);
        EXPECT_EQ(pm.AddImage(u"claim.png"), nullptr);
        EXPECT_EQ(pm.GetLastImageError().ToUtf8(), refused);
        // Let go, by name or all at once.
        if (round % 2 == 0)
            EXPECT_TRUE(pm.RemoveImage(u"small.png"));
        else
            pm.RemoveAllImages();
        EXPECT_EQ(pm.AddImage(u"claim.png"), nullptr);
        EXPECT_EQ(pm.GetLastImageError().ToUtf8(), undecodable) << "nothing held: within the budget";
        ASSERT_NE(pm.GetImage(u"small.png"), nullptr);
    }
}

}  // namespace
