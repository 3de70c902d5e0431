/*
 * Decides who may make a request, from the optional access section of the configuration.
 * read_settings turns that section into accounts and gathers problems as text instead of failing.
 * A Gate built from them resolves a bearer token or session cookie to a name and role, and admit
 * compares that role with what the route needs. login checks a password, slows down an address
 * after repeated failures and opens the session that later cookies refer to; logout ends it.
 * Accounts, sessions and tries share one mutex, released while a password is being checked.
 */
#include "access/access.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#ifdef K418_HAVE_SODIUM
#include <sodium.h>
#endif

namespace k418::access {

namespace bhttp = http::bhttp;
using std::chrono::steady_clock;

std::string_view role_name(Role r) {
    switch (r) {
        case Role::viewer:
            return "viewer";
        case Role::operator_:
            return "operator";
        case Role::admin:
            return "admin";
        case Role::anyone:
            break;
    }
    return "anyone";
}

std::optional<Role> role_from_name(std::string_view name) {
    for (Role r : {Role::viewer, Role::operator_, Role::admin})
        if (role_name(r) == name) return r;
    return std::nullopt;
}

namespace {

[[maybe_unused]] std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string random_hex(std::size_t bytes) {
#ifdef K418_HAVE_SODIUM
    std::vector<unsigned char> b(bytes);
    randombytes_buf(b.data(), b.size());
    return hex(b.data(), b.size());
#else
    (void)bytes;
    return {};
#endif
}

bool init_library() {
#ifdef K418_HAVE_SODIUM
    // A static local is initialised once even when threads race here, and a failed start is
    // remembered, not retried. sodium_init gives 1 when it had already run, hence the test for >=
    // 0.
    static const bool ok = sodium_init() >= 0;
    return ok;
#else
    return false;
#endif
}

// Equal texts, in a time that does not tell how much of them matched.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A missing key and a value that is not a text both read as empty, so read_list reports a name of
// 42 as missing.
std::string text_of(const Doc& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void read_list(const Doc& section, const char* key, bool users, std::vector<Account>& out,
               std::vector<std::string>& problems) {
    auto it = section.find(key);
    if (it == section.end() || it->is_null()) return;
    if (!it->is_array()) {
        problems.push_back(std::string("access.") + key + " must be a list");
        return;
    }
    std::size_t i = 0;
    for (const Doc& e : *it) {
        // i advances before any check, so the index in a message is the entry's place in the list
        // even after skipped ones.
        const std::string where = std::string("access.") + key + "[" + std::to_string(i++) + "]";
        if (!e.is_object()) {
            problems.push_back(where + " must be a mapping");
            continue;
        }
        Account a;
        a.name = text_of(e, "name");
        auto role = role_from_name(text_of(e, "role"));
        a.hash = text_of(e, users ? "password_hash" : "token_hash");
        // The first failing test decides the message, so an entry adds one line at most. The hash
        // is judged by its form: the Argon2id prefix for a user, 64 characters for a token, which
        // is the hex of token_hash's 32 bytes.
        if (a.name.empty()) {
            problems.push_back(where + ": name missing");
        } else if (!role) {
            problems.push_back(where + " (" + a.name + "): role must be viewer, operator or admin");
        } else if (users ? a.hash.rfind("$argon2id$", 0) != 0 : a.hash.size() != 64) {
            problems.push_back(where + " (" + a.name + "): " +
                               (users ? "password_hash is not an Argon2id hash"
                                      : "token_hash is not a token's hash"));
        } else {
            a.role = *role;
            out.push_back(std::move(a));
        }
    }
}

constexpr std::size_t kMaxSessions = 10000;

// Holds only while the numeric values of http::Role rise with the rights they give.
bool enough(Role have, Role need) { return static_cast<int>(have) >= static_cast<int>(need); }

}  // namespace

Settings read_settings(const Doc& cfg, std::vector<std::string>& problems) {
    Settings s;
    auto it = cfg.is_object() ? cfg.find("access") : cfg.end();
    if (!cfg.is_object() || it == cfg.end() || it->is_null()) return s;
    // Set before the shape is checked, so that a section of the wrong type closes the routes that
    // need a role instead of opening them.
    s.enabled = true;
    if (!it->is_object()) {
        problems.push_back("access must be a mapping: every change needs a login, and none works");
        return s;
    }
    read_list(*it, "users", true, s.users, problems);
    read_list(*it, "tokens", false, s.tokens, problems);
    auto v = it->find("viewers_need_login");
    if (v != it->end() && !v->is_null()) {
        if (v->is_boolean())
            s.viewers_need_login = v->get<bool>();
        else {
            // The safer reading of a value that is neither.
            s.viewers_need_login = true;
            problems.push_back("access.viewers_need_login must be true or false (taken as true)");
        }
    }
    if (!available())
        problems.push_back(
            "this build of the program cannot check passwords: with an access section, no "
            "change is possible (remove the section or use the Linux build)");
    else if (s.users.empty() && s.tokens.empty())
        problems.push_back(
            "the access section names no usable user or token: no change is "
            "possible until one is added (K418Monitor --add-user NAME --role admin)");
    return s;
}

bool available() { return init_library(); }

std::string hash_password(std::string_view password) {
#ifdef K418_HAVE_SODIUM
    if (!init_library()) return {};
    std::array<char, crypto_pwhash_STRBYTES> out{};
    if (crypto_pwhash_str(out.data(), password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return {};
    return out.data();
#else
    (void)password;
    return {};
#endif
}

// The hash text carries its own salt and limits, so one made with other limits still verifies. A
// library that fails to start counts as a wrong password.
bool verify_password(const std::string& hash, std::string_view password) {
#ifdef K418_HAVE_SODIUM
    if (!init_library()) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
#else
    (void)hash;
    (void)password;
    return false;
#endif
}

std::string new_token() {
    init_library();
    return random_hex(32);
}

// Hashes the token's text, as identify does with what follows "Bearer ", not the bytes behind the
// hex. There is no salt, so equal tokens give equal results and can be compared with the stored
// ones.
std::string token_hash(std::string_view token) {
#ifdef K418_HAVE_SODIUM
    // A token is 256 random bits: a fast hash keeps it safe in the file.
    init_library();
    std::array<unsigned char, 32> h{};
    crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char*>(token.data()),
                       token.size(), nullptr, 0);
    return hex(h.data(), h.size());
#else
    (void)token;
    return {};
#endif
}

Doc with_account(Doc cfg, std::string_view list, const Account& a) {
    if (!cfg.is_object()) cfg = Doc::object();
    // Indexing a missing key creates it as null, which the type test then turns into an object; a
    // value of a wrong type is replaced the same way.
    Doc& section = cfg["access"];
    if (!section.is_object()) section = Doc::object();
    Doc& entries = section[std::string(list)];
    if (!entries.is_array()) entries = Doc::array();
    Doc entry = Doc::object();
    entry["name"] = a.name;
    entry["role"] = std::string(role_name(a.role));
    entry[list == "users" ? "password_hash" : "token_hash"] = a.hash;
    for (Doc& e : entries) {
        if (e.is_object() && text_of(e, "name") == a.name) {
            e = std::move(entry);
            return cfg;
        }
    }
    entries.push_back(std::move(entry));
    return cfg;
}

std::optional<std::string> cookie_value(const http::RawRequest& raw, std::string_view name) {
    for (auto it = raw.find(bhttp::field::cookie);
         it != raw.end() && it->name() == bhttp::field::cookie; ++it) {
        std::string_view v = it->value();
        while (!v.empty()) {
            // For "a=1; b=x=y" the first pass takes "a=1" and leaves " b=x=y", whose leading space
            // is dropped below. The pair is then cut at its first '=', so the value of b is "x=y".
            std::size_t end = v.find(';');
            std::string_view pair = v.substr(0, end);
            v = end == std::string_view::npos ? std::string_view() : v.substr(end + 1);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            std::size_t eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == name)
                return std::string(pair.substr(eq + 1));
        }
    }
    return std::nullopt;
}

Gate::Gate(Settings s, GateOptions o) : enabled_(s.enabled), s_(std::move(s)), o_(std::move(o)) {
    // Made with the limits hash_password uses for real users, so login spends about as long on an
    // unknown name.
    if (enabled_ && available()) dummy_hash_ = hash_password("not a password of anyone");
}

void Gate::replace(Settings s) {
    std::lock_guard lk(m_);
    s.enabled = enabled_;
    s_ = std::move(s);
    for (auto i = sessions_.begin(); i != sessions_.end();) {
        auto u = std::find_if(s_.users.begin(), s_.users.end(),
                              [&](const Account& a) { return a.name == i->second.name; });
        if (u == s_.users.end()) {
            i = sessions_.erase(i);
        } else {
            // identify takes the role from the session, not from the account list, so a changed
            // role has to be copied here.
            i->second.role = u->role;
            ++i;
        }
    }
}

std::optional<std::pair<std::string, Role>> Gate::identify(const http::RawRequest& raw) {
    std::string_view auth = raw[bhttp::field::authorization];
    if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ") {
        const std::string h = token_hash(auth.substr(7));
        std::lock_guard lk(m_);
        for (const Account& t : s_.tokens)
            if (same_text(t.hash, h)) return std::pair{t.name, t.role};
        // A bearer token that matches nothing ends the search: a valid cookie beside it is not
        // tried.
        return std::nullopt;
    }
    auto id = cookie_value(raw, kSessionCookie);
    if (!id) return std::nullopt;
    std::lock_guard lk(m_);
    auto it = sessions_.find(*id);
    if (it == sessions_.end()) return std::nullopt;
    const auto now = o_.clock();
    // Idle time, not age, since each accepted request moves last. With the default 8 hours, a
    // session last used at 09:00 still holds at 17:00:00 and has ended a second later.
    if (now - it->second.last > o_.idle_timeout) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.last = now;
    return std::pair{it->second.name, it->second.role};
}

std::optional<http::Response> Gate::admit(Role need, http::Request& req) {
    req.logins = enabled_;
    if (!enabled_) return std::nullopt;
    // Done before the role is weighed, so an open route learns its caller too. identify locks m_
    // itself, and a std::mutex must not be locked twice by one thread, so the lock below comes
    // after it.
    auto who = identify(req.raw);
    if (who) {
        req.caller = who->first;
        req.caller_role = std::string(role_name(who->second));
    }
    bool viewers_need_login = false;
    {
        std::lock_guard lk(m_);
        viewers_need_login = s_.viewers_need_login;
    }
    if (need == Role::viewer && !viewers_need_login) need = Role::anyone;
    if (need == Role::anyone || (who && enough(who->second, need))) return std::nullopt;
    const std::string role = "« " + std::string(role_name(need)) + " »";
    http::Response r =
        who ? http::refuse(401, "Le rôle « " + req.caller_role + " » de " + req.caller +
                                    " ne suffit pas : cette requête demande le rôle " + role + ".")
            : http::refuse(401, "Identification requise : cette requête demande le rôle " + role +
                                    " (se connecter sur la page, ou un jeton Authorization: "
                                    "Bearer).");
    r.set(bhttp::field::www_authenticate, "Bearer");
    return r;
}

Gate::Login Gate::login(std::string_view name, std::string_view password,
                        const std::string& address, bool secure) {
    Login out;
    const auto now = o_.clock();
    std::optional<Account> user;  // a copy: the panel may replace the list meanwhile
    {
        std::lock_guard lk(m_);
        for (const Account& u : s_.users)
            if (u.name == name) user = u;
        auto it = tries_.find(address);
        if (it != tries_.end() && it->second.failures >= o_.tries_before_slowdown &&
            now - it->second.last < o_.slow_try_every) {
            // Rounded up, so a client that waits as told is not early: with 30 s between tries and
            // the last one 12.8 s ago, 17.2 s become 18. A refused try returns before last is
            // moved, so it does not lengthen the wait.
            auto wait = std::chrono::ceil<std::chrono::seconds>(o_.slow_try_every -
                                                                (now - it->second.last));
            out.status = 429;
            out.retry_after_s = std::max<long>(1, static_cast<long>(wait.count()));
            out.text = "Trop d'essais manqués depuis cette adresse : un essai toutes les " +
                       std::to_string(o_.slow_try_every.count()) + " s (réessayer dans " +
                       std::to_string(out.retry_after_s) + " s).";
            return out;
        }
        // Counted as taken before the check, so that tries sent at once
        // do not all pass the slow-down.
        Tries& t = tries_[address];
        t.last = now;
        if (tries_.size() > 10000) {
            for (auto i = tries_.begin(); i != tries_.end();)
                i = now - i->second.last > std::chrono::hours(1) ? tries_.erase(i) : std::next(i);
        }
    }
    // An unknown name costs the same check as a wrong password.
    bool ok = user ? verify_password(user->hash, password)
                   : (verify_password(dummy_hash_, password), false);
    // The lists may have changed during the check, so account and tries are looked up again; the
    // tries entry may have been erased by another login, and indexing then recreates it with no
    // failures.
    std::lock_guard lk(m_);
    // Removed, or given a new password, while the check ran.
    if (ok && std::none_of(s_.users.begin(), s_.users.end(), [&](const Account& u) {
            return u.name == user->name && u.hash == user->hash;
        }))
        ok = false;
    if (!ok) {
        Tries& t = tries_[address];
        ++t.failures;
        // Runs with m_ held: a log function that called back into the gate would deadlock.
        if (t.failures >= o_.tries_before_slowdown)
            o_.log("[access] " + std::to_string(t.failures) + " wrong passwords from " + address +
                   ": one try per " + std::to_string(o_.slow_try_every.count()) + " s");
        out.status = 401;
        out.text = available() ? "Nom ou mot de passe incorrect."
                               : "Ce programme ne peut pas vérifier les mots de passe.";
        return out;
    }
    tries_.erase(address);
    // Whoever presents this id is taken for the user, so it is 64 hex characters from 32 random
    // bytes. Without libsodium no password verifies and this point is not reached.
    const std::string id = random_hex(32);
    // identify drops an expired session only when its cookie comes back, so the abandoned ones are
    // cleared here.
    for (auto i = sessions_.begin(); i != sessions_.end();)
        i = now - i->second.last > o_.idle_timeout ? sessions_.erase(i) : std::next(i);
    // Bounded: past the cap the session used least recently ends.
    if (sessions_.size() >= kMaxSessions)
        sessions_.erase(std::min_element(
            sessions_.begin(), sessions_.end(),
            [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    sessions_[id] = Session{user->name, user->role, now};
    out.name = user->name;
    out.role = user->role;
    // No Max-Age is given, so the browser keeps the cookie for its own session while idle_timeout
    // decides on the server. HttpOnly hides it from the page's scripts.
    out.cookie = std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict" +
                 (secure ? "; Secure" : "");
    return out;
}

std::string Gate::logout(const http::RawRequest& raw) {
    if (auto id = cookie_value(raw, kSessionCookie)) {
        std::lock_guard lk(m_);
        sessions_.erase(*id);
    }
    // Appended: GCC 12 warns falsely (array-bounds) on `string(name) + "..."`.
    std::string cookie(kSessionCookie);
    // Path has to match the one login set, or the browser would keep the old cookie.
    cookie += "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
    return cookie;
}

http::Response login_route(Gate& g, http::Request& req) {
    if (!g.enabled())
        return http::refuse(409, "Aucune identification n'est configurée : tout est ouvert.");
    // On a body that is not an object find gives end(), so a list or a bare text is refused by the
    // same test as a missing member.
    auto name = req.body.find("name");
    auto password = req.body.find("password");
    if (name == req.body.end() || !name->is_string() || password == req.body.end() ||
        !password->is_string())
        return http::refuse(422, "name and password must be texts");
    Gate::Login l = g.login(name->get<std::string>(), password->get<std::string>(),
                            req.client.to_string(), req.tls);
    if (l.status != 200) {
        http::Response r = http::refuse(l.status, l.text);
        if (l.retry_after_s) r.set(bhttp::field::retry_after, std::to_string(l.retry_after_s));
        return r;
    }
    // Set from the fresh login, because the request's own cookie cannot name the session just
    // opened.
    req.caller = l.name;
    req.caller_role = std::string(role_name(l.role));
    http::Doc body = {{"user", l.name}, {"role", req.caller_role}};
    http::Response r = http::json_response(body);
    r.set(bhttp::field::set_cookie, l.cookie);
    return r;
}

http::Response logout_route(Gate& g, http::Request& req) {
    http::Response r = http::json_response(http::Doc{{"user", nullptr}});
    r.set(bhttp::field::set_cookie, g.logout(req.raw));
    return r;
}

}  // namespace k418::access
