/*
 * Starts a program with its output captured through pipes, waits for its lines or its end, and
 * offers a small TCP line client to talk to it. The constructor forks and keeps the read ends;
 * both waiting methods then call pump, which moves ready bytes into out_ and err_, so a talkative
 * child does not block on a full pipe while it is waited for. status_ is set once the child is
 * reaped, and signals are sent only while it is empty, because a reaped pid may be reused.
 * free_ports and LineClient share no state with the child.
 */
#include "child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace k418::test {

namespace {

std::runtime_error sys_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

using Clock = std::chrono::steady_clock;

// Clamped to 0 because poll takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
    char tmpl[] = "/tmp/tiltbench-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw sys_error("mkdtemp");
    folder_ = tmpl;

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        // Dropped here so that a delay set in the developer's shell cannot change a test; `env`
        // may put either back below.
        if (kv.starts_with("K418_SIM_DELAY_MODE=") || kv.starts_with("K418_SIM_DELAY_S=")) continue;
        env_s.emplace_back(kv);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    // These pointers refer into argv_s and env_s, so neither vector may change from here until
    // execve.
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Exec closes the original descriptors in the child, while the copies dup2 makes do not carry
    // the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw sys_error("pipe2");
    pid_ = fork();
    if (pid_ < 0) throw sys_error("fork");
    if (pid_ == 0) {
        // The folder changes before execve, which searches no PATH, so a relative `program` would
        // be looked up in the temporary folder. _exit skips the exit handlers and stdio buffers
        // copied from the test process.
        if (chdir(folder_.c_str()) != 0) _exit(126);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends had to be closed first: while one stays open, the read ends never
    // report end of file.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        kill(pid_, SIGTERM);
        // Five seconds to end normally, then SIGKILL, which cannot be caught, so the blocking
        // waitpid that follows reaps the child.
        if (!wait_exit(5s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool ChildProcess::pump(std::chrono::milliseconds wait) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return false;
    // A timeout or an interrupted poll counts as a round that read nothing, not as the end.
    if (poll(fds, n, static_cast<int>(wait.count())) <= 0) return true;
    for (int i = 0; i < n; ++i) {
        // A hang-up is read too: bytes left in the pipe come first, then read returns 0 and the
        // descriptor is closed. The round that closes the last pipe still returns true; the next
        // one returns false.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        bool is_out = fds[i].fd == out_fd_;
        if (got > 0) {
            (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        } else {
            ::close(fds[i].fd);
            (is_out ? out_fd_ : err_fd_) = -1;
        }
    }
    return true;
}

// Counts over all output since the start, so lines seen by an earlier call count again. A line
// holding the needle twice counts once.
bool ChildProcess::wait_for_lines(const std::string& needle, std::size_t count,
                                  std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    auto enough = [&] {
        std::size_t seen = 0;
        for (const auto& line : stdout_lines())
            if (line.find(needle) != std::string::npos) ++seen;
        return seen >= count;
    };
    while (!enough()) {
        if (out_fd_ < 0 || Clock::now() >= deadline) return false;
        pump(std::chrono::milliseconds(remaining_ms(deadline)));
    }
    return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!status_) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A child ended by SIGTERM (15) gives 128 + 15 = 143.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        // Draining the pipes also paces this loop.
        if (!pump(std::chrono::milliseconds(std::min(20, remaining_ms(deadline))))) usleep(5000);
    }
    // The child can exit with output still in the pipes; reading on to end of file makes the
    // captured text complete before the status is returned.
    while (pump(std::chrono::milliseconds(200))) {
        if (out_fd_ < 0 && err_fd_ < 0) break;
    }
    return status_;
}

std::optional<int> ChildProcess::terminate() {
    if (!status_) kill(pid_, SIGTERM);
    return wait_exit();
}

// Text after the last newline is left out until its newline arrives; a '\r' before the newline
// stays in the line.
std::vector<std::string> ChildProcess::stdout_lines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out_.substr(start, nl - start));
    return lines;
}

std::vector<int> free_ports(std::size_t n) {
    std::vector<int> fds, ports;
    for (std::size_t i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof addr;
        // Port 0 in the zeroed address lets the kernel choose; getsockname then reads the choice
        // back.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw sys_error("free port");
        fds.push_back(fd);  // held open until all are picked, so they differ
        ports.push_back(ntohs(addr.sin_port));
    }
    for (int fd : fds) ::close(fd);
    return ports;
}

LineClient::LineClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw sys_error("socket");
    int one = 1;
    // Sends short commands at once instead of holding them back to be merged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw sys_error("connect to " + std::to_string(port));
}

LineClient::~LineClient() { close(); }

// May be called repeatedly; the destructor calls it again.
void LineClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void LineClient::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
        // an error here instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw sys_error("send");
        done += static_cast<std::size_t>(n);
    }
}

// Bytes after the first newline stay in buffer_ for the next call: "A\r\nB" returns "A\r\n" and
// keeps "B". Timeout, closed connection and error all give nothing, and a partial line is kept.
std::optional<std::string> LineClient::read_line(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl + 1);
            buffer_.erase(0, nl + 1);
            return line;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace k418::test
