// JSON form of the registry (see registry_file.h).

#include "registry_file.h"

#include <json/json.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace sim {

namespace {

// Table of every type with a written name; the save side and the load side both walk it, so a type
// added here gets a name in both directions.
const struct {
    ULONG type;
    const char* name;
} kTypeNames[] = {
    {REG_NONE, "REG_NONE"},           {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},       {REG_DWORD, "REG_DWORD"}, {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},           {REG_MULTI_SZ, "REG_MULTI_SZ"}, {REG_QWORD, "REG_QWORD"},
};

// Gives a known type its name and any other type its plain number, so an unnamed type still
// survives a save and a load.
Json::Value TypeJson(ULONG type) {
    for (const auto& t : kTypeNames) {
        if (t.type == type) return t.name;
    }
    return Json::Value(static_cast<Json::UInt>(type));
}

// A string must match one of the table's names exactly; a non-negative integer is taken as the
// type itself, even when the type has a name. Anything else fails, and *type is then left as it
// was.
bool ParseType(const Json::Value& v, ULONG* type) {
    if (v.isString()) {
        for (const auto& t : kTypeNames) {
            if (v.asString() == t.name) {
                *type = t.type;
                return true;
            }
        }
        return false;
    }
    if (v.isUInt()) {
        *type = v.asUInt();
        return true;
    }
    return false;
}

// Two lowercase digits per byte, high nibble first: the byte 0xA7 gives 'a' from 10 and '7' from
// 7. No bytes give an empty string.
std::string ToHex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// Accepts either letter case, so "0A1b" gives {0x0a, 0x1b}. An odd length fails before anything is
// cleared, and an empty string gives an empty vector and true.
bool FromHex(const std::string& s, std::vector<std::uint8_t>* out) {
    if (s.size() % 2) return false;
    out->clear();
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

// Reads the bytes as UTF-16 units in the machine's byte order; an odd trailing byte is dropped, so
// callers check the length first.
std::u16string Chars(const std::vector<std::uint8_t>& data) {
    std::u16string s(data.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), data.data(), s.size() * 2);
    return s;
}

// True when text converts to UTF-8 and back unchanged. Only such text is written as text, so
// reading the file gives back the same units.
bool CleanUtf16(const std::u16string& s) { return simreg::ToU16(simreg::ToUtf8(s)) == s; }

// Picks the most readable form that still gives back the same bytes, and falls back to "hex"
// whenever a readable form would lose one.
Json::Value ValueJson(const std::u16string& name, const simreg::Value& v) {
    Json::Value out(Json::objectValue);
    out["name"] = simreg::ToUtf8(name);
    out["type"] = TypeJson(v.type);
    const auto& d = v.data;
    const bool whole = d.size() % 2 == 0;
    if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && whole && d.size() >= 2) {
        std::u16string s = Chars(d);
        // Text only when the single NUL is the last unit: bytes 41 00 00 00 give "A", but "A\0\0"
        // finds its first NUL at 1, not 2, and goes to hex.
        if (s.back() == 0 && s.find(u'\0') == s.size() - 1 && CleanUtf16(s.substr(0, s.size() - 1))) {
            out["data"] = simreg::ToUtf8(s.substr(0, s.size() - 1));
            return out;
        }
    } else if (v.type == REG_DWORD && d.size() == 4) {
        std::uint32_t x;
        // Copies in the machine's byte order, which is also how ParseValue's number is stored
        // again.
        std::memcpy(&x, d.data(), 4);
        out["data"] = Json::Value(static_cast<Json::UInt>(x));
        return out;
    } else if (v.type == REG_QWORD && d.size() == 8) {
        std::uint64_t x;
        std::memcpy(&x, d.data(), 8);
        out["data"] = Json::Value(static_cast<Json::UInt64>(x));
        return out;
    } else if (v.type == REG_MULTI_SZ && whole && d.size() >= 4) {
        std::u16string s = Chars(d);
        // Clean form: strings each terminated, then one final NUL, no empty string inside.
        if (s[s.size() - 1] == 0 && s[s.size() - 2] == 0) {
            std::vector<std::u16string> list;
            std::size_t start = 0;
            bool clean = true;
            // For u"a\0b\0\0" the loop cuts "a" at 1 and "b" at 3, then stops at 4, the final NUL.
            while (start < s.size() - 1) {
                std::size_t end = s.find(u'\0', start);
                // An empty piece means two NULs inside the data, and the list form cannot hold it.
                if (end == start || !CleanUtf16(s.substr(start, end - start))) {
                    clean = false;
                    break;
                }
                list.push_back(s.substr(start, end - start));
                start = end + 1;
            }
            // Rebuilding the bytes from the list confirms the list carries every byte before it is
            // used.
            if (clean && simreg::MultiSz(list).data == d) {
                Json::Value arr(Json::arrayValue);
                for (const auto& item : list) arr.append(simreg::ToUtf8(item));
                out["data"] = arr;
                return out;
            }
        }
    } else if (v.type == REG_BINARY) {
        // Binary of any length is exactly its hex, so it needs no fallback.
        out["data"] = ToHex(d);
        return out;
    }
    out["hex"] = ToHex(d);
    return out;
}

