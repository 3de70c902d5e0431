/*
 * Serves HTTP/1.x with Asio coroutines. serve binds the port and starts, for each accepted
 * connection, a session on its own strand of the worker pool. The session reads a request, lets
 * dispatch choose a refusal, a static file or a route, and sends the result before it reads the
 * next request. Handlers run on that strand or, where the route asks for it, on the executor that
 * runs serve. Sessions share App: dispatch reads the routes and their pre-split patterns from
 * several threads without a lock, so both must stay unchanged once connections are accepted.
 */
#include "backend/http.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL is header-only through this one file
#include <charconv>
#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif
#include <span>
#include <fstream>
#include <sstream>

namespace k418::http {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// Looked up at each call, so the named logger may be registered late; until then the default one
// is used.
std::shared_ptr<spdlog::logger> http_log() {
    auto l = spdlog::get("k418.http");
    return l ? l : spdlog::default_logger();
}

// The segments are views into p's text, which must outlive them. "/" gives one empty segment and
// "/a/b/" gives "a", "b" and "", so a trailing slash adds a segment.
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

// A broken escape is kept as it is: "%41" becomes "A", while "%zz" or a "%4" at the end stays
// unchanged. A plus sign is not turned into a blank.
std::string pct_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int v = 0;
            auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            if (r.ec == std::errc{} && r.ptr == s.data() + i + 3) {
                out.push_back(static_cast<char>(v));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Works on the still encoded path, so a %2F does not split a segment, and decodes only what a
// {name} placeholder captures. Literal segments must match byte for byte.
template <class Seg>
bool match_pattern(const std::vector<Seg>& pat, const std::vector<std::string_view>& segs,
                   std::map<std::string, std::string>& params) {
    if (pat.size() != segs.size()) return false;
    std::map<std::string, std::string> got;
    for (std::size_t i = 0; i < pat.size(); ++i) {
        std::string_view p = pat[i];
        if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
            // A placeholder needs some text: /items/{id} does not match /items/.
            if (segs[i].empty()) return false;
            got[std::string(p.substr(1, p.size() - 2))] = pct_decode(segs[i]);
        } else if (p != segs[i]) {
            return false;
        }
    }
    // Handed over only after a full match, so a pattern that fails half-way leaves the caller's
    // map alone.
    params = std::move(got);
    return true;
}

bool is_integer_text(const std::string& s) {
    std::string_view v = s;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
    // 18 digits fit a signed 64-bit number whatever their value, so text accepted here cannot
    // overflow the stoll in query_int.
    if (v.empty() || v.size() > 18) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decoded segment that could step out of the folder or name something odd.
bool unsafe_segment(const std::string& s) {
    // Sees decoded text, so "%2e%2e" is caught as "..". Backslash and colon matter on Windows,
    // where they separate folders and mark drives.
    return s == "." || s == ".." || s.find('/') != std::string::npos ||
           s.find('\\') != std::string::npos || s.find('\0') != std::string::npos ||
           s.find(':') != std::string::npos;
}

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    // An empty file gives an empty string, not nullopt: only ss gets a fail bit from inserting
    // nothing, and ss is not tested.
    if (f.bad()) return std::nullopt;
    return ss.str();
}

Response not_found() { return refuse(404, "Not Found"); }

// Serves rel (decoded segments) below root. html_mode: a folder serves its
// index.html. The resolved file must stay inside root, links included.
Response serve_static(const fs::path& root, const std::vector<std::string>& rel, bool html_mode) {
    fs::path p = root;
    for (auto& s : rel) {
        // The path "/" arrives as one empty segment and so stands for root itself; doubled and
        // trailing slashes drop out the same way.
        if (s.empty()) continue;
        if (unsafe_segment(s)) return not_found();
        p /= fs::path(s);
    }
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        if (!html_mode) return not_found();
        p /= "index.html";
    }
    if (!fs::is_regular_file(p, ec)) return not_found();
    // Both paths are resolved, because a root that lies behind a link would otherwise not be a
    // prefix of its own files.
    fs::path canon_root = fs::weakly_canonical(root, ec);
    if (ec) return not_found();
    fs::path canon = fs::weakly_canonical(p, ec);
    if (ec) return not_found();
    auto rit = canon_root.begin();
    auto pit = canon.begin();
    // Compared by component, not as text: /srv/web2 does not count as lying inside /srv/web.
    for (; rit != canon_root.end(); ++rit, ++pit) {
        if (rit->empty()) continue;  // trailing separator
        if (pit == canon.end() || *pit != *rit) return not_found();
    }
    // Reads the resolved path that was just compared, not p.
    auto body = read_file(canon);
    if (!body) return not_found();
    return text_response(200, std::move(*body), content_type_for(canon));
}

}  // namespace

