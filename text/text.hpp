// Number and list texts as the diagnostics and files write them.
#pragma once

#include <string>
#include <vector>

namespace k418 {

// Python-like list text used in diagnostics: ['a', 'b'].
std::string names_list(const std::vector<std::string>& names);
// Shortest round-trip digits, positional with at least one decimal for
// decimal exponents -4..15 (10.0, 2.5, 0.1), else d.ddde-XX; nan, inf.
std::string decimal_text(double v);

}  // namespace k418
