// The registry of the simulated machine: one store per kernel, the Zw* key
// routines drivers call, and the machine-side controls of simregistry.h.
//
// Keys are reference counted: a handle keeps its key alive after the key is
// deleted, and every operation through such a handle answers
// STATUS_KEY_DELETED. Values keep their type and bytes exactly as written.
// Access is enforced per handle: reading needs KEY_QUERY_VALUE (values) or
// KEY_ENUMERATE_SUB_KEYS (subkeys), writing needs KEY_SET_VALUE, creating a
// subkey under a handle needs KEY_CREATE_SUB_KEY on that handle.
//
// One lock guards the store. It is never held while driver code runs (the
// query routines of RtlQueryRegistryValues get copies of the data), and never
// across a kernel wait.

#include "simregistry.h"

#include <simtext/utf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace regstore {

struct Key;
using KeyPtr = std::shared_ptr<Key>;

struct ValueEntry {
    std::u16string name;
    simreg::Value value;
};

struct Key {
    std::u16string name;
    // Points to the owner without holding it; only the children vectors own keys, besides handles
    // and callers that hold a KeyPtr.
    Key* parent = nullptr;  // null for the root and for deleted keys
    // Kept in insertion order, which is the index order ZwEnumerateKey walks; removing a child
    // shifts the later indexes down by one.
    std::vector<KeyPtr> children;
    // Insertion order, used as the ZwEnumerateValueKey index; names match case-insensitively, so
    // one name has at most one entry when added through FindValue.
    std::vector<ValueEntry> values;
    // Set once the key leaves the tree; handles that still hold the key check it and answer
    // STATUS_KEY_DELETED.
    bool deleted = false;
    // System time of the last change, or 0 when no kernel existed at that moment (see
    // CurrentTime).
    LONGLONG lastWrite = 0;

    KeyPtr FindChild(const std::u16string& childName) const;
    ValueEntry* FindValue(const std::u16string& valueName);
    KeyPtr AddChild(const std::u16string& childName);
    void RemoveChild(const Key* child);
    std::u16string Path() const;
};

struct Store {
    std::recursive_mutex mutex;
    KeyPtr root;
    // Log of driver-visible changes, read through WriteMark and WritesSince; only the Zw* routines
    // append to it, and ResetRegistry clears it.
    std::vector<simreg::Write> writes;
    // Lookups upper-case the name with Upcase first, so names match case-insensitively.
    std::map<std::u16string, std::u16string> environment;  // upper-case names
};

enum class NameStatus { Ok, Invalid };

// Created on first use; a function-local static is initialized once even if several threads call
// this at the same time.
Store& TheStore() {
    // Never destroyed: handles closed during process exit may still reach it.
    static Store* store = [] {
        auto* s = new Store;
        s->root = std::make_shared<Key>();
        s->root->name = u"Registry";
        return s;
    }();
    return *store;
}

// Upper-cases ASCII letters and the Latin-1 range 0xE0..0xFE except 0xF7, by subtracting 32; every
// other unit is returned unchanged.
char16_t Upcase(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    return c;
}

// Compares names case-insensitively, one UTF-16 unit at a time, so u"Services" equals u"SERVICES".
// Strings of different lengths never match.
bool NameEquals(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Upcase(a[i]) != Upcase(b[i])) return false;
    }
    return true;
}

// Linear search in insertion order; returns the first child whose name matches, or null.
KeyPtr Key::FindChild(const std::u16string& childName) const {
    for (const auto& c : children) {
        if (NameEquals(c->name, childName)) return c;
    }
    return nullptr;
}

// The pointer points into values and stays valid only until that vector is next changed.
ValueEntry* Key::FindValue(const std::u16string& valueName) {
    for (auto& v : values) {
        if (NameEquals(v.name, valueName)) return &v;
    }
    return nullptr;
}

