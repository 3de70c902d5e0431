// Any text either fails to parse with a reason, or parses into a document
// that writes back and reads back as the same document with the same notes
// (non-text keys, integers beyond 64 bits).
#include <cstdint>
#include <string_view>

#include "ground/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    k418::config::Doc doc;
    k418::config::Notes notes;
    try {
        doc = k418::config::parse_yaml(text, &notes);
    } catch (const std::exception&) {
        return 0;
    }
    std::string out = k418::config::emit_yaml(doc, &notes);
    k418::config::Doc back;
    k418::config::Notes back_notes;
    try {
        back = k418::config::parse_yaml(out, &back_notes);
    } catch (const std::exception&) {
        __builtin_trap();  // what we write must read back
    }
    // NaN never equals itself; compare the texts instead.
    if (back.dump() != doc.dump()) __builtin_trap();
    if (back_notes.keys != notes.keys || back_notes.big_ints != notes.big_ints) __builtin_trap();
    try {
        (void)k418::config::resolve_profile(doc, "sim");
    } catch (const k418::config::ShapeError&) {
    }
    return 0;
}
