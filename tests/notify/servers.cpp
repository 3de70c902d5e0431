/*
 * Runs the receivers the notification tests send to, as Python child processes on loopback ports.
 * Each constructor picks a port, starts its process and returns only once the server answers,
 * throwing with the child's error output after 30 s. What arrived is read back from disk on each
 * call: mails from a maildir through a helper script, webhook requests from a log of JSON lines.
 * Reading does not depend on a live process, so SmtpServer can be stopped and started again with
 * its port and mails kept.
 */
#include "servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace k418::test {

namespace {

// True once the server greets a connection ("220 ...").
bool accepts(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // Half a second at most for the greeting; a server that accepts but stays silent counts as not
    // ready, and the caller tries again.
    timeval tv{0, 500000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char buf[4] = {};
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::recv(fd, buf, 3, 0) == 3 && std::string(buf, 3) == "220";
    ::close(fd);
    return ok;
}

// Returns standard output only. The exit status is dropped and a failed popen gives an empty
// string, so callers judge by the text.
std::string run_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace

// The port is chosen once and kept in port_, so a restart listens where the tests' config points.
SmtpServer::SmtpServer(const fs::path& dir) : dir_(dir), port_(ReservedPort().release()) {
    fs::create_directories(dir_);  // aiosmtpd makes the Maildir itself, only when absent
    start();
}

SmtpServer::~SmtpServer() { stop(); }

// Also the way back after stop(): the same port and maildir are used again.
void SmtpServer::start() {
    proc_ = std::make_unique<Process>(
        "/usr/bin/python3",
        std::vector<std::string>{"-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port_),
                                 "-c", "aiosmtpd.handlers.Mailbox", (dir_ / "maildir").string()},
        dir_);
    if (!wait_until([&] { return accepts(port_); }, std::chrono::seconds(30)))
        throw std::runtime_error("aiosmtpd did not start: " + proc_->err());
}

void SmtpServer::stop() {
    // Makes a second call harmless, such as the destructor's after a test has stopped the server
    // itself.
    if (!proc_) return;
    proc_->signal(SIGTERM);
    if (!proc_->wait(std::chrono::seconds(10))) proc_->signal(SIGKILL);
    proc_->wait(std::chrono::seconds(10));
    proc_.reset();
}

nlohmann::json read_maildir(const fs::path& dir) {
    const std::string out = run_output("/usr/bin/python3 '" + std::string(K418_SOURCE_DIR) +
                                       "/tests/notify/read_maildir.py' '" + dir.string() + "'");
    auto j = nlohmann::json::parse(out, nullptr, false);
    // Output that is not a JSON array counts as no mail, so a polling test just asks again.
    return j.is_array() ? j : nlohmann::json::array();
}

nlohmann::json SmtpServer::messages() const { return read_maildir(dir_ / "maildir"); }

TlsSmtpServer::TlsSmtpServer(const fs::path& dir, const std::string& user,
                             const std::string& password)
    : dir_(dir), port_(ReservedPort().release()) {
    fs::create_directories(dir_);
    const std::string made = run_output(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        (dir_ / "key.pem").string() + "' -out '" + cert().string() + "' 2>&1 && echo made");
    if (made.find("made") == std::string::npos) throw std::runtime_error("openssl: " + made);
    proc_ = std::make_unique<Process>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(K418_SOURCE_DIR) + "/tests/notify/smtp_tls_auth.py",
                                 std::to_string(port_), cert().string(),
                                 (dir_ / "key.pem").string(), (dir_ / "maildir").string(), user,
                                 password},
        dir_);
    if (!wait_until([&] { return accepts(port_); }, std::chrono::seconds(30)))
        throw std::runtime_error("aiosmtpd (TLS) did not start: " + proc_->err());
}

TlsSmtpServer::~TlsSmtpServer() {
    proc_->signal(SIGKILL);
    proc_->wait(std::chrono::seconds(10));
}

nlohmann::json TlsSmtpServer::messages() const { return read_maildir(dir_ / "maildir"); }

WebhookReceiver::WebhookReceiver(const fs::path& dir, int fails)
    : log_(dir / "webhook.log"), port_(ReservedPort().release()) {
    proc_ = std::make_unique<Process>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(K418_SOURCE_DIR) + "/tests/notify/webhook_receiver.py",
                                 std::to_string(port_), std::to_string(fails), log_.string()},
        dir);
    // Here readiness is a word on the child's output; a probing request would be logged and could
    // use up one of the planned refusals.
    if (!wait_until([&] { return proc_->out().find("ready") != std::string::npos; },
                    std::chrono::seconds(30)))
        throw std::runtime_error("webhook receiver did not start: " + proc_->err());
}

nlohmann::json WebhookReceiver::requests() const {
    nlohmann::json all = nlohmann::json::array();
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
        // A line caught half written does not parse and is skipped; a later call reads it whole.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object()) all.push_back(std::move(j));
    }
    return all;
}

}  // namespace k418::test
