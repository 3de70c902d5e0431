// Real servers for the notification tests, started by the test on ports of
// its own network namespace: Debian's aiosmtpd storing mail in a Maildir,
// and a webhook receiver that fails its first requests.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/support.hpp"

namespace k418::test {

class SmtpServer {
  public:
    explicit SmtpServer(const fs::path& dir);
    ~SmtpServer();
    void start();  // waits until it accepts connections
    void stop();
    unsigned short port() const { return port_; }
    // The stored messages in the order they arrived.
    nlohmann::json messages() const;

  private:
    fs::path dir_;
    unsigned short port_;
    std::unique_ptr<Process> proc_;
};

// STARTTLS with a self-signed certificate made here (cert() to trust it)
// and AUTH for one user; mail stored like SmtpServer's.
class TlsSmtpServer {
  public:
    TlsSmtpServer(const fs::path& dir, const std::string& user, const std::string& password);
    ~TlsSmtpServer();
    unsigned short port() const { return port_; }
    fs::path cert() const { return dir_ / "cert.pem"; }
    nlohmann::json messages() const;

  private:
    fs::path dir_;
    unsigned short port_;
    std::unique_ptr<Process> proc_;
};

class WebhookReceiver {
  public:
    WebhookReceiver(const fs::path& dir, int fails);
    unsigned short port() const { return port_; }
    nlohmann::json requests() const;  // every request, in order

  private:
    fs::path log_;
    unsigned short port_;
    std::unique_ptr<Process> proc_;
};

}  // namespace k418::test
