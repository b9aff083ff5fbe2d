// Core types of the toolkit: strings, rectangles, pointer arrays, delegates
// and event sources.
#include "UIlib.h"

#include <simtext/utf.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace DuiLib {

namespace {

// Turns a possibly null pointer into a u16string. Null gives an empty string, and a negative
// length reads up to the terminator. Otherwise it copies at most length units and stops early at a
// zero unit, so ("ab\0cd", 5) yields "ab".
std::u16string FromText(LPCTSTR text, int length) {
    if (text == nullptr) return {};
    if (length < 0) return std::u16string(text);
    std::size_t n = 0;
    while (n < static_cast<std::size_t>(length) && text[n] != 0) ++n;
    return std::u16string(text, n);
}

// Case mapping covers ASCII letters only; every other unit passes through unchanged, so
// CompareNoCase, MakeUpper and MakeLower leave non-ASCII letters as they are.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }
char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Formats into a buffer that starts at 256 units and grows fourfold (256, 1024, 4096, ...) while
// the truncating formatter returns a negative result. It returns the number of units stored in
// *out.
int VFormat(std::u16string* out, LPCTSTR format, va_list args) {
    std::vector<char16_t> buffer(256);
    for (;;) {
        va_list copy;
        // Each attempt needs its own va_list copy, because one formatting call consumes a va_list
        // and it cannot be replayed.
        va_copy(copy, args);
        int n = _vsnwprintf_s(buffer.data(), buffer.size(), _TRUNCATE, format, copy);
        va_end(copy);
        if (n >= 0) {
            out->assign(buffer.data(), static_cast<std::size_t>(n));
            return n;
        }
        // Once the buffer has reached 1<<20 units it stops growing and keeps whatever terminated
        // text the truncating call left, so the loop always ends.
        if (buffer.size() >= (1u << 20)) {
            out->assign(buffer.data());
            return static_cast<int>(out->size());
        }
        buffer.resize(buffer.size() * 4);
    }
}

}  // namespace

// --- CDuiString ----------------------------------------------------------------

CDuiString::CDuiString() = default;
CDuiString::CDuiString(TCHAR ch) : m_s(1, ch) {}
CDuiString::CDuiString(LPCTSTR text, int length) : m_s(FromText(text, length)) {}
CDuiString::CDuiString(const CDuiString& other) = default;
CDuiString& CDuiString::operator=(const CDuiString& other) = default;
CDuiString& CDuiString::operator=(LPCTSTR text) {
    m_s = FromText(text, -1);
    return *this;
}
CDuiString& CDuiString::operator=(TCHAR ch) {
    m_s.assign(1, ch);
    return *this;
}
CDuiString::~CDuiString() = default;

int CDuiString::GetLength() const { return static_cast<int>(m_s.size()); }
bool CDuiString::IsEmpty() const { return m_s.empty(); }
void CDuiString::Empty() { m_s.clear(); }
LPCTSTR CDuiString::GetData() const { return m_s.c_str(); }
CDuiString::operator LPCTSTR() const { return m_s.c_str(); }
// Out-of-range reads return 0 instead of failing; SetAt below ignores bad indexes in the same way.
TCHAR CDuiString::GetAt(int index) const {
    return index >= 0 && index < GetLength() ? m_s[static_cast<std::size_t>(index)] : 0;
}
TCHAR CDuiString::operator[](int index) const { return GetAt(index); }
void CDuiString::SetAt(int index, TCHAR ch) {
    if (index >= 0 && index < GetLength()) m_s[static_cast<std::size_t>(index)] = ch;
}
void CDuiString::Append(LPCTSTR text) { m_s += FromText(text, -1); }
void CDuiString::Assign(LPCTSTR text, int length) { m_s = FromText(text, length); }

