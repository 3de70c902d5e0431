// The HTTP application: one route table, request validation before the
// handler, static folders, and the session loop that does the I/O.
// Handlers are functions from request to response; refusals are values
// (refuse()), and an exception escaping a handler becomes a 500 answer
// (internal_error(), caught on the thread the handler ran on).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ground/json_writer.hpp"

namespace k418::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Doc = nlohmann::ordered_json;

// Every connection's I/O runs on a strand of the worker pool, named as such
// so that no operation of a session goes through a type-erased executor.
using SessionExecutor = asio::strand<asio::thread_pool::executor_type>;
using Stream = beast::basic_stream<asio::ip::tcp, SessionExecutor>;
using StreamSocket = Stream::socket_type;

using RawRequest = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

struct Request {
    RawRequest raw;
    std::string path;                                        // decoded
    std::map<std::string, std::string> params;               // path parameters, decoded
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    Doc body;          // the JSON object, for routes that declare a JSON body
    std::string peer;  // the client's address, as "host:port"
    // Empty, with the capacity of the connection's previous answer body: a
    // handler that builds its body in it (std::move, then clear()) saves an
    // allocation per request on a keep-alive connection.
    std::string buffer;
    asio::ip::address client;  // the peer's address (IPv4 for a mapped one)
    // Who sent it, as the App's admit hook found (access/): a user's or a
    // token's name, empty for nobody signed in.
    std::string caller;
    std::string caller_role;  // its role's name
    bool logins = false;      // logins are configured
    bool tls = false;         // it came over TLS (the session cookie is then Secure)
    // For the audit trail of a state-changing request (App::admit, App::after).
    std::shared_ptr<const Doc> before;

    // The last value given for the name, if any.
    std::optional<std::string> query_value(std::string_view name) const;
    // Validated integer parameter (declared routes only); the default when absent.
    long long query_int(std::string_view name) const;
};

enum class ParamType { text, integer };
struct QueryParam {
    std::string name;
    ParamType type = ParamType::text;
    bool required = false;
};

// The body of a large answer, produced piece by piece while it is sent, so
// that it is never held whole. next() runs on the session's worker thread
// and may read files; a failure throws (the answer is then cut short).
class BodySource {
  public:
    virtual ~BodySource() = default;
    // The next piece, valid until the following call; empty at the end.
    virtual std::string_view next() = 0;
};
// A streamed answer: `head` carries the status and fields (its body is not
// sent). With a body, the answer goes out with `length` as Content-Length
// when it is known, chunked otherwise (or up to the close for HTTP/1.0).
// Without one, `head` is a whole answer (a refusal).
struct Streamed {
    Response head;
    std::unique_ptr<BodySource> body;
    std::optional<std::uint64_t> length;
};

// The kinds of handler, each named by what it returns and where it runs.
// A function on a worker of the pool (reads the state under its lock).
struct OnWorker {
    std::function<Response(Request&)> fn;
};
// A function on the loop, the one writer of the state.
struct OnLoop {
    std::function<Response(Request&)> fn;
};
// A coroutine on the loop (waits off the loop, then writes the state).
struct AsyncOnLoop {
    std::function<asio::awaitable<Response>(Request&)> fn;
};
// An answer whose body is read while it is sent, on a worker.
struct StreamedOnWorker {
    std::function<Streamed(Request&)> fn;
};
// Takes over the connection (server-sent events) on the loop, where the bus
// it reads lives; the connection closes when it returns.
struct StreamOnLoop {
    std::function<asio::awaitable<void>(Request&, Stream&)> fn;
};
// An answer that never changes once the server listens (/healthz): made
// once by serve(), after the start-up hook; a keep-alive HTTP/1.1 GET then
// gets its bytes serialised once, with no handler and no allocation, any
// other request a copy of it.
struct Fixed {
    std::function<Response()> make;
};
using Handler = std::variant<OnWorker, OnLoop, AsyncOnLoop, StreamedOnWorker, StreamOnLoop, Fixed>;

// Who may use a route once logins are configured (access/); each role
// includes the ones before it. Without logins every route is open.
enum class Role : std::uint8_t { anyone, viewer, operator_, admin };

