#include "http/http.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#ifdef K418_HAVE_TLS
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#endif
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL is header-only through this one file
#include <charconv>
#include <condition_variable>
#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif
#include <deque>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <tuple>

#include "ground/platform.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace k418::http {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// A session's coroutines and their completions, on its strand's own type.
template <class T>
using OnStrand = asio::awaitable<T, SessionExecutor>;
inline constexpr asio::use_awaitable_t<SessionExecutor> on_strand;

namespace {

std::shared_ptr<spdlog::logger> http_log() {
    auto l = spdlog::get("k418.http");
    return l ? l : spdlog::default_logger();
}

std::vector<std::string_view> split_path(std::string_view p) {
    std::vector<std::string_view> segs;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (true) {
        auto pos = p.find('/');
        segs.push_back(p.substr(0, pos));
        if (pos == std::string_view::npos) break;
        p.remove_prefix(pos + 1);
    }
    return segs;
}

// A segment of a target Boost.URL has parsed, decoded by Boost.URL, once:
// "%2525" is "%25". Segments are split and matched encoded, so that an
// encoded "/" ("%2F") stays inside its segment.
std::string decoded(std::string_view encoded_segment) {
    auto v = boost::urls::make_pct_string_view(encoded_segment);
    return v ? v->decode() : std::string(encoded_segment);
}

template <class Seg>
bool match_pattern(const std::vector<Seg>& pat, const std::vector<std::string_view>& segs,
                   std::map<std::string, std::string>& params) {
    if (pat.size() != segs.size()) return false;
    std::map<std::string, std::string> got;
    for (std::size_t i = 0; i < pat.size(); ++i) {
        std::string_view p = pat[i];
        if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
            if (segs[i].empty()) return false;
            got[std::string(p.substr(1, p.size() - 2))] = decoded(segs[i]);
        } else if (p != segs[i]) {
            return false;
        }
    }
    params = std::move(got);
    return true;
}

bool is_integer_text(const std::string& s) {
    std::string_view v = s;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
    if (v.empty() || v.size() > 18) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decoded segment that could step out of the folder or name something odd.
bool unsafe_segment(const std::string& s) {
    return s == "." || s == ".." || s.find('/') != std::string::npos ||
           s.find('\\') != std::string::npos || s.find('\0') != std::string::npos ||
           s.find(':') != std::string::npos;
}

Response not_found() { return refuse(404, "Not Found"); }

// The file that rel (decoded segments) names below root, if any. html_mode:
// a folder serves its index.html. The resolved file must stay inside root,
// links included.
std::optional<fs::path> resolve_static(const fs::path& root, const std::vector<std::string>& rel,
                                       bool html_mode) {
    fs::path p = root;
    for (auto& s : rel) {
        if (s.empty()) continue;
        if (unsafe_segment(s)) return std::nullopt;
        p /= platform::path_from_utf8(s);
    }
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        if (!html_mode) return std::nullopt;
        p /= "index.html";
    }
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    fs::path canon_root = fs::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path canon = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    auto rit = canon_root.begin();
    auto pit = canon.begin();
    for (; rit != canon_root.end(); ++rit, ++pit) {
        if (rit->empty()) continue;  // trailing separator
        if (pit == canon.end() || *pit != *rit) return std::nullopt;
    }
    return canon;
}

