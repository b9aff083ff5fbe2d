// The registry's file form: JSON, loaded at boot and saved on request.
//
// {"keys": [{"path": "\\Registry\\Machine\\...",
//            "values": [{"name": "TraceMask", "type": "REG_DWORD", "data": 1}, ...]}, ...]}
// One entry per key (empty keys too), parents before children, keys and
// values in their creation order. REG_BINARY data is a hex string.
// REG_SZ / REG_EXPAND_SZ hold text when the bytes are whole characters ending
// in exactly one terminator; REG_DWORD / REG_QWORD a number when 4 / 8 bytes
// long; REG_MULTI_SZ a list when cleanly double-terminated. Anything else
// (odd lengths, missing terminators, other types) holds "hex": "0a1b..." with
// the type as a name or a number, so saving and loading keeps every byte.
#pragma once

#include "simregistry.h"

#include <string>

namespace sim {

// Adds the file's keys and values to the store (existing values are
// replaced). Malformed input gives false with a message and changes nothing.
bool LoadRegistryJson(const std::string& text, std::string* error);
std::string SaveRegistryJson(const std::u16string& rootPath = u"\\Registry");
bool LoadRegistryFile(const std::string& path, std::string* error);
bool SaveRegistryFile(const std::string& path, std::string* error, const std::u16string& rootPath = u"\\Registry");

}  // namespace sim