CDuiString CDuiString::operator+(const CDuiString& other) const {
    CDuiString r(*this);
    r.m_s += other.m_s;
    return r;
}
CDuiString CDuiString::operator+(LPCTSTR text) const {
    CDuiString r(*this);
    r.Append(text);
    return r;
}
const CDuiString& CDuiString::operator+=(const CDuiString& other) {
    m_s += other.m_s;
    return *this;
}
const CDuiString& CDuiString::operator+=(LPCTSTR text) {
    Append(text);
    return *this;
}
const CDuiString& CDuiString::operator+=(TCHAR ch) {
    m_s.push_back(ch);
    return *this;
}

bool CDuiString::operator==(LPCTSTR text) const { return Compare(text) == 0; }
bool CDuiString::operator!=(LPCTSTR text) const { return Compare(text) != 0; }
// Ordering is by raw code unit values, as std::u16string compares them.
bool CDuiString::operator<(const CDuiString& other) const { return m_s < other.m_s; }

// Maps the result to -1, 0 or 1. A null text converts to empty, so an empty CDuiString compares
// equal to null.
int CDuiString::Compare(LPCTSTR text) const {
    std::u16string o = FromText(text, -1);
    return m_s < o ? -1 : (m_s == o ? 0 : 1);
}

// Compares unit by unit after ASCII lowering. When one string is a prefix of the other, the
// shorter sorts first, so "ab" against "ABC" gives -1.
int CDuiString::CompareNoCase(LPCTSTR text) const {
    std::u16string o = FromText(text, -1);
    std::size_t n = std::min(m_s.size(), o.size());
    for (std::size_t i = 0; i < n; ++i) {
        char16_t a = Lower(m_s[i]), b = Lower(o[i]);
        if (a != b) return a < b ? -1 : 1;
    }
    return m_s.size() == o.size() ? 0 : (m_s.size() < o.size() ? -1 : 1);
}

void CDuiString::MakeUpper() {
    for (auto& c : m_s) c = Upper(c);
}
void CDuiString::MakeLower() {
    for (auto& c : m_s) c = Lower(c);
}
// Left and Right clamp the length into [0, GetLength()], so Left(-1) is empty and Right(99) of
// "abc" is "abc".
CDuiString CDuiString::Left(int length) const {
    length = std::clamp(length, 0, GetLength());
    return CDuiString(m_s.c_str(), length);
}
// A negative pos becomes 0, and a negative or overlong length means "to the end": Mid(1, 10) of
// "abcd" gives "bcd".
CDuiString CDuiString::Mid(int pos, int length) const {
    if (pos < 0) pos = 0;
    if (pos >= GetLength()) return CDuiString();
    if (length < 0 || pos + length > GetLength()) length = GetLength() - pos;
    return CDuiString(m_s.c_str() + pos, length);
}
CDuiString CDuiString::Right(int length) const {
    length = std::clamp(length, 0, GetLength());
    return CDuiString(m_s.c_str() + (GetLength() - length), length);
}
// A pos equal to GetLength() is accepted and simply finds nothing; a pos outside [0, length]
// returns -1 at once.
int CDuiString::Find(TCHAR ch, int pos) const {
    if (pos < 0 || pos > GetLength()) return -1;
    auto at = m_s.find(ch, static_cast<std::size_t>(pos));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}
int CDuiString::Find(LPCTSTR text, int pos) const {
    if (pos < 0 || pos > GetLength()) return -1;
    auto at = m_s.find(FromText(text, -1), static_cast<std::size_t>(pos));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}
int CDuiString::ReverseFind(TCHAR ch) const {
    auto at = m_s.rfind(ch);
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}
// An empty search string returns 0 at once, so nothing is ever matched at every position. Each
// search resumes just past the inserted text, so a replacement is never rescanned: replacing "a"
// with "aa" in "aa" gives "aaaa" and returns 2.
int CDuiString::Replace(LPCTSTR from, LPCTSTR to) {
    std::u16string f = FromText(from, -1), t = FromText(to, -1);
    if (f.empty()) return 0;
    int count = 0;
    for (std::size_t at = m_s.find(f); at != std::u16string::npos; at = m_s.find(f, at + t.size())) {
        m_s.replace(at, f.size(), t);
        ++count;
    }
    return count;
}

