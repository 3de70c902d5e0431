// A fake sensor of the SIM format whose reading the test drives, served on
// a thread of its own, and the short retry durations the end-to-end tests
// that poll it use.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <thread>

#include "fake_sensor.hpp"
#include "state/runtime.hpp"

namespace k418::test {

// Answers each poll with X as set (Y 0, 20 °C); silent answers nothing,
// drop_every leaves every n-th poll unanswered, garbage_at answers that
// poll with a line that is no reading. `tcm`: the TCM format's reply,
// which has no temperature.
struct DrivenSensor {
    explicit DrivenSensor(double x0 = 0.0, bool tcm = false)
        : work(boost::asio::make_work_guard(io)),
          x(x0),
          sensor(io,
                 [this, tcm](int n) -> std::optional<Reply> {
                     if (silent || (drop_every > 0 && n % drop_every == 0)) return std::nullopt;
                     if (n == garbage_at) return Reply{"garbage\r\n"};
                     const std::string v = std::to_string(x.load());
                     return Reply{tcm ? "$P" + v + ",R0*00\r\n" : "$" + v + ",0,20,S\r\n"};
                 }),
          thread([this] { io.run(); }) {}
    ~DrivenSensor() {
        boost::asio::post(io, [this] { sensor.shut(); });
        work.reset();
        io.stop();
        thread.join();
    }
    DrivenSensor(const DrivenSensor&) = delete;
    DrivenSensor& operator=(const DrivenSensor&) = delete;

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::atomic<double> x;
    std::atomic<bool> silent{false};
    std::atomic<int> drop_every{0};
    std::atomic<int> garbage_at{0};
    FakeSensor sensor;
    std::thread thread;
};

// The waits of a back end for which a lost reply and a lost connection
// cost 0.1 s instead of seconds.
inline Durations short_retries() {
    Durations d;
    d.read_limit_floor_s = 0.1;
    d.reconnect_pause_s = 0.1;
    return d;
}

}  // namespace k418::test
