// CDialogBuilder: a control tree from an XML layout (pugixml), with the
// window's fonts, default attribute lists and settings.
#include "toolkit_private.h"

#include <pugixml.hpp>

#include <algorithm>
#include <map>

namespace DuiLib {

using namespace detail;

namespace {

// Registry of factories keyed by tag. It is allocated once and never freed, so it stays valid
// until the program exits.
std::map<std::u16string, CreateControlFn>& Registered() {
    static auto* m = new std::map<std::u16string, CreateControlFn>;
    return *m;
}

// A null attribute text from pugixml becomes an empty string.
CDuiString Text(const char* utf8) { return CDuiString::FromUtf8(utf8 ? utf8 : ""); }

// Built-in tags match exactly, and case matters. An unknown tag returns null, so Parse then tries
// the registry and then the callback.
CControlUI* CreateToolkitControl(const CDuiString& tag) {
    if (tag == _T("Control")) return new CControlUI;
    if (tag == _T("Container")) return new CContainerUI;
    if (tag == _T("VerticalLayout")) return new CVerticalLayoutUI;
    if (tag == _T("HorizontalLayout")) return new CHorizontalLayoutUI;
    if (tag == _T("Label")) return new CLabelUI;
    if (tag == _T("Text")) return new CTextUI;
    if (tag == _T("Button")) return new CButtonUI;
    if (tag == _T("Option")) return new COptionUI;
    if (tag == _T("Edit")) return new CEditUI;
    if (tag == _T("Combo")) return new CComboUI;
    if (tag == _T("Progress")) return new CProgressUI;
    if (tag == _T("List")) return new CListUI;
    if (tag == _T("ListLabelElement")) return new CListLabelElementUI;
    if (tag == _T("ListContainerElement")) return new CListContainerElementUI;
    return nullptr;
}

}  // namespace

// Per-builder state. `at` and `attribute` track what is currently being applied, so a Problem
// reported during SetAttribute names the element and attribute.
struct CDialogBuilder::Impl {
    pugi::xml_document doc;
    IDialogBuilderCallback* callback = nullptr;
    CDuiString error;
    CDuiString name;      // the layout's file, or "layout text"
    std::string source;   // its bytes, for line numbers
    pugi::xml_node at;    // the element whose attributes are being applied
    CDuiString attribute; // and the attribute (empty: its default list)

    // The line of a byte offset of the source.
    int LineOf(std::ptrdiff_t offset) const {
        if (offset < 0 || static_cast<std::size_t>(offset) > source.size()) return 0;
        return 1 + static_cast<int>(std::count(source.begin(), source.begin() + offset, '\n'));
    }

    CDuiString Where(pugi::xml_node node) const {
        CDuiString where = name;
        if (const int line = LineOf(node.offset_debug())) {
            CDuiString l;
            l.Format(_T(": line %d"), line);
            where += l;
        }
        return where + _T(": <") + Text(node.name()) + _T(">");
    }

    // The first problem of a built layout is the one reported.
    void Problem(const CDuiString& what) {
        // Only the first problem is kept; each Create clears error before it builds.
        if (!error.IsEmpty()) return;
        error = Where(at) + _T(" ") + (attribute.IsEmpty() ? CDuiString(_T("default attributes")) : attribute) +
                _T(": ") + what;
    }

    // Every element counted and nested no deeper than the limits, walked
    // without recursion so that any depth is measured safely.
    bool CheckShape(pugi::xml_node top) {
        // Pre-order walk using first_child, next_sibling and parent, with depth tracked by hand.
        // Top sits at depth 0 but is checked as depth + 1, so it counts as level 1 against
        // kMaxLayoutDepth.
        int elements = 0, depth = 0;
        pugi::xml_node n = top;
        while (n) {
            if (n.type() == pugi::node_element) {
                if (++elements > kMaxLayoutElements) {
                    // The suffix is formatted first and the location is then put in front, giving
                    // "name: line N: <tag>: more than ...".
                    error.Format(_T(": more than %d elements; the layout is refused"), kMaxLayoutElements);
                    error = Where(n) + error;
                    return false;
                }
                if (depth + 1 > kMaxLayoutDepth) {
                    error.Format(_T(": elements nested deeper than %d levels; the layout is refused"),
                                 kMaxLayoutDepth);
                    error = Where(n) + error;
                    return false;
                }
            }
            if (n.first_child()) {
                n = n.first_child();
                ++depth;
                continue;
            }
            // Climbs until it reaches a node that has a next sibling. It stops at top, so the walk
            // never leaves top's subtree.
            while (n != top && !n.next_sibling()) {
                n = n.parent();
                --depth;
            }
            if (n == top) break;
            n = n.next_sibling();
        }
        return true;
    }

