// Placeholder: replaced by the real bus.
#include "events/bus.hpp"

namespace k418 {
SseBus& get_sse_bus(Runtime& rt) {
    if (!rt.sse_bus) rt.sse_bus = std::make_unique<SseBus>();
    return *rt.sse_bus;
}
void sse_publish(Runtime&, const std::string&, const Doc&) {}
void sse_publish_text(Runtime&, const std::string&, std::string) {}
std::string init_payload_json(const Runtime&, bool) { return "{}"; }
}  // namespace k418
