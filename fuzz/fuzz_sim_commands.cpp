// The simulator's handling of a received block: never a crash; formats
// selected are always known ones.
#include <cstdint>
#include <string_view>

#include "simulator/commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const auto& a : k418::sim::actions_for_block(bytes)) {
        if (a.kind == k418::sim::Action::Kind::select_format && !k418::sim::is_format(a.format))
            __builtin_trap();
        if (a.kind == k418::sim::Action::Kind::poll) {
            std::string line = k418::sim::make_line("SIM", 1.0, "N0000", 0.5, -0.5);
            if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") __builtin_trap();
        }
    }
    return 0;
}