// Builds the path by walking the parent links up to the key whose parent is null, then joins the
// names from the top down. A key in the tree gives "\Registry\Machine\..."; a deleted key has no
// parent, so it gives only "\" plus its own name.
std::u16string Key::Path() const {
    std::vector<const Key*> chain;
    for (const Key* k = this; k != nullptr; k = k->parent) chain.push_back(k);
    std::u16string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += u"\\";
        path += (*it)->name;
    }
    return path;
}

// Returns 0 when no kernel exists, so keys made by ResetRegistry before the kernel starts carry a
// zero time.
LONGLONG CurrentTime() {
    if (!simk::KernelExists()) return 0;
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t.QuadPart;
}

// The new key and its parent get the same timestamp. The caller must already have checked that no
// child with this name exists, because duplicates are not rejected here.
KeyPtr Key::AddChild(const std::u16string& childName) {
    auto k = std::make_shared<Key>();
    k->name = childName;
    k->parent = this;
    k->lastWrite = CurrentTime();
    children.push_back(k);
    lastWrite = k->lastWrite;
    return k;
}

// Compares by address, so only that exact key is removed, never a different child with an equal
// name.
void Key::RemoveChild(const Key* child) {
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [child](const KeyPtr& c) { return c.get() == child; }),
                   children.end());
}

// Children are marked before their parent and all parent links are cleared. Handles still holding
// any key in the subtree then see it as deleted, even though the shared pointers keep the objects
// alive.
void MarkDeletedTree(Key& key) {
    for (auto& c : key.children) MarkDeletedTree(*c);
    key.deleted = true;
    key.parent = nullptr;
}

// Splits a path on backslashes into its components, with no leading backslash expected. For
// example "Machine\System" gives {"Machine", "System"}, and an empty path gives no components with
// Ok. A doubled or trailing backslash leaves an empty component and yields Invalid; for "a\" the
// second pass finds end == start == 2. The break after the last component ends the loop, so start
// never passes the end.
NameStatus SplitPath(const std::u16string& path, std::vector<std::u16string>* components) {
    components->clear();
    if (path.empty()) return NameStatus::Ok;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos) end = path.size();
        if (end == start) return NameStatus::Invalid;  // empty component ("a\\b", trailing "\")
        components->push_back(path.substr(start, end - start));
        start = end + 1;
        if (end == path.size()) break;
    }
    return NameStatus::Ok;
}

// The first component must name the root, so "\Registry" resolves to the root itself and
// "\Registry\Machine" to its child. Returns null for a relative, malformed or missing path.
KeyPtr FindAbsolute(const std::u16string& path) {
    Store& s = TheStore();
    if (path.empty() || path[0] != u'\\') return nullptr;
    std::vector<std::u16string> components;
    if (SplitPath(path.substr(1), &components) != NameStatus::Ok || components.empty()) return nullptr;
    if (!NameEquals(components[0], s.root->name)) return nullptr;
    KeyPtr k = s.root;
    for (std::size_t i = 1; i < components.size() && k; ++i) k = k->FindChild(components[i]);
    return k;
}

// Same parsing as FindAbsolute, but creates every missing component. Returns null only for a
// malformed path or when the first component is not the root name.
KeyPtr CreateAbsolute(const std::u16string& path) {
    Store& s = TheStore();
    if (path.empty() || path[0] != u'\\') return nullptr;
    std::vector<std::u16string> components;
    if (SplitPath(path.substr(1), &components) != NameStatus::Ok || components.empty()) return nullptr;
    if (!NameEquals(components[0], s.root->name)) return nullptr;
    KeyPtr k = s.root;
    for (std::size_t i = 1; i < components.size(); ++i) {
        KeyPtr c = k->FindChild(components[i]);
        if (!c) c = k->AddChild(components[i]);
        k = c;
    }
    return k;
}

// Must run while the key is still linked to its parents; otherwise Path() would give only the bare
// name.
void RecordWrite(simreg::Write::Kind kind, const Key& key, const std::u16string& valueName,
                 const simreg::Value* value) {
    simreg::Write w{kind, key.Path(), valueName, value ? *value : simreg::Value{}};
    TheStore().writes.push_back(std::move(w));
}

}  // namespace regstore

