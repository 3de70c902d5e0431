// The audit trail: one row per state-changing request, accepted or refused,
// appended to audit.csv in the logging folder off the loop, and read back
// for GET /audit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ground/config.hpp"

namespace k418::access {

using config::Doc;

inline constexpr const char* kAuditHeader = "timestamp_iso,user,address,route,change,status";
inline constexpr const char* kAuditFile = "audit.csv";
inline constexpr const char* kAnonymous = "anonyme";

// What a request changed in the configuration, "path: old → new" joined by
// "; ", members whose name tells a secret (password, hash, secret, or "token")
// shown as "***"; without a change, the request's JSON body with the same
// members hidden ("{}"-less: empty when there is none).
std::string change_text(const Doc* before, const Doc* after, const std::string& body);

// A CSV row of the trail (no line end).
std::string audit_line(const std::string& timestamp_iso, const std::string& user,
                       const std::string& address, const std::string& route,
                       const std::string& change, unsigned status);

// Appends rows in order on the executor that post() hands them to (a file
// worker), so the caller never waits for the disk; each row is flushed.
class AuditLog : public std::enable_shared_from_this<AuditLog> {
  public:
    using Post = std::function<void(std::function<void()>)>;
    explicit AuditLog(Post post) : post_(std::move(post)) {}
    void append(std::string path, std::string line);

  private:
    void drain();
    Post post_;
    std::mutex m_;
    std::vector<std::pair<std::string, std::string>> queue_;
    bool draining_ = false;
};

// The rows of the file whose date (the timestamp's first ten characters)
// lies in [from, to] (YYYY-MM-DD, either may be empty), oldest first, at
// most `limit` (the newest kept). An error text when the file exists and
// cannot be read.
struct AuditRows {
    std::vector<std::vector<std::string>> rows;  // the header's six fields
    bool truncated = false;
    std::optional<std::string> error;
};
AuditRows read_audit(const std::string& path, const std::string& from, const std::string& to,
                     std::size_t limit = 10000);

}  // namespace k418::access
