#include "acquisition/sim_starter.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <mutex>
#include <system_error>

#include "ground/platform.hpp"
#include "state/runtime.hpp"

namespace k418 {

namespace fs = std::filesystem;

namespace {

// The last child the starter started; only asked whether it still runs.
std::atomic<long> sim_proc{-1};

// Table order. Elsewhere than on Windows each ".exe" name is also looked for
// without the suffix, right after it, since that is how the programs are
// built there. The script candidates are left out: there is no script runtime.
const std::vector<std::string>& candidate_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const char* n : {"sensor_sim.exe", "tiltbench.exe", "sim.exe", "sensor_simulator.exe",
                              "SensorSim.exe"}) {
            std::string name = n;
            v.push_back(name);
#ifndef _WIN32
            v.push_back(name.substr(0, name.size() - 4));
#endif
        }
        return v;
    }();
    return names;
}

}  // namespace

bool is_port_open(const std::string& host, int port, double timeout_s) {
    namespace ip = asio::ip;
    asio::io_context io(1);
    boost::system::error_code ec;
    ip::tcp::endpoint ep;
    auto addr = ip::make_address(host, ec);
    if (!ec) {
        ep = ip::tcp::endpoint(addr, static_cast<unsigned short>(port));
    } else {
        ip::tcp::resolver resolver(io);
        auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec || results.empty()) return false;
        ep = *results.begin();
    }
    ip::tcp::socket sock(io);
    bool connected = false;
    sock.async_connect(ep, [&](const boost::system::error_code& e) { connected = !e; });
    io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(timeout_s)));
    sock.close(ec);
    return connected;
}

std::vector<fs::path> iter_sim_search_dirs() {
    std::vector<fs::path> dirs;
    auto add = [&](const fs::path& p) {
        if (p.empty()) return;
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(fs::absolute(p, ec), ec);
        if (ec || resolved.empty()) return;
        if (std::find(dirs.begin(), dirs.end(), resolved) == dirs.end()) dirs.push_back(resolved);
    };
    add(platform::executable_path().parent_path());
    add(backend_dir());
    return dirs;
}

std::vector<fs::path> find_simulator_candidates(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& name : candidate_names()) {
        std::error_code ec;
        fs::path p = dir / name;
        // Any entry counts, a folder or a dangling link too: starting it then fails.
        if (fs::exists(fs::symlink_status(p, ec))) found.push_back(p);
    }
    return found;
}

long start_first_simulator(const std::vector<fs::path>& dirs) {
    for (const auto& dir : dirs) {
        for (const auto& path : find_simulator_candidates(dir)) {
            platform::SpawnResult r = platform::spawn_detached(path, {}, dir);
            if (r.error.empty() && r.pid > 0) {
                diag("[sim] started simulator EXE: " + path.string() +
                     " (pid=" + std::to_string(r.pid) + ")");
                return r.pid;
            }
            diag("[sim] failed to start candidate " + path.string() + ": " +
                 (r.error.empty() ? std::string("no process") : r.error));
        }
    }
    diag(
        "[sim] no simulator binary/script found near the app; SIM mode will expect external "
        "sources");
    return -1;
}

void start_sensor_simulator_once() {
    // Runs on a worker thread; two switches in a row take turns here, so the
    // second one finds the first one's child.
    static std::mutex one_at_a_time;
    std::lock_guard lk(one_at_a_time);
    bool all_open = true;
    for (int port : {4001, 4002, 4003}) {
        if (!is_port_open("127.0.0.1", port, 0.3)) {
            all_open = false;
            break;
        }
    }
    if (all_open) {
        diag("[sim] ports 4001-4003 already open; not starting embedded simulator");
        return;
    }
    long pid = sim_proc.load();
    if (pid > 0 && platform::process_running(pid).value_or(false)) {
        diag("[sim] simulator already running (pid=" + std::to_string(pid) + ")");
        return;
    }
    long started = start_first_simulator(iter_sim_search_dirs());
    if (started > 0) sim_proc = started;
}

}  // namespace k418
