// The helpers of support.hpp that are the same on every platform; the
// platform's own parts are in support.cpp (POSIX) and
// tests/windows/support_win.cpp (Winsock and Win32).
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <boost/asio/write.hpp>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/support.hpp"
#include "tests/support/support_net.hpp"

namespace k418::test {

namespace asio = boost::asio;

fs::path program_dir() { return fs::path(K418_PROGRAM_DIR); }

TempDir::TempDir() {
    static std::atomic<int> n{0};
    std::random_device rd;
#ifdef _WIN32
    const auto pid = GetCurrentProcessId();
#else
    const auto pid = getpid();
#endif
    // The process id separates test programs running at once, the counter separates folders within
    // one program, and the random part makes it unlikely to meet a leftover folder when a process
    // id is reused.
    path = fs::temp_directory_path() / ("k418-test-" + std::to_string(pid) + "-" +
                                        std::to_string(n++) + "-" + std::to_string(rd() % 100000));
    fs::create_directories(path);
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have made the folder read-only, which would block the removal. With ec, neither
    // call reports a failure by throwing, which a destructor must not do.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

void write_text(const fs::path& p, const std::string& text) {
    // Binary mode keeps the bytes as given; in text mode Windows would write each "\n" as "\r\n".
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened gives an empty string, just as an empty file does.
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0, end;
    while ((end = text.find("\r\n", pos)) != std::string::npos) {
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The condition is tested before the clock, so even a limit of zero gets one check, and
        // the last sleep is followed by another.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace detail {

std::optional<tcp::socket> connect_with_timeout(asio::io_context& io, unsigned short port,
                                                double timeout_s) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return std::nullopt;
    set_timeouts(s, timeout_s);
    return s;
}

std::string request_text(const std::string& method, const std::string& target,
                         const std::string& body, const std::string& content_type,
                         const std::string& extra_headers) {
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
    // A POST with an empty body still states a Content-Length of 0.
    if (!body.empty() || method == "POST")
        req += "Content-Type: " + content_type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return req + "\r\n" + body;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
    // unsigned char.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace detail

std::string raw_exchange(unsigned short port, const std::string& bytes, double timeout_s) {
    asio::io_context io;
    auto s = detail::connect_with_timeout(io, port, timeout_s);
    if (!s) return "";
    boost::system::error_code ec;
    asio::write(*s, asio::buffer(bytes), ec);
    std::string out;
    char buf[65536];
    while (true) {
        std::size_t n = s->read_some(asio::buffer(buf), ec);
        // A child process ending elsewhere in the test can interrupt the read.
        if (ec == asio::error::interrupted) continue;
        // End of stream, time-out and error all end the loop, and what was read before is kept.
        if (ec || n == 0) break;
        out.append(buf, n);
    }
    return out;
}

bool same_points(const std::vector<StreamPoints>& streams, std::string& why) {
    if (streams.empty()) return true;
    for (const auto& [name, ref_all] : streams[0]) {
        double lo = -1e300, hi = 1e300;
        for (const auto& s : streams) {
            auto it = s.find(name);
            if (it == s.end() || it->second.empty()) {
                why = "a stream received nothing of " + name;
                return false;
            }
            // Streams open at different times, so only their common span counts: 1 2 3 4 and 2 3 4
            // 5 give lo 2 and hi 4, and both windows hold 2 3 4. Taking front and back as the
            // bounds relies on times in ascending order.
            lo = std::max(lo, it->second.front());
            hi = std::min(hi, it->second.back());
        }
        auto window = [&](const std::vector<double>& v) {
            std::vector<double> w;
            for (double t : v)
                if (t >= lo && t <= hi) w.push_back(t);
            return w;
        };
        auto ref = window(ref_all);
        for (std::size_t i = 1; i < streams.size(); ++i) {
            // The comparison is exact, so a missing, repeated or reordered point within the span
            // counts as a difference.
            if (window(streams[i].at(name)) != ref) {
                why = "stream " + std::to_string(i) + " differs for " + name;
                return false;
            }
        }
    }
    return true;
}

}  // namespace k418::test