// The static file a path left over by the routes names: "/static/..." below
// the folder "static" (files only), anything else below the web folder.
std::optional<fs::path> static_file(const App& app, const std::vector<std::string_view>& segs) {
    std::vector<std::string> rel;
    for (auto s : segs) rel.push_back(decoded(s));
    if (!rel.empty() && rel.front() == "static") {
        rel.erase(rel.begin());
        return resolve_static(app.web_dir / "static", rel, false);
    }
    return resolve_static(app.web_dir, rel, true);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

struct HostPort {
    std::string host;  // lower case; an IPv6 address keeps its brackets
    std::string port;  // "" when neither given nor implied by the scheme
};

// The host and port an Origin or Referer names (the scheme's port when none
// is written); nullopt for "null" and anything without a host.
std::optional<HostPort> url_host_port(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    if (!u || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
    std::string scheme = lower_ascii(u->scheme());
    HostPort hp{lower_ascii(u->encoded_host()), std::string(u->port())};
    if (hp.port.empty()) hp.port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    return hp;
}

// The Host header's host and port; default_port when it has none.
std::optional<HostPort> host_field_host_port(std::string_view host,
                                             const std::string& default_port) {
    auto a = boost::urls::parse_authority(host);
    if (!a || a->has_userinfo() || a->encoded_host().empty()) return std::nullopt;
    HostPort hp{lower_ascii(a->encoded_host()), std::string(a->port())};
    if (hp.port.empty()) hp.port = default_port;
    return hp;
}

// A state-changing request sent by a page of another site (a form or a
// no-cors fetch carries the page's Origin, or at least its Referer) is
// refused. The page itself is same-origin wherever it was loaded from
// (127.0.0.1, localhost, the machine's address from another machine), and
// clients that are not pages (curl, scripts) send neither header.
std::optional<Response> cross_site_refusal(const RawRequest& raw) {
    std::string_view which = "Origin";
    auto it = raw.find(bhttp::field::origin);
    if (it == raw.end()) {
        which = "Referer";
        it = raw.find(bhttp::field::referer);
        if (it == raw.end()) return std::nullopt;
    }
    std::string_view from = it->value();
    std::string_view host = raw[bhttp::field::host];
    auto src = url_host_port(from);
    auto dst = host_field_host_port(host, src ? src->port : "80");
    if (src && dst && src->host == dst->host && src->port == dst->port) return std::nullopt;
    return refuse(403, "cross-site request refused: the " + std::string(which) + " " +
                           std::string(from) + " is not this server (" + std::string(host) + ")");
}

// The refusal of a Host that is not allowed: says what to write in the
// configuration to allow it, and names nothing of the machine (the page of
// the other site reads this answer).
Response wrong_host(std::string_view host_field) {
    std::string host(trim_blanks(host_field.substr(0, 255)));
    if (auto hp = host_field_host_port(host, "")) host = hp->host;
    for (auto& c : host)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return refuse(421,
                  "Nom d'hôte refusé : " + host +
                      "\nK418Monitor ne répond qu'à une adresse IP, à localhost et aux noms de ce "
                      "poste, pour qu'aucune page d'un autre site ne puisse le commander.\n"
                      "Pour l'ouvrir sous ce nom, ajoutez-le au fichier de configuration puis "
                      "redémarrez le programme :\n\nhttp:\n  allowed_hosts:\n    - " +
                      host + "\n",
                  ErrorForm::text);
}

bool is_json_media_type(std::string_view content_type) {
    auto semi = content_type.find(';');
    return beast::iequals(trim_blanks(content_type.substr(0, semi)), "application/json");
}

// The Allow header of a 405: the methods of the routes on the path (a GET
// route answers HEAD too).
std::string allow_text(const std::vector<bhttp::verb>& methods) {
    bool get = false, post = false;
    for (auto m : methods) {
        get = get || m == bhttp::verb::get;
        post = post || m == bhttp::verb::post;
    }
    std::string allow;
    if (get) allow = "GET, HEAD";
    if (post) allow += allow.empty() ? "POST" : ", POST";
    return allow;
}

Response method_not_allowed(const std::string& allow) {
    Response r = refuse(405, "Method Not Allowed");
    r.set(bhttp::field::allow, allow);
    return r;
}

}  // namespace

bool host_allowed(const HostRule& rule, std::string_view host_field) {
    if (!rule.enabled) return true;
    host_field = trim_blanks(host_field);
    if (host_field.empty()) return true;
    auto a = boost::urls::parse_authority(host_field);
    if (!a || a->has_userinfo() || a->encoded_host().empty()) return false;
    // An address is never looked up, so no one else's name server decides
    // where it leads.
    auto type = a->host_type();
    if (type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6) return true;
    if (type != boost::urls::host_type::name) return false;
    std::string name = lower_ascii(a->encoded_host());
    if (name.back() == '.') name.pop_back();
    return name == "localhost" ||
           std::find(rule.names.begin(), rule.names.end(), name) != rule.names.end();
}

std::optional<std::string> Request::query_value(std::string_view name) const {
    std::optional<std::string> v;
    for (auto& [k, val] : query)
        if (k == name) v = val;
    return v;
}

long long Request::query_int(std::string_view name) const {
    auto v = query_value(name);
    if (!v) return 0;
    return std::stoll(*v);
}

Response json_text_response(std::string json_text, unsigned status) {
    Response r{static_cast<bhttp::status>(status), 11};
    r.set(bhttp::field::content_type, "application/json");
    r.body() = std::move(json_text);
    r.prepare_payload();
    return r;
}

Response json_response(const Doc& body, unsigned status) {
    return json_text_response(dump_json(body), status);
}

Response refuse(unsigned status, const std::string& message, ErrorForm form) {
    if (form == ErrorForm::text) return text_response(status, message, "text/plain; charset=utf-8");
    Doc d = Doc::object();
    d["detail"] = message;
    return json_response(d, status);
}

Response internal_error(const Request& req, const std::exception& e) {
    http_log()->error("Exception in {} {}: {}", std::string(req.raw.method_string()), req.path,
                      e.what());
    return refuse(500, "Internal Server Error", ErrorForm::text);
}

Response text_response(unsigned status, std::string body, std::string content_type) {
    Response r{static_cast<bhttp::status>(status), 11};
    r.set(bhttp::field::content_type, content_type);
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

std::string content_type_for(const fs::path& p) {
    std::string ext = p.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
    };
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

Role required_role(const Route& r) {
    if (r.role) return *r.role;
    return r.method == bhttp::verb::get ? Role::viewer : Role::operator_;
}

namespace {

// The refusal of a request whose Host this server does not answer to.
std::optional<Response> host_refusal(const App& app, const RawRequest& raw) {
    if (host_allowed(app.hosts, raw[bhttp::field::host]) &&
        !(app.hosts.enabled && raw.count(bhttp::field::host) > 1))
        return std::nullopt;
    return wrong_host(raw[bhttp::field::host]);
}

// The route whose pattern and method the request matches, with its path
// parameters; nullptr when none does, with the methods of the routes whose
// pattern matched (for the 405's Allow).
const Route* match_route(const App& app, const std::vector<std::string_view>& segs,
                         bhttp::verb method, std::map<std::string, std::string>& params,
                         std::vector<bhttp::verb>& path_methods) {
    const bool presplit = app.route_segments.size() == app.routes.size();
    for (std::size_t i = 0; i < app.routes.size(); ++i) {
        const Route& r = app.routes[i];
        bool matched = presplit ? match_pattern(app.route_segments[i], segs, params)
                                : match_pattern(split_path(r.pattern), segs, params);
        if (!matched) continue;
        // HEAD is answered as GET; the session leaves the body out.
        if (r.method == method || (method == bhttp::verb::head && r.method == bhttp::verb::get))
            return &r;
        path_methods.push_back(r.method);
    }
    return nullptr;
}

// The refusal of a request of another site, or of a caller without the
// route's role (App::admit also names the caller).
std::optional<Response> admission_refusal(const App& app, const Route& r, Request& req) {
    if (req.raw.method() == bhttp::verb::post) {
        if (auto refusal = cross_site_refusal(req.raw)) return refusal;
    }
    if (app.admit) return app.admit(r, req);
    return std::nullopt;
}

// The refusal of query parameters the route does not accept.
std::optional<Response> query_refusal(const Route& r, const Request& req) {
    for (const QueryParam& q : r.query) {
        auto v = req.query_value(q.name);
        if (!v) {
            if (q.required) return refuse(422, "missing query parameter: " + q.name);
            continue;
        }
        if (q.type == ParamType::integer && !is_integer_text(*v))
            return refuse(422, "query parameter " + q.name + " must be an integer");
    }
    return std::nullopt;
}

// Reads the JSON object a route declares into req.body; the refusal when
// the body is not one.
std::optional<Response> read_json_body(Request& req) {
    // A page of another site can only post JSON without a preflight as
    // text/plain: the media type is part of the refusal of cross-site
    // requests.
    if (!is_json_media_type(req.raw[bhttp::field::content_type]))
        return refuse(415,
                      "the request body must be JSON sent with Content-Type: application/json");
    Doc body;
    try {
        body = Doc::parse(req.raw.body());
    } catch (const nlohmann::json::out_of_range&) {
        // Valid JSON whose number does not fit a double (1e999).
        return refuse(400, "a number in the request body is out of range");
    } catch (const nlohmann::json::exception&) {
        body = Doc();
    }
    if (!body.is_object()) return refuse(422, "request body must be a JSON object");
    req.body = std::move(body);
    return std::nullopt;
}

// The answer to a path no route took: a 405 naming the path's methods, a
// static file, or 404.
Response unrouted_answer(const App& app, const std::vector<std::string_view>& segs,
                         const Request& req, const std::vector<bhttp::verb>& path_methods) {
    if (!path_methods.empty()) return method_not_allowed(allow_text(path_methods));
    const bhttp::verb method = req.raw.method();
    auto file = static_file(app, segs);
    // Only a path that names a file has methods to list.
    if (method != bhttp::verb::get && method != bhttp::verb::head)
        return file ? method_not_allowed("GET, HEAD") : not_found();
    if (!file) return not_found();
    // On the session's strand, a worker: never on the loop.
    auto answer = file_answer(*file, req.raw);
    return answer ? std::move(*answer) : not_found();
}

}  // namespace

Dispatch dispatch(const App& app, Request& req) {
    Dispatch d;
    if ((d.answer = host_refusal(app, req.raw))) return d;
    auto parsed = boost::urls::parse_origin_form(req.raw.target());
    if (!parsed) {
        d.answer = refuse(400, "Bad request target");
        return d;
    }
    req.path = parsed->path();
    req.query.clear();
    for (auto qp : parsed->params())
        req.query.emplace_back(std::string(qp.key), std::string(qp.value));
    auto segs = split_path(parsed->encoded_path());

    std::map<std::string, std::string> params;
    std::vector<bhttp::verb> path_methods;  // of the routes whose pattern matched
    const Route* r = match_route(app, segs, req.raw.method(), params, path_methods);
    if (!r) {
        d.answer = unrouted_answer(app, segs, req, path_methods);
        return d;
    }
    // Request validation, before the handler runs.
    if ((d.answer = admission_refusal(app, *r, req))) return d;
    if ((d.answer = query_refusal(*r, req))) return d;
    if (r->json_body && (d.answer = read_json_body(req))) return d;
    req.params = std::move(params);
    d.route = r;
    return d;
}

namespace {

// Bytes the kernel still holds for the socket (not yet taken by the peer);
// nothing where the platform does not tell.
std::optional<int> unsent_bytes(StreamSocket& sock) {
#ifdef __linux__
    int n = 0;
    if (::ioctl(sock.native_handle(), SIOCOUTQ, &n) == 0) return n;
#endif
    (void)sock;
    return std::nullopt;
}

}  // namespace

template <class Executor>
asio::awaitable<beast::error_code, Executor> write_with_progress(
    StreamSocket& sock, std::vector<asio::const_buffer> bufs,
    std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    const asio::use_awaitable_t<Executor> here;
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, Executor>
        timer(co_await asio::this_coro::executor);
    std::size_t first = 0;  // bufs before this one are sent
    while (true) {
        while (first < bufs.size() && bufs[first].size() == 0) ++first;
        if (first == bufs.size()) co_return beast::error_code{};
        // One write_some at a time, each given the whole limit: the limit
        // measures progress, not the whole transfer.
        timer.expires_after(limit);
        auto rest = std::span(bufs).subspan(first, std::min<std::size_t>(bufs.size() - first, 64));
        auto queued = unsent_bytes(sock);
        auto r = co_await (sock.async_write_some(rest, asio::as_tuple(here)) ||
                           timer.async_wait(asio::as_tuple(here)));
        if (r.index() == 1) {
            // A large send buffer wakes the writer only once much of it has
            // drained: bytes the peer took meanwhile are progress too.
            auto now = unsent_bytes(sock);
            if (queued && now && *now < *queued) continue;
            co_return beast::error_code(asio::error::timed_out);
        }
        auto [ec, n] = std::get<0>(r);
        if (ec) co_return ec;
        for (; n > 0; ++first) {
            std::size_t take = std::min(n, bufs[first].size());
            bufs[first] += take;
            n -= take;
            if (bufs[first].size() > 0) break;
        }
    }
}

template asio::awaitable<beast::error_code, asio::any_io_executor> write_with_progress(
    StreamSocket&, std::vector<asio::const_buffer>, std::chrono::steady_clock::duration);
template OnStrand<beast::error_code> write_with_progress(StreamSocket&,
                                                         std::vector<asio::const_buffer>,
                                                         std::chrono::steady_clock::duration);

namespace {

// Sends a streamed answer; false when the connection cannot be kept (a
// failed write, a source that failed part-way, or a body sent up to the close).
// The next piece of a body, or nullopt when its source failed (logged).
// Run where its reads belong; the exception does not leave that thread.
std::optional<std::string_view> next_piece(BodySource& body) {
    try {
        return body.next();
    } catch (const std::exception& e) {
        http_log()->error("streamed answer cut short: {}", e.what());
        return std::nullopt;
    }
}
// The same on the heavy pool.
asio::awaitable<std::optional<std::string_view>> next_piece_there(BodySource& body) {
    co_return next_piece(body);
}

// heavy: the pool on which the body's pieces are read, if not here.
OnStrand<bool> send_streamed(Stream& stream, Streamed s, unsigned version, bool keep_alive,
                             bool head_only, std::chrono::steady_clock::duration limit,
                             asio::thread_pool* heavy) {
    Response& h = s.head;
    h.version(version);
    h.body().clear();
    const bool chunked = !s.length && version >= 11;
    if (!s.length && !chunked) keep_alive = false;  // HTTP/1.0: the close ends the body
    h.keep_alive(keep_alive);
    if (s.length)
        h.content_length(*s.length);
    else if (chunked)
        h.chunked(true);
    else
        h.erase(bhttp::field::content_length);
    std::ostringstream os;
    os << h.base();
    std::string header = os.str();
    auto& sock = stream.socket();
    // Buffer lists are built before each co_await: GCC 12 cannot keep an
    // initializer list's array in a coroutine frame.
    std::vector<asio::const_buffer> head_bufs(1, asio::buffer(header));
    if (auto ec = co_await write_with_progress<SessionExecutor>(sock, std::move(head_bufs), limit))
        co_return false;
    if (head_only) co_return keep_alive;
    std::uint64_t sent = 0;
    while (true) {
        // No co_await inside ?: : GCC 12 destroys such a temporary twice.
        std::optional<std::string_view> next;
        if (heavy)
            next = co_await asio::co_spawn(*heavy, next_piece_there(*s.body), on_strand);
        else
            next = next_piece(*s.body);
        if (!next) co_return false;  // no last chunk: the reader sees the body is incomplete
        std::string_view piece = *next;
        if (piece.empty()) break;
        if (s.length && sent + piece.size() > *s.length) {
            http_log()->error("streamed answer longer than announced");
            co_return false;
        }
        sent += piece.size();
        std::string size_line(24, '\0');
        char* end = std::to_chars(size_line.data(), size_line.data() + 16, piece.size(), 16).ptr;
        size_line.resize(static_cast<std::size_t>(end - size_line.data()));
        size_line += "\r\n";
        std::vector<asio::const_buffer> bufs;
        if (chunked) bufs.push_back(asio::buffer(size_line));
        bufs.push_back(asio::buffer(piece.data(), piece.size()));
        if (chunked) bufs.push_back(asio::buffer("\r\n", 2));
        if (auto ec = co_await write_with_progress<SessionExecutor>(sock, std::move(bufs), limit))
            co_return false;
    }
    if (s.length && sent != *s.length) {
        http_log()->error("streamed answer shorter than announced");
        co_return false;
    }
    if (chunked) {
        std::vector<asio::const_buffer> last(1, asio::buffer("0\r\n\r\n", 5));
        if (auto ec = co_await write_with_progress<SessionExecutor>(sock, std::move(last), limit))
            co_return false;
    }
    co_return keep_alive;
}

// The answer of a handler that returns a whole one. Sessions run on strands
// of the worker pool; handlers of the loop hop onto it and the session
// resumes on its strand once they are done.
OnStrand<Response> run_route(const Route& r, Request& req, const asio::any_io_executor& loop) {
    // A fault of a loop handler is answered on the loop: the exception is not
    // carried to the session's thread, since std::runtime_error's message is
    // a reference-counted string whose count the sanitizers cannot follow.
    auto on_loop = [&]() -> asio::awaitable<Response> {
        try {
            if (auto* h = std::get_if<AsyncOnLoop>(&r.handler)) co_return co_await h->fn(req);
            co_return std::get<OnLoop>(r.handler).fn(req);
        } catch (const std::exception& e) {
            co_return internal_error(req, e);
        }
    };
    if (std::holds_alternative<AsyncOnLoop>(r.handler) || std::holds_alternative<OnLoop>(r.handler))
        co_return co_await asio::co_spawn(loop, on_loop(), on_strand);
    co_return std::get<OnWorker>(r.handler).fn(req);
}

// A served connection as the table of connections sees it.
struct Slot {
    asio::ip::address client;
    asio::any_io_executor strand;
    // On the session's strand: the session's stream and buffer while it runs.
    Stream* stream = nullptr;
    const beast::flat_buffer* buffer = nullptr;
    // Under Connections::m: waiting for the next request of a kept-alive
    // connection, at this place of the idle list.
    bool idle = false;
    std::list<std::shared_ptr<Slot>>::iterator idle_at;
};

// Handlers of heavy routes on the heavy pool: a fault is answered there, so
// that no exception crosses to the session's thread.
asio::awaitable<Response> run_heavy(const OnWorker& h, Request& req) {
    try {
        co_return h.fn(req);
    } catch (const std::exception& e) {
        co_return internal_error(req, e);
    }
}
// Fills out rather than returning the answer: GCC 12 frees a Streamed
// carried through co_spawn's completion twice.
asio::awaitable<void> run_heavy_streamed(const StreamedOnWorker& h, Request& req,
                                         std::optional<Streamed>& out) {
    try {
        out.emplace(h.fn(req));
    } catch (const std::exception& e) {
        out.emplace(Streamed{internal_error(req, e), nullptr, std::nullopt});
    }
    co_return;
}

// The places of heavy answers: at most at_once in progress, queue more
// waiting for one in their order of arrival.
struct HeavyGate {
    HeavyGate(const ServerOptions& o)
        : pool(std::max<std::size_t>(o.heavy_threads, 1)),
          at_once(std::max<std::size_t>(o.heavy_at_once, 1)),
          queue(o.heavy_queue),
          wait(o.heavy_wait) {}
    struct Waiter {
        explicit Waiter(const SessionExecutor& ex) : timer(ex) {}
        // Cancelled when the place is handed over.
        asio::basic_waitable_timer<std::chrono::steady_clock,
                                   asio::wait_traits<std::chrono::steady_clock>, SessionExecutor>
            timer;
        bool granted = false;  // under m
    };
    asio::thread_pool pool;
    const std::size_t at_once, queue;
    const std::chrono::milliseconds wait;
    std::mutex m;
    std::size_t in_progress = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;

    // Whether a place was had (at once, or within the wait).
    OnStrand<bool> take() {
        std::shared_ptr<Waiter> w;
        {
            std::lock_guard lk(m);
            if (in_progress < at_once) {
                ++in_progress;
                co_return true;
            }
            if (waiting.size() >= queue) co_return false;
            w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
            w->timer.expires_after(wait);
            waiting.push_back(w);
        }
        co_await w->timer.async_wait(asio::as_tuple(on_strand));
        std::lock_guard lk(m);
        if (w->granted) co_return true;
        waiting.erase(std::find(waiting.begin(), waiting.end(), w));
        co_return false;
    }
    // Hands the place to the first waiting, else frees it.
    void give_back() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lk(m);
            if (waiting.empty()) {
                --in_progress;
                return;
            }
            next = waiting.front();
            waiting.pop_front();
            next->granted = true;
        }
        asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
    }
    // The server's stop: every request still waiting for a place is refused.
    void refuse_waiting() {
        std::vector<std::shared_ptr<Waiter>> all;
        {
            std::lock_guard lk(m);
            all.assign(waiting.begin(), waiting.end());
        }
        for (auto& w : all) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    }
};

// The heavy work of the sessions of a worker pool, as a service of that
// pool: the pool's end joins its threads before the strands they complete to
// go, so no completion outlives the sessions' executors.
class HeavyService : public asio::execution_context::service {
  public:
    using key_type = HeavyService;
    static inline asio::execution_context::id id;
    explicit HeavyService(asio::execution_context& ctx) : service(ctx) {}
    std::unique_ptr<HeavyGate> gate;  // made by the first serve() on the pool

  private:
    void shutdown() override {
        if (gate) gate->pool.join();
    }
};

class HeavyPlace {
  public:
    explicit HeavyPlace(HeavyGate& g) : g_(&g) {}
    HeavyPlace(const HeavyPlace&) = delete;
    HeavyPlace& operator=(const HeavyPlace&) = delete;
    ~HeavyPlace() { g_->give_back(); }

  private:
    HeavyGate* g_;
};

Response busy_refusal() {
    Response r = refuse(503, "Busy with other exports and history requests; try again shortly.\n",
                        ErrorForm::text);
    r.set(bhttp::field::retry_after, "5");
    return r;
}

// Open connections, counted by the acceptor and the sessions, which run on
// strands of their own. One client (an address; loopback too) holds at most
// per_client of them, so that it cannot shut the others out. At either cap a
// new connection takes the place of the longest idle kept-alive one (of the
// same client at its own cap), and near it the header time-out is short.
struct Connections {
    std::size_t cap = 0;  // in force (ServerOptions and the descriptor limit)
    std::size_t per_client = 0;
    std::atomic<std::size_t> refusing{0};  // past a cap, being answered 503
    std::mutex m;
    std::size_t open = 0;
    std::map<asio::ip::address, std::size_t> clients;  // open per address
    std::list<std::shared_ptr<Slot>> idle;             // longest idle first
    // Every place and the strand its session runs on, for the server's stop.
    std::map<Slot*, std::pair<std::weak_ptr<Slot>, asio::any_io_executor>> tracked;

    void track(const std::shared_ptr<Slot>& s, asio::any_io_executor session_strand) {
        if (!s) return;
        std::lock_guard lk(m);
        tracked[s.get()] = {s, std::move(session_strand)};
    }

    bool near_cap(const asio::ip::address& a) {
        std::lock_guard lk(m);
        auto it = clients.find(a);
        std::size_t mine = it == clients.end() ? 0 : it->second;
        return open * 4 >= cap * 3 || mine * 4 >= per_client * 3;
    }
    void set_idle(const std::shared_ptr<Slot>& s, bool idle_now) {
        std::lock_guard lk(m);
        if (s->idle == idle_now) return;
        if (idle_now)
            s->idle_at = idle.insert(idle.end(), s);
        else
            idle.erase(s->idle_at);
        s->idle = idle_now;
    }
    // Takes a place for a new connection of client a; nullptr past the caps.
    std::shared_ptr<Slot> admit(const asio::ip::address& a) {
        std::shared_ptr<Slot> victim;
        {
            std::lock_guard lk(m);
            std::size_t& mine = clients[a];
            const bool client_full = mine >= per_client;
            if (client_full || open >= cap) {
                auto it = std::find_if(idle.begin(), idle.end(), [&](const auto& s) {
                    return !client_full || s->client == a;
                });
                if (it == idle.end()) {
                    if (mine == 0) clients.erase(a);
                    return nullptr;
                }
                victim = *it;
                victim->idle = false;
                idle.erase(it);
            }
            ++mine;
            ++open;
        }
        if (victim) {
            // Closed on its strand, unless a request began to arrive meanwhile.
            asio::post(victim->strand, [victim] {
                if (victim->stream && victim->buffer->size() == 0) victim->stream->cancel();
            });
        }
        auto slot = std::make_shared<Slot>();
        slot->client = a;
        return slot;
    }
    void leave(const std::shared_ptr<Slot>& s) {
        std::lock_guard lk(m);
        if (s->idle) idle.erase(s->idle_at);
        s->idle = false;
        auto it = clients.find(s->client);
        if (it != clients.end() && --it->second == 0) clients.erase(it);
        --open;
        tracked.erase(s.get());
    }
};

// Connections past a cap answered 503 at once at most; any more are closed
// unanswered. Each gets this long to send its request.
constexpr std::size_t kRefusingAtOnce = 16;
constexpr std::chrono::seconds kRefusalTimeout{2};

// Gives back the place a session holds, however its frame ends.
class Place {
  public:
    Place(Connections& c, std::shared_ptr<Slot> slot) : c_(&c), slot_(std::move(slot)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
        if (slot_) {
            slot_->stream = nullptr;
            c_->leave(slot_);
        } else {
            c_->refusing.fetch_sub(1);
        }
    }

  private:
    Connections* c_;
    std::shared_ptr<Slot> slot_;
};

// Request line and header fields together at most (Beast's default).
constexpr std::size_t kHeaderLimit = 8 * 1024;

// Whether a request whose header did not fit was held up by its target.
bool target_too_long(const bhttp::request_parser<bhttp::string_body>& parser,
                     const beast::flat_buffer& buffer, std::size_t limit) {
    // Once the request line is read, the parser knows its target.
    if (!parser.get().target().empty()) return parser.get().target().size() > limit;
    // Otherwise the request line alone is longer than the header limit.
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    data = data.substr(0, kHeaderLimit);
    return data.find("\r\n") == std::string_view::npos && data.find(' ') != std::string_view::npos;
}

// Reads one request: the header, a 100 Continue when the client waits for
// one before it sends its body, then the body.
OnStrand<beast::error_code> read_request(Stream& stream, beast::flat_buffer& buffer,
                                         bhttp::request_parser<bhttp::string_body>& parser) {
    auto [ec, n] =
        co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(on_strand));
    (void)n;
    if (ec || parser.is_done()) co_return ec;
    const auto& head = parser.get();
    if (head.version() >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        auto [wec, wn] = co_await bhttp::async_write(stream, cont, asio::as_tuple(on_strand));
        (void)wn;
        if (wec) co_return wec;
    }
    auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(on_strand));
    (void)bn;
    co_return bec;
}