// The last of several equal names wins: ?n=1&n=2 gives "2".
std::optional<std::string> Request::query_value(std::string_view name) const {
    std::optional<std::string> v;
    for (auto& [k, val] : query)
        if (k == name) v = val;
    return v;
}

// A missing parameter gives 0; use query_value where that differs from a real 0. stoll throws on
// text that is no number, which dispatch has already refused if the route declares the parameter
// as an integer.
long long Request::query_int(std::string_view name) const {
    auto v = query_value(name);
    if (!v) return 0;
    return std::stoll(*v);
}

// Bytes that are not UTF-8 come out as U+FFFD; the default handler would throw and the whole
// answer would be lost.
std::string dump_json(const Doc& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Version 11 is only a starting value, since session sets version and keep-alive from the request.
// prepare_payload derives Content-Length from the body and so must come after it.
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

Response refuse(unsigned status, const std::string& message) {
    Doc d = Doc::object();
    d["detail"] = message;
    return json_response(d, status);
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
    // char may be signed, and tolower is undefined for negative values other than EOF, hence the
    // cast.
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

// Returns either an answer that is ready to send or the route to run, with req filled in for its
// handler.
Dispatch dispatch(const App& app, Request& req) {
    Dispatch d;
    // Only the origin form is accepted, so a target such as "*" or a full URL gets 400. The result
    // and the segments below refer to bytes in req.raw, which must not change meanwhile.
    auto parsed = boost::urls::parse_origin_form(req.raw.target());
    if (!parsed) {
        d.answer = refuse(400, "Bad request target");
        return d;
    }
    std::string_view enc_path = parsed->encoded_path();
    req.path = pct_decode(enc_path);
    req.query.clear();
    for (auto qp : parsed->params()) {
        req.query.emplace_back(std::string(qp.key), std::string(qp.value));
    }
    auto segs = split_path(enc_path);

    bool other_method = false;
    // serve splits the patterns once for all requests. When the two lists differ in length, as
    // before serve has run, each pattern is split here instead. Only the lengths are compared, so
    // a pattern replaced in place would go unnoticed.
    bool presplit = app.route_segments.size() == app.routes.size();
    // The first route that matches path and method wins, so order matters where a placeholder and
    // a literal both fit.
    for (std::size_t i = 0; i < app.routes.size(); ++i) {
        const Route& r = app.routes[i];
        std::map<std::string, std::string> params;
        bool matched = presplit ? match_pattern(app.route_segments[i], segs, params)
                                : match_pattern(split_path(r.pattern), segs, params);
        if (!matched) continue;
        // Another route may have the same path with the wanted method, so the search goes on. HEAD
        // is not mapped to GET: a path registered for GET alone answers it with 405.
        if (r.method != req.raw.method()) {
            other_method = true;
            continue;
        }
        // Request validation, before the handler runs.
        for (const QueryParam& q : r.query) {
            auto v = req.query_value(q.name);
            if (!v) {
                if (q.required) {
                    d.answer = refuse(422, "missing query parameter: " + q.name);
                    return d;
                }
                continue;
            }
            // A parameter that is present but empty, as in "?n=", counts as given and fails this
            // test.
            if (q.type == ParamType::integer && !is_integer_text(*v)) {
                d.answer = refuse(422, "query parameter " + q.name + " must be an integer");
                return d;
            }
        }
        if (r.json_body) {
            // The false turns exceptions off: malformed text, an empty body included, gives a
            // discarded value.
            Doc body = Doc::parse(req.raw.body(), nullptr, false);
            if (body.is_discarded() || !body.is_object()) {
                d.answer = refuse(422, "request body must be a JSON object");
                return d;
            }
            req.body = std::move(body);
        }
        req.params = std::move(params);
        // Points into app.routes, so that vector must not change while the request is being
        // handled.
        d.route = &r;
        return d;
    }
    // A path that belongs to a route ends here and is not looked up among the static files.
    if (other_method) {
        d.answer = refuse(405, "Method Not Allowed");
        return d;
    }
    if (req.raw.method() != bhttp::verb::get && req.raw.method() != bhttp::verb::head) {
        d.answer = refuse(405, "Method Not Allowed");
        return d;
    }
    std::vector<std::string> rel;
    // Decoded only after the split, so a %2F ends up inside one segment, where unsafe_segment
    // refuses it.
    for (auto s : segs) rel.push_back(pct_decode(s));
    // Below /static a folder gives 404; elsewhere its index.html is served.
    if (!rel.empty() && rel.front() == "static") {
        rel.erase(rel.begin());
        d.answer = serve_static(app.web_dir / "static", rel, false);
    } else {
        d.answer = serve_static(app.web_dir, rel, true);
    }
    return d;
}

namespace {

// Bytes the kernel still holds for the socket (not yet taken by the peer);
// nothing where the platform does not tell.
std::optional<int> unsent_bytes(tcp::socket& sock) {
#ifdef __linux__
    int n = 0;
    if (::ioctl(sock.native_handle(), SIOCOUTQ, &n) == 0) return n;
#endif
    (void)sock;
    // Without a count, write_with_progress takes an expired timer as a stall.
    return std::nullopt;
}

}  // namespace

// The buffer list is copied into the coroutine, but not the bytes it points to: the caller must
// keep those alive until this returns. An empty error code means that everything was handed to the
// socket.
asio::awaitable<beast::error_code> write_with_progress(tcp::socket& sock,
                                                       std::vector<asio::const_buffer> bufs,
                                                       std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::size_t first = 0;  // bufs before this one are sent
    while (true) {
        while (first < bufs.size() && bufs[first].size() == 0) ++first;
        if (first == bufs.size()) co_return beast::error_code{};
        // One write_some at a time, each given the whole limit: the limit
        // measures progress, not the whole transfer.
        timer.expires_after(limit);
        // At most 64 buffers go into one call; the rest follow in later passes.
        auto rest = std::span(bufs).subspan(first, std::min<std::size_t>(bufs.size() - first, 64));
        auto queued = unsent_bytes(sock);
        // Whichever ends first cancels the other: index 0 is the write, 1 the timer. as_tuple
        // turns errors into values, so a failed write ends the wait at once; with an exception the
        // operator would go on waiting for the timer.
        auto r = co_await (sock.async_write_some(rest, asio::as_tuple(use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(use_awaitable)));
        if (r.index() == 1) {
            // A large send buffer wakes the writer only once much of it has
            // drained: bytes the peer took meanwhile are progress too.
            auto now = unsent_bytes(sock);
            // If 200000 bytes were queued before the wait and 150000 are now, the same buffers get
            // another full limit; if the count has not dropped, the write has timed out.
            if (queued && now && *now < *queued) continue;
            co_return beast::error_code(asio::error::timed_out);
        }
        auto [ec, n] = std::get<0>(r);
        if (ec) co_return ec;
        // Spreads n over the buffers. With n = 10 and buffers of 4 and 8 bytes, the first is used
        // up, the second gives 6 and keeps 2, and the break leaves first pointing at it.
        for (; n > 0; ++first) {
            std::size_t take = std::min(n, bufs[first].size());
            bufs[first] += take;
            n -= take;
            if (bufs[first].size() > 0) break;
        }
    }
}

namespace {

// Sends a streamed answer; false when the connection cannot be kept (a
// failed write, a source that failed part-way, or a body sent up to the close).
asio::awaitable<bool> send_streamed(beast::tcp_stream& stream, Streamed s, unsigned version,
                                    bool keep_alive, bool head_only,
                                    std::chrono::steady_clock::duration limit) {
    // s was taken by value, so its head and its body source live in this coroutine across all the
    // waits below.
    Response& h = s.head;
    h.version(version);
    h.body().clear();
    // A known length is announced as Content-Length. Without one HTTP/1.1 gets chunks, which
    // HTTP/1.0 does not have.
    const bool chunked = !s.length && version >= 11;
    if (!s.length && !chunked) keep_alive = false;  // HTTP/1.0: the close ends the body
    h.keep_alive(keep_alive);
    if (s.length)
        h.content_length(*s.length);
    else if (chunked)
        h.chunked(true);
    else
        h.erase(bhttp::field::content_length);
    // Writes the header part alone, with the blank line that ends it. The string must last until
    // the write below is done.
    std::ostringstream os;
    os << h.base();
    std::string header = os.str();
    auto& sock = stream.socket();
    // Buffer lists are built before each co_await: GCC 12 cannot keep an
    // initializer list's array in a coroutine frame.
    std::vector<asio::const_buffer> head_bufs(1, asio::buffer(header));
    if (auto ec = co_await write_with_progress(sock, std::move(head_bufs), limit)) co_return false;
    // HEAD gets the header that GET would get, and the source is not read.
    if (head_only) co_return keep_alive;
    std::uint64_t sent = 0;
    while (true) {
        std::string_view piece;
        try {
            // piece is a view that is written out in full before next() is called again. An empty
            // piece means the end; sent as a chunk it would end the body as well.
            piece = s.body->next();
        } catch (const std::exception& e) {
            http_log()->error("streamed answer cut short: {}", e.what());
            co_return false;  // no last chunk: the reader sees the body is incomplete
        }
        if (piece.empty()) break;
        // Tested before sending, because the client would take surplus bytes for the start of the
        // next answer.
        if (s.length && sent + piece.size() > *s.length) {
            http_log()->error("streamed answer longer than announced");
            co_return false;
        }
        sent += piece.size();
        std::string size_line(24, '\0');
        // A chunk starts with its size in hexadecimal: 4096 bytes give "1000" and a line break. 16
        // digits hold any 64-bit size.
        char* end = std::to_chars(size_line.data(), size_line.data() + 16, piece.size(), 16).ptr;
        size_line.resize(static_cast<std::size_t>(end - size_line.data()));
        size_line += "\r\n";
        std::vector<asio::const_buffer> bufs;
        if (chunked) bufs.push_back(asio::buffer(size_line));
        bufs.push_back(asio::buffer(piece.data(), piece.size()));
        if (chunked) bufs.push_back(asio::buffer("\r\n", 2));
        if (auto ec = co_await write_with_progress(sock, std::move(bufs), limit)) co_return false;
    }
    // Closing is the only sign left that bytes are lacking; on a kept connection the client would
    // wait for the rest.
    if (s.length && sent != *s.length) {
        http_log()->error("streamed answer shorter than announced");
        co_return false;
    }
    if (chunked) {
        std::vector<asio::const_buffer> last(1, asio::buffer("0\r\n\r\n", 5));
        if (auto ec = co_await write_with_progress(sock, std::move(last), limit)) co_return false;
    }
    co_return keep_alive;
}

// Sessions run on strands of the worker pool; handlers of the loop hop onto
// it and the session resumes on its strand once they are done.
asio::awaitable<Response> run_route(const Route& r, Request& req, const asio::any_io_executor& loop) {
    // This coroutine stays suspended until the spawned one is done, so the references to r and req
    // hold. An exception from the handler comes back through the co_await to session.
    if (r.async) co_return co_await asio::co_spawn(loop, r.async(req), use_awaitable);
    if (r.runs == Runs::loop) {
        co_return co_await asio::co_spawn(
            loop, [&]() -> asio::awaitable<Response> { co_return r.sync(req); }, use_awaitable);
    }
    // Runs on the worker thread and occupies it until the handler returns. Other sessions may run
    // handlers at the same moment, so state they share needs its own locking.
    co_return r.sync(req);
}

asio::awaitable<void> session(App& app, asio::any_io_executor loop, ServerOptions opt,
                              tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    // Kept across requests: a client may send the next one early, and bytes read beyond the
    // current request wait here.
    beast::flat_buffer buffer;
    while (true) {
        // A parser takes a single message, so each pass makes a new one.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(opt.body_limit);
        // The whole request must arrive within the time-out: a slow client is
        // dropped and, being one coroutine among many, holds nobody up.
        stream.expires_after(opt.header_timeout);
        // The deadline also covers the wait for the first byte, so an idle kept connection ends
        // after header_timeout too.
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser,
                                                  asio::as_tuple(use_awaitable));
        (void)n;
        if (ec) {
            // A malformed request gets an answer before the close; a peer that
            // went away or timed out does not.
            unsigned status = 0;
            if (ec == bhttp::error::header_limit) status = 431;
            else if (ec == bhttp::error::body_limit) status = 413;
            else if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
                     ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
                status = 400;
            if (status) {
                Response r = refuse(status, status == 431   ? "Request header too large"
                                            : status == 413 ? "Request body too large"
                                                            : "Bad request");
                // Reading stopped inside a message, so where a next request would start is unknown
                // and the connection cannot be kept.
                r.keep_alive(false);
                stream.expires_after(std::chrono::seconds(5));
                co_await bhttp::async_write(stream, r, asio::as_tuple(use_awaitable));
            }
            break;
        }
        Request req;
        req.raw = parser.release();
        bool keep_alive = req.raw.keep_alive();
        unsigned version = req.raw.version();
        Dispatch d = dispatch(app, req);
        Response res;
        if (d.answer) {
            res = std::move(*d.answer);
        } else if (d.route->stream) {
            // Lifts the deadline set for the read, which would otherwise cut the stream off.
            stream.expires_never();
            try {
                // The stream lives on the loop with the bus it reads; the
                // session waits on its strand without touching the socket.
                co_await asio::co_spawn(loop, d.route->stream(req, stream), use_awaitable);
            } catch (const std::exception& e) {
                http_log()->error("stream {} failed: {}", req.path, e.what());
            }
            // The handler wrote to the connection as it liked, so it is not reused, whether the
            // stream ended well or not.
            break;
        } else if (d.route->streamed) {
            // Runs here on the worker; the body is read as it is sent.
            std::optional<Streamed> answer;
            try {
                answer = d.route->streamed(req);
            } catch (const std::exception& e) {
                http_log()->error("Exception in {} {}: {}", std::string(req.raw.method_string()),
                                  req.path, e.what());
                res = text_response(500, "Internal Server Error", "text/plain; charset=utf-8");
            }
            // An answer with a body source is sent in pieces here. One without a source, like the
            // 500 above, goes out as an ordinary response below.
            if (answer && answer->body) {
                // send_streamed writes to the socket underneath with a progress timer of its own,
                // so the deadline of the stream is switched off.
                stream.expires_never();
                bool keep = co_await send_streamed(stream, std::move(*answer), version, keep_alive,
                                                   req.raw.method() == bhttp::verb::head,
                                                   opt.send_progress_timeout);
                if (!keep) break;
                continue;
            }
            if (answer) res = std::move(answer->head);
        } else {
            try {
                res = co_await run_route(*d.route, req, loop);
            } catch (const std::exception& e) {
                http_log()->error("Exception in {} {}: {}", std::string(req.raw.method_string()),
                                  req.path, e.what());
                res = text_response(500, "Internal Server Error", "text/plain; charset=utf-8");
            }
        }
        res.version(version);
        res.keep_alive(keep_alive);
        if (req.raw.method() == bhttp::verb::head) {
            // The length is taken from the full body before that is cleared; the other way round
            // HEAD would announce 0.
            res.prepare_payload();
            res.body().clear();
        }
        // Covers the whole write, unlike the limit for streamed answers, which starts again with
        // each bit of progress.
        stream.expires_after(std::chrono::seconds(60));
        auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(use_awaitable));
        (void)wn;
        if (wec || !keep_alive) break;
    }
    beast::error_code ignored;
    // Tells the peer that no more data will come. Errors are ignored because the peer may be gone
    // already.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<bool> serve(App& app, asio::thread_pool& pool, ServerOptions opt,
                            std::function<void(unsigned short)> on_listening) {
    auto ex = co_await asio::this_coro::executor;
    // Must be filled before the first accept, since sessions read it from worker threads. Clearing
    // keeps a second run from appending to the first.
    app.route_segments.clear();
    for (const Route& r : app.routes) {
        auto& v = app.route_segments.emplace_back();
        for (auto seg : split_path(r.pattern)) v.emplace_back(seg);
    }
    // Completes before the port opens, so no request meets a half-started app. An exception from
    // it is not caught here and goes to the caller of serve.
    if (app.on_startup) co_await app.on_startup();
    tcp::acceptor acceptor(ex);
    try {
        // make_address throws the same type as open, bind and listen, so a malformed address also
        // ends in a logged error and false.
        tcp::endpoint ep(asio::ip::make_address(opt.address), opt.port);
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& e) {
        http_log()->error("cannot listen on {}:{}: {}", opt.address, opt.port,
                          e.code().message());
        co_return false;
    }
    http_log()->info("HTTP server listening on http://{}:{}", opt.address,
                     acceptor.local_endpoint().port());
    // The port is read back from the socket, because with opt.port 0 the system picks one.
    if (on_listening) on_listening(acceptor.local_endpoint().port());
    while (true) {
        // Each connection's I/O runs on a strand of the worker pool, so the
        // loop spends no time on the HTTP traffic of the worker routes.
        auto [ec, sock] =
            co_await acceptor.async_accept(asio::make_strand(pool), asio::as_tuple(use_awaitable));
        if (ec) {
            // A cancelled accept is the orderly end. After other errors the short pause keeps the
            // loop from spinning on an accept that fails again at once.
            if (ec == asio::error::operation_aborted) co_return true;
            // Out of descriptors and the like: keep serving the others.
            asio::steady_timer t(ex, std::chrono::milliseconds(50));
            co_await t.async_wait(asio::as_tuple(use_awaitable));
            continue;
        }
        // Taken beforehand, because the call below moves sock away and the order in which
        // arguments are evaluated is not fixed.
        auto session_ex = sock.get_executor();
        // opt is copied but app is passed by reference, and serve does not wait for its sessions
        // when it returns, so app must outlive them.
        asio::co_spawn(session_ex, session(app, ex, opt, std::move(sock)), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                http_log()->error("session ended with an error: {}", ex.what());
            }
        });
    }
}

}  // namespace k418::http
