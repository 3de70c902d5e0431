// Test helpers shared by the suites. Everything talks to real sockets and
// real processes; waits poll a condition with a limit, never a fixed sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recording/tabular_logger.hpp"
#include "state/runtime.hpp"

namespace k418::test {

namespace fs = std::filesystem;

// The build's program folder (K418Monitor, tiltbench, web/).
fs::path program_dir();

// A fresh folder removed at the end.
struct TempDir {
    TempDir();
    ~TempDir();
    fs::path path;
    fs::path operator/(const std::string& s) const { return path / s; }
};

void write_text(const fs::path& p, const std::string& text);
std::string read_text(const fs::path& p);
// The whole lines of text that end in CR LF, without it (a torn last line is left out).
std::vector<std::string> crlf_lines(const std::string& text);

// Polls pred every 20 ms until it holds or the limit passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// A port of 127.0.0.1 that stays taken while this lives: a socket bound to
// port 0 and kept open, never listening, so connections to it are refused
// and no other test or program can take it meanwhile.
class ReservedPort {
  public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;
    unsigned short port() const { return port_; }
    // Lets the port go, for a program that binds it itself (a broker): only
    // safe in a network namespace of the test's own, where nothing else
    // can take it meanwhile.
    unsigned short release();

  private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

#ifdef _WIN32
// A free TCP port on 127.0.0.1 (bound then released), for code under test
// that binds it itself; the Windows tests run in a network namespace of
// their own.
unsigned short free_port();
#endif

struct HttpResult {
    int status = 0;  // 0: no answer
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string error;
};
HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body = "", double timeout_s = 10.0,
                        const std::string& content_type = "application/json",
                        const std::string& extra_headers = "");  // whole lines, "\r\n" ended
inline HttpResult http_get(unsigned short port, const std::string& target,
                           double timeout_s = 10.0) {
    return http_request(port, "GET", target, "", timeout_s);
}
// Raw bytes on a fresh connection; returns everything read until close or time-out.
std::string raw_exchange(unsigned short port, const std::string& bytes, double timeout_s = 5.0);

struct SseEvent {
    std::string event;
    std::string data;
};
// Reads server-sent events from GET target on its own thread.
class SseClient {
  public:
    SseClient(unsigned short port, const std::string& target = "/stream");
    ~SseClient();
    // Waits for the next event (in order of arrival).
    std::optional<SseEvent> next(std::chrono::milliseconds limit);
    int status() const { return status_; }
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int status_ = 0;
};

// Points per sensor as several streams received them (ts of "point" events).
using StreamPoints = std::map<std::string, std::vector<double>>;
// True when every stream received exactly the same points of every sensor
// over the time they were all open; `why` tells the first difference.
bool same_points(const std::vector<StreamPoints>& streams, std::string& why);

// A child program with its standard output and error sent to files.
class Process {
  public:
    Process(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
            const std::map<std::string, std::string>& env = {},
            const std::vector<std::string>& unset_env = {});
    ~Process();  // kills it when still running
    long pid() const { return pid_; }
    // Exit status, once it has ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();
    void signal(int sig);
    std::string out() const;  // standard output so far
    std::string err() const;

  private:
    long pid_ = -1;
    std::optional<int> status_;
    fs::path out_path_, err_path_;
};

// The built K418Monitor started in dir with `-c config.yaml` (written from
// config_text), a stand-in xdg-open first on PATH so no browser opens, and
// the variables the launcher sets itself removed. ready tells whether it is
// still running and port 8000 serves this instance: /healthz answers and
// /debug/config names this folder's configuration file (given by its full
// path), so that another program on the port is never taken for it.
struct Monitor {
    Monitor(const TempDir& dir, const std::string& config_text);
    std::unique_ptr<Process> proc;
    bool ready = false;
};

// The back end in this process, on its own thread, serving on a free port of
// 0.0.0.0 with the given configuration file.
class InProcessBackend {
  public:
    explicit InProcessBackend(const fs::path& config_path, const fs::path& web_dir = {},
                              const Durations& durations = {});
    ~InProcessBackend();
    unsigned short port() const { return port_; }
    // The polite stop (stop_backend), then the back end's thread joined once
    // its loop ran out and its state is destroyed. Without it the destructor
    // stops the loop and leaves it parked.
    CloseReport stop(double bound_s = 3.0);
    // Runs fn on the loop and waits for it.
    void on_loop(const std::function<void(Runtime&)>& fn);

  private:
    std::thread thread_;
    std::atomic<unsigned short> port_{0};
    std::atomic<Runtime*> rt_{nullptr};
    std::atomic<void*> io_{nullptr};
};

}  // namespace k418::test
