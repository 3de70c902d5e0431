#include "simulator/tiltbench.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <memory>
#include <ostream>
#include <vector>

#include "simulator/commands.hpp"
#include "simulator/sensor_server.hpp"

namespace k418::sim {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One listening port; every connection it accepts gets its own SensorServer.
class Listener {
  public:
    Listener(asio::io_context& io, SimulatedSensor sensor, const std::string& format, Noise& noise)
        : acceptor_(io), retry_(io), sensor_(std::move(sensor)), format_(format), noise_(noise) {}

    // Throws boost::system::system_error when the port cannot be opened.
    int open(int port) {
        tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
        acceptor_.open(endpoint.protocol());
#ifndef _WIN32
        // On Windows this option would let a second program take a port in use.
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
#endif
        acceptor_.bind(endpoint);
        acceptor_.listen(tcp::acceptor::max_listen_connections);
        accept_next();
        return acceptor_.local_endpoint().port();
    }

  private:
    void accept_next() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors, most likely: try again a little later
                // rather than spin.
                retry_.expires_after(std::chrono::milliseconds(100));
                retry_.async_wait([this](boost::system::error_code wait_ec) {
                    if (!wait_ec) accept_next();
                });
                return;
            }
            std::make_shared<SensorServer>(sensor_, format_, noise_)
                ->connection_made(std::move(socket));
            accept_next();
        });
    }

    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    SimulatedSensor sensor_;
    const std::string& format_;
    Noise& noise_;
};

}  // namespace

int run_tiltbench(const Settings& settings, std::ostream& out, std::ostream& err) {
    Noise noise;
    asio::io_context io(1);
    std::vector<std::unique_ptr<Listener>> listeners;

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](boost::system::error_code ec, int) {
        if (!ec) io.stop();
    });

    for (std::size_t i = 0; i < settings.ports.size(); ++i) {
        std::size_t index = i + 1;
        SimulatedSensor sensor;
        sensor.name = "sensor" + std::to_string(index);
        sensor.serial = serial_for_name(sensor.name);
        // The first sensor is the reference: never skewed, never late.
        sensor.delay_mode = index == 1 ? "none" : settings.delay_mode;
        sensor.delay_s = index == 1 ? 0.0 : settings.delay_s;
        int port = settings.ports[i];
        if (port < 0 || port > 65535) {
            err << "[SIM] Impossible d'ouvrir le port TCP " << port << ": hors de 0-65535"
                << std::endl;
            return 1;
        }
        auto listener = std::make_unique<Listener>(io, std::move(sensor), settings.format, noise);
        int bound = 0;
        try {
            bound = listener->open(port);
        } catch (const boost::system::system_error& e) {
            err << "[SIM] Impossible d'ouvrir le port TCP " << port << ": " << e.code().message()
                << std::endl;
            return 1;
        }
        listeners.push_back(std::move(listener));
        // Port 0 asks the system for a free port: report the one it gave.
        out << port_message(settings, index, port == 0 ? bound : port) << std::endl;
    }

    io.run();
    return 0;
}

}  // namespace k418::sim
