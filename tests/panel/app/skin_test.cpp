// The skin archives beside the control panel: both sizes hold the same files,
// every window has its fonts, every control the program looks up by name is
// there with the tag it is used as, the layout rules the controls rely on
// hold, every image a layout names is in the archive and decodes, and the
// menus name the same items in both languages.
#include <cairo.h>
#include <pugixml.hpp>
#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The two archive stems checked side by side; every test that loops over sizes runs once per
// entry, and ArchivePath turns each into "<SKIN_PROGRAM_DIR>/res_s.zip" or ".../res_m.zip".
const char* const kSizes[] = {"res_s", "res_m"};

// The window layouts looked up by exact entry name; each must exist in both archives, parse, and
// have a Window root element.
const char* const kLayouts[] = {"UI.xml", "UI_None.xml", "Settings.xml", "Loading.xml", "Firmware.xml", "Software.xml"};

// Menu stems: each names two entries, stem + "_en.xml" and stem + "_cn.xml", so five stems give
// ten menu files per archive.
const char* const kMenus[] = {"filemenu", "viewmenu", "settingmenu", "aboutmenu", "traymenu"};

// The channel counts the layouts are made for: DevIn 16 (4 hardware inputs,
// 8 mixer buses, 4 output loopbacks) and AppIn 8.
constexpr int kDevIn = 16;
// These counts size the expected series: kAppIn playback meters and end points, kDevIn - 8 = 8
// mixer meters, and kDevIn - 4 = 12 node boxes.
constexpr int kAppIn = 8;

using Files = std::map<std::string, std::string>;

// Every entry of an archive with its bytes; an empty map when it cannot be read.
Files ReadArchive(const std::string& path) {
    // Keyed by the entry's full name inside the archive, so lookups elsewhere use paths exactly as
    // stored.
    Files files;
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    // An unopenable archive yields an empty map; the first test asserts on that so later failures
    // are not misread.
    if (!archive) return files;
    zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        // Entries whose stat, open or full read fails are skipped, so they surface later as
        // missing files rather than as errors here.
        if (zip_stat_index(archive, i, 0, &st) != 0) continue;
        zip_file_t* f = zip_fopen_index(archive, i, 0);
        if (!f) continue;
        std::string bytes(st.size, '\0');
        zip_int64_t got = zip_fread(f, bytes.data(), st.size);
        zip_fclose(f);
        // Only a read returning exactly the stated size is kept; a short read leaves the entry
        // out.
        if (got == static_cast<zip_int64_t>(st.size)) files[st.name] = bytes;
    }
    zip_close(archive);
    return files;
}

std::string ArchivePath(const char* size) { return std::string(SKIN_PROGRAM_DIR) + "/" + size + ".zip"; }

// The image names of the skin's sources.
std::vector<std::string> SourceImages() {
    std::vector<std::string> names;
    std::ifstream in(std::string(SKIN_SOURCE_DIR) + "/images.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        // Only the first word of each line is kept; blank lines fail the extraction, and lines
        // whose first word starts with '#' are comments. A non-empty extraction guarantees
        // first[0] exists.
        if ((words >> first) && first[0] != '#') names.push_back(first);
    }
    return names;
}

// The result of one PNG decode; width and height stay 0 unless ok is true.
struct Decoded {
    int width = 0;
    int height = 0;
    bool ok = false;
};

Decoded DecodePng(const std::string& bytes) {
    struct Reader {
        const std::string* data;
        size_t at;
    } reader{&bytes, 0};
    // Captureless, so it converts to cairo's read-callback pointer; it serves bytes from the
    // string in order and reports a read error if cairo asks past the end, which makes the surface
    // carry an error status.
    auto read = [](void* closure, unsigned char* out, unsigned int length) -> cairo_status_t {
        auto* r = static_cast<Reader*>(closure);
        if (r->data->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
    };
    // Cairo returns a surface even on failure, with the failure in its status, so the status check
    // and the destroy below run in every case.
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read, &reader);
    Decoded d;
    d.ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
    if (d.ok) {
        d.width = cairo_image_surface_get_width(s);
        d.height = cairo_image_surface_get_height(s);
    }
    cairo_surface_destroy(s);
    return d;
}

