// Any text either fails to parse with a reason, or parses into a document
// that writes back and reads back as the same document.
#include <cstdint>
#include <string_view>

#include "backend/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    k418::config::Doc doc;
    try {
        doc = k418::config::parse_yaml(text);
    } catch (const std::exception&) {
        return 0;
    }
    std::string out = k418::config::emit_yaml(doc);
    k418::config::Doc back;
    try {
        back = k418::config::parse_yaml(out);
    } catch (const std::exception&) {
        __builtin_trap();  // what we write must read back
    }
    // NaN never equals itself; compare the texts instead.
    if (back.dump() != doc.dump()) __builtin_trap();
    try {
        (void)k418::config::resolve_profile(doc, "sim");
    } catch (const k418::config::ShapeError&) {
    }
    return 0;
}