bool ParseValue(const Json::Value& j, std::u16string* name, simreg::Value* v, std::string* error) {
    if (!j.isObject() || !j["name"].isString()) {
        *error = "a value needs a \"name\" string";
        return false;
    }
    *name = simreg::ToU16(j["name"].asString());
    // The type is read before the data because it decides which data form is allowed.
    if (!ParseType(j["type"], &v->type)) {
        *error = "value \"" + j["name"].asString() + "\": unknown type";
        return false;
    }
    // "hex" is accepted for any type and wins over "data", keeping the bytes exactly as given.
    if (j.isMember("hex")) {
        if (!j["hex"].isString() || !FromHex(j["hex"].asString(), &v->data)) {
            *error = "value \"" + j["name"].asString() + "\": bad hex";
            return false;
        }
        return true;
    }
    const Json::Value& d = j["data"];
    switch (v->type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        if (!d.isString()) break;
        *v = v->type == REG_SZ ? simreg::Sz(simreg::ToU16(d.asString())) : simreg::ExpandSz(simreg::ToU16(d.asString()));
        return true;
    case REG_DWORD:
        if (!d.isUInt()) break;
        *v = simreg::Dword(d.asUInt());
        return true;
    case REG_QWORD:
        if (!d.isUInt64()) break;
        *v = simreg::Qword(d.asUInt64());
        return true;
    case REG_MULTI_SZ: {
        if (!d.isArray()) break;
        std::vector<std::u16string> list;
        for (const auto& item : d) {
            if (!item.isString()) {
                *error = "value \"" + j["name"].asString() + "\": a multi-string holds strings";
                return false;
            }
            list.push_back(simreg::ToU16(item.asString()));
        }
        *v = simreg::MultiSz(list);
        return true;
    }
    case REG_BINARY:
        if (!d.isString() || !FromHex(d.asString(), &v->data)) break;
        return true;
    // A type with no readable form, such as REG_NONE or REG_LINK, loads only through "hex".
    default:
        break;
    }
    *error = "value \"" + j["name"].asString() + "\": data does not match its type";
    return false;
}

// Writes the key before recursing, so each parent is listed before its children and loading can
// create them in file order.
void SaveKey(const std::u16string& path, Json::Value* keys) {
    Json::Value key(Json::objectValue);
    key["path"] = simreg::ToUtf8(path);
    Json::Value values(Json::arrayValue);
    for (const auto& [name, value] : simreg::Values(path)) values.append(ValueJson(name, value));
    key["values"] = values;
    keys->append(key);
    for (const auto& child : simreg::SubkeyNames(path)) SaveKey(path + u"\\" + child, keys);
}

}  // namespace

bool LoadRegistryJson(const std::string& text, std::string* error) {
    std::string ignored;
    // Lets callers pass null and still use the same failure paths.
    if (error == nullptr) error = &ignored;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string parseError;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &parseError)) {
        *error = "not JSON: " + parseError;
        return false;
    }
    if (!root.isObject() || !root["keys"].isArray()) {
        *error = "expected an object with a \"keys\" list";
        return false;
    }
    // Every key and value is parsed into this list first, so a bad entry anywhere returns before
    // the store is touched.
    struct Staged {
        std::u16string path;
        std::vector<std::pair<std::u16string, simreg::Value>> values;
    };
    std::vector<Staged> staged;
    for (const auto& k : root["keys"]) {
        if (!k.isObject() || !k["path"].isString()) {
            *error = "a key needs a \"path\" string";
            return false;
        }
        Staged s;
        s.path = simreg::ToU16(k["path"].asString());
        const std::u16string prefix = u"\\Registry";
        // "\\Registry" or "\\Registry\\A\\B" pass; "\\RegistryX", an empty segment from a doubled
        // backslash, and a trailing backslash fail.
        if (s.path.size() < prefix.size() || simreg::ToUtf8(s.path.substr(0, prefix.size())) != "\\Registry" ||
            (s.path.size() > prefix.size() && s.path[prefix.size()] != u'\\') ||
            s.path.find(u"\\\\") != std::u16string::npos || s.path.back() == u'\\') {
            *error = "key path \"" + k["path"].asString() + "\" is not a \\Registry path";
            return false;
        }
        // "values" may be left out, and the key is then only created.
        if (k.isMember("values")) {
            if (!k["values"].isArray()) {
                *error = "key \"" + k["path"].asString() + "\": \"values\" must be a list";
                return false;
            }
            for (const auto& v : k["values"]) {
                std::u16string name;
                simreg::Value value;
                if (!ParseValue(v, &name, &value, error)) return false;
                s.values.emplace_back(name, value);
            }
        }
        staged.push_back(std::move(s));
    }
    // Only reached after everything parsed; creates each key, then sets its values in file order.
    for (const auto& s : staged) {
        simreg::CreateKey(s.path);
        for (const auto& [name, value] : s.values) simreg::SetValue(s.path, name, value);
    }
    return true;
}

std::string SaveRegistryJson(const std::u16string& rootPath) {
    Json::Value root(Json::objectValue);
    Json::Value keys(Json::arrayValue);
    // A missing root gives {"keys": []} and no error.
    if (simreg::KeyExists(rootPath)) SaveKey(rootPath, &keys);
    root["keys"] = keys;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, root) + "\n";
}

bool LoadRegistryFile(const std::string& path, std::string* error) {
    // Binary mode, so the text reaches the JSON parser byte for byte.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open " + path;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return LoadRegistryJson(ss.str(), error);
}

bool SaveRegistryFile(const std::string& path, std::string* error, const std::u16string& rootPath) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    out << SaveRegistryJson(rootPath);
    out.close();
    // Checked after close, so a failure during the final flush is also reported.
    if (!out) {
        if (error) *error = "write failed: " + path;
        return false;
    }
    return true;
}

}  // namespace sim