// Splits on commas and converts each part with atoi, so "0,0,600,36" gives {0,0,600,36}, a
// non-numeric part gives 0, and an empty string gives an empty vector.
std::vector<int> Numbers(const char* text) {
    std::vector<int> out;
    std::istringstream parts(text);
    std::string part;
    while (std::getline(parts, part, ',')) out.push_back(std::atoi(part.c_str()));
    return out;
}

// The image file an image description names: "name.png" or "file='name.png' ...".
std::string ImageFile(const std::string& description) {
    // For "file='knob.png' dest='0,0,8,8'" the match is at 0, the closing quote at 14, and the
    // substring (6, 8) is "knob.png"; a plain "knob.png" has no "file='" and comes back unchanged.
    auto at = description.find("file='");
    if (at == std::string::npos) return description;
    auto end = description.find('\'', at + 6);
    return description.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

// The attribute names whose values are treated as image descriptions when collecting every image a
// layout uses.
bool IsImageAttribute(const std::string& name) {
    static const std::set<std::string> kNames = {"bkimage",       "normalimage", "hotimage",      "pushedimage",
                                                 "disabledimage", "focusedimage", "selectedimage", "foreimage",
                                                 "image",         "hardwareimage", "virtualimage"};
    // count is 0 or 1 on a set, so this is a plain membership test.
    return kNames.count(name) != 0;
}

// Fixture sharing the archives across all tests: they are read once per suite, and each test
// parses the layouts it needs from those bytes.
class SkinTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Fills archives_ once before the first test, keyed by size name; an unreadable archive
        // leaves an empty map under its key.
        for (const char* size : kSizes) archives_[size] = ReadArchive(ArchivePath(size));
    }

    // Uses operator[], so an unknown size would add an empty entry; only the kSizes names, already
    // filled in setup, are passed.
    static const Files& Archive(const char* size) { return archives_[size]; }

    // The layout parsed from an archive; fails the test when it does not parse.
    static pugi::xml_node Layout(const char* size, const std::string& name, pugi::xml_document& doc) {
        const Files& files = Archive(size);
        auto it = files.find(name);
        if (it == files.end()) {
            ADD_FAILURE() << size << ": " << name << " missing";
            // A missing entry fails the test and returns a null node, which callers assert on or
            // which makes lookups on it come back empty.
            return {};
        }
        pugi::xml_parse_result r = doc.load_buffer(it->second.data(), it->second.size(), pugi::parse_default,
                                                   pugi::encoding_utf8);
        EXPECT_TRUE(r) << size << "/" << name << ": " << r.description();
        // If the root is not Window (or parsing failed) this is a null node.
        return doc.child("Window");
    }

    // Size name to its archive's entries; static inline so the static SetUpTestSuite can fill it
    // without an out-of-class definition.
    static inline std::map<std::string, Files> archives_;
};

// Every named element of a layout, by name (a name used twice is reported).
std::map<std::string, pugi::xml_node> Named(pugi::xml_node window, std::vector<std::string>* twice = nullptr) {
    std::map<std::string, pugi::xml_node> out;
    // Recursive depth-first walk over all descendants below the given node, not just its direct
    // children.
    std::function<void(pugi::xml_node)> walk = [&](pugi::xml_node n) {
        for (pugi::xml_node c : n.children()) {
            // Font elements and their subtrees are left out, since their name attribute holds a
            // face, not a control name.
            if (c.type() != pugi::node_element || std::string(c.name()) == "Font") continue;
            std::string name = c.attribute("name").value();
            // emplace keeps the first element with a given name; every later one is recorded in
            // twice, when a list is passed. Unnamed elements are walked into but not recorded.
            if (!name.empty() && !out.emplace(name, c).second && twice) twice->push_back(name);
            walk(c);
        }
    };
    walk(window);
    return out;
}

