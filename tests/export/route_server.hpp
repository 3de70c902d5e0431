// The back end's own route table served on a free port of 127.0.0.1, over a
// runtime state that the test sets up itself: no initialisation runs, no
// sensor is polled.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "http/http.hpp"
#include "state/runtime.hpp"
#include "tests/support/support.hpp"

namespace k418::test {

class RouteServer {
  public:
    explicit RouteServer(const fs::path& web_dir, http::ServerOptions opt = {})
        : io_(std::make_unique<asio::io_context>(1)),
          rt_(std::make_unique<Runtime>(io_->get_executor())) {
        rt_->init_done = true;  // the start-up hook then does nothing
        app_ = build_web_app(*rt_, web_dir);
        opt.address = "127.0.0.1";
        opt.port = 0;
        asio::co_spawn(*io_, http::serve(app_, pool_, opt, [this](unsigned short p) { port_ = p; }),
                       [](std::exception_ptr, bool) {});
        thread_ = std::thread([this] { io_->run(); });
        wait_until([this] { return port_ != 0; }, std::chrono::seconds(10));
    }
    ~RouteServer() {
        io_->stop();
        thread_.join();
        pool_.stop();
        pool_.join();
        // Parked like the program's back end, never destroyed: frames of the
        // loop and of the pool refer to each other's executors.
        static auto* parked =
            new std::vector<std::pair<std::unique_ptr<asio::io_context>, std::unique_ptr<Runtime>>>;
        parked->emplace_back(std::move(io_), std::move(rt_));
    }
    unsigned short port() const { return port_; }

    // Runs fn on the loop and waits for it.
    void on_loop(const std::function<void(Runtime&)>& fn) {
        std::promise<void> done;
        asio::post(*io_, [&] {
            fn(*rt_);
            done.set_value();
        });
        done.get_future().wait();
    }
    // Sets the state the export routes read, as the loop does: under the guard.
    void configure(const Doc& cfg, const std::string& mode = "real", TimeZone tz = {}) {
        on_loop([&](Runtime& rt) {
            std::unique_lock lk(rt.guard);
            rt.full_cfg = cfg;
            rt.mode = mode;
            rt.tz = tz;
        });
    }

  private:
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<Runtime> rt_;
    asio::thread_pool pool_{2};
    http::App app_;
    std::thread thread_;
    std::atomic<unsigned short> port_{0};
};

}  // namespace k418::test
