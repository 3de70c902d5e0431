/*
 * Runs a mosquitto process on loopback for the tests and records what a subscriber receives from
 * it. The broker's log file serves as its readiness signal: a start counts as done once a new
 * listen line appears there. Configuration and port outlive a stop, so a restarted broker is found
 * again by its clients. The subscriber's callbacks run on the library's loop thread and share the
 * message list and subscription flag with the test thread under one mutex.
 */
#include "broker.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace k418::test {

Broker::Broker(const TempDir& dir, const std::string& extra)
    : dir_(dir.path),
      conf_(dir.path / "mosquitto.conf"),
      log_(dir.path / "mosquitto.log"),
      port_(ReservedPort().release()) {
    // extra must end with a newline, as the allow_anonymous line may follow it directly. That line
    // is added only when extra does not mention the option.
    write_text(
        conf_,
        "listener " + std::to_string(port_) + " 127.0.0.1\n" + "log_dest file " + log_.string() +
            "\nlog_type all\n" + "connection_messages true\n" +
            // Run as root, it would drop to a user that cannot write the temp folder.
            (::geteuid() == 0 ? "user root\n" : "") + extra +
            (extra.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n" : ""));
    start();
}

Broker::~Broker() {
    if (proc_) stop();
}

void Broker::start() {
    // The log can already hold listen lines from an earlier run. After one stop the count is 1, so
    // the wait below needs 2.
    const std::size_t before =
        count_log("Opening ipv4 listen socket on port " + std::to_string(port_));
    proc_ = std::make_unique<Process>("/usr/sbin/mosquitto",
                                      std::vector<std::string>{"-c", conf_.string()}, dir_);
    const bool up = wait_until(
        [&] {
            return count_log("Opening ipv4 listen socket on port " + std::to_string(port_)) >
                   static_cast<int>(before);
        },
        std::chrono::seconds(20));
    if (!up) throw std::runtime_error("mosquitto did not start: " + proc_->err() + log());
}

// A second call does nothing. Waiting for the exit frees the port before a later start().
void Broker::stop() {
    if (!proc_) return;
    proc_->signal(SIGTERM);
    proc_->wait(std::chrono::seconds(20));
    proc_.reset();
}

std::string Broker::log() const {
    std::error_code ec;
    // start() counts lines before the first process has created the file.
    if (!fs::exists(log_, ec)) return "";
    return read_text(log_);
}

int Broker::count_log(const std::string& text) const {
    std::istringstream in(log());
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

Subscriber::Subscriber(unsigned short port, const std::string& filter, const std::string& id,
                       bool clean_session)
    : filter_(filter) {
    mosquitto_lib_init();
    // Passing this lets the static callbacks find their object. Without an id the library makes
    // one up, which it allows only for a clean session.
    m_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), clean_session, this);
    mosquitto_connect_callback_set(m_, on_connect);
    mosquitto_subscribe_callback_set(m_, on_subscribe);
    mosquitto_message_callback_set(m_, on_message);
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    mosquitto_connect(m_, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_);
}

Subscriber::~Subscriber() {
    // Disconnecting first lets the loop thread end, and the stop then joins it, so no callback can
    // touch the members during destruction.
    mosquitto_disconnect(m_);
    // Not forced: a cancelled loop thread may hold one of the library's mutexes.
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
}

void Subscriber::on_connect(mosquitto* m, void* obj, int rc) {
    auto* self = static_cast<Subscriber*>(obj);
    // Subscribing here repeats it after every reconnection, which a clean session needs because
    // the broker forgets it.
    if (rc == 0) mosquitto_subscribe(m, nullptr, self->filter_.c_str(), 1);
}

void Subscriber::on_subscribe(mosquitto*, void* obj, int, int, const int*) {
    auto* self = static_cast<Subscriber*>(obj);
    std::lock_guard lk(self->mu_);
    self->subscribed_ = true;
}

void Subscriber::on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    auto* self = static_cast<Subscriber*>(obj);
    std::lock_guard lk(self->mu_);
    // The payload is copied by length: it has no terminating zero, and the library frees the
    // message after the callback.
    self->got_.push_back({msg->topic,
                          std::string(static_cast<const char*>(msg->payload),
                                      static_cast<std::size_t>(msg->payloadlen)),
                          msg->retain});
}

bool Subscriber::wait_subscribed(std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            // Locked per check, so on_subscribe can get in between two checks.
            std::lock_guard lk(mu_);
            return subscribed_;
        },
        limit);
}

std::vector<Received> Subscriber::messages() const {
    std::lock_guard lk(mu_);
    return got_;
}

std::size_t Subscriber::count(const std::string& topic) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& r : got_) n += r.topic == topic;
    return n;
}

}  // namespace k418::test
