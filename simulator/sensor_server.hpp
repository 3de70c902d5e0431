// One accepted connection of a simulated sensor.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace k418::sim {

// The noise of the readings; one per program, used from the loop thread only.
class Noise {
  public:
    Noise() : gen_(std::random_device{}()) {}
    double draw() { return dist_(gen_); }

  private:
    std::mt19937_64 gen_;
    std::uniform_real_distribution<double> dist_{-1.0, 1.0};
};

struct SimulatedSensor {
    std::string name;
    std::string serial;
    std::string delay_mode;
    double delay_s = 0;
};

// Kept alive by its own pending operations; gone once the client has closed
// and the last of them has run.
class SensorServer : public std::enable_shared_from_this<SensorServer> {
  public:
    SensorServer(const SimulatedSensor& sensor, std::string initial_format, Noise& noise);

    void connection_made(boost::asio::ip::tcp::socket transport);
    void data_received(std::string_view bytes);

  private:
    using Clock = std::chrono::steady_clock;
    struct Delayed {
        Clock::time_point due;
        std::string line;
    };

    void answer_poll();
    void read_next();
    // Reads on unless the outbox or the delayed replies are past their bound.
    void resume_reading();
    void send(std::string line);
    void write_next();
    void arm_timer();
    void send_due();
    void close();

    const SimulatedSensor sensor_;
    std::string fmt_;
    Noise& noise_;
    bool skew_values_;
    bool delay_replies_;
    Clock::duration network_delay_{};

    std::optional<boost::asio::ip::tcp::socket> transport_;
    std::optional<boost::asio::steady_timer> timer_;
    bool closed_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool timer_armed_ = false;
    std::array<char, 16384> in_{};
    std::string outbox_;  // waiting for the write in flight
    std::string in_flight_;
    // Every reply of a connection waits the same delay, so due times follow
    // the order of the polls: a queue in arrival order is one in due order.
    std::deque<Delayed> delayed_;
    std::size_t delayed_bytes_ = 0;  // the lines' text in delayed_
};

}  // namespace k418::sim
