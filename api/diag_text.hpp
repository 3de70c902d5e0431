// The parts of the diagnostics routes that need no network: the host check,
// the ping command line and the text of its output.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k418::api {

// A host that cannot be taken for an option or anything but a host name or
// an IPv4/IPv6 address: non-empty, no leading "-", only ASCII letters,
// digits, ".", "-", "_" and ":".
bool acceptable_host(std::string_view host);

// Requests of each client address: a bucket of `burst` that fills again at
// `per_s` a second. Instants are given, so that a test passes time at once.
class ClientRate {
  public:
    using Clock = std::chrono::steady_clock;
    ClientRate(double burst, double per_s) : burst_(burst), per_s_(per_s) {}
    // Whether the client may make one more request now (it is then counted).
    bool take(const std::string& client, Clock::time_point now);

  private:
    struct Bucket {
        double tokens;
        Clock::time_point at;
    };
    double burst_, per_s_;
    std::map<std::string, Bucket> buckets_;
};

// One echo request with a one-second reply limit, in the form of the
// system; program is the ping program's full path.
std::vector<std::string> ping_argv(std::string_view os_name, const std::string& program,
                                   const std::string& host);

// Whether ping's output reports an echo reply: a line with exactly one round
// trip time ("time=0.05 ms", "time<1ms", "temps=14 ms", ...). The exit status
// alone does not tell: Windows' ping ends with 0 on "Destination host
// unreachable", and Wine's without any reply. A summary line carries several
// times (minimum, maximum, average), an unreachable or time-out line none.
bool ping_replied(std::string_view output);

// The command's output as text: UTF-8, line ends made LF (CR LF and lone CR
// alike). nullopt when the bytes are not UTF-8.
std::optional<std::string> output_text(std::string_view bytes);

// The last `count` characters (code points) of UTF-8 text.
std::string last_chars(const std::string& text, std::size_t count);

}  // namespace k418::api