    // With a manager, the tag's default list is applied first under an empty attribute name, so
    // the element's own attributes override defaults. Each attribute's name is stored before
    // SetAttribute so any report names it.
    void Apply(CControlUI* c, pugi::xml_node node, const CDuiString& tag, CPaintManagerUI* pm) {
        at = node;
        if (pm != nullptr) {
            attribute.Empty();
            if (LPCTSTR defaults = pm->GetDefaultAttributeList(tag)) c->ApplyAttributeList(defaults);
        }
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
            attribute = Text(a.name());
            c->SetAttribute(attribute, Text(a.value()));
        }
    }

    // Builds the control elements under `node` into `parent` (NULL: the
    // first one built is returned as the root).
    CControlUI* Parse(pugi::xml_node node, CControlUI* parent, CPaintManagerUI* pm) {
        // A control is looked up first among the built-in tags, then in the registry, then through
        // the callback.
        CControlUI* first = nullptr;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            const CDuiString tag = Text(child.name());
            // These elements are window settings that ApplyWindow handles, not controls.
            if (tag == _T("Font") || tag == _T("Default") || tag == _T("Image") || tag == _T("Window")) continue;
            CControlUI* c = CreateToolkitControl(tag);
            if (c == nullptr) {
                auto it = Registered().find(std::u16string(tag.GetData()));
                if (it != Registered().end()) c = it->second();
            }
            if (c == nullptr && callback != nullptr) c = callback->CreateControl(tag);
            if (c == nullptr) continue;  // not a control: the element and what it holds are left out
            // Children first, then into the parent, then the attributes.
            if (child.first_child()) Parse(child, c, pm);
            // If the parent has no IContainer or its Add refuses, the new control is deleted and
            // the element is skipped.
            if (parent != nullptr) {
                auto* container = static_cast<IContainer*>(parent->GetInterface(_T("IContainer")));
                if (container == nullptr || !container->Add(c)) {
                    delete c;
                    continue;
                }
            }
            // The manager is set only after the control is in the tree, and the attributes are
            // applied last, with parent and manager already in place.
            if (pm != nullptr) c->SetManager(pm, parent, false);
            Apply(c, child, tag, pm);
            // With a parent, every accepted child is added and the first is returned; without one,
            // building stops after the first control.
            if (first == nullptr) {
                first = c;
                if (parent == nullptr) break;  // one root
            }
        }
        return first;
    }

    // Known window attribute names set manager values; unknown names are ignored.
    void ApplyWindow(pugi::xml_node window, CPaintManagerUI* pm) {
        if (pm == nullptr) return;
        at = window;
        for (pugi::xml_attribute a = window.first_attribute(); a; a = a.next_attribute()) {
            const CDuiString name = Text(a.name()), value = Text(a.value());
            attribute = name;
            if (name == _T("size")) {
                SIZE s = ParseSize(value);
                pm->SetInitSize(s.cx, s.cy);
            } else if (name == _T("caption")) {
                RECT r = ParseRect(value);
                pm->SetCaptionRect(r);
            } else if (name == _T("sizebox")) {
                RECT r = ParseRect(value);
                pm->SetSizeBox(r);
            } else if (name == _T("roundcorner")) {
                SIZE s = ParseSize(value);
                pm->SetRoundCorner(s.cx, s.cy);
            } else if (name == _T("mininfo")) {
                SIZE s = ParseSize(value);
                pm->SetMinInfo(s.cx, s.cy);
            } else if (name == _T("maxinfo")) {
                SIZE s = ParseSize(value);
                pm->SetMaxInfo(s.cx, s.cy);
            } else if (name == _T("defaultfontcolor")) {
                pm->SetDefaultFontColor(ParseColor(value));
            } else if (name == _T("disabledfontcolor")) {
                pm->SetDefaultDisabledColor(ParseColor(value));
            } else if (name == _T("selectedcolor")) {
                pm->SetDefaultSelectedBkColor(ParseColor(value));
            }
        }
        // order counts every Font element, even those with an explicit id, so <Font id="5">
        // followed by a Font without an id gives the second one id 1.
        int order = 0;
        for (pugi::xml_node child = window.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            const CDuiString tag = Text(child.name());
            at = child;
            if (tag == _T("Font")) {
                attribute = _T("id");
                int id = child.attribute("id") ? ParseLayoutNumber(Text(child.attribute("id").value())) : order;
                ++order;
                const CDuiString face = Text(child.attribute("name").value());
                attribute = _T("size");
                // The size defaults to 12 when the attribute is absent.
                const int size = child.attribute("size") ? ParseExtent(Text(child.attribute("size").value())) : 12;
                // Each flag is set only when its text is exactly "true"; "TRUE" or "1" leave it
                // false.
                const bool bold = Text(child.attribute("bold").value()) == _T("true");
                const bool underline = Text(child.attribute("underline").value()) == _T("true");
                const bool italic = Text(child.attribute("italic").value()) == _T("true");
                pm->AddFont(id, face, size, bold, underline, italic);
                if (Text(child.attribute("default").value()) == _T("true"))
                    pm->SetDefaultFont(face, size, bold, underline, italic);
            } else if (tag == _T("Default")) {
                pm->AddDefaultAttributeList(Text(child.attribute("name").value()),
                                            Text(child.attribute("value").value()));
            } else if (tag == _T("Image")) {
                const CDuiString name = Text(child.attribute("name").value());
                const DWORD mask = ParseColor(Text(child.attribute("mask").value()));
                // Only the name and mask are registered here; no image data is passed.
                pm->AddImage(name, nullptr, mask);
            }
        }
    }
};

