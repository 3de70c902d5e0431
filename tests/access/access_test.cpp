// Logins and the audit trail's pieces, on an injected clock.
#include "access/access.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "access/audit.hpp"
#include "tests/support/support.hpp"

namespace k418::access {
namespace {

using namespace std::chrono_literals;
using http::Role;

// Time that moves only when a test changes `now`. fn() captures this, so the clock must be
// declared before the Gate that uses it and must not be moved.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    Clock fn() {
        return [this] { return now; };
    }
};

// The order counts: NewAccountsApplyToOpenSessions demotes users[0] and removes the last user.
Settings two_users() {
    Settings s;
    s.enabled = true;
    s.users = {{"anna", Role::operator_, hash_password("correct horse")},
               {"boss", Role::admin, hash_password("battery staple")}};
    return s;
}

// Puts another cookie first, so the gate has to find its own among several.
http::Request request_with_cookie(const std::string& set_cookie) {
    http::Request req;
    // The cookie's value as a browser sends it back: name=value only.
    req.raw.set(http::bhttp::field::cookie,
                "other=1; " + set_cookie.substr(0, set_cookie.find(';')));
    return req;
}

TEST(Gate, SessionCookieIsRandomHttpOnlyStrictAndEndsAfterEightIdleHours) {
    FakeClock clock;
    Gate g(two_users(), {.clock = clock.fn()});
    auto a = g.login("anna", "correct horse", "10.0.0.1");
    ASSERT_EQ(a.status, 200u) << a.text;
    // regex_match covers the whole string, so this also checks that "; Secure" is absent unless
    // login() is asked for it.
    EXPECT_TRUE(std::regex_match(
        a.cookie, std::regex("k418_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict")))
        << a.cookie;
    EXPECT_NE(g.login("anna", "correct horse", "10.0.0.1").cookie, a.cookie);
    EXPECT_NE(g.login("anna", "correct horse", "10.0.0.1", true).cookie.find("; Secure"),
              std::string::npos);

    // admit() returns a refusal, or nothing when it lets the request in; it then fills in caller
    // and caller_role.
    auto admitted = [&](Role need) {
        http::Request req = request_with_cookie(a.cookie);
        auto refusal = g.admit(need, req);
        return refusal ? std::string("refused ") + std::to_string(refusal->result_int())
                       : "as " + req.caller + " (" + req.caller_role + ")";
    };
    EXPECT_EQ(admitted(Role::operator_), "as anna (operator)");
    // A valid session whose role is too low gets 401, like a request with no session.
    EXPECT_EQ(admitted(Role::admin), "refused 401");
    // Each use restarts the idle time.
    clock.now += 7h + 59min;
    EXPECT_EQ(admitted(Role::operator_), "as anna (operator)");
    clock.now += 7h + 59min;
    // 15 h 58 min after the login but 7 h 59 min after the last use: the limit runs from the use.
    // The role reported is the account's, not the one the route needs.
    EXPECT_EQ(admitted(Role::viewer), "as anna (operator)");
    clock.now += 8h + 1s;
    EXPECT_EQ(admitted(Role::operator_), "refused 401");
    // Gone for good, not only while idle.
    clock.now -= 8h;
    // The clock now stands 1 s after the last successful use, well within the limit, so only a
    // session dropped for good explains the refusal.
    EXPECT_EQ(admitted(Role::operator_), "refused 401");

    auto b = g.login("boss", "battery staple", "10.0.0.1");
    http::Request out = request_with_cookie(b.cookie);
    g.logout(out.raw);
    http::Request after = request_with_cookie(b.cookie);
    // A refusal converts to true: the cookie is unchanged, but logout() has ended its session.
    EXPECT_TRUE(g.admit(Role::operator_, after));
}

TEST(Gate, NewAccountsApplyToOpenSessions) {
    Gate g(two_users());
    auto anna = g.login("anna", "correct horse", "10.0.0.1");
    auto boss = g.login("boss", "battery staple", "10.0.0.1");
    // Asks for operator, so "refused" can mean a lost session or a role that is now too low.
    auto role_of = [&](const Gate::Login& l) {
        http::Request req = request_with_cookie(l.cookie);
        return g.admit(Role::operator_, req) ? std::string("refused") : req.caller_role;
    };
    Settings next = two_users();
    next.users[0].role = Role::viewer;  // anna demoted
    next.users.pop_back();              // boss removed
    next.enabled = false;               // ignored: logins stay on
    g.replace(next);
    EXPECT_TRUE(g.enabled());
    EXPECT_EQ(role_of(anna), "refused");
    // Tells the two cases apart for anna: her session still works, with the role of the new
    // settings.
    http::Request req = request_with_cookie(anna.cookie);
    g.admit(Role::viewer, req);
    EXPECT_EQ(req.caller_role, "viewer");
    EXPECT_EQ(role_of(boss), "refused");
    // The right password no longer helps once the account is gone.
    EXPECT_EQ(g.login("boss", "battery staple", "10.0.0.2").status, 401u);
}

