// Names of the XSTATUS codes, for messages and logs: the text behind
// NEMBRA_StatusCodeStringA and NEMBRA_StatusCodeStringW. Only exact codes
// have a name; every other value is "unknown". The texts are static and
// constant; the functions take no lock and never fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nembra {

const char* StatusCodeNameA(std::uint32_t status);
const char16_t* StatusCodeNameW(std::uint32_t status);

// The named codes in ascending order (for checks over the whole table).
std::size_t StatusCodeCount();
std::uint32_t StatusCodeAt(std::size_t index);

}  // namespace nembra