// The expected set is the source image list plus six layouts plus ten menu files; each must be
// present once and nothing else may be, so an extra or missing entry fails.
TEST_F(SkinTest, BothSizesHoldTheSameFilesAndEverySourceFile) {
    std::vector<std::string> expected = SourceImages();
    ASSERT_FALSE(expected.empty()) << "no images in the skin's sources";
    for (const char* l : kLayouts) expected.push_back(l);
    for (const char* m : kMenus) {
        expected.push_back(std::string(m) + "_en.xml");
        expected.push_back(std::string(m) + "_cn.xml");
    }
    for (const char* size : kSizes) {
        SCOPED_TRACE(size);
        const Files& files = Archive(size);
        ASSERT_FALSE(files.empty()) << ArchivePath(size) << " cannot be read";
        for (const std::string& f : expected) EXPECT_EQ(files.count(f), 1u) << f;
        // With every expected name found, equal sizes mean no extra entries, as long as the source
        // list names each image only once.
        EXPECT_EQ(files.size(), expected.size());
    }
    std::set<std::string> s, m;
    // A direct comparison of the two archives' name sets, reported separately from the per-size
    // checks above.
    for (const auto& [name, bytes] : Archive("res_s")) s.insert(name);
    for (const auto& [name, bytes] : Archive("res_m")) m.insert(name);
    EXPECT_EQ(s, m);
}

// Applies to every .xml entry, menus included: window size has two numbers, caption four,
// roundcorner two, and font ids 0 through 8 each appear exactly once.
TEST_F(SkinTest, EveryWindowHasItsSizeCaptionCornersAndFontsZeroToEight) {
    const std::set<std::string> kCjkFaces = {"WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Noto Sans CJK SC"};
    for (const char* size : kSizes) {
        for (const auto& [name, bytes] : Archive(size)) {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) continue;
            SCOPED_TRACE(std::string(size) + "/" + name);
            pugi::xml_document doc;
            pugi::xml_node window = Layout(size, name, doc);
            ASSERT_TRUE(window);
            EXPECT_EQ(Numbers(window.attribute("size").value()).size(), 2u);
            EXPECT_EQ(Numbers(window.attribute("caption").value()).size(), 4u);
            EXPECT_EQ(Numbers(window.attribute("roundcorner").value()).size(), 2u);
            std::map<int, pugi::xml_node> fonts;
            for (pugi::xml_node f : window.children("Font")) {
                // A Font without an id counts as -1, which is outside 0..8 and so still leaves an
                // id missing below.
                int id = f.attribute("id").as_int(-1);
                EXPECT_TRUE(fonts.emplace(id, f).second) << "font " << id << " twice";
                EXPECT_FALSE(std::string(f.attribute("name").value()).empty());
                EXPECT_GT(f.attribute("size").as_int(), 0);
            }
            for (int id = 0; id <= 8; ++id) EXPECT_EQ(fonts.count(id), 1u) << "font " << id;
            if (fonts.count(8)) {
                // Font 8 must use one of these faces; the count is 1 only for an exact face-name
                // match.
                EXPECT_EQ(kCjkFaces.count(fonts[8].attribute("name").value()), 1u);
            }
            // One root control after the fonts.
            int roots = 0;
            for (pugi::xml_node c : window.children())
                if (c.type() == pugi::node_element && std::string(c.name()) != "Font") ++roots;
            EXPECT_EQ(roots, 1);
        }
    }
}

// One control the layouts must contain: which layout, its name, and the element tag it must have.
struct Required {
    const char* layout;
    std::string name;
    const char* tag;
};

