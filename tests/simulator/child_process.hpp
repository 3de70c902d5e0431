// Test helpers: the real tiltbench as a child process, and a line client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace k418::test {

using namespace std::chrono_literals;

// A child started in a fresh temporary folder with its stdout and stderr
// captured. The K418_SIM_* variables of the test's own environment are
// removed; `env` adds its own. Stopped with SIGTERM when destroyed.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads stdout until it holds `count` lines containing `needle`, the
    // child ends or the time is up. Returns whether the count was reached.
    bool wait_for_lines(const std::string& needle, std::size_t count,
                        std::chrono::milliseconds limit = 20s);

    // Waits for the child's end (draining its output): the exit status, or
    // 128 + signal; nothing when it is still running after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s);

    // SIGTERM, then wait_exit.
    std::optional<int> terminate();

    std::vector<std::string> stdout_lines() const;
    const std::string& stdout_text() const { return out_; }
    const std::string& stderr_text() const { return err_; }
    pid_t pid() const { return pid_; }

  private:
    // One round of reading whatever is ready; false once both pipes are closed.
    bool pump(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    std::optional<int> status_;
    std::string folder_;
};

// Ports that were free a moment ago, distinct.
std::vector<int> free_ports(std::size_t n);

// A blocking TCP client on 127.0.0.1 that reads LF-terminated lines.
class LineClient {
  public:
    explicit LineClient(int port);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    void send(const std::string& bytes);
    // One line with its terminator, or nothing when none came in time.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s);
    void close();

  private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace k418::test
