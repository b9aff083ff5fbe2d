// The panel's two languages: 1 shows the Chinese texts, in the skin's
// Chinese font; every other value shows the English texts.
#pragma once

#include <cstdint>

namespace faderdeck {

constexpr int kChineseFont = 8;

constexpr bool IsChinese(std::int64_t language) { return language == 1; }

}  // namespace faderdeck