// Largest answer buffer a connection keeps for its next request.
constexpr std::size_t kSpareLimit = 64 * 1024;

// What every request of a connection needs of the server.
struct SessionContext {
    App& app;
    const asio::any_io_executor& loop;
    const ServerOptions& opt;
    Connections& conns;
    HeavyGate& heavy;
};

// The client's "host:port" as a request carries it; empty when unknown.
std::string peer_text(const StreamSocket& sock) {
    boost::system::error_code ec;
    const auto ep = sock.remote_endpoint(ec);
    if (ec) return {};
    const auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
           std::to_string(ep.port());
}

// How long the next request may take to arrive: short past a cap, and
// shorter near one, so that connections that send nothing leave soon.
std::chrono::milliseconds request_timeout(const SessionContext& c, const asio::ip::address& client,
                                          bool over_cap) {
    if (over_cap) return std::min<std::chrono::milliseconds>(c.opt.header_timeout, kRefusalTimeout);
    if (c.conns.near_cap(client)) return std::min(c.opt.header_timeout, c.opt.busy_header_timeout);
    return c.opt.header_timeout;
}

// After a request that could not be read: a malformed one gets its answer
// before the close; a peer that went away or timed out does not.
OnStrand<void> answer_unreadable(Stream& stream, beast::error_code ec,
                                 const bhttp::request_parser<bhttp::string_body>& parser,
                                 const beast::flat_buffer& buffer, const ServerOptions& opt) {
    unsigned status = 0;
    if (ec == bhttp::error::header_limit)
        status = target_too_long(parser, buffer, opt.target_limit) ? 414 : 431;
    else if (ec == bhttp::error::body_limit)
        status = 413;
    else if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
             ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
        status = 400;
    if (!status) co_return;
    Response r = refuse(status, status == 431   ? "Request header too large"
                                : status == 414 ? "Request target too long"
                                : status == 413 ? "Request body too large"
                                                : "Bad request");
    r.keep_alive(false);
    stream.expires_after(std::chrono::seconds(5));
    co_await bhttp::async_write(stream, r, asio::as_tuple(on_strand));
}