using namespace regstore;

namespace {

// The object behind one key handle.
struct KeyHandleObject {
    // A shared pointer, so the key outlives ZwDeleteKey or ResetRegistry for as long as the handle
    // is open.
    KeyPtr key;
};

// Every Zw* routine below calls this first, so a wrong IRQL stops the run before any lock is
// taken.
void CheckPassive(const char* routine) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL) simk::VerifierStop("%s called at IRQL %d (must be PASSIVE_LEVEL)", routine, irql);
}

// Generic rights are turned into key rights, and any specific rights the caller asked for are
// passed through unchanged. Nothing is ever refused: the result is what the handle is granted.
ACCESS_MASK MapAccess(ACCESS_MASK desired) {
    ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | 0x20000000u | 0x02000000u);
    if (desired & GENERIC_READ) granted |= KEY_READ;
    if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
    if (desired & (GENERIC_ALL | 0x02000000u)) granted |= KEY_ALL_ACCESS;  // GENERIC_ALL, MAXIMUM_ALLOWED
    if (desired & 0x20000000u) granted |= KEY_READ | KEY_WRITE;             // GENERIC_EXECUTE maps to read
    return granted;
}

// Reads a counted string handed in by a caller; false when malformed.
bool ReadUnicodeString(const UNICODE_STRING* s, std::u16string* out) {
    // Length counts bytes, so it must be even and no larger than MaximumLength. A null string or a
    // zero length gives an empty name without reading Buffer.
    out->clear();
    if (s == nullptr) return true;
    if ((s->Length & 1) != 0 || s->Length > s->MaximumLength) return false;
    if (s->Length == 0) return true;
    if (s->Buffer == nullptr) return false;
    out->assign(s->Buffer, s->Length / 2);
    return true;
}

// Looks up the handle in kernel mode and copies the shared pointer out, so the key stays alive for
// the rest of the call even if the handle is closed meanwhile. Deleted keys are not rejected here;
// callers check deleted under the lock.
NTSTATUS LookupKey(HANDLE handle, KeyPtr* key, ACCESS_MASK* granted) {
    void* object = nullptr;
    ACCESS_MASK g = 0;
    NTSTATUS status = simk::LookupHandle(handle, simk::ObjectKind::Key, KernelMode, &object, &g);
    if (!NT_SUCCESS(status)) return status;
    if (object == nullptr) return STATUS_INVALID_HANDLE;
    *key = static_cast<KeyHandleObject*>(object)->key;
    if (granted) *granted = g;
    return STATUS_SUCCESS;
}

