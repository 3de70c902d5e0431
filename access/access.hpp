// Optional logins: the `access` section (users with Argon2id password
// hashes, tokens for scripts, viewers_need_login), the sessions of signed-in
// users, and the check of a route's role. Without the section every route is
// open, as it always was.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/config.hpp"
#include "http/http.hpp"

namespace k418::access {

using config::Doc;

using http::Role;

// "viewer", "operator", "admin" ("anyone" for Role::anyone).
std::string_view role_name(Role r);
// A role of the configuration (not "anyone").
std::optional<Role> role_from_name(std::string_view name);

struct Account {
    std::string name;
    Role role = Role::viewer;
    std::string hash;  // a user's crypto_pwhash_str text, a token's hex hash
};

struct Settings {
    bool enabled = false;  // the section is there
    std::vector<Account> users, tokens;
    bool viewers_need_login = false;
};
// The `access` section; entries that cannot be used are left out, each with
// a line in problems.
Settings read_settings(const Doc& cfg, std::vector<std::string>& problems);

// Whether this build can check passwords (libsodium).
bool available();
// Argon2id text of crypto_pwhash_str (interactive limits); empty when the
// library fails (out of memory).
std::string hash_password(std::string_view password);
bool verify_password(const std::string& hash, std::string_view password);
// A random token of 256 bits as hex, and the hash the configuration keeps.
std::string new_token();
std::string token_hash(std::string_view token);

// The document with the user or token (list "users" or "tokens") added to
// the `access` section, replacing one of the same name.
Doc with_account(Doc cfg, std::string_view list, const Account& a);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct GateOptions {
    std::chrono::seconds idle_timeout{8 * 3600};
    int tries_before_slowdown = 5;
    std::chrono::seconds slow_try_every{30};
    Clock clock = [] { return std::chrono::steady_clock::now(); };
    std::function<void(const std::string&)> log = [](const std::string&) {};
};

inline constexpr std::string_view kSessionCookie = "k418_session";

// The settings, the sessions and the failed tries per address. Called from
// the sessions' threads at once: every member takes the mutex, and the slow
// password check runs outside it.
class Gate {
  public:
    explicit Gate(Settings s, GateOptions o = {});
    bool enabled() const { return enabled_; }

    // New users and tokens (the admin panel's edits), at once: sessions of a
    // removed user end, those of a user whose role changed take the new one.
    // Whether logins are on stays as read at start.
    void replace(Settings s);

    // The refusal (401, naming the role) when the request's caller lacks
    // need; fills req.caller and req.caller_role (cookie or bearer token).
    std::optional<http::Response> admit(Role need, http::Request& req);

    struct Login {
        unsigned status = 200;
        std::string text;    // the refusal's text
        std::string cookie;  // Set-Cookie value on success
        std::string name;
        Role role = Role::anyone;
        long retry_after_s = 0;
    };
    // Slow on purpose (the password check): never on the loop. secure: the
    // request came over TLS (the cookie is then Secure).
    Login login(std::string_view name, std::string_view password, const std::string& address,
                bool secure = false);
    // Ends the session the request's cookie names; the Set-Cookie that
    // clears it.
    std::string logout(const http::RawRequest& raw);

  private:
    struct Session {
        std::string name;
        Role role;
        std::chrono::steady_clock::time_point last;
    };
    struct Tries {
        int failures = 0;
        std::chrono::steady_clock::time_point last;
    };
    std::optional<std::pair<std::string, Role>> identify(const http::RawRequest& raw);
    const bool enabled_;
    Settings s_;  // under m_
    GateOptions o_;
    std::string dummy_hash_;  // checked for an unknown name, so it costs the same
    std::mutex m_;
    std::map<std::string, Session> sessions_;  // by id
    std::map<std::string, Tries> tries_;       // by client address
};

// The routes: POST /login {"name", "password"} and POST /logout.
http::Response login_route(Gate& g, http::Request& req);
http::Response logout_route(Gate& g, http::Request& req);

// The value of a cookie of the request, if any.
std::optional<std::string> cookie_value(const http::RawRequest& raw, std::string_view name);

}  // namespace k418::access