// One row of the route table, written with designated initialisers:
//   {.method = verb::get, .pattern = "/history", .handler = OnWorker{f},
//    .query = {{.name = "points", .type = ParamType::integer}}}
struct Route {
    bhttp::verb method;
    std::string pattern;  // "/sensor/{name}/stop"
    Handler handler;
    std::vector<QueryParam> query{};  // checked before the handler runs
    bool json_body = false;           // the body must be a JSON object (in Request::body)
    // An OnWorker or StreamedOnWorker handler of heavy work (history,
    // exports): it and its body run on the server's pool of heavy work,
    // bounded (ServerOptions::heavy_*), so that light routes never wait
    // behind it.
    bool heavy = false;
    // Unset: viewer for GET, operator for any other method.
    std::optional<Role> role{};
};
// The role a route needs (its row's, or the default of its method).
Role required_role(const Route& r);

// The names a request's Host may carry besides an IP address and
// "localhost". A page of another site whose name its owner points at this
// machine (DNS rebinding) is same-origin with it for the browser and carries
// that name: such a request, of any method, is refused 421. A request
// without Host passes (no browser sends one).
struct HostRule {
    bool enabled = false;            // off: every Host passes
    std::vector<std::string> names;  // lower case, no trailing dot
};
// Whether a Host field's value passes the rule (the port is not looked at).
bool host_allowed(const HostRule& rule, std::string_view host_field);

struct App {
    std::vector<Route> routes;  // matched in this order
    HostRule hosts;             // checked before anything else
    std::filesystem::path web_dir;
    std::function<asio::awaitable<void>()> on_startup;
    // Called by dispatch for a matched route, after the cross-site check and
    // before the request is validated: the refusal when the caller lacks the
    // route's role (it also fills Request::caller). Unset: every route open.
    std::function<std::optional<Response>(const Route&, Request&)> admit;
    // Called with every answer to a request of another method than GET and
    // HEAD, accepted or refused, on the session's thread (the audit trail).
    std::function<void(const Request&, const Route*, const Response&)> after_change;
    // PEM files: with both, the port serves TLS, and a plain request there
    // is redirected to https (Linux; the Windows build refuses to serve).
    std::string tls_cert_file, tls_key_file;
    // Each route's pattern split at "/", filled by serve() so that matching
    // does not split them again for every request.
    std::vector<std::vector<std::string>> route_segments;
    // Each Fixed route's answer, and its bytes as sent to a keep-alive
    // HTTP/1.1 GET (empty for the other kinds), filled by serve().
    std::vector<Response> route_answers;
    std::vector<std::string> route_bytes;
};

// The stop of a server that serve() runs with it (ServerOptions::control).
// On the loop: the acceptor closes and every connection stops reading, so an
// idle one and an event stream end at once while an answer in progress is
// still sent; what is still open after `grace` is cut. serve() then returns
// true once every connection has ended. A stop asked before the server
// listens applies as soon as it does.
class ServerControl {
  public:
    void stop(std::chrono::milliseconds grace) {
        if (on_stop)
            on_stop(grace);
        else
            asked = grace;
    }
    // Kept by serve() (loop only): how it is told while it serves, and a
    // stop asked before that.
    std::function<void(std::chrono::milliseconds)> on_stop;
    std::optional<std::chrono::milliseconds> asked;
};

