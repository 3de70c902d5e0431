// The test helpers of tests/support/support.hpp that the suites run under
// Wine use, on Winsock and Win32 instead of POSIX calls. The event-stream
// client, child programs and the in-process back end are not needed there.
#include <windows.h>
#include <winsock2.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/support.hpp"

namespace k418::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

fs::path program_dir() { return fs::path(K418_PROGRAM_DIR); }

TempDir::TempDir() {
    static std::atomic<int> n{0};
    std::random_device rd;
    path = fs::temp_directory_path() / ("k418-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        std::to_string(n++) + "-" + std::to_string(rd() % 100000));
    fs::create_directories(path);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

namespace {

// Winsock takes its time-outs in milliseconds.
void set_timeouts(tcp::socket& s, double timeout_s) {
    DWORD ms = static_cast<DWORD>(timeout_s * 1000);
    for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO})
        setsockopt(s.native_handle(), SOL_SOCKET, opt, reinterpret_cast<const char*>(&ms),
                   sizeof ms);
}

std::optional<tcp::socket> connect_with_timeout(asio::io_context& io, unsigned short port,
                                                double timeout_s) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return std::nullopt;
    set_timeouts(s, timeout_s);
    return s;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string raw_exchange(unsigned short port, const std::string& bytes, double timeout_s) {
    asio::io_context io;
    auto s = connect_with_timeout(io, port, timeout_s);
    if (!s) return "";
    boost::system::error_code ec;
    asio::write(*s, asio::buffer(bytes), ec);
    std::string out;
    char buf[65536];
    while (true) {
        std::size_t n = s->read_some(asio::buffer(buf), ec);
        if (ec || n == 0) break;
        out.append(buf, n);
    }
    return out;
}

HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, double timeout_s, const std::string& content_type,
                        const std::string& extra_headers) {
    HttpResult r;
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
    if (!body.empty() || method == "POST")
        req += "Content-Type: " + content_type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    std::string resp = raw_exchange(port, req, timeout_s);
    if (resp.empty()) {
        r.error = "no answer";
        return r;
    }
    auto head_end = resp.find("\r\n\r\n");
    if (head_end == std::string::npos || resp.compare(0, 5, "HTTP/") != 0) {
        r.error = "malformed answer";
        return r;
    }
    std::istringstream head(resp.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    r.status = std::atoi(line.c_str() + line.find(' ') + 1);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto c = line.find(':');
        if (c == std::string::npos) continue;
        std::string v = line.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers[lower(line.substr(0, c))] = v;
    }
    r.body = resp.substr(head_end + 4);
    if (lower(r.headers["transfer-encoding"]) == "chunked") {
        std::string decoded, &raw = r.body;
        std::size_t pos = 0;
        while (pos < raw.size()) {
            auto eol = raw.find("\r\n", pos);
            if (eol == std::string::npos) break;
            std::size_t n = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
            if (n == 0) break;
            decoded += raw.substr(eol + 2, n);
            pos = eol + 2 + n + 2;
        }
        r.body = decoded;
    }
    return r;
}

}  // namespace k418::test
