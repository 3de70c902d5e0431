// The back end's own route table served on a free port of 127.0.0.1, over a
// runtime state that the test sets up itself: no initialisation runs, no
// sensor is polled.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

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

struct Entry {
    std::string name;
    std::string bytes;
};

// The archive's entries in order; every one must be DEFLATE-compressed.
inline std::vector<Entry> zip_entries(const std::string& archive) {
    std::vector<Entry> out;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
    zip_error_fini(&err);
    if (!za) {
        ADD_FAILURE() << "not a ZIP archive";
        if (src) zip_source_free(src);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        std::string bytes(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, i, 0);
        EXPECT_EQ(zip_fread(f, bytes.data(), bytes.size()), static_cast<zip_int64_t>(st.size));
        zip_fclose(f);
        out.push_back({st.name, bytes});
    }
    zip_close(za);
    return out;
}

}  // namespace k418::test
