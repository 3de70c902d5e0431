// One io_context and one Runtime per test, run on the test's thread in short
// slices; the fixed waits shortened; diagnostic lines captured; "point"
// events read from a subscription of the real bus.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acquisition/sensor_task.hpp"
#include "events/bus.hpp"
#include "state/runtime.hpp"

namespace k418::test {

// Handlers run only while a helper turns the loop, so between those calls a test can inspect the
// Runtime with the loop at rest. log() accumulates and points() does not consume the queue, so the
// effect of one step is found by comparing before and after.
class LoopTest : public ::testing::Test {
  protected:
    // Declared first and so destroyed last, after the Runtime, timers and subscriber that use its
    // executor.
    asio::io_context io{1};
    std::unique_ptr<Runtime> rt;
    SseBus::Subscriber events{io.get_executor()};
    SseBus::Subscription subscription;
    std::vector<RunningTask> started;
    std::vector<std::string> loop_failures;  // poll_loops that ended with an exception

    void SetUp() override {
        rt = std::make_unique<Runtime>(io.get_executor());
        auto& d = rt->durations;
        d.reconnect_pause_s = 0.1;
        d.configure_wait_s = 0.01;
        d.drain_read_s = 0.02;
        d.read_limit_floor_s = 0.3;
        {
            std::unique_lock lk(rt->guard);
            subscription = get_sse_bus(*rt).subscribe(events);
        }
        ::testing::internal::CaptureStdout();
        capturing_ = true;
    }

    void TearDown() override {
        // Stopped while output is still captured, so messages printed on the way out reach log_.
        stop_all();
        // log() reopens the capture after draining it, hence the extra GetCapturedStdout() that
        // closes it for good.
        log();
        ::testing::internal::GetCapturedStdout();
        capturing_ = false;
        // front() is evaluated only when the check fails, that is, when the vector has an element.
        EXPECT_TRUE(loop_failures.empty()) << loop_failures.front();
        if (HasFailure()) std::fprintf(stderr, "--- diagnostic output ---\n%s", log_.c_str());
    }

    // Everything printed so far.
    const std::string& log() {
        // Reading a capture ends it, so a new one is opened at once; the flag keeps this from
        // running when none is open.
        if (capturing_) {
            log_ += ::testing::internal::GetCapturedStdout();
            ::testing::internal::CaptureStdout();
        }
        return log_;
    }
    int count(const std::string& needle) {
        const std::string& s = log();
        int n = 0;
        for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
        return n;
    }

    bool run_until(const std::function<bool()>& pred, double limit_s = 5.0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
        // Tested before the deadline, so a condition that already holds succeeds even with a limit
        // of zero.
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            // run_for() leaves the context stopped when it runs out of work; without restart()
            // later slices would return at once.
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void run_for(double seconds) {
        run_until([] { return false; }, seconds);
    }

    template <class T>
    T run_co(asio::awaitable<T> a, double limit_s = 10.0) {
        auto f = asio::co_spawn(io, std::move(a), asio::use_future);
        bool done = run_until(
            [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            limit_s);
        if (!done) throw std::runtime_error("coroutine did not finish in time");
        // Rethrows what the coroutine threw, which is how a test sees a failed restart.
        return f.get();
    }

    std::shared_ptr<SensorTask> make_task(const std::string& name, const std::string& address,
                                          const std::string& fmt, double period,
                                          const std::string& mode = "raw_tcp",
                                          SensorTask::OutputHook hook = noop_modbus_writer) {
        Doc addr = address;
        return std::make_shared<SensorTask>(*rt, name, addr, fmt, period, mode, rt->tz,
                                            std::move(hook));
    }

    // Starts the poll loop bound to a cancellation signal, as the manager does.
    RunningTask start(std::shared_ptr<SensorTask> task) {
        RunningTask r{task, std::make_shared<asio::cancellation_signal>(),
                      std::make_shared<bool>(false), std::make_shared<asio::steady_timer>(io)};
        // The handler's copy of r keeps the signal alive while the coroutine may still use its
        // slot, and finished is shared, so other copies of r see the end too.
        asio::co_spawn(
            io, task->poll_loop(),
            asio::bind_cancellation_slot(r.cancel->slot(), [this, r](std::exception_ptr e) {
                *r.finished = true;
                if (e) loop_failures.push_back(r.task->name);
            }));
        started.push_back(r);
        return r;
    }

    // Cancels and waits; true when it ended within the limit.
    bool stop(const RunningTask& r, double limit_s = 2.0) {
        // Terminal is the one cancellation type a co_spawn coroutine reacts to by default.
        if (!*r.finished) r.cancel->emit(asio::cancellation_type::terminal);
        return run_until([&] { return *r.finished; }, limit_s);
    }

    void stop_all() {
        // Copied because stop() runs the loop, whose handlers may change these lists.
        std::vector<RunningTask> all = started;
        if (rt) all.insert(all.end(), rt->sensor_tasks.begin(), rt->sensor_tasks.end());
        for (auto& r : all) EXPECT_TRUE(stop(r)) << r.task->name << " did not end";
    }

    // JSON data of the "point" events published so far, in order.
    std::vector<Doc> points() {
        std::vector<Doc> out;
        for (const auto& item : events.queue) {
            if (item.event != "point") continue;
            const std::string& f = *item.frame;
            auto b = f.find("data: ");
            auto e = f.find('\n', b);
            // 6 is the length of the data prefix with its space: with b = 20 and the newline at
            // 28, the JSON is the 2 characters from 26.
            out.push_back(Doc::parse(f.substr(b + 6, e - b - 6)));
        }
        return out;
    }

    template <class F>
    auto locked(F f) {
        // The auto return type yields a value, so no plain reference to guarded state leaves the
        // lock; f must not lock guard itself.
        std::unique_lock lk(rt->guard);
        return f();
    }

  private:
    std::string log_;
    bool capturing_ = false;
};

}  // namespace k418::test