struct ServerOptions {
    std::string address = "0.0.0.0";
    unsigned short port = 8000;
    std::chrono::milliseconds header_timeout{10000};
    std::size_t body_limit = 1 << 20;
    // Given the record's text ("cannot listen on ADDRESS:PORT: ERROR") and
    // the error when the address cannot be listened on.
    std::function<void(const std::string& error, const boost::system::error_code& ec)>
        on_listen_error;
    // Open connections at most. A connection past the cap is answered 503
    // and closed. The cap in force is also kept kDescriptorReserve below the
    // descriptor limit, so that the acceptor is never starved of descriptors
    // (it would then leave every new connection, /healthz too, unanswered)
    // and the rest of the program keeps descriptors for its files. 1024
    // holds a site's pages and scripts many times over (the load tests run
    // 550 at once) while bounding what idle connections can take.
    std::size_t max_connections = 1024;
    // Open connections of one client address at most (loopback included):
    // more than a browser's pages and scripts need (six per site each), few
    // enough that one client cannot take the others' places. A connection
    // past it is answered 503, unless one of that client's kept-alive
    // connections is idle: that one is closed instead.
    std::size_t max_per_client = 64;
    // The header time-out while three quarters of either cap are taken, so
    // that connections that send nothing leave soon.
    std::chrono::milliseconds busy_header_timeout{2000};
    std::size_t target_limit = 8 * 1024;  // a longer request target is answered 414
    // A streamed answer is dropped when no byte of it moves for this long
    // (a slow reader that keeps taking data is never cut short).
    std::chrono::milliseconds send_progress_timeout{60000};
    // Heavy routes: answers in progress at once (computed or being sent,
    // which bounds their memory), the threads that compute them, and the
    // requests that may wait for a place, each for heavy_wait at most; past
    // those 503.
    std::size_t heavy_at_once = 4;
    std::size_t heavy_threads = 2;
    std::size_t heavy_queue = 32;
    std::chrono::milliseconds heavy_wait{30000};
    // Set: the server can be stopped through it (otherwise it serves until
    // the loop stops).
    std::shared_ptr<ServerControl> control;
};

// Descriptors left to the rest of the program below the descriptor limit.
inline constexpr std::size_t kDescriptorReserve = 64;

// Raises the soft limit on open descriptors to the hard limit (POSIX) and
// returns the soft limit in force; 0 where there is no such limit (Windows).
std::size_t raise_descriptor_limit();

// Answers.
Response json_response(const Doc& body, unsigned status = 200);
Response json_text_response(std::string json_text, unsigned status = 200);
Response text_response(unsigned status, std::string body, std::string content_type);

// Every error answer is built here: {"detail": message} with the status, or,
// for the few refusals that are plain text, the message as UTF-8 text.
enum class ErrorForm { json, text };
Response refuse(unsigned status, const std::string& message, ErrorForm form = ErrorForm::json);
// The last resort: a handler that still threw (a fault, not a refusal) is
// logged with the request and answered 500 in plain text.
Response internal_error(const Request& req, const std::exception& e);
// JSON text that never throws on invalid UTF-8 (replaced); ground/json_writer.hpp.
using k418::dump_json;

// Route matching, exposed for tests and fuzzing: fills req.path, req.params
// and req.query from the target; returns the route, or the answer that
// refuses the request (404, 405, 422, static file).
struct Dispatch {
    const Route* route = nullptr;
    std::optional<Response> answer;
};
Dispatch dispatch(const App& app, Request& req);

// Content type for a file name (html, js, mjs, css, json, svg, png, ico, ...).
std::string content_type_for(const std::filesystem::path& p);

// A file of the page as the answer to a GET or HEAD: with ETag (size and
// write time), Last-Modified and Cache-Control, or 304 without a body when
// the request's If-None-Match or If-Modified-Since still matches. nullopt
// when it cannot be opened as a regular file. Reads the file: call it off
// the loop.
std::optional<Response> file_answer(const std::filesystem::path& file, const RawRequest& raw);

// Writes every byte of bufs; fails with timed_out when no byte moves for
// `limit` (on Linux, bytes the peer takes from the send buffer count as
// moving). Runs on the caller's executor (the socket's I/O may be elsewhere):
// the loop's (the default), or a session's.
template <class Executor = asio::any_io_executor>
asio::awaitable<beast::error_code, Executor> write_with_progress(
    StreamSocket& sock, std::vector<asio::const_buffer> bufs,
    std::chrono::steady_clock::duration limit);
extern template asio::awaitable<beast::error_code, asio::any_io_executor> write_with_progress(
    StreamSocket&, std::vector<asio::const_buffer>, std::chrono::steady_clock::duration);

// Runs the start-up hook, listens, then serves until the loop stops. Returns
// false (after logging) when the address cannot be listened on. on_listening
// receives the bound port (useful with port 0).
asio::awaitable<bool> serve(App& app, asio::thread_pool& pool, ServerOptions opt,
                            std::function<void(unsigned short)> on_listening = {});

}  // namespace k418::http
