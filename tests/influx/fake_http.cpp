/*
 * Runs a small HTTP server on a thread of its own, so that a test can script the answers a client
 * gets and then look at what it sent. The constructor binds and listens before it starts the
 * thread, so a client can connect as soon as it returns. The thread takes one connection at a
 * time, reads one request, records it and answers with the scripted status for its place in the
 * sequence. The record is shared with the test's thread under the mutex. The destructor raises the
 * stop flag and joins the thread before it closes the listening socket.
 */
#include "fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace k418::test {

FakeHttp::FakeHttp(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("fake HTTP server: no socket");
    // The address was bound with port 0, so the system chose a free port and getsockname wrote it
    // back into a.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeHttp::~FakeHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

std::vector<HttpSeen> FakeHttp::seen() const {
    std::lock_guard lk(m_);
    return seen_;
}

void FakeHttp::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ again when no client connects; without it
        // the destructor's join could wait forever.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // One request per connection is enough: the answer closes it.
        std::string in;
        char buf[65536];
        std::size_t head_end = std::string::npos, need = 0;
        for (;;) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            if (head_end == std::string::npos &&
                (head_end = in.find("\r\n\r\n")) != std::string::npos) {
                std::string lower = in.substr(0, head_end);
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                const auto cl = lower.find("content-length:");
                // Head, blank line and declared body: a head of 100 bytes with a length of 15 is
                // complete at 119 bytes. Without the header the body counts as empty.
                need = head_end + 4 +
                       (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
            }
            if (head_end != std::string::npos && in.size() >= need) break;
        }
        HttpSeen s;
        if (head_end != std::string::npos) {
            const std::string head = in.substr(0, head_end);
            std::size_t pos = head.find("\r\n");
            const std::string first = head.substr(0, pos);
            s.method = first.substr(0, first.find(' '));
            s.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
            while (pos != std::string::npos && pos < head.size()) {
                const std::size_t next = head.find("\r\n", pos + 2);
                const std::string h = head.substr(
                    pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                if (const auto colon = h.find(':'); colon != std::string::npos) {
                    std::string k = h.substr(0, colon);
                    std::transform(k.begin(), k.end(), k.begin(), ::tolower);
                    s.headers[k] = h.substr(h.find_first_not_of(' ', colon + 1));
                }
                pos = next;
            }
            s.body = in.substr(head_end + 4);
        }
        int status;
        {
            std::lock_guard lk(m_);
            // The index is the number of requests recorded before this one: with {503, 204} the
            // first gets 503, all later ones 204. The script must hold at least one status.
            // Recording comes before the answer, so a client that has its answer finds its request
            // in seen().
            status = statuses_[std::min(seen_.size(), statuses_.size() - 1)];
            seen_.push_back(std::move(s));
        }
        const std::string body = status >= 400 ? "{\"error\":\"scripted failure\"}" : "";
        const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                                   " X\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
    }
}

}  // namespace k418::test
