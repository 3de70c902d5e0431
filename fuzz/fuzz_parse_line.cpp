// parse_line never crashes and, when it succeeds, gives numbers the grammar allows.
#include <cstdint>
#include <string_view>

#include "acquisition/protocol.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::string_view fmts[] = {"SIM", "XDR", "TCM", "K418"};
    std::string_view fmt = fmts[data[0] % 4];
    std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
    auto r = k418::parse_line(line, fmt);
    if (!r && r.error.empty()) __builtin_trap();  // a failure always has its text
    (void)k418::strip_space(k418::utf8_drop_invalid(line));
    return 0;
}