// Builds the whole list on each call; add gives one entry per name, series numbers a prefix from
// from to to inclusive, so "levelmeterDI", 1, 4 gives levelmeterDI1 through levelmeterDI4.
std::vector<Required> RequiredControls() {
    std::vector<Required> r;
    auto add = [&](const char* layout, const char* tag, std::initializer_list<std::string> names) {
        for (const std::string& n : names) r.push_back({layout, n, tag});
    };
    auto series = [&](const char* layout, const char* tag, const char* prefix, int from, int to) {
        for (int i = from; i <= to; ++i) r.push_back({layout, prefix + std::to_string(i), tag});
    };
    add("UI.xml", "Button", {"minbtn", "closebtn", "maxbtn", "restorebtn", "settingbtn", "btnFirmware", "btnSerialno"});
    add("UI.xml", "MenuButton", {"FileMenu", "ViewMenu", "SettingMenu", "AboutMenu"});
    add("UI.xml", "Label",
        {"labelModel", "labelSamplerate", "labelBuffersz", "labelOTG", "Mic1name", "Mic1", "Mic2", "Inst1", "LabelDI",
         "LabelAP", "LabelHO", "LabelVI", "LabelRoutingDI", "LabelRoutingAP"});
    add("UI.xml", "Option",
        {"stackbtn", "matrixbtn", "DI48V1", "DIMute1", "DIMute2", "DIHiZ1", "DOMute12", "DOMute34", "DOAdd4dBu12",
         "stereo1_0", "stereo1_1", "stereo2_0", "stereo2_1", "stereo2_2", "stereo2_3"});
    add("UI.xml", "VolumeCtrlEX", {"volumeCtrlDO1", "volumeCtrlDO2", "volumeCtrlMI1", "volumeCtrlMI2"});
    add("UI.xml", "MixerMatrix", {"mixer1", "mixer2"});
    add("UI.xml", "Container", {"Middle1", "Middle2"});
    series("UI.xml", "LevelMeter", "levelmeterDI", 1, 4);
    series("UI.xml", "LevelMeter", "levelmeterSO", 1, kAppIn);
    series("UI.xml", "LevelMeter", "levelmeterMI", 1, kDevIn - 8);
    series("UI.xml", "LevelMeter", "levelmeterDO", 1, 4);
    // ChannelName0 through ChannelName19, the same twenty the device test checks for maxchar.
    series("UI.xml", "Edit", "ChannelName", 0, 19);
    series("UI.xml", "EndPoint", "BoxDI", 1, 4);
    series("UI.xml", "EndPoint", "BoxSO", 1, kAppIn);
    // NB1 through NB12, matching the node-box checks that also require NB13 to be absent.
    series("UI.xml", "NodeBox", "NB", 1, kDevIn - 4);
    add("UI_None.xml", "Button", {"closebtn", "minbtn"});
    add("UI_None.xml", "MenuButton", {"FileMenu", "ViewMenu", "SettingMenu", "AboutMenu"});
    add("Settings.xml", "Button", {"closebtn"});
    add("Settings.xml", "Combo", {"comboCSR", "comboPABS", "comboInput", "comboOutput"});
    add("Settings.xml", "Option", {"optionSafeMode", "optionInternalClock"});
    add("Settings.xml", "Label",
        {"labelTitle", "labelBuffer", "labelSamplerate", "labelAsiobfsz", "labelSafeMode", "lableFormat", "labelInput",
         "labelOutput", "lableClocksource", "labelInternalClock", "labelInputLatency", "labelOutputLatency",
         "labelASIOState", "labelInternalState", "labelInternalSR"});
    add("Loading.xml", "Progress", {"Load"});
    add("Loading.xml", "Button", {"closebtn"});
    for (const char* l : {"Firmware.xml", "Software.xml"}) {
        add(l, "Label", {"labelTitle", "labelVersion", "labelCheckVersion", "labelStatus", "labelStatus1"});
        add(l, "Progress", {"DFUProgress"});
        add(l, "Button", {"dfubtn", "closebtn"});
    }
    return r;
}

// For each size and layout, every name must be unique and each required control must exist with
// exactly its tag.
TEST_F(SkinTest, EveryControlTheProgramLooksUpIsThereWithItsTag) {
    for (const char* size : kSizes) {
        for (const char* layout : kLayouts) {
            SCOPED_TRACE(std::string(size) + "/" + layout);
            pugi::xml_document doc;
            pugi::xml_node window = Layout(size, layout, doc);
            ASSERT_TRUE(window);
            std::vector<std::string> twice;
            auto named = Named(window, &twice);
            // The message is only built when the check fails, so front() is only reached when
            // twice is non-empty.
            EXPECT_TRUE(twice.empty()) << "a name used twice: " << twice.front();
            for (const Required& r : RequiredControls()) {
                if (std::string(r.layout) != layout) continue;
                auto it = named.find(r.name);
                // ASSERT stops this test at the first missing control, so later ones in the list
                // are not reported until it is present.
                ASSERT_NE(it, named.end()) << r.name << " missing";
                EXPECT_STREQ(it->second.name(), r.tag) << r.name;
            }
        }
    }
}