// The route of a request read whole, or the answer that refuses it.
Dispatch route_of(const SessionContext& c, Request& req, bool over_cap) {
    Dispatch d;
    if (over_cap)
        d.answer = refuse(503, "Too many open connections; try again shortly.\n", ErrorForm::text);
    else if (req.raw.target().size() > c.opt.target_limit)
        d.answer = refuse(414, "Request target too long");
    else
        d = dispatch(c.app, req);
    return d;
}

// Hands the connection to a stream handler, on the loop with the bus it
// reads; the session waits on its strand without touching the socket.
OnStrand<void> run_stream(const StreamOnLoop& h, const SessionContext& c, Request& req,
                          Stream& stream) {
    stream.expires_never();
    try {
        co_await asio::co_spawn(c.loop, h.fn(req, stream), on_strand);
    } catch (const std::exception& e) {
        http_log()->error("stream {} failed: {}", req.path, e.what());
    }
}

// Runs the route's handler where its kind says. A streamed answer with a
// body is sent here, its heavy place held meanwhile: the result is then
// whether the connection is kept. Otherwise res holds the whole answer.
OnStrand<std::optional<bool>> run_handler(const Route& route, const SessionContext& c, Request& req,
                                          Stream& stream, Response& res, unsigned version,
                                          bool keep_alive) {
    // Refusals are the handlers' answers; an exception that still escapes
    // one is a fault, answered here and nowhere else.
    std::optional<Streamed> answer;
    std::optional<HeavyPlace> place_of_heavy;  // held until the answer is sent
    const bool is_heavy = route.heavy;
    bool placed = false;
    if (is_heavy) placed = co_await c.heavy.take();
    if (placed) place_of_heavy.emplace(c.heavy);
    if (is_heavy && !placed) {
        res = busy_refusal();
        co_return std::nullopt;
    }
    try {
        auto* sh = std::get_if<StreamedOnWorker>(&route.handler);
        auto* wh = std::get_if<OnWorker>(&route.handler);
        // The body is read as it is sent, where the handler ran.
        if (sh && is_heavy)
            co_await asio::co_spawn(c.heavy.pool, run_heavy_streamed(*sh, req, answer), on_strand);
        else if (sh)
            answer = sh->fn(req);
        else if (wh && is_heavy)
            res = co_await asio::co_spawn(c.heavy.pool, run_heavy(*wh, req), on_strand);
        else if (wh)
            res = wh->fn(req);  // here, on the session's strand: no frame of its own
        else
            res = co_await run_route(route, req, c.loop);
    } catch (const std::exception& e) {
        res = internal_error(req, e);
    }
    if (answer && answer->body) {
        stream.expires_never();
        co_return co_await send_streamed(
            stream, std::move(*answer), version, keep_alive, req.raw.method() == bhttp::verb::head,
            c.opt.send_progress_timeout, is_heavy ? &c.heavy.pool : nullptr);
    }
    if (answer) res = std::move(answer->head);
    co_return std::nullopt;
}