TEST(Gate, FiveWrongPasswordsSlowTheAddressToOneTryPer30Seconds) {
    FakeClock clock;
    std::vector<std::string> logged;
    Gate g(two_users(),
           {.clock = clock.fn(), .log = [&](const std::string& l) { logged.push_back(l); }});
    // The tries fall at 0, 1, 2, 3 and 4 s, and the loop leaves the clock at 5 s.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(g.login("anna", "guess" + std::to_string(i), "10.0.0.9").status, 401u);
        clock.now += 1s;
    }
    // One line for the whole series, not one per wrong password.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("5 wrong passwords from 10.0.0.9"), std::string::npos) << logged[0];
    // Even the right password waits; an unknown name counts the same.
    auto slowed = g.login("anna", "correct horse", "10.0.0.9");
    EXPECT_EQ(slowed.status, 429u);
    // The 30 s run from the fifth try at 4 s and end at 34 s; at 5 s, 29 remain.
    EXPECT_EQ(slowed.retry_after_s, 29);
    EXPECT_NE(slowed.text.find("un essai toutes les 30 s"), std::string::npos) << slowed.text;
    EXPECT_EQ(g.login("anna", "correct horse", "10.0.0.10").status, 200u);  // another address

    clock.now += 28s;  // 29 s after the last try
    EXPECT_EQ(g.login("nobody", "x", "10.0.0.9").status, 429u);
    clock.now += 1s;
    // At 34 s the password is checked again, hence 401 and not 429: the tries refused at 5 s and
    // 33 s did not restart the wait.
    EXPECT_EQ(g.login("nobody", "x", "10.0.0.9").status, 401u);
    // The failure just before, under another name, starts a new 30 s for the address.
    EXPECT_EQ(g.login("anna", "correct horse", "10.0.0.9").status, 429u);
    clock.now += 30s;
    EXPECT_EQ(g.login("anna", "correct horse", "10.0.0.9").status, 200u);
    // A success starts the count again.
    EXPECT_EQ(g.login("anna", "wrong", "10.0.0.9").status, 401u);
    // Were the earlier failures still counted, the wrong try just before would make this one wait
    // with 429.
    EXPECT_EQ(g.login("anna", "correct horse", "10.0.0.9").status, 200u);
}

TEST(Gate, WithoutTheSectionEveryRouteIsOpen) {
    Gate g(Settings{});
    http::Request req;
    // No refusal, even for an admin route and a request without a cookie.
    EXPECT_FALSE(g.admit(Role::admin, req));
    EXPECT_FALSE(req.logins);
    EXPECT_EQ(g.login("anna", "x", "10.0.0.1").status, 401u);
}

TEST(Settings, UnusableEntriesAreLeftOutWithTheirReason) {
    const std::string hash = hash_password("long enough");
    // Apart from the first user, each entry has a single fault, so each problem text below can be
    // tied to its cause. The bare "text" stands at index 3, the position its message must give.
    Doc cfg = {{"access",
                {{"users",
                  {{{"name", "ok"}, {"role", "admin"}, {"password_hash", hash}},
                   {{"name", "plain"}, {"role", "admin"}, {"password_hash", "hunter2"}},
                   {{"name", "boss"}, {"role", "root"}, {"password_hash", hash}},
                   "text"}},
                 {"tokens", {{{"name", "t"}, {"role", "viewer"}, {"token_hash", "abc"}}}},
                 {"viewers_need_login", "yes"}}}};
    std::vector<std::string> problems;
    Settings s = read_settings(cfg, problems);
    EXPECT_TRUE(s.enabled);
    ASSERT_EQ(s.users.size(), 1u);
    EXPECT_EQ(s.users[0].name, "ok");
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.viewers_need_login);  // the safer reading
    // Joined into one text, so the checks depend neither on the order of the problems nor on their
    // number.
    std::string all;
    for (const auto& p : problems) all += p + "\n";
    for (const char* part : {"(plain): password_hash is not an Argon2id hash",
                             "(boss): role must be", "users[3] must be a mapping",
                             "(t): token_hash", "viewers_need_login must be true or false"})
        EXPECT_NE(all.find(part), std::string::npos) << part << " in\n" << all;
    // The rejected value may be a password typed in clear, so no message may repeat it.
    EXPECT_EQ(all.find("hunter2"), std::string::npos);
}