// The y of a root row's top: the fixed heights of the rows above it.
int RowTop(pugi::xml_node window, pugi::xml_node control) {
    // Takes the last non-Font element child of the window as the root; another test requires there
    // to be exactly one.
    pugi::xml_node root;
    for (pugi::xml_node c : window.children())
        if (c.type() == pugi::node_element && std::string(c.name()) != "Font") root = c;
    pugi::xml_node row = control;
    while (row && row.parent() != root) row = row.parent();
    if (!row) return -1;
    // The second inset value is the top inset; anything but four numbers counts as no inset.
    int top = Numbers(root.attribute("inset").value()).size() == 4 ? Numbers(root.attribute("inset").value())[1] : 0;
    for (pugi::xml_node c = root.first_child(); c && c != row; c = c.next_sibling())
        if (c.type() == pugi::node_element && !(c.attribute("visible") && std::string(c.attribute("visible").value()) == "false"))
            top += c.attribute("height").as_int();
    return top;
}

// Device-layout rules on UI.xml in each size; attr reads an attribute as a string, and a name
// missing from the layout yields an empty string.
TEST_F(SkinTest, DeviceLayoutKeepsTheRulesItsControlsRelyOn) {
    for (const char* size : kSizes) {
        SCOPED_TRACE(size);
        pugi::xml_document doc;
        pugi::xml_node window = Layout(size, "UI.xml", doc);
        ASSERT_TRUE(window);
        auto named = Named(window);
        auto attr = [&](const std::string& name, const char* a) { return std::string(named[name].attribute(a).value()); };

        // A menu button in the caption would make its click a window drag.
        int captionBottom = Numbers(window.attribute("caption").value())[3];
        for (const char* menu : {"FileMenu", "ViewMenu", "SettingMenu", "AboutMenu"})
            EXPECT_GE(RowTop(window, named[menu]), captionBottom) << menu;

        // The view buttons share a group; the switches and stereo links have none.
        EXPECT_FALSE(attr("stackbtn", "group").empty());
        // Non-empty and equal, so exactly the two view buttons form a radio group.
        EXPECT_EQ(attr("stackbtn", "group"), attr("matrixbtn", "group"));
        for (const char* o : {"DI48V1", "DIMute1", "DIMute2", "DIHiZ1", "DOMute12", "DOMute34", "DOAdd4dBu12", "stereo1_0",
                              "stereo1_1", "stereo2_0", "stereo2_1", "stereo2_2", "stereo2_3"})
            EXPECT_TRUE(attr(o, "group").empty()) << o;

        // Binding must never send full volume to outputs 3/4.
        EXPECT_EQ(attr("volumeCtrlDO2", "level"), "0");

        // The grids' image in the form the matrix can append a fade to, and
        // cells larger than the grid lines around them.
        const int counts[][2] = {{4, 12}, {8, 12}};
        // Integer cell size per axis; a grid at "10,10,110,130" with 4 by 12 cells gives 100/4 =
        // 25 and 120/12 = 10, both above 4.
        for (int g = 0; g < 2; ++g) {
            std::string grid = "mixer" + std::to_string(g + 1);
            SCOPED_TRACE(grid);
            // rfind with position 0 only matches at the start, so this is a starts-with test.
            EXPECT_EQ(attr(grid, "image").rfind("file='", 0), 0u);
            std::vector<int> pos = Numbers(attr(grid, "pos").c_str());
            ASSERT_EQ(pos.size(), 4u);
            EXPECT_GT((pos[2] - pos[0]) / counts[g][0], 4);
            EXPECT_GT((pos[3] - pos[1]) / counts[g][1], 4);
        }

        // End points: explicit size, group and channel; exactly AppIn playback sources.
        for (int c = 0; c < 4; ++c) {
            std::string n = "BoxDI" + std::to_string(c + 1);
            EXPECT_EQ(attr(n, "group"), "1") << n;
            EXPECT_EQ(attr(n, "channel"), std::to_string(c)) << n;
            EXPECT_EQ(attr(n, "text"), std::to_string(c + 1)) << n;
            EXPECT_GT(named[n].attribute("width").as_int(), 0) << n;
            EXPECT_GT(named[n].attribute("height").as_int(), 0) << n;
        }
        for (int c = 0; c < kAppIn; ++c) {
            std::string n = "BoxSO" + std::to_string(c + 1);
            EXPECT_EQ(attr(n, "group"), "2") << n;
            EXPECT_EQ(attr(n, "channel"), std::to_string(c)) << n;
            EXPECT_GT(named[n].attribute("width").as_int(), 0) << n;
        }
        // With exactly kAppIn sources, BoxSO9 must not exist.
        EXPECT_EQ(named.count("BoxSO" + std::to_string(kAppIn + 1)), 0u);

        // Node boxes: their row as channel, room for a full box of nodes at
        // three quarters of an end point's width.
        int nodeWidth = named["BoxDI1"].attribute("width").as_int() * 3 / 4;
        // Example: BoxDI1 width 40 gives node width 30; with full = 12 nodes and padding 2 the
        // box's inner width must be at least 12*30 + 11*2 = 382.
        for (int r = 0; r < kDevIn - 4; ++r) {
            std::string n = "NB" + std::to_string(r + 1);
            SCOPED_TRACE(n);
            EXPECT_EQ(attr(n, "channel"), std::to_string(r));
            std::vector<int> pos = Numbers(attr(n, "pos").c_str());
            std::vector<int> inset = Numbers(attr(n, "inset").c_str());
            ASSERT_EQ(pos.size(), 4u);
            ASSERT_EQ(inset.size(), 4u);
            int full = 4 + kAppIn;
            int padding = named[n].attribute("childpadding").as_int();
            EXPECT_GE(pos[2] - pos[0] - inset[0] - inset[2], full * nodeWidth + (full - 1) * padding);
            EXPECT_GE(pos[3] - pos[1] - inset[1] - inset[3], named["BoxDI1"].attribute("height").as_int());
        }
        // Exactly kDevIn - 4 node boxes: NB13 must not exist.
        EXPECT_EQ(named.count("NB" + std::to_string(kDevIn - 3)), 0u);

        // Level meters: the fore image's pixel size as stored in the skin.
        for (const auto& [name, node] : named) {
            // Every LevelMeter, not just the named series, must state its fore image's true pixel
            // size.
            if (std::string(node.name()) != "LevelMeter") continue;
            SCOPED_TRACE(name);
            // at() throws if the image is not in the archive; gtest reports the exception as a
            // failure of this test.
            Decoded img = DecodePng(Archive(size).at(ImageFile(node.attribute("foreimage").value())));
            ASSERT_TRUE(img.ok);
            EXPECT_EQ(node.attribute("foreimagewidth").as_int(), img.width);
            EXPECT_EQ(node.attribute("foreimageheight").as_int(), img.height);
        }
        for (int i = 0; i < 20; ++i) EXPECT_EQ(attr("ChannelName" + std::to_string(i), "maxchar"), "20") << i;
        // All three Middle containers must be present in UI.xml, not only the two that hold views.
        for (const char* m : {"Middle1", "Middle2", "Middle3"}) EXPECT_EQ(named.count(m), 1u) << m;
    }
}