// Sends a whole answer (the audit hook sees it first); false when the
// connection ends after it.
OnStrand<bool> send_whole(const SessionContext& c, Stream& stream, const Request& req,
                          const Route* route, Response& res, unsigned version, bool keep_alive) {
    const bhttp::verb m = req.raw.method();
    if (c.app.after_change && m != bhttp::verb::get && m != bhttp::verb::head)
        c.app.after_change(req, route, res);
    res.version(version);
    res.keep_alive(keep_alive);
    if (m == bhttp::verb::head) {
        res.prepare_payload();
        res.body().clear();
    }
    stream.expires_after(std::chrono::seconds(60));
    auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(on_strand));
    (void)wn;
    co_return !wec && keep_alive;
}

// A Fixed route's answer as serve() made it.
const Response& fixed_answer(const App& app, const Route& route) {
    return app.route_answers.at(static_cast<std::size_t>(&route - app.routes.data()));
}

// A Fixed route's bytes, when this request takes them as they are.
const std::string* fixed_bytes(const App& app, const Route& route, const Request& req,
                               bool keep_alive) {
    if (!std::holds_alternative<Fixed>(route.handler) || !keep_alive || req.raw.version() != 11 ||
        req.raw.method() != bhttp::verb::get)
        return nullptr;
    return &app.route_bytes.at(static_cast<std::size_t>(&route - app.routes.data()));
}