CDialogBuilder::CDialogBuilder() : m_impl(new Impl) {}
CDialogBuilder::~CDialogBuilder() { delete m_impl; }

// A null tag is ignored, a null factory unregisters the tag, and registering a tag again replaces
// its factory.
void CDialogBuilder::RegisterControl(LPCTSTR tag, CreateControlFn factory) {
    if (tag == nullptr) return;
    if (factory == nullptr)
        Registered().erase(std::u16string(tag));
    else
        Registered()[std::u16string(tag)] = factory;
}

CDuiString CDialogBuilder::GetLastErrorMessage() const { return m_impl->error; }

namespace {
// The builder applying attributes on this thread, told of bad values.
thread_local CDialogBuilder::Impl* t_building = nullptr;
}  // namespace

// Only reaches a builder while a Create on this thread is building; otherwise the report is
// dropped.
void detail::ReportLayoutProblem(const CDuiString& what) {
    if (t_building != nullptr) t_building->Problem(what);
}

// Resets the previous document, error and source, then picks the input. Resource ids are refused,
// because layouts come only as text or files.
CControlUI* CDialogBuilder::Create(STRINGorID xml, LPCTSTR type, IDialogBuilderCallback* pCallback,
                                   CPaintManagerUI* pManager, CControlUI* pParent) {
    m_impl->error.Empty();
    m_impl->doc.reset();
    m_impl->source.clear();
    if (IS_INTRESOURCE(xml.m_lpstr)) {
        m_impl->name = _T("layout");
        m_impl->error = _T("layouts are files, not resources");
        return nullptr;
    }
    const CDuiString source(xml.m_lpstr);
    // Input is taken as inline text only when type is "xml" and the text starts with '<'. Anything
    // else is a name passed to LoadResource, even with type "xml".
    if (type != nullptr && Equal(type, _T("xml")) && !source.IsEmpty() && source[0] == u'<') {
        m_impl->name = _T("layout text");
        m_impl->source = source.ToUtf8();
    } else {
        m_impl->name = source;
        std::vector<std::uint8_t> bytes;
        CDuiString why;
        if (!LoadResource(source, &bytes, &why)) {
            m_impl->error = source + _T(": ") + why;
            return nullptr;
        }
        m_impl->source.assign(bytes.begin(), bytes.end());
    }
    // The bytes are kept in source so LineOf can turn pugixml offsets into lines; pugixml detects
    // the encoding itself.
    const pugi::xml_parse_result r = m_impl->doc.load_buffer(m_impl->source.data(), m_impl->source.size(),
                                                             pugi::parse_default, pugi::encoding_auto);
    if (!r) {
        m_impl->error.Format(_T(": line %d: "), m_impl->LineOf(r.offset));
        m_impl->error = m_impl->name + m_impl->error + CDuiString::FromUtf8(r.description());
        return nullptr;
    }
    return Create(pCallback, pManager, pParent);
}

// Builds a control tree from the document already loaded, so it can be called again to build a
// further tree from the same layout.
CControlUI* CDialogBuilder::Create(IDialogBuilderCallback* pCallback, CPaintManagerUI* pManager,
                                   CControlUI* pParent) {
    Impl& m = *m_impl;
    m.error.Empty();
    m.callback = pCallback;
    pugi::xml_node top = m.doc.document_element();
    if (!top) {
        m.error = m.name + _T(": no layout in it");
        return nullptr;
    }
    // The shape is checked before any control is created, so a refused layout builds nothing.
    if (!m.CheckShape(top)) return nullptr;
    // Problems with values are reported to this builder while it builds.
    struct Building {
        CDialogBuilder::Impl* outer;
        // Saves the builder that was active on this thread and restores it on exit, so a nested
        // Create reports to its own builder and then hands back.
        explicit Building(CDialogBuilder::Impl* now) : outer(t_building) { t_building = now; }
        ~Building() { t_building = outer; }
    } building(&m);
    // With a Window root, its settings, fonts and default lists are applied before any control is
    // built, so Apply can find the defaults. The controls come from Window's children.
    if (Text(top.name()) == _T("Window")) {
        m.ApplyWindow(top, pManager);
        return m.Parse(top, pParent, pManager);
    }
    // A layout without <Window>: the document's element is the root.
    return m.Parse(m.doc, pParent, pManager);
}

}  // namespace DuiLib