// The key behind a handle, when the handle grants any of the rights in
// `needed`: STATUS_ACCESS_DENIED otherwise.
NTSTATUS LookupKeyWithAccess(HANDLE handle, ACCESS_MASK needed, KeyPtr* key) {
    ACCESS_MASK granted = 0;
    NTSTATUS status = LookupKey(handle, key, &granted);
    if (!NT_SUCCESS(status)) return status;
    // Any one of the rights is enough. ZwDeleteKey relies on this to accept either DELETE or
    // KEY_SET_VALUE.
    return (granted & needed) != 0 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// The key behind a handle and a value name, for the value routines.
NTSTATUS LookupKeyAndValueName(HANDLE handle, ACCESS_MASK needed, PUNICODE_STRING valueName, KeyPtr* key,
                               std::u16string* name) {
    NTSTATUS status = LookupKeyWithAccess(handle, needed, key);
    if (!NT_SUCCESS(status)) return status;
    // The access check runs before the name is read, so a handle without the right gives
    // STATUS_ACCESS_DENIED even when the name is malformed.
    return ReadUnicodeString(valueName, name) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// OBJ_KERNEL_HANDLE picks the kernel handle table. The object is freed by the close hook that
// ResetRegistry registers.
HANDLE MakeHandle(const KeyPtr& key, ACCESS_MASK granted, ULONG attributes) {
    auto* object = new KeyHandleObject{key};
    return simk::CreateHandle((attributes & OBJ_KERNEL_HANDLE) != 0, simk::ObjectKind::Key, object, granted);
}

// Resolves the parent of the last name component for open and create.
struct Target {
    // The root key for absolute names, or the key behind RootDirectory for relative ones.
    KeyPtr base;                       // key the name is relative to
    ACCESS_MASK baseGranted = 0;       // access of the root handle (when relative)
    bool relative = false;
    // For absolute names the leading "Registry" component has already been removed.
    std::vector<std::u16string> components; // components below base
};

// A relative name must not start with a backslash and may be empty. An absolute name must start
// with one and must name the root first. For example "\Registry\Machine\Software" gives the root
// as base and {"Machine", "Software"} as components. Must be called with the store lock held,
// because it reads the root.
NTSTATUS ResolveTarget(POBJECT_ATTRIBUTES attributes, Target* target) {
    if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string name;
    if (!ReadUnicodeString(attributes->ObjectName, &name)) return STATUS_INVALID_PARAMETER;
    Store& s = TheStore();
    if (attributes->RootDirectory != nullptr) {
        NTSTATUS status = LookupKey(attributes->RootDirectory, &target->base, &target->baseGranted);
        if (!NT_SUCCESS(status)) return status;
        // Checked under the lock so that a key deleted concurrently is not used as a parent.
        if (target->base->deleted) return STATUS_KEY_DELETED;
        target->relative = true;
        if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_NAME_INVALID;
        if (SplitPath(name, &target->components) != NameStatus::Ok) return STATUS_OBJECT_NAME_INVALID;
        return STATUS_SUCCESS;
    }
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    std::vector<std::u16string> components;
    if (SplitPath(name.substr(1), &components) != NameStatus::Ok || components.empty()) return STATUS_OBJECT_NAME_INVALID;
    if (!NameEquals(components[0], s.root->name)) return STATUS_OBJECT_NAME_NOT_FOUND;
    target->base = s.root;
    target->components.assign(components.begin() + 1, components.end());
    return STATUS_SUCCESS;
}

// Writes a header plus a variable tail into a caller's buffer with the
// kernel's rules: the header must fit (else STATUS_BUFFER_TOO_SMALL), the tail
// is cut (STATUS_BUFFER_OVERFLOW); the result length is the full size.
NTSTATUS FillInformation(const void* header, ULONG headerSize, const void* tail, ULONG tailSize, PVOID buffer,
                         ULONG length, PULONG resultLength) {
    if (resultLength == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG full = headerSize + tailSize;
    *resultLength = full;
    if (length < headerSize) return STATUS_BUFFER_TOO_SMALL;
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    std::memcpy(buffer, header, headerSize);
    const ULONG room = length - headerSize;
    const ULONG copy = tailSize < room ? tailSize : room;
    if (copy > 0) std::memcpy(static_cast<UCHAR*>(buffer) + headerSize, tail, copy);
    return copy < tailSize ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The basic class returns the name and the partial class returns the data bytes. In both the third
// header field is the tail length in bytes; the title index is always 0. Other classes are
// rejected.
NTSTATUS FillValueInformation(const ValueEntry& v, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID buffer,
                              ULONG length, PULONG resultLength) {
    struct Header {
        ULONG titleIndex;
        ULONG type;
        ULONG length;
    } header{0, v.value.type, 0};
    static_assert(sizeof(Header) == 12);
    switch (infoClass) {
    case KeyValueBasicInformation:
        header.length = static_cast<ULONG>(v.name.size() * 2);
        return FillInformation(&header, 12, v.name.data(), header.length, buffer, length, resultLength);
    case KeyValuePartialInformation:
        header.length = static_cast<ULONG>(v.value.data.size());
        return FillInformation(&header, 12, v.value.data.data(), header.length, buffer, length, resultLength);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Zw* routines

extern "C" NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    // The lock covers only the lookup. The handle is made after the lock is released, and the
    // KeyPtr keeps the key alive across that gap.
    CheckPassive("ZwOpenKey");
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    KeyPtr key;
    {
        std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
        Target t;
        NTSTATUS status = ResolveTarget(ObjectAttributes, &t);
        if (!NT_SUCCESS(status)) return status;
        key = t.base;
        // Every component must already exist; opening never creates anything. An empty relative
        // name opens a second handle to the root directory key.
        for (const auto& component : t.components) {
            key = key->FindChild(component);
            if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    *KeyHandle = MakeHandle(key, MapAccess(DesiredAccess), ObjectAttributes->Attributes);
    return *KeyHandle != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Opens the leaf if it exists, otherwise creates only the leaf, records a CreateKey write, and
// reports REG_CREATED_NEW_KEY through Disposition. TitleIndex, Class and CreateOptions are not
// read.
extern "C" NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    CheckPassive("ZwCreateKey");
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    KeyPtr key;
    ULONG disposition = REG_OPENED_EXISTING_KEY;
    {
        std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
        Target t;
        NTSTATUS status = ResolveTarget(ObjectAttributes, &t);
        if (!NT_SUCCESS(status)) return status;
        KeyPtr parent = t.base;
        if (t.components.empty()) {
            key = parent;  // an empty name reopens the root key itself
        } else {
            // Only the leaf is created; every key above it must exist.
            for (std::size_t i = 0; i + 1 < t.components.size(); ++i) {
                parent = parent->FindChild(t.components[i]);
                if (!parent) return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            key = parent->FindChild(t.components.back());
            if (!key) {
                // Checked only when the new key sits directly under the RootDirectory handle;
                // absolute names reach here with relative false.
                if (t.relative && parent == t.base && (t.baseGranted & KEY_CREATE_SUB_KEY) == 0) {
                    return STATUS_ACCESS_DENIED;
                }
                // A new leaf name longer than 255 UTF-16 units is refused. An existing key with
                // such a name can still be opened.
                if (t.components.back().size() > 255) return STATUS_INVALID_PARAMETER;
                key = parent->AddChild(t.components.back());
                disposition = REG_CREATED_NEW_KEY;
                // Recorded inside the lock, right after the key is linked, so the write log
                // follows the order of changes to the store.
                RecordWrite(simreg::Write::CreateKey, *key, {}, nullptr);
            }
        }
    }
    *KeyHandle = MakeHandle(key, MapAccess(DesiredAccess), ObjectAttributes->Attributes);
    if (*KeyHandle == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Disposition is written only on success; on any failure it is left as it was.
    if (Disposition) *Disposition = disposition;
    return STATUS_SUCCESS;
}

// The lookup and the name parsing run before the lock. The deleted flag is checked after taking
// it, so a deletion that completes in between is still seen.
extern "C" NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                    ULONG Length, PULONG ResultLength) {
    CheckPassive("ZwQueryValueKey");
    KeyPtr key;
    std::u16string name;
    NTSTATUS status = LookupKeyAndValueName(KeyHandle, KEY_QUERY_VALUE, ValueName, &key, &name);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    if (key->deleted) return STATUS_KEY_DELETED;
    ValueEntry* v = key->FindValue(name);
    if (v == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    return FillValueInformation(*v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

// Index follows the order of key->values, so setting a new name appends it at the end and deleting
// a value shifts the later indexes down.
extern "C" NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    CheckPassive("ZwEnumerateValueKey");
    KeyPtr key;
    NTSTATUS status = LookupKeyWithAccess(KeyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    if (key->deleted) return STATUS_KEY_DELETED;
    if (Index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
    return FillValueInformation(key->values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                                ResultLength);
}

// Only KeyBasicInformation is supported. The 16-byte header is the child's lastWrite, a zero title
// index, and the name length in bytes, followed by the name without a terminating NUL.
extern "C" NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                   PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    CheckPassive("ZwEnumerateKey");
    KeyPtr key;
    NTSTATUS status = LookupKeyWithAccess(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    if (key->deleted) return STATUS_KEY_DELETED;
    if (KeyInformationClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
    if (Index >= key->children.size()) return STATUS_NO_MORE_ENTRIES;
    const Key& child = *key->children[Index];
    struct Header {
        LONGLONG lastWriteTime;
        ULONG titleIndex;
        ULONG nameLength;
    } header{child.lastWrite, 0, static_cast<ULONG>(child.name.size() * 2)};
    static_assert(sizeof(Header) == 16);
    return FillInformation(&header, 16, child.name.data(), header.nameLength, KeyInformation, Length, ResultLength);
}

// Stores the type and bytes as given, with no check that the data fits the type. TitleIndex is not
// read.
extern "C" NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                  PVOID Data, ULONG DataSize) {
    CheckPassive("ZwSetValueKey");
    KeyPtr key;
    std::u16string name;
    NTSTATUS status = LookupKeyAndValueName(KeyHandle, KEY_SET_VALUE, ValueName, &key, &name);
    if (!NT_SUCCESS(status)) return status;
    // Names longer than 16383 UTF-16 units are refused. An empty name is allowed and is stored as
    // a value like any other.
    if (name.size() > 16383) return STATUS_INVALID_PARAMETER;
    if (Data == nullptr && DataSize != 0) return STATUS_INVALID_PARAMETER;
    simreg::Value value;
    value.type = Type;
    // The data is copied before the lock is taken, so the caller's buffer is never read while the
    // store is locked.
    if (DataSize) value.data.assign(static_cast<const UCHAR*>(Data), static_cast<const UCHAR*>(Data) + DataSize);
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    if (key->deleted) return STATUS_KEY_DELETED;
    ValueEntry* v = key->FindValue(name);
    // Overwriting keeps the entry's stored name and its position, so enumeration order does not
    // change when only the case of the name differs.
    if (v) {
        v->value = value;
    } else {
        key->values.push_back(ValueEntry{name, value});
    }
    // The time is updated on every set, even when the new data equals the old.
    key->lastWrite = CurrentTime();
    RecordWrite(simreg::Write::SetValue, *key, name, &value);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    CheckPassive("ZwDeleteValueKey");
    KeyPtr key;
    std::u16string name;
    NTSTATUS status = LookupKeyAndValueName(KeyHandle, KEY_SET_VALUE, ValueName, &key, &name);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    if (key->deleted) return STATUS_KEY_DELETED;
    auto it = std::find_if(key->values.begin(), key->values.end(),
                           [&](const ValueEntry& v) { return NameEquals(v.name, name); });
    if (it == key->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The stored spelling is kept for the log, since the caller's name may differ from it in case.
    std::u16string stored = it->name;
    key->values.erase(it);
    key->lastWrite = CurrentTime();
    RecordWrite(simreg::Write::DeleteValue, *key, stored, nullptr);
    return STATUS_SUCCESS;
}

// Deletes only leaf keys. Keys with children give STATUS_CANNOT_DELETE, and deleting the root or
// any of its direct children is refused.
extern "C" NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    CheckPassive("ZwDeleteKey");
    // A handle opened for reading only may not delete; DELETE or write access may.
    KeyPtr key;
    NTSTATUS status = LookupKeyWithAccess(KeyHandle, DELETE | KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    if (key->deleted) return STATUS_KEY_DELETED;
    if (!key->children.empty()) return STATUS_CANNOT_DELETE;
    if (key->parent == nullptr || key->parent->parent == nullptr) return STATUS_ACCESS_DENIED;  // the roots stay
    // Logged before the key is unlinked, while Path() can still build the full path.
    RecordWrite(simreg::Write::DeleteKey, *key, {}, nullptr);
    Key* parent = key->parent;
    // The key stays alive through this handle and any others, so each of them then gets
    // STATUS_KEY_DELETED.
    key->deleted = true;
    key->parent = nullptr;
    parent->RemoveChild(key.get());
    parent->lastWrite = CurrentTime();
    return STATUS_SUCCESS;
}

// Asks for no particular access; it only reports whether the key behind the handle has been
// deleted.
extern "C" NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    CheckPassive("ZwFlushKey");
    KeyPtr key;
    NTSTATUS status = LookupKey(KeyHandle, &key, nullptr);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    return key->deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Machine-side controls

namespace simreg {

namespace {
// Copies size+1 units from c_str(), so the terminating NUL is part of the data: "ab" gives 6
// bytes.
Value Text(ULONG type, const std::u16string& text) {
    Value v;
    v.type = type;
    v.data.resize((text.size() + 1) * 2);
    std::memcpy(v.data.data(), text.c_str(), v.data.size());
    return v;
}
}  // namespace

Value Sz(const std::u16string& text) { return Text(REG_SZ, text); }
Value ExpandSz(const std::u16string& text) { return Text(REG_EXPAND_SZ, text); }
// Each string is followed by a NUL and Text adds one more at the end. {"a", "b"} becomes
// "a\0b\0\0", which is 10 bytes.
Value MultiSz(const std::vector<std::u16string>& strings) {
    std::u16string all;
    for (const auto& s : strings) {
        all += s;
        all.push_back(u'\0');
    }
    return Text(REG_MULTI_SZ, all);  // adds the final NUL
}
// The bytes are copied in host order with memcpy; the same holds for Qword.
Value Dword(std::uint32_t v) {
    Value r;
    r.type = REG_DWORD;
    r.data.resize(4);
    std::memcpy(r.data.data(), &v, 4);
    return r;
}
Value Qword(std::uint64_t v) {
    Value r;
    r.type = REG_QWORD;
    r.data.resize(8);
    std::memcpy(r.data.data(), &v, 8);
    return r;
}
Value Binary(const std::vector<std::uint8_t>& bytes) { return Raw(REG_BINARY, bytes); }
Value Raw(ULONG type, const std::vector<std::uint8_t>& bytes) {
    Value r;
    r.type = type;
    r.data = bytes;
    return r;
}

std::u16string ToU16(const std::string& utf8) {
    return simtext::Utf8ToUtf16(utf8);
}

std::string ToUtf8(const std::u16string& text) {
    return simtext::Utf16ToUtf8(text);
}

// Marks the old tree deleted so open handles see STATUS_KEY_DELETED instead of reaching the new
// tree. The function then builds a new root, clears the write log, resets the environment, and
// creates the standard keys. None of this is logged as writes.
void ResetRegistry() {
    Store& s = TheStore();
    {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        if (s.root) MarkDeletedTree(*s.root);
        s.root = std::make_shared<Key>();
        s.root->name = u"Registry";
        s.writes.clear();
        s.environment = {
            {u"SYSTEMROOT", u"C:\\Windows"},
            {u"WINDIR", u"C:\\Windows"},
            {u"SYSTEMDRIVE", u"C:"},
            {u"PROGRAMFILES", u"C:\\Program Files"},
        };
        for (const char16_t* path :
             {u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
              u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum",
              u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class",
              u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses",
              u"\\Registry\\Machine\\Software", u"\\Registry\\User"}) {
            CreateAbsolute(path);
        }
    }
    // The close hook is registered only when a kernel exists, and it deletes each KeyHandleObject
    // when its handle closes. If no kernel exists yet, no hook is set by this call.
    if (simk::KernelExists()) {
        simk::SetHandleCloseHook(simk::ObjectKind::Key,
                                 [](void* object) { delete static_cast<KeyHandleObject*>(object); });
    }
}

// Takes the lock itself. The recursive mutex also allows these controls to be called from code
// that already holds it.
bool KeyExists(const std::u16string& path) {
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    return FindAbsolute(path) != nullptr;
}

void CreateKey(const std::u16string& path) {
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    CreateAbsolute(path);
}

// Removes a key together with all its subkeys. It refuses only the root (the key without a parent)
// and paths that do not exist, and it writes nothing to the log.
bool DeleteKeyTree(const std::u16string& path) {
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    KeyPtr k = FindAbsolute(path);
    if (!k || k->parent == nullptr) return false;
    Key* parent = k->parent;
    MarkDeletedTree(*k);
    parent->RemoveChild(k.get());
    return true;
}

// Names are returned in insertion order, which is the order ZwEnumerateKey uses; an unknown path
// gives an empty list.
std::vector<std::u16string> SubkeyNames(const std::u16string& path) {
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    std::vector<std::u16string> names;
    if (KeyPtr k = FindAbsolute(path)) {
        for (const auto& c : k->children) names.push_back(c->name);
    }
    return names;
}

// Creates any missing keys along keyPath. Unlike ZwSetValueKey, it records no write and leaves
// lastWrite unchanged, so WritesSince reports only changes made by drivers.
void SetValue(const std::u16string& keyPath, const std::u16string& name, const Value& value) {
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    KeyPtr k = CreateAbsolute(keyPath);
    if (!k) return;
    if (ValueEntry* v = k->FindValue(name)) {
        v->value = value;
    } else {
        k->values.push_back(ValueEntry{name, value});
    }
}

// Returns a copy of the value, so callers never hold a pointer into the store.
std::optional<Value> GetValue(const std::u16string& keyPath, const std::u16string& name) {
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    KeyPtr k = FindAbsolute(keyPath);
    if (!k) return std::nullopt;
    if (ValueEntry* v = k->FindValue(name)) return v->value;
    return std::nullopt;
}

// Returns false when either the key or the value does not exist. Nothing is logged.
bool DeleteValue(const std::u16string& keyPath, const std::u16string& name) {
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    KeyPtr k = FindAbsolute(keyPath);
    if (!k) return false;
    auto it = std::find_if(k->values.begin(), k->values.end(),
                           [&](const ValueEntry& v) { return NameEquals(v.name, name); });
    if (it == k->values.end()) return false;
    k->values.erase(it);
    return true;
}

// Returns copies of the name and value pairs in their stored order and spelling.
std::vector<std::pair<std::u16string, Value>> Values(const std::u16string& keyPath) {
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    std::vector<std::pair<std::u16string, Value>> out;
    if (KeyPtr k = FindAbsolute(keyPath)) {
        for (const auto& v : k->values) out.emplace_back(v.name, v.value);
    }
    return out;
}

// The current length of the write log; pass it to WritesSince later to get only the writes made
// after this point.
std::size_t WriteMark() {
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    return TheStore().writes.size();
}

std::vector<Write> WritesSince(std::size_t mark) {
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    const auto& w = TheStore().writes;
    // A mark taken before ResetRegistry may exceed the new log size and then yields an empty list
    // rather than failing.
    if (mark >= w.size()) return {};
    return std::vector<Write>(w.begin() + static_cast<std::ptrdiff_t>(mark), w.end());
}

// The name is upper-cased the same way the map keys are, so "windir" finds the WINDIR entry.
std::optional<std::u16string> EnvironmentString(const std::u16string& name) {
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    std::u16string upper = name;
    for (auto& c : upper) c = Upcase(c);
    auto it = TheStore().environment.find(upper);
    if (it == TheStore().environment.end()) return std::nullopt;
    return it->second;
}

// Adds the name or replaces its value. Stored under the upper-cased name, so names differing only
// in case share one entry.
void SetEnvironmentString(const std::u16string& name, const std::u16string& value) {
    std::lock_guard<std::recursive_mutex> lock(TheStore().mutex);
    std::u16string upper = name;
    for (auto& c : upper) c = Upcase(c);
    TheStore().environment[upper] = value;
}

}  // namespace simreg
