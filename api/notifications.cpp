#include "api/notifications.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ground/notify_config.hpp"
#include "notify/notifier.hpp"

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
        const auto& w = s.webhooks.at(std::stoul(ch.substr(8)));
        d["url"] = config::shown_url(w.url);
        Doc names = Doc::array();
        for (const auto& [k, v] : w.headers) names.push_back(k);
        d["headers"] = std::move(names);
    }
    return d;
}

}  // namespace

http::Response notifications(Runtime& rt, http::Request&) {
    Doc d = Doc::object();
    notify::Notifier* n = notify::notifier_of(rt);
    d["status"] = notify::status_json(rt);
    Doc chans = Doc::array();
    Doc items = Doc::array();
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
    std::shared_ptr<AlarmSink> keep;
    {
        ReadLock lk(rt.guard);
        keep = rt.notifier;
    }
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
    auto results = std::make_shared<std::vector<notify::ChannelResult>>();
    auto done = std::make_shared<bool>(false);
    n->send_test([loop = rt.loop, timer, results, done](std::vector<notify::ChannelResult> r) {
        asio::post(loop, [timer, results, done, r = std::move(r)]() mutable {
            *results = std::move(r);
            *done = true;
            timer->cancel();
        });
    });
    while (!*done) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    Doc d = Doc::object();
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
