#include "simulator/sensor_server.hpp"

#include <algorithm>
#include <boost/asio/write.hpp>

#include "simulator/commands.hpp"

namespace k418::sim {

namespace asio = boost::asio;

namespace {

// A client that polls but does not read would grow the outbox without end,
// and one that polls fast against a network delay the queue of delayed
// replies; past these, reading stops until the writes or the due times catch
// up (one received block can still add its polls: 16 KiB of input at most).
constexpr std::size_t kOutboxHighWater = 256 * 1024;
constexpr std::size_t kDelayedHighWater = 256 * 1024;

// Far beyond any useful delay, and safe to add to a steady clock reading.
constexpr double kMaxDelayS = 1e9;

double epoch_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

SensorServer::SensorServer(const SimulatedSensor& sensor, std::string initial_format, Noise& noise)
    : sensor_(sensor), fmt_(std::move(initial_format)), noise_(noise) {
    bool active = sensor.delay_s > 0;  // also false for NaN
    skew_values_ = active && (sensor.delay_mode == "value" || sensor.delay_mode == "both");
    delay_replies_ = active && (sensor.delay_mode == "network" || sensor.delay_mode == "both");
    if (delay_replies_) {
        network_delay_ = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::min(sensor.delay_s, kMaxDelayS)));
    }
}

void SensorServer::connection_made(asio::ip::tcp::socket transport) {
    boost::system::error_code ignored;
    transport.set_option(asio::ip::tcp::no_delay(true), ignored);
    timer_.emplace(transport.get_executor());
    transport_.emplace(std::move(transport));
    read_next();
}

void SensorServer::data_received(std::string_view bytes) {
    for (auto& action : actions_for_block(bytes)) {
        if (action.kind == Action::Kind::select_format)
            fmt_ = std::move(action.format);
        else
            answer_poll();
    }
}

void SensorServer::answer_poll() {
    double t = epoch_seconds();
    if (skew_values_) t += sensor_.delay_s;
    double u1 = noise_.draw(), u2 = noise_.draw();
    std::string line = make_line(fmt_, t, sensor_.serial, u1, u2);
    if (!delay_replies_) {
        send(std::move(line));
        return;
    }
    delayed_bytes_ += line.size();
    delayed_.push_back({Clock::now() + network_delay_, std::move(line)});
    if (!timer_armed_) arm_timer();
}

void SensorServer::read_next() {
    if (closed_ || reading_) return;
    reading_ = true;
    transport_->async_read_some(
        asio::buffer(in_),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            self->reading_ = false;
            if (self->closed_) return;
            if (ec) {
                self->close();  // the client went away: nothing more to answer
                return;
            }
            self->data_received(std::string_view(self->in_.data(), n));
            self->resume_reading();
        });
}

void SensorServer::send(std::string line) {
    if (closed_) return;
    outbox_ += line;
    write_next();
}

void SensorServer::write_next() {
    if (writing_ || outbox_.empty()) return;
    writing_ = true;
    in_flight_.swap(outbox_);
    outbox_.clear();
    asio::async_write(*transport_, asio::buffer(in_flight_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          self->writing_ = false;
                          self->in_flight_.clear();
                          if (self->closed_) return;
                          if (ec) {
                              self->close();
                              return;
                          }
                          self->write_next();
                          self->resume_reading();
                      });
}

void SensorServer::arm_timer() {
    timer_armed_ = true;
    timer_->expires_at(delayed_.front().due);
    timer_->async_wait([self = shared_from_this()](boost::system::error_code) {
        self->timer_armed_ = false;
        if (!self->closed_) self->send_due();
    });
}

void SensorServer::send_due() {
    auto now = Clock::now();
    while (!delayed_.empty() && delayed_.front().due <= now) {
        delayed_bytes_ -= delayed_.front().line.size();
        send(std::move(delayed_.front().line));
        delayed_.pop_front();
    }
    if (!delayed_.empty()) arm_timer();
    resume_reading();
}

void SensorServer::resume_reading() {
    if (outbox_.size() < kOutboxHighWater && delayed_bytes_ < kDelayedHighWater) read_next();
}

void SensorServer::close() {
    closed_ = true;
    delayed_.clear();  // replies for a closed connection are dropped
    delayed_bytes_ = 0;
    outbox_.clear();
    boost::system::error_code ignored;
    timer_->cancel();
    transport_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    transport_->close(ignored);
}

}  // namespace k418::sim