int CDuiString::Format(LPCTSTR format, ...) {
    va_list args;
    va_start(args, format);
    int n = VFormat(&m_s, format, args);
    va_end(args);
    return n;
}

// Behaves exactly like Format, through the same growing buffer.
int CDuiString::SmallFormat(LPCTSTR format, ...) {
    va_list args;
    va_start(args, format);
    int n = VFormat(&m_s, format, args);
    va_end(args);
    return n;
}

// Although the explicit length is passed, FromText still stops at the first zero unit, so the
// result ends at any embedded NUL.
CDuiString CDuiString::FromUtf8(const std::string& text) {
    std::u16string s = simtext::Utf8ToUtf16(text);
    return CDuiString(s.c_str(), static_cast<int>(s.size()));
}

std::string CDuiString::ToUtf8() const { return simtext::Utf16ToUtf8(m_s); }

// --- CDuiRect ---------------------------------------------------------------------

CDuiRect::CDuiRect() : RECT{0, 0, 0, 0} {}
CDuiRect::CDuiRect(const RECT& src) : RECT(src) {}
CDuiRect::CDuiRect(LONG l, LONG t, LONG r, LONG b) : RECT{l, t, r, b} {}
int CDuiRect::GetWidth() const { return right - left; }
int CDuiRect::GetHeight() const { return bottom - top; }
void CDuiRect::Empty() { left = top = right = bottom = 0; }
bool CDuiRect::IsNull() const { return left == 0 && right == 0 && top == 0 && bottom == 0; }
// Grows the rectangle edge by edge to cover rc. Unlike Union, it has no empty-rectangle handling,
// so joining onto (0,0,0,0) keeps the origin inside the result.
void CDuiRect::Join(const RECT& rc) {
    if (rc.left < left) left = rc.left;
    if (rc.top < top) top = rc.top;
    if (rc.right > right) right = rc.right;
    if (rc.bottom > bottom) bottom = rc.bottom;
}
// Moves the rectangle so its top-left corner is at (0,0) and keeps its width and height.
void CDuiRect::ResetOffset() { Offset(-left, -top); }
void CDuiRect::Normalize() {
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
}
void CDuiRect::Offset(int cx, int cy) { ::OffsetRect(this, cx, cy); }
void CDuiRect::Inflate(int cx, int cy) { ::InflateRect(this, cx, cy); }
void CDuiRect::Deflate(int cx, int cy) { ::InflateRect(this, -cx, -cy); }
void CDuiRect::Union(CDuiRect& rc) { ::UnionRect(this, this, &rc); }

// --- CDuiPtrArray -------------------------------------------------------------------

CDuiPtrArray::CDuiPtrArray(int preallocSize) {
    if (preallocSize > 0) m_items.reserve(static_cast<std::size_t>(preallocSize));
}
CDuiPtrArray::CDuiPtrArray(const CDuiPtrArray& src) = default;
CDuiPtrArray& CDuiPtrArray::operator=(const CDuiPtrArray& src) = default;
CDuiPtrArray::~CDuiPtrArray() = default;
void CDuiPtrArray::Empty() { m_items.clear(); }
bool CDuiPtrArray::IsEmpty() const { return m_items.empty(); }
int CDuiPtrArray::Find(LPVOID item) const {
    auto it = std::find(m_items.begin(), m_items.end(), item);
    return it == m_items.end() ? -1 : static_cast<int>(it - m_items.begin());
}
bool CDuiPtrArray::Add(LPVOID item) {
    m_items.push_back(item);
    return true;
}
bool CDuiPtrArray::SetAt(int index, LPVOID item) {
    if (index < 0 || index >= GetSize()) return false;
    m_items[static_cast<std::size_t>(index)] = item;
    return true;
}
// An index equal to GetSize() appends; any other index outside [0, size) returns false and leaves
// the array unchanged.
bool CDuiPtrArray::InsertAt(int index, LPVOID item) {
    if (index == GetSize()) return Add(item);
    if (index < 0 || index > GetSize()) return false;
    m_items.insert(m_items.begin() + index, item);
    return true;
}
// Later items shift down by one, so any index held past the removed one now points at the next
// item.
bool CDuiPtrArray::Remove(int index) {
    if (index < 0 || index >= GetSize()) return false;
    m_items.erase(m_items.begin() + index);
    return true;
}
int CDuiPtrArray::GetSize() const { return static_cast<int>(m_items.size()); }
LPVOID* CDuiPtrArray::GetData() { return m_items.data(); }
// Out-of-range indexes yield nullptr; the CEventSource loops skip null entries.
LPVOID CDuiPtrArray::GetAt(int index) const {
    if (index < 0 || index >= GetSize()) return nullptr;
    return m_items[static_cast<std::size_t>(index)];
}
LPVOID CDuiPtrArray::operator[](int index) const { return GetAt(index); }