// Sends bytes serialised beforehand; false when the write failed.
OnStrand<bool> send_bytes(Stream& stream, const std::string& bytes) {
    stream.expires_after(std::chrono::seconds(60));
    auto [wec, wn] =
        co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(on_strand));
    (void)wn;
    co_return !wec;
}

// The request the parser read, with what the connection knows of it; its
// buffer takes the previous answer's body (emptied) for the handler.
Request request_of(bhttp::request_parser<bhttp::string_body>& parser,
                   const asio::ip::address& client, const std::string& peer, bool tls,
                   std::string& spare) {
    Request req;
    req.client = client;
    req.raw = parser.release();
    req.peer = peer;
    req.tls = tls;
    req.buffer = std::move(spare);
    req.buffer.clear();
    return req;
}

// slot: the connection's place; null when it came past a cap: its request is
// then read (so that the client sees the answer, not a reset) and answered 503.
// tls_peer: the client's "host:port" of a connection that came over TLS
// (the socket is then the TLS front's inner end, which has no address).
OnStrand<void> session(App& app, asio::any_io_executor loop, ServerOptions opt,
                       std::shared_ptr<Connections> conns, HeavyGate& heavy,
                       std::shared_ptr<Slot> slot, asio::ip::address client, StreamSocket sock,
                       std::optional<std::string> tls_peer = {}) {
    const bool over_cap = !slot;
    Place place(*conns, slot);
    const SessionContext c{app, loop, opt, *conns, heavy};
    const std::string peer = tls_peer ? *tls_peer : peer_text(sock);
    Stream stream(std::move(sock));
    beast::flat_buffer buffer;
    if (slot) {
        slot->strand = co_await asio::this_coro::executor;
        slot->stream = &stream;
        slot->buffer = &buffer;
    }
    std::string spare;  // the last answer's body, handed to the next handler
    for (bool first = true;; first = false) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(opt.body_limit);
        parser.header_limit(kHeaderLimit);
        // The whole request must arrive within the time-out: a slow client is
        // dropped and, being one coroutine among many, holds nobody up.
        stream.expires_after(request_timeout(c, client, over_cap));
        // A kept-alive connection waiting for its next request may give its
        // place to a new one.
        if (slot && !first) conns->set_idle(slot, true);
        auto ec = co_await read_request(stream, buffer, parser);
        if (slot) conns->set_idle(slot, false);
        if (ec) {
            co_await answer_unreadable(stream, ec, parser, buffer, opt);
            break;
        }
        Request req = request_of(parser, client, peer, tls_peer.has_value(), spare);
        const bool keep_alive = req.raw.keep_alive() && !over_cap;
        const unsigned version = req.raw.version();
        Dispatch d = route_of(c, req, over_cap);
        Response res;
        if (d.answer) {
            res = std::move(*d.answer);
        } else if (const std::string* bytes = fixed_bytes(app, *d.route, req, keep_alive)) {
            if (!co_await send_bytes(stream, *bytes)) break;
            spare = std::move(req.buffer);
            continue;
        } else if (std::holds_alternative<Fixed>(d.route->handler)) {
            res = fixed_answer(app, *d.route);
        } else if (auto* h = std::get_if<StreamOnLoop>(&d.route->handler)) {
            co_await run_stream(*h, c, req, stream);
            break;
        } else {
            auto kept = co_await run_handler(*d.route, c, req, stream, res, version, keep_alive);
            if (kept) {
                if (!*kept) break;
                continue;
            }
        }
        if (!co_await send_whole(c, stream, req, d.route, res, version, keep_alive)) break;
        // Kept unless large (a big answer's buffer is not held by an idle connection).
        if (res.body().capacity() <= kSpareLimit) spare = std::move(res.body());
    }
    beast::error_code ignored;
    stream.socket().shutdown(StreamSocket::shutdown_send, ignored);
}

// Children (ping, the browser) must not inherit the server's sockets: a
// browser started while the monitor runs would otherwise keep port 8000 open
// after the monitor ends.
template <class NativeHandle>
void no_inherit(NativeHandle h) {
#ifdef _WIN32
    ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(h)), HANDLE_FLAG_INHERIT,
                           0);
#else
    ::fcntl(h, F_SETFD, ::fcntl(h, F_GETFD) | FD_CLOEXEC);
#endif
}

using SessionStrand = SessionExecutor;

// Accepts one connection, its socket on strand, close-on-exec.
asio::awaitable<std::tuple<boost::system::error_code, StreamSocket>> accept_one(
    tcp::acceptor& acceptor, const SessionStrand& strand) {
#ifdef __linux__
    // accept4 makes the socket close-on-exec at once: a child started on
    // another thread at that moment cannot inherit it either.
    while (true) {
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            StreamSocket sock(strand);
            boost::system::error_code ec;
            sock.assign(acceptor.local_endpoint().protocol(), fd, ec);
            if (ec) ::close(fd);
            co_return std::tuple{ec, std::move(sock)};
        }
        int err = errno;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err != EAGAIN && err != EWOULDBLOCK)
            co_return std::tuple{boost::system::error_code(err, boost::system::system_category()),
                                 StreamSocket(strand)};
        auto [wec] =
            co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(use_awaitable));
        if (wec) co_return std::tuple{wec, StreamSocket(strand)};
    }
#else
    auto [ec, sock] = co_await acceptor.async_accept(strand, asio::as_tuple(use_awaitable));
    if (!ec) no_inherit(sock.native_handle());
    co_return std::tuple{ec, std::move(sock)};
#endif
}

// The acceptor runs on a strand of the worker pool, off the loop: a loop
// that is busy (a long handler, a large snapshot) delays neither /healthz nor
// new connections. Each connection's I/O runs on a strand of its own.
#ifdef K418_HAVE_TLS
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using LocalSocket = asio::local::stream_protocol::socket;

// A plain request on the TLS port: answered 308 to the same target over
// https (a Host this server answers to only), then closed.
asio::awaitable<void> redirect_to_https(const App& app, ServerOptions opt, tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    stream.expires_after(opt.header_timeout);
    auto [ec, n] =
        co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
    (void)n;
    if (ec) co_return;
    const auto& req = parser.get();
    const std::string host(req[bhttp::field::host]);
    Response res;
    if (host.empty() || !host_allowed(app.hosts, host)) {
        res = wrong_host(host);
    } else {
        const std::string to = "https://" + host + std::string(req.target());
        res = text_response(308, "Ce poste répond en HTTPS : " + to + "\n",
                            "text/plain; charset=utf-8");
        res.set(bhttp::field::location, to);
    }
    res.version(req.version());
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(5));
    co_await bhttp::async_write(stream, res, asio::as_tuple(use_awaitable));
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Decrypted bytes from the client to the session's end, then its end of
// file.
asio::awaitable<void> tls_to_inner(TlsStream& tls, LocalSocket& inner) {
    std::vector<char> buf(16384);
    for (;;) {
        auto [ec, n] =
            co_await tls.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        if (ec) break;
        auto [wec, wn] = co_await asio::async_write(inner, asio::buffer(buf.data(), n),
                                                    asio::as_tuple(use_awaitable));
        (void)wn;
        if (wec) break;
    }
    beast::error_code ignored;
    inner.shutdown(LocalSocket::shutdown_send, ignored);
}