// The view containers hold their views: the grids in the matrix view's, the
// end points and node boxes in the routing view's, so that switching the
// views shows one set and hides the other.
TEST_F(SkinTest, EachViewContainerHoldsItsViewsControls) {
    // A container name and the controls that must be found anywhere beneath it.
    struct Row {
        const char* container;
        std::vector<std::string> controls;
    };
    // Middle2's list is filled below with all end points and node boxes.
    std::vector<Row> rows = {{"Middle1", {"mixer1", "mixer2"}}, {"Middle2", {}}};
    for (int c = 1; c <= 4; ++c) rows[1].controls.push_back("BoxDI" + std::to_string(c));
    for (int c = 1; c <= kAppIn; ++c) rows[1].controls.push_back("BoxSO" + std::to_string(c));
    for (int r = 1; r <= kDevIn - 4; ++r) rows[1].controls.push_back("NB" + std::to_string(r));
    for (const char* size : kSizes) {
        pugi::xml_document doc;
        // No assert on the window here; a null node gives an empty map, and the container count
        // check below then fails.
        auto named = Named(Layout(size, "UI.xml", doc));
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(size) + " " + row.container);
            ASSERT_EQ(named.count(row.container), 1u);
            // Named on the container walks only its subtree, so the counts below are true
            // containment checks.
            const auto inside = Named(named[row.container]);
            for (const std::string& control : row.controls) EXPECT_EQ(inside.count(control), 1u) << control;
        }
        // Neither view's controls sit in the other's container.
        const auto routing = Named(named["Middle2"]);
        EXPECT_EQ(routing.count("mixer1") + routing.count("mixer2"), 0u) << size;
        const auto matrix = Named(named["Middle1"]);
        EXPECT_EQ(matrix.count("BoxDI1") + matrix.count("NB1"), 0u) << size;
    }
}