// --- delegates ----------------------------------------------------------------------

CDelegateBase::CDelegateBase(void* object, const void* fn, std::size_t fnBytes)
    : m_pObject(object), m_fn{}, m_fnBytes(std::min(fnBytes, sizeof m_fn)) {
    // Stores the callable's raw bytes, truncated to the size of m_fn, so Equals can compare
    // delegates byte by byte without knowing their types.
    std::memcpy(m_fn, fn, m_fnBytes);
}
CDelegateBase::CDelegateBase(const CDelegateBase& other) = default;
CDelegateBase::~CDelegateBase() = default;

// Two delegates are equal only when both have the same object pointer and identical stored bytes.
bool CDelegateBase::Equals(const CDelegateBase& other) const {
    return m_pObject == other.m_pObject && m_fnBytes == other.m_fnBytes &&
           std::memcmp(m_fn, other.m_fn, m_fnBytes) == 0;
}

bool CDelegateBase::operator()(void* param) { return Invoke(param); }

CEventSource::CEventSource() = default;

// The source owns what it stores: each entry is a Copy() made in +=, freed here or by -=.
CEventSource::~CEventSource() {
    for (int i = 0; i < m_aDelegates.GetSize(); ++i) delete static_cast<CDelegateBase*>(m_aDelegates[i]);
}

CEventSource::operator bool() { return m_aDelegates.GetSize() > 0; }

// A delegate equal to one already stored is ignored, so each object and function pair is stored
// once. Only a copy is stored, and the caller keeps its own delegate.
void CEventSource::operator+=(const CDelegateBase& d) {
    for (int i = 0; i < m_aDelegates.GetSize(); ++i) {
        auto* p = static_cast<CDelegateBase*>(m_aDelegates[i]);
        if (p != nullptr && p->Equals(d)) return;
    }
    m_aDelegates.Add(d.Copy());
}

void CEventSource::operator+=(FnType fn) { (*this) += MakeDelegate(fn); }

// Frees and removes only the first equal delegate; if nothing matches, the call does nothing.
void CEventSource::operator-=(const CDelegateBase& d) {
    for (int i = 0; i < m_aDelegates.GetSize(); ++i) {
        auto* p = static_cast<CDelegateBase*>(m_aDelegates[i]);
        if (p != nullptr && p->Equals(d)) {
            delete p;
            m_aDelegates.Remove(i);
            return;
        }
    }
}

void CEventSource::operator-=(FnType fn) { (*this) -= MakeDelegate(fn); }

bool CEventSource::operator()(void* param) {
    // A copy: a delegate may add or take away delegates while it runs.
    std::vector<CDelegateBase*> copies;
    for (int i = 0; i < m_aDelegates.GetSize(); ++i)
        if (auto* p = static_cast<CDelegateBase*>(m_aDelegates[i])) copies.push_back(p->Copy());
    // Every delegate runs even after one returns false. The result is true only if all returned
    // true, and it is also true when none are stored.
    bool all = true;
    for (CDelegateBase* d : copies) {
        if (!(*d)(param)) all = false;
        delete d;
    }
    return all;
}

}  // namespace DuiLib