// The session's answers to the client, each write bounded like the
// session's own (a client that stops reading is dropped).
asio::awaitable<void> inner_to_tls(TlsStream& tls, LocalSocket& inner,
                                   std::chrono::milliseconds limit) {
    std::vector<char> buf(65536);
    for (;;) {
        auto [ec, n] =
            co_await inner.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        if (ec) break;
        tls.next_layer().expires_after(limit);
        auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(buf.data(), n),
                                                    asio::as_tuple(use_awaitable));
        (void)wn;
        if (wec) break;
        tls.next_layer().expires_never();
    }
}

// A connection of the TLS port. Its first byte tells a TLS handshake from a
// plain request (redirected). After the handshake the connection's session
// runs as for any other, on one end of a socket pair, while this front
// carries the bytes between the pair's other end and the TLS stream.
asio::awaitable<void> tls_front(App& app, asio::any_io_executor loop, ServerOptions opt,
                                std::shared_ptr<Connections> conns, HeavyGate& heavy,
                                std::shared_ptr<Slot> slot, asio::ip::address client,
                                tcp::socket sock, std::shared_ptr<asio::ssl::context> ctx,
                                asio::thread_pool& pool) {
    auto release = [&] { Place p(*conns, slot); };
    std::string peer;
    {
        boost::system::error_code pec;
        const auto ep = sock.remote_endpoint(pec);
        if (!pec)
            peer = (ep.address().is_v6() ? "[" + ep.address().to_string() + "]"
                                         : ep.address().to_string()) +
                   ":" + std::to_string(ep.port());
    }
    std::array<unsigned char, 1> first{};
    asio::steady_timer t(co_await asio::this_coro::executor, opt.header_timeout);
    using namespace asio::experimental::awaitable_operators;
    auto got = co_await (sock.async_receive(asio::buffer(first), tcp::socket::message_peek,
                                            asio::as_tuple(use_awaitable)) ||
                         t.async_wait(asio::as_tuple(use_awaitable)));
    if (got.index() != 0 || std::get<0>(std::get<0>(got)) || std::get<1>(std::get<0>(got)) == 0) {
        release();
        co_return;
    }
    if (first[0] != 0x16) {  // not a TLS handshake record
        release();
        co_await redirect_to_https(app, opt, std::move(sock));
        co_return;
    }
    TlsStream tls(std::move(sock), *ctx);
    tls.next_layer().expires_after(opt.header_timeout);
    auto [hec] =
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
    if (hec) {
        release();
        co_return;
    }
    tls.next_layer().expires_never();
    auto session_strand = asio::make_strand(pool);
    LocalSocket outer(co_await asio::this_coro::executor), pair_end(session_strand);
    asio::local::connect_pair(outer, pair_end);
    no_inherit(outer.native_handle());
    no_inherit(pair_end.native_handle());
    StreamSocket inner(session_strand);
    inner.assign(tcp::v4(), pair_end.release());
    conns->track(slot, session_strand);
    asio::co_spawn(session_strand,
                   session(app, loop, opt, conns, heavy, slot, client, std::move(inner), peer),
                   [](std::exception_ptr e) {
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                           http_log()->error("session ended with an error: {}", x.what());
                       }
                   });
    co_await (tls_to_inner(tls, outer) || inner_to_tls(tls, outer, opt.send_progress_timeout));
    tls.next_layer().expires_after(std::chrono::seconds(2));
    co_await tls.async_shutdown(asio::as_tuple(use_awaitable));
}
#endif

#ifdef K418_HAVE_TLS
using TlsContext = asio::ssl::context;
#else
struct TlsContext {};
#endif

asio::awaitable<void> accept_loop(App& app, asio::any_io_executor loop, asio::thread_pool& pool,
                                  ServerOptions opt, std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<Connections> conns, HeavyGate& heavy,
                                  std::shared_ptr<TlsContext> tls) {
#ifndef K418_HAVE_TLS
    (void)tls;  // serve() refuses the keys in this build
#endif
    auto ex = co_await asio::this_coro::executor;
    bool failing = false;
    while (true) {
        SessionStrand strand = asio::make_strand(pool);
        std::optional<asio::awaitable<void>> next_tls;
        std::optional<OnStrand<void>> next;
        {
            auto [ec, sock] = co_await accept_one(*acceptor, strand);
            if (ec) {
                // Closed by the server's stop.
                if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
                // Out of descriptors and the like: keep serving the others.
                if (!failing) http_log()->warn("cannot accept connections: {}", ec.message());
                failing = true;
                asio::steady_timer t(ex, std::chrono::milliseconds(50));
                co_await t.async_wait(asio::as_tuple(use_awaitable));
                continue;
            }
            if (failing) http_log()->info("accepting connections again");
            failing = false;
            boost::system::error_code pec;
            asio::ip::address client = sock.remote_endpoint(pec).address();
            if (client.is_v6() && client.to_v6().is_v4_mapped())
                client = asio::ip::make_address_v4(asio::ip::v4_mapped, client.to_v6());
            std::shared_ptr<Slot> slot = conns->admit(client);
            if (!slot && conns->refusing.fetch_add(1) >= kRefusingAtOnce) {
                conns->refusing.fetch_sub(1);
                continue;  // the socket closes here
            }
#ifdef K418_HAVE_TLS
            if (tls)
                next_tls.emplace(tls_front(app, loop, opt, conns, heavy, slot, client,
                                           std::move(sock), tls, pool));
            else
#endif
            {
                conns->track(slot, strand);
                next.emplace(session(app, loop, opt, conns, heavy, slot, client, std::move(sock)));
            }
        }
        // The moved-from socket, with its copy of the session's executor, is
        // gone before the session starts: no copy of it outlives the hand-over
        // on this thread.
        auto logged = [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                http_log()->error("session ended with an error: {}", x.what());
            }
        };
        if (next_tls)
            asio::co_spawn(strand, std::move(*next_tls), logged);
        else
            asio::co_spawn(strand, std::move(*next), logged);
    }
}

// The server's stop: no connection is accepted any more; every open one
// stops reading (an idle one and an event stream see the end of their input
// and end, an answer in progress is still written), and after grace those
// still open are cut (their sends fail too). Returns once the acceptor and
// every session have ended. Asked again on each round, so that a session
// that had not started yet is reached as well.
asio::awaitable<void> close_server(asio::any_io_executor accept_strand,
                                   std::shared_ptr<tcp::acceptor> acceptor,
                                   std::shared_ptr<std::atomic<bool>> accepting,
                                   std::shared_ptr<Connections> conns, HeavyGate& heavy,
                                   std::chrono::milliseconds grace) {
    asio::post(accept_strand, [acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    });
    const auto cut_at = std::chrono::steady_clock::now() + grace;
    bool cutting = false, told = false;
    asio::steady_timer round(co_await asio::this_coro::executor);
    while (true) {
        if (!cutting && std::chrono::steady_clock::now() >= cut_at) {
            cutting = true;
            heavy.refuse_waiting();
        }
        std::vector<std::pair<std::weak_ptr<Slot>, asio::any_io_executor>> open;
        bool ended;
        {
            std::lock_guard lk(conns->m);
            ended = !*accepting && conns->open == 0 && conns->refusing.load() == 0;
            for (auto& [p, entry] : conns->tracked) open.push_back(entry);
        }
        if (ended) break;
        if (cutting && !told) {
            told = true;
            http_log()->warn("{} connections still open {} ms after the stop: cut", open.size(),
                             grace.count());
        }
        const auto how = cutting ? tcp::socket::shutdown_both : tcp::socket::shutdown_receive;
        for (auto& entry : open)
            asio::post(entry.second, [weak = entry.first, how] {
                // On the session's strand, where its stream is set and cleared.
                if (auto s = weak.lock(); s && s->stream) {
                    boost::system::error_code ignored;
                    s->stream->socket().shutdown(how, ignored);
#ifdef _WIN32
                    // A pending overlapped read is not woken by a shutdown.
                    if (how == tcp::socket::shutdown_both) s->stream->socket().cancel(ignored);
#endif
                }
            });
        round.expires_after(std::chrono::milliseconds(cutting ? 100 : 20));
        co_await round.async_wait(asio::as_tuple(use_awaitable));
    }
    http_log()->info("HTTP server stopped: no connection open");
}

}  // namespace