TEST(Settings, AddingAnAccountReplacesOneOfTheSameName) {
    Doc cfg = {{"mode", "real"}};
    cfg = with_account(cfg, "users", {"anna", Role::viewer, "$argon2id$a"});
    cfg = with_account(cfg, "tokens", {"scraper", Role::viewer, std::string(64, 'a')});
    // Same name as the first call: the entry is replaced whole, role and hash, and the token added
    // in between stays.
    cfg = with_account(cfg, "users", {"anna", Role::admin, "$argon2id$b"});
    // Doc keeps keys in insertion order, so comparing the dumped text also checks that "mode"
    // stays first and "users" comes before "tokens".
    EXPECT_EQ(
        cfg.dump(),
        R"({"mode":"real","access":{"users":[{"name":"anna","role":"admin","password_hash":"$argon2id$b"}],)"
        R"("tokens":[{"name":"scraper","role":"viewer","token_hash":")" +
            std::string(64, 'a') + R"("}]}})");
}

TEST(Audit, ChangeTextShowsOldAndNewAndHidesSecrets) {
    Doc before = Doc::parse(
        R"({"mode":"sim","profiles":{"sim":{"sampling":{"period_s":10}}},"notify":{"smtp":{"password":"old-secret"}}})");
    Doc after = Doc::parse(
        R"({"mode":"real","profiles":{"sim":{"sampling":{"period_s":5}}},"notify":{"smtp":{"password":"new-secret"}}})");
    // The documents differ, so the request body given as third argument does not appear. The
    // password's change is reported, but neither its old nor its new value.
    EXPECT_EQ(change_text(&before, &after, R"({"period_s":5})"),
              "/mode: \"sim\" → \"real\"; /profiles/sim/sampling/period_s: 10 → 5; "
              "/notify/smtp/password: ***");
    // No change of the configuration: the body, its secrets hidden.
    EXPECT_EQ(change_text(&before, &before, R"({"name":"anna","password":"pw1234567"})"),
              R"({"name":"anna","password":"***"})");
    Doc added = before;
    added["access"] = {{"tokens", {{{"name", "t"}, {"token_hash", "deadbeef"}}}}};
    // A section that is new as a whole is one change at its top path, and secrets nested inside
    // its value are still hidden.
    EXPECT_EQ(change_text(&before, &added, ""),
              R"(/access: (absent) → {"tokens":[{"name":"t","token_hash":"***"}]})");
    // Text that is not JSON has no keys to tell a secret by, so only its size is given:
    // "password=" and "pw1234567" are 9 bytes each, 18 in all.
    EXPECT_EQ(change_text(nullptr, nullptr, "password=pw1234567"),
              "(corps de 18 octets, pas du JSON)");
}

TEST(Audit, RowsAreAppendedInOrderAndReadBackByDay) {
    test::TempDir dir;
    const std::string path = (dir / "log" / kAuditFile).string();
    std::vector<std::function<void()>> jobs;
    // The log hands its writing to this function, which only keeps the job; nothing is run until
    // the test calls jobs[0]().
    auto log = std::make_shared<AuditLog>([&](std::function<void()> j) { jobs.push_back(j); });
    log->append(path, audit_line("2027-01-01T23:59:00+01:00", "anna", "10.0.0.1",
                                 "POST /config/sensor", "/a: 1 → 2; /b: \"x,y\" → \"z\"", 200));
    log->append(path, audit_line("2027-01-02T00:00:01+01:00", kAnonymous, "10.0.0.2",
                                 "POST /mode/real\nX", "", 401));
    ASSERT_EQ(jobs.size(), 1u);  // one drain writes both, in order
    jobs[0]();
    // The header comes once. A field holding commas or quotes is quoted, with its inner quotes
    // doubled, and the line break in the second request becomes a space, so each entry stays on
    // one line.
    EXPECT_EQ(test::read_text(path),
              std::string(kAuditHeader) +
                  "\n2027-01-01T23:59:00+01:00,anna,10.0.0.1,POST /config/sensor,"
                  "\"/a: 1 → 2; /b: \"\"x,y\"\" → \"\"z\"\"\",200\n"
                  "2027-01-02T00:00:01+01:00,anonyme,10.0.0.2,POST /mode/real X,,401\n");
    // Both bounds are included: the same day twice selects that day, and leaves out the row
    // written 61 s earlier, before midnight.
    auto day2 = read_audit(path, "2027-01-02", "2027-01-02");
    ASSERT_EQ(day2.rows.size(), 1u);
    EXPECT_EQ(day2.rows[0][1], "anonyme");
    // Empty bounds set no limit.
    auto both = read_audit(path, "", "");
    ASSERT_EQ(both.rows.size(), 2u);
    EXPECT_EQ(both.rows[0][4], "/a: 1 → 2; /b: \"x,y\" → \"z\"");
    // With a limit of 1 the latest row is kept, not the first.
    EXPECT_EQ(read_audit(path, "", "", 1).rows[0][0], "2027-01-02T00:00:01+01:00");
}

}  // namespace
}  // namespace k418::access