// Covers UI_None.xml, the dialogs' caption rule, and the progress ranges the dialogs use.
TEST_F(SkinTest, NoDeviceLayoutAndDialogsKeepTheirRules) {
    for (const char* size : kSizes) {
        SCOPED_TRACE(size);
        pugi::xml_document none;
        auto named = Named(Layout(size, "UI_None.xml", none));
        // Their absence is how the window knows there is nothing to bind.
        EXPECT_EQ(named.count("stackbtn"), 0u);
        EXPECT_EQ(named.count("DI48V1"), 0u);

        // Dialogs let only buttons in their caption take clicks.
        for (const char* layout : {"Settings.xml", "Firmware.xml", "Software.xml", "Loading.xml"}) {
            // Only Combo, Option and Progress are checked; buttons may sit in the caption.
            SCOPED_TRACE(layout);
            pugi::xml_document doc;
            pugi::xml_node window = Layout(size, layout, doc);
            int captionBottom = Numbers(window.attribute("caption").value())[3];
            for (const auto& [name, node] : Named(window)) {
                std::string tag = node.name();
                if (tag == "Combo" || tag == "Option" || tag == "Progress") {
                    EXPECT_GE(RowTop(window, node), captionBottom) << name;
                }
            }
        }
        pugi::xml_document loading;
        // Load must allow a maximum of at least 80.
        EXPECT_GE(Named(Layout(size, "Loading.xml", loading))["Load"].attribute("max").as_int(), 80);
        for (const char* layout : {"Firmware.xml", "Software.xml"}) {
            pugi::xml_document doc;
            pugi::xml_node bar = Named(Layout(size, layout, doc))["DFUProgress"];
            // as_int(-1) makes a missing min read as -1, so the attribute must be present and 0.
            EXPECT_EQ(bar.attribute("min").as_int(-1), 0) << layout;
            EXPECT_EQ(bar.attribute("max").as_int(), 100) << layout;
        }
    }
}

// Each .xml in the small archive is compared with the same entry in the medium one: an identical
// sequence of "tag:name" over all elements, Font included, and a strictly larger window.
TEST_F(SkinTest, MediumIsTheSmallLayoutLarger) {
    for (const auto& [name, bytes] : Archive("res_s")) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) continue;
        SCOPED_TRACE(name);
        pugi::xml_document s, m;
        pugi::xml_node ws = Layout("res_s", name, s), wm = Layout("res_m", name, m);
        ASSERT_TRUE(ws && wm);
        // The same controls in the same order ...
        std::vector<std::string> ts, tm;
        // Preorder walk, so both the set of elements and their nesting order must match.
        std::function<void(pugi::xml_node, std::vector<std::string>&)> walk = [&](pugi::xml_node n,
                                                                                 std::vector<std::string>& out) {
            for (pugi::xml_node c : n.children()) {
                if (c.type() != pugi::node_element) continue;
                out.push_back(std::string(c.name()) + ":" + c.attribute("name").value());
                walk(c, out);
            }
        };
        walk(ws, ts);
        walk(wm, tm);
        EXPECT_EQ(ts, tm);
        // ... in a window at least as large (menus are sized by their items).
        std::vector<int> a = Numbers(ws.attribute("size").value()), b = Numbers(wm.attribute("size").value());
        // Both sizes need two numbers; the medium window must then be strictly wider and strictly
        // taller.
        ASSERT_EQ(a.size(), 2u);
        ASSERT_EQ(b.size(), 2u);
        EXPECT_GT(b[0], a[0]);
        EXPECT_GT(b[1], a[1]);
    }
}

