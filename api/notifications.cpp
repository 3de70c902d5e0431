/*
 * Shows and edits the notification settings, lists recent notifications and sends a test through
 * the configured channels. The settings view is built from the raw configuration document, so a
 * section the strict reader refuses can still be displayed. An edit works on a copy of the
 * document, has it judged by that reader, commits it, and then has the notifier reconfigured from
 * the committed configuration. The test runs as a coroutine that sleeps on a timer until the
 * notifier's callback posts the results back to the loop.
 */
#include "api/notifications.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "api/config_edit.hpp"
#include "ground/config.hpp"
#include "ground/notify_config.hpp"
#include "notify/notifier.hpp"
#include "recording/tabular_logger.hpp"

namespace k418::api {

namespace {

// A channel as it may be shown: never a password, a header's value or a
// URL's query (an SMS gateway's key often sits there).
Doc channel_json(const config::NotifySettings& s, const std::string& ch) {
    Doc d = Doc::object();
    d["channel"] = ch;
    if (ch == "email") {
        d["server"] = config::shown_url(s.email->server);
        d["to"] = s.email->to;
    } else {
        // The digits from the ninth character on are the index into s.webhooks, so a name ending
        // in "2" after its eight-character prefix reads entry 2. Both stoul and at throw on a name
        // that does not fit, so ch must come from the same notifier as s.
        const auto& w = s.webhooks.at(std::stoul(ch.substr(8)));
        d["url"] = config::shown_url(w.url);
        Doc names = Doc::array();
        for (const auto& [k, v] : w.headers) names.push_back(k);
        d["headers"] = std::move(names);
    }
    return d;
}

// The section as the settings panel edits it, from the document (a refused
// section too): the password only as "set" or "", the server and the
// webhooks' addresses as shown_url gives them, header names only.
Doc settings_view(const Doc& cfg) {
    const Doc* sec = cfg.is_object() ? config::get_value(cfg, "notify") : nullptr;
    const Doc empty = Doc::object();
    // From here on n is an object, possibly the empty one, so the fallbacks below also serve an
    // absent or malformed section.
    const Doc& n = sec && sec->is_object() ? *sec : empty;
    // A member of the wrong type reads as absent: a numeric "site" shows the default rather than
    // throwing.
    auto text = [](const Doc& d, const char* k, const std::string& def = "") {
        const Doc* v = config::get_value(d, k);
        return v && v->is_string() ? v->get<std::string>() : def;
    };
    Doc d = Doc::object();
    // True as soon as the key exists, even if its value is not an object.
    d["configured"] = sec != nullptr;
    d["site"] = text(n, "site", "site");
    d["page_url"] = text(n, "page_url");
    const Doc* ev = config::get_value(n, "events");
    d["events"] = ev && ev->is_array() ? *ev
                                       : Doc::array({"alert", "alarm", "no_data", "normal",
                                                     "recording_held_up", "recording_resumed"});
    const Doc* rm = config::get_value(n, "remind_unacknowledged_min");
    d["remind_unacknowledged_min"] = rm && rm->is_number() ? *rm : Doc(60);
    const Doc* e = config::get_value(n, "email");
    if (e && e->is_object()) {
        Doc m = Doc::object();
        m["server"] = config::shown_url(text(*e, "server"));
        m["starttls"] = text(*e, "starttls", "when_offered");
        m["username"] = text(*e, "username");
        m["password"] = text(*e, "password").empty() ? "" : "set";
        m["from"] = text(*e, "from");
        const Doc* to = config::get_value(*e, "to");
        m["to"] = to && to->is_array() ? *to : Doc::array();
        // The document may hold one recipient as plain text; it is shown as a one-element list so
        // that the panel handles a single shape.
        if (to && to->is_string()) m["to"].push_back(*to);
        m["subject_prefix"] = text(*e, "subject_prefix");
        d["email"] = std::move(m);
    } else {
        d["email"] = nullptr;
    }
    Doc hooks = Doc::array();
    if (const Doc* hs = config::get_value(n, "webhooks"); hs && hs->is_array())
        for (const Doc& h : *hs) {
            // Skipped entries leave no gap, so a position in this list can differ from the
            // position in the document.
            if (!h.is_object()) continue;
            Doc w = Doc::object();
            w["url"] = config::shown_url(text(h, "url"));
            Doc names = Doc::array();
            if (const Doc* hd = config::get_value(h, "headers"); hd && hd->is_object())
                for (const auto& [k, v] : hd->items()) names.push_back(k);
            w["headers"] = std::move(names);
            hooks.push_back(std::move(w));
        }
    d["webhooks"] = std::move(hooks);
    return d;
}

// The body's members written into the section; the reason of a refusal.
std::optional<std::string> apply_settings(Doc& sec, const Doc& body) {
    // These sets are the whole list of editable keys. A refusal can come after earlier members
    // were already written to sec, so the caller must pass a copy it can throw away.
    static const std::set<std::string> top = {"site", "page_url", "events",
                                              "remind_unacknowledged_min", "email"};
    static const std::set<std::string> mail = {"server", "starttls", "username",      "password",
                                               "from",   "to",       "subject_prefix"};
    if (!body.is_object()) return "un objet JSON est attendu";
    for (const auto& [k, v] : body.items()) {
        if (!top.count(k))
            return "clé inconnue : " + k + " (les webhooks se règlent dans le fichier)";
        if (k != "email") {
            // Stored without a type check; set_notify_settings runs the full reader over the
            // result before committing.
            sec[k] = v;
            continue;
        }
        // An explicit null removes the mail settings, whereas leaving the member out keeps them.
        if (v.is_null()) {
            sec.erase("email");
            continue;
        }
        if (!v.is_object()) return "email : un objet ou null est attendu";
        Doc old = sec.contains("email") && sec["email"].is_object() ? sec["email"] : Doc::object();
        // Starting from the stored object makes this a merge: with {"from": "a", "to": "b"}
        // stored, a body of {"from": "c"} changes from and keeps to. The untouched old is still
        // needed below to compare the server.
        Doc m = old;
        for (const auto& [mk, mv] : v.items()) {
            if (!mail.count(mk)) return "clé inconnue : email." + mk;
            // Write-only: an empty password keeps the stored one.
            if (mk == "password" &&
                (mv.is_null() || (mv.is_string() && mv.get<std::string>().empty())))
                continue;
            // The server as shown (no user or password in it) keeps the stored one.
            if (mk == "server" && mv.is_string() && old.contains("server") &&
                old["server"].is_string() &&
                config::shown_url(old["server"].get<std::string>()) == mv.get<std::string>())
                continue;
            // Unlike the password, an empty user name is a real edit: it removes the stored one.
            if (mk == "username" && mv.is_string() && mv.get<std::string>().empty()) {
                m.erase("username");
                continue;
            }
            m[mk] = mv;
        }
        sec["email"] = std::move(m);
    }
    return std::nullopt;
}

}  // namespace

http::Response notify_settings(Runtime& rt, http::Request&) {
    ReadLock lk(rt.guard);
    Doc d = settings_view(rt.full_cfg);
    // The error travels beside the view, so the panel can show a refused section together with the
    // reason.
    d["error"] = notify::config_error().empty() ? Doc(nullptr) : Doc(notify::config_error());
    return http::json_response(d);
}

asio::awaitable<http::Response> set_notify_settings(Runtime& rt, http::Request& req) {
    rt.guard.on_loop();
    // The turn is taken before the document is copied. Another edit that also takes a turn
    // therefore cannot commit between the copy and our commit and have its change overwritten.
    EditTurn turn = co_await edit_turn(rt);
    if (auto why = config::edit_blocked_reason(rt.cfg_records, rt.full_cfg_path))
        co_return write_failed(*why);
    // Edits go to this copy; the refusals below simply drop it, leaving the running configuration
    // as it was.
    Doc doc = rt.full_cfg;
    if (!doc.is_object()) co_return http::refuse(409, "configuration illisible");
    // Indexing creates a null member when the section is absent, which the next line turns into an
    // object. sec refers into doc, so it must not be used once doc is moved into the commit.
    Doc& sec = doc["notify"];
    if (!sec.is_object()) sec = Doc::object();
    if (auto why = apply_settings(sec, req.body)) co_return http::refuse(400, *why);
    // The reader the program starts with decides; a refused section changes nothing.
    const config::NotifyRead check = config::read_notify_settings(doc);
    if (!check.error.empty()) co_return http::refuse(400, check.error);
    if (auto err = co_await commit_config(rt, turn, std::move(doc))) co_return write_failed(*err);
    // Released before the reconfiguration is awaited, so other edits need not wait for it.
    turn.release();
    // A running logger's own folder takes precedence over the configured one.
    const std::string dir =
        rt.tab_logger ? rt.tab_logger->base_dir : config::logging_directory(rt.full_cfg);
    co_await notify::reconfigure(rt, rt.full_cfg, dir);
    // Read again from the runtime, because doc was moved away by the commit.
    Doc d = settings_view(rt.full_cfg);
    d["error"] = notify::config_error().empty() ? Doc(nullptr) : Doc(notify::config_error());
    co_return http::json_response(d);
}

http::Response notifications(Runtime& rt, http::Request&) {
    Doc d = Doc::object();
    notify::Notifier* n = notify::notifier_of(rt);
    d["status"] = notify::status_json(rt);
    Doc chans = Doc::array();
    Doc items = Doc::array();
    // Without a notifier the answer keeps its shape: a status and two empty lists.
    if (n) {
        for (const std::string& c : n->channels()) chans.push_back(channel_json(n->settings(), c));
        for (const notify::Record& r : n->recent(100)) {
            Doc i = Doc::object();
            i["id"] = r.id;
            i["channel"] = r.channel;
            i["title"] = r.title;
            i["state"] = notify::state_name(r.state);
            i["attempts"] = r.attempts;
            i["last_error"] = r.last_error.empty() ? Doc(nullptr) : Doc(r.last_error);
            i["created_ts"] = r.created_ts;
            // A time of zero means that the event has not happened, and is sent as null rather
            // than as 1970.
            i["last_try_ts"] = r.last_try_ts > 0 ? Doc(r.last_try_ts) : Doc(nullptr);
            i["done_ts"] = r.done_ts > 0 ? Doc(r.done_ts) : Doc(nullptr);
            items.push_back(std::move(i));
        }
    }
    d["channels"] = std::move(chans);
    d["notifications"] = std::move(items);
    return http::json_response(d);
}

asio::awaitable<http::Response> notifications_test(Runtime& rt, http::Request&) {
    // This copy keeps the notifier alive across the wait below, even if a reconfiguration replaces
    // rt.notifier meanwhile. The read lock ends with its block, so it is not held while the
    // coroutine is suspended.
    std::shared_ptr<AlarmSink> keep;
    {
        ReadLock lk(rt.guard);
        keep = rt.notifier;
    }
    // Gives null both when there is no sink and when the sink is of another type; both are
    // answered with 409.
    auto* n = dynamic_cast<notify::Notifier*>(keep.get());
    if (!n) {
        const std::string e = notify::config_error();
        co_return http::refuse(409,
                               e.empty() ? "aucune notification configurée (section notify)" : e);
    }
    // The sender posts the results back to the loop and wakes this timer;
    // nothing waits for the network meanwhile.
    auto timer =
        std::make_shared<asio::steady_timer>(rt.loop, asio::steady_timer::time_point::max());
    // Results, flag and timer are shared with the callback, so they stay valid for as long as
    // either side still needs them.
    auto results = std::make_shared<std::vector<notify::ChannelResult>>();
    auto done = std::make_shared<bool>(false);
    // The callback touches none of the shared state itself; it only posts, so results and done are
    // written on the loop where the coroutine reads them.
    n->send_test([loop = rt.loop, timer, results, done](std::vector<notify::ChannelResult> r) {
        asio::post(loop, [timer, results, done, r = std::move(r)]() mutable {
            *results = std::move(r);
            *done = true;
            // Comes last, after the results and the flag are set. Cancelling wakes a wait already
            // begun; if none has begun, the flag is what keeps the coroutine from sleeping. The
            // wait ends with an error code, which as_tuple returns instead of throwing.
            timer->cancel();
        });
    });
    while (!*done) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    Doc d = Doc::object();
    // Becomes false at the first failed channel and stays so: one success and one failure give ok
    // false, with the reason beside the failed channel. A failed delivery is reported in the body,
    // not as a refusal.
    bool all = true;
    Doc list = Doc::array();
    for (const auto& r : *results) {
        Doc c = Doc::object();
        c["channel"] = r.channel;
        c["ok"] = r.ok;
        c["error"] = r.ok ? Doc(nullptr) : Doc(r.error);
        all = all && r.ok;
        list.push_back(std::move(c));
    }
    d["ok"] = all;
    d["channels"] = std::move(list);
    co_return http::json_response(d);
}

}  // namespace k418::api
