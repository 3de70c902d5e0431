// Request targets and query strings through the real route table: never a
// crash, never a file outside the web folder.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "app/startup.hpp"
#include "http/http.hpp"

namespace {

// Built once and shared by all inputs, so state a request leaves in the runtime carries over to
// the next. Members are initialised in declaration order: io must precede rt, which takes its
// executor.
struct Fixture {
    Fixture() : rt(io.get_executor()) {
        web = std::filesystem::temp_directory_path() / "k418-fuzz-web";
        std::filesystem::create_directories(web / "static");
        std::ofstream(web / "index.html") << "index";
        std::ofstream(web / "static" / "a.js") << "a";
        // Placed beside the web folder, not in it, so a target that climbs one level with ".."
        // could reach it.
        std::ofstream(web.parent_path() / "k418-fuzz-secret") << "SECRET";
        app = k418::build_web_app(rt, web);
    }
    boost::asio::io_context io;
    k418::Runtime rt;
    std::filesystem::path web;
    k418::http::App app;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture f;
    if (size == 0) return 0;
    namespace bhttp = k418::http::bhttp;
    k418::http::Request req;
    // The first byte's lowest bit picks the method: 0x03 gives POST, 0x02 GET. The remaining
    // bytes, possibly none, form the target.
    req.raw.method(data[0] & 1 ? bhttp::verb::post : bhttp::verb::get);
    std::string target(reinterpret_cast<const char*>(data + 1), size - 1);
    if (target.find('\r') != std::string::npos || target.find('\n') != std::string::npos) return 0;
    req.raw.target(target);
    // The same bytes serve as the body, so POST handlers get varied input too.
    req.raw.body() = target;
    auto d = k418::http::dispatch(f.app, req);
    if (d.answer && d.answer->body().find("SECRET") != std::string::npos) __builtin_trap();
    return 0;
}