// Collects every image named by any layout of one size, then requires each to exist in that
// archive and decode to a non-empty PNG.
TEST_F(SkinTest, EveryImageALayoutNamesIsInTheArchiveAndDecodes) {
    for (const char* size : kSizes) {
        const Files& files = Archive(size);
        // One set per size, so an image used by several layouts is decoded once.
        std::set<std::string> used;
        for (const auto& [name, bytes] : files) {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) continue;
            pugi::xml_document doc;
            std::function<void(pugi::xml_node)> walk = [&](pugi::xml_node n) {
                for (pugi::xml_attribute a : n.attributes())
                    if (IsImageAttribute(a.name())) used.insert(ImageFile(a.value()));
                for (pugi::xml_node c : n.children()) walk(c);
            };
            walk(Layout(size, name, doc));
        }
        // More than ten distinct images, which also guards against the walk finding nothing.
        EXPECT_GT(used.size(), 10u);
        for (const std::string& image : used) {
            SCOPED_TRACE(std::string(size) + "/" + image);
            auto it = files.find(image);
            ASSERT_NE(it, files.end());
            Decoded d = DecodePng(it->second);
            EXPECT_TRUE(d.ok);
            EXPECT_GT(d.width, 0);
            EXPECT_GT(d.height, 0);
        }
    }
}

// A menu's items as "name(sub items)" and the texts in document order.
void MenuShape(pugi::xml_node n, std::string& shape, std::vector<std::string>& texts) {
    // Example: items a, then b with children c and d, give "a;b(c;d;);" and texts a, b, c, d in
    // that order.
    for (pugi::xml_node c : n.children("MenuElement")) {
        shape += c.attribute("name").value();
        texts.push_back(c.attribute("text").value());
        if (c.child("MenuElement")) {
            shape += "(";
            MenuShape(c, shape, texts);
            shape += ")";
        }
        shape += ";";
    }
}

// For each size, the English and Chinese files of each menu must have the same shape and non-empty
// texts, and across all menus every command must appear as a leaf and some menu must nest.
TEST_F(SkinTest, MenusNameTheSameItemsInBothLanguages) {
    const std::set<std::string> kCommands = {"menu_load",        "menu_save",  "menu_cn",   "menu_en",  "menu_setting",
                                             "menu_checkupdate", "menu_about", "menu_sz_s", "menu_sz_m"};
    for (const char* size : kSizes) {
        std::string all;
        bool subMenu = false;
        for (const char* menu : kMenus) {
            SCOPED_TRACE(std::string(size) + "/" + menu);
            pugi::xml_document en, cn;
            pugi::xml_node we = Layout(size, std::string(menu) + "_en.xml", en);
            pugi::xml_node wc = Layout(size, std::string(menu) + "_cn.xml", cn);
            pugi::xml_node me = we.child("Menu"), mc = wc.child("Menu");
            ASSERT_TRUE(me && mc);
            // Only items under a menu: the menu refuses anything else.
            for (pugi::xml_node root : {me, mc}) {
                // Recurses through the whole menu so any element other than MenuElement at any
                // depth fails.
                std::function<void(pugi::xml_node)> only = [&](pugi::xml_node n) {
                    for (pugi::xml_node c : n.children()) {
                        if (c.type() != pugi::node_element) continue;
                        EXPECT_STREQ(c.name(), "MenuElement");
                        only(c);
                    }
                };
                only(root);
            }
            std::string se, sc;
            std::vector<std::string> te, tc;
            MenuShape(me, se, te);
            MenuShape(mc, sc, tc);
            EXPECT_EQ(se, sc);
            // ASSERT so the index loop below cannot run past the shorter list.
            ASSERT_EQ(te.size(), tc.size());
            bool chinese = false;
            for (size_t i = 0; i < te.size(); ++i) {
                EXPECT_FALSE(te[i].empty());
                EXPECT_FALSE(tc[i].empty());
                // Any byte at or above 0x80, that is any non-ASCII character in UTF-8, counts as
                // Chinese text.
                for (unsigned char ch : tc[i]) chinese |= ch >= 0x80;
            }
            EXPECT_TRUE(chinese) << "no Chinese text";
            all += se;
            // True once any menu of this size has an item with sub-items.
            subMenu |= se.find('(') != std::string::npos;
        }
        for (const std::string& command : kCommands) {
            // Searching for "command;" matches only an item whose name is followed directly by
            // ';', so one that has sub-items, written "name(...);", does not count.
            EXPECT_NE(all.find(command + ";"), std::string::npos) << size << " " << command;
        }
        EXPECT_TRUE(subMenu) << size << ": no menu with sub-menus";
    }
}

}  // namespace
