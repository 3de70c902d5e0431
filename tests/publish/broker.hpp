// Debian's mosquitto broker on a free port of the test's own, and a
// libmosquitto subscriber that records what it receives.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace k418::test {

class Broker {
  public:
    // extra: more lines of mosquitto.conf (password_file, persistence, ...).
    Broker(const TempDir& dir, const std::string& extra = "");
    ~Broker();
    void start();  // waits until it listens
    void stop();   // SIGTERM, waits for the exit (a persistent broker saves its sessions)
    unsigned short port() const { return port_; }
    std::string log() const;
    // Lines of the broker's log that contain text.
    int count_log(const std::string& text) const;

  private:
    fs::path dir_, conf_, log_;
    unsigned short port_;
    std::unique_ptr<Process> proc_;
};

struct Received {
    std::string topic, payload;
    bool retained = false;
};

class Subscriber {
  public:
    // clean_session false: the broker keeps its subscription and messages
    // across a restart (with persistence on).
    Subscriber(unsigned short port, const std::string& filter, const std::string& id = "",
               bool clean_session = true);
    ~Subscriber();
    bool wait_subscribed(std::chrono::milliseconds limit);
    std::vector<Received> messages() const;
    std::size_t count(const std::string& topic) const;

  private:
    static void on_connect(mosquitto*, void*, int);
    static void on_subscribe(mosquitto*, void*, int, int, const int*);
    static void on_message(mosquitto*, void*, const mosquitto_message*);
    mosquitto* m_ = nullptr;
    std::string filter_;
    mutable std::mutex mu_;
    std::vector<Received> got_;
    bool subscribed_ = false;
};

}  // namespace k418::test
