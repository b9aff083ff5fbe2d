// CDialogBuilder: a control tree from an XML layout (pugixml), with the
// window's fonts, default attribute lists and settings.
#include "toolkit_private.h"

#include <pugixml.hpp>

#include <map>

namespace DuiLib {

using namespace detail;

namespace {

std::map<std::u16string, CreateControlFn>& Registered() {
    static auto* m = new std::map<std::u16string, CreateControlFn>;
    return *m;
}

CDuiString Text(const char* utf8) { return CDuiString::FromUtf8(utf8 ? utf8 : ""); }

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

struct CDialogBuilder::Impl {
    pugi::xml_document doc;
    IDialogBuilderCallback* callback = nullptr;
    CDuiString error;

    // Builds the control elements under `node` into `parent` (NULL: the
    // first one built is returned as the root).
    CControlUI* Parse(pugi::xml_node node, CControlUI* parent, CPaintManagerUI* pm) {
        CControlUI* first = nullptr;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            const CDuiString tag = Text(child.name());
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
            if (parent != nullptr) {
                auto* container = static_cast<IContainer*>(parent->GetInterface(_T("IContainer")));
                if (container == nullptr || !container->Add(c)) {
                    delete c;
                    continue;
                }
            }
            if (pm != nullptr) {
                c->SetManager(pm, parent, false);
                if (LPCTSTR defaults = pm->GetDefaultAttributeList(tag)) c->ApplyAttributeList(defaults);
            }
            for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute())
                c->SetAttribute(Text(a.name()), Text(a.value()));
            if (first == nullptr) {
                first = c;
                if (parent == nullptr) break;  // one root
            }
        }
        return first;
    }

    void ApplyWindow(pugi::xml_node window, CPaintManagerUI* pm) {
        if (pm == nullptr) return;
        for (pugi::xml_attribute a = window.first_attribute(); a; a = a.next_attribute()) {
            const CDuiString name = Text(a.name()), value = Text(a.value());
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
        int order = 0;
        for (pugi::xml_node child = window.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            const CDuiString tag = Text(child.name());
            if (tag == _T("Font")) {
                int id = child.attribute("id") ? child.attribute("id").as_int() : order;
                ++order;
                const CDuiString face = Text(child.attribute("name").value());
                const int size = child.attribute("size").as_int(12);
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
                pm->AddImage(name, nullptr, mask);
            }
        }
    }
};

CDialogBuilder::CDialogBuilder() : m_impl(new Impl) {}
CDialogBuilder::~CDialogBuilder() { delete m_impl; }

void CDialogBuilder::RegisterControl(LPCTSTR tag, CreateControlFn factory) {
    if (tag == nullptr) return;
    if (factory == nullptr)
        Registered().erase(std::u16string(tag));
    else
        Registered()[std::u16string(tag)] = factory;
}

CDuiString CDialogBuilder::GetLastErrorMessage() const { return m_impl->error; }

CControlUI* CDialogBuilder::Create(STRINGorID xml, LPCTSTR type, IDialogBuilderCallback* pCallback,
                                   CPaintManagerUI* pManager, CControlUI* pParent) {
    m_impl->error.Empty();
    m_impl->doc.reset();
    if (IS_INTRESOURCE(xml.m_lpstr)) {
        m_impl->error = _T("layouts are files, not resources");
        return nullptr;
    }
    pugi::xml_parse_result r;
    const CDuiString source(xml.m_lpstr);
    if (type != nullptr && Equal(type, _T("xml")) && !source.IsEmpty() && source[0] == u'<') {
        const std::string utf8 = source.ToUtf8();
        r = m_impl->doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
    } else {
        std::vector<std::uint8_t> bytes;
        if (!CPaintManagerUI::LoadResourceFile(source, &bytes)) {
            m_impl->error = CDuiString(_T("cannot read ")) + source;
            return nullptr;
        }
        r = m_impl->doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
    }
    if (!r) {
        m_impl->error = CDuiString::FromUtf8(r.description());
        return nullptr;
    }
    return Create(pCallback, pManager, pParent);
}

CControlUI* CDialogBuilder::Create(IDialogBuilderCallback* pCallback, CPaintManagerUI* pManager,
                                   CControlUI* pParent) {
    m_impl->callback = pCallback;
    pugi::xml_node top = m_impl->doc.document_element();
    if (!top) return nullptr;
    if (Text(top.name()) == _T("Window")) {
        m_impl->ApplyWindow(top, pManager);
        return m_impl->Parse(top, pParent, pManager);
    }
    // A layout without <Window>: the document's element is the root.
    return m_impl->Parse(m_impl->doc, pParent, pManager);
}

}  // namespace DuiLib