std::size_t raise_descriptor_limit() {
#ifdef _WIN32
    return 0;
#else
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    if (lim.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(lim.rlim_cur);
#endif
}

asio::awaitable<bool> serve(App& app, asio::thread_pool& pool, ServerOptions opt,
                            std::function<void(unsigned short)> on_listening) {
    auto ex = co_await asio::this_coro::executor;
    app.route_segments.clear();
    for (const Route& r : app.routes) {
        auto& v = app.route_segments.emplace_back();
        for (auto seg : split_path(r.pattern)) v.emplace_back(seg);
    }
    if (app.on_startup) co_await app.on_startup();
    app.route_answers.assign(app.routes.size(), Response{});
    app.route_bytes.assign(app.routes.size(), std::string{});
    for (std::size_t i = 0; i < app.routes.size(); ++i) {
        auto* f = std::get_if<Fixed>(&app.routes[i].handler);
        if (!f) continue;
        app.route_answers[i] = f->make();
        // Serialised as session() would send it to a keep-alive HTTP/1.1 GET.
        Response res = app.route_answers[i];
        res.version(11);
        res.keep_alive(true);
        std::ostringstream os;
        os << res;
        app.route_bytes[i] = os.str();
    }

    auto conns = std::make_shared<Connections>();
    conns->cap = std::max<std::size_t>(opt.max_connections, 1);
    conns->per_client = std::max<std::size_t>(opt.max_per_client, 1);
    if (std::size_t fds = raise_descriptor_limit()) {
        std::size_t room = fds > 2 * kDescriptorReserve ? fds - kDescriptorReserve : fds / 2;
        conns->cap = std::min(conns->cap, std::max<std::size_t>(room, 1));
    }

    auto& heavy_service = asio::use_service<HeavyService>(pool);
    const bool heavy_fresh = !heavy_service.gate;
    if (heavy_fresh) heavy_service.gate = std::make_unique<HeavyGate>(opt);
    HeavyGate* heavy = heavy_service.gate.get();
    if (heavy_fresh) {
        // Heavy work runs behind the loop and the light routes: each thread
        // lowers its priority, held until every one has taken its task.
        struct Gate {
            std::mutex m;
            std::condition_variable cv;
            std::size_t left;
        };
        const std::size_t n = std::max<std::size_t>(opt.heavy_threads, 1);
        auto all = std::make_shared<Gate>();
        all->left = n;
        for (std::size_t i = 0; i < n; ++i)
            asio::post(heavy->pool, [all] {
                platform::lower_thread_priority();
                std::unique_lock lk(all->m);
                if (--all->left == 0) all->cv.notify_all();
                all->cv.wait(lk, [&] { return all->left == 0; });
            });
    }

    std::shared_ptr<TlsContext> tls;
    if (!app.tls_cert_file.empty() || !app.tls_key_file.empty()) {
        std::string why;
        boost::system::error_code code = asio::error::operation_not_supported;
#ifdef K418_HAVE_TLS
        if (app.tls_cert_file.empty() || app.tls_key_file.empty()) {
            why = "http.tls_cert_file and http.tls_key_file go together";
            code = asio::error::invalid_argument;
        } else {
            try {
                auto c = std::make_shared<TlsContext>(asio::ssl::context::tls_server);
                c->set_options(asio::ssl::context::default_workarounds |
                               asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                               asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
                c->use_certificate_chain_file(app.tls_cert_file);
                c->use_private_key_file(app.tls_key_file, asio::ssl::context::pem);
                tls = std::move(c);
            } catch (const boost::system::system_error& e) {
                why = "cannot use " + app.tls_cert_file + " and " + app.tls_key_file + ": " +
                      e.code().message();
                code = e.code();
            }
        }
#else
        why =
            "this build serves no HTTPS: remove http.tls_cert_file and http.tls_key_file "
            "and put a reverse proxy in front of the program for HTTPS";
#endif
        if (!tls) {
            const std::string text = "cannot serve HTTPS on " + opt.address + ":" +
                                     std::to_string(opt.port) + ": " + why;
            http_log()->error("{}", text);
            if (opt.on_listen_error) opt.on_listen_error(text, code);
            co_return false;
        }
    }

    auto accept_strand = asio::make_strand(pool);
    tcp::acceptor acceptor(accept_strand);
    try {
        tcp::endpoint ep(asio::ip::make_address(opt.address), opt.port);
        acceptor.open(ep.protocol());
        no_inherit(acceptor.native_handle());
#ifdef _WIN32
        // SO_REUSEADDR on Windows lets a second program bind the port while
        // this one listens on it; exclusive use refuses that program instead.
        acceptor.set_option(
            asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true));
#else
        // POSIX: only lets the port be bound again while old connections wait
        // in TIME_WAIT; a second listener is refused all the same.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
        acceptor.bind(ep);
        acceptor.listen(asio::socket_base::max_listen_connections);
        acceptor.native_non_blocking(true);
    } catch (const boost::system::system_error& e) {
        http_log()->error("cannot listen on {}:{}: {}", opt.address, opt.port, e.code().message());
        if (opt.on_listen_error)
            opt.on_listen_error(fmt::format("cannot listen on {}:{}: {}", opt.address, opt.port,
                                            e.code().message()),
                                e.code());
        co_return false;
    }
    unsigned short port = acceptor.local_endpoint().port();
    http_log()->info(
        "HTTP server listening on http://{}:{} (at most {} connections, {} per client address)",
        opt.address, port, conns->cap, conns->per_client);
    if (tls) http_log()->info("TLS on port {}: plain requests are redirected to https", port);
    if (on_listening) on_listening(port);
    auto listener = std::make_shared<tcp::acceptor>(std::move(acceptor));
    auto accepting = std::make_shared<std::atomic<bool>>(true);
    asio::co_spawn(accept_strand, accept_loop(app, ex, pool, opt, listener, conns, *heavy, tls),
                   [accepting](std::exception_ptr e) {
                       accepting->store(false);
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                           http_log()->error("HTTP acceptor ended with an error: {}", x.what());
                       }
                   });
    // Serves until the loop stops. Nothing from the pool completes this wait,
    // so no frame of the pool holds work of the loop.
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    std::optional<std::chrono::milliseconds> grace;
    if (opt.control) {
        grace = opt.control->asked;
        opt.control->on_stop = [&](std::chrono::milliseconds g) {
            grace = g;
            forever.cancel();
        };
    }
    if (!grace) co_await forever.async_wait(asio::as_tuple(use_awaitable));
    if (opt.control) opt.control->on_stop = nullptr;
    if (grace) co_await close_server(accept_strand, listener, accepting, conns, *heavy, *grace);
    co_return true;
}

}  // namespace k418::http
