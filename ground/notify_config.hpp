// The `notify` section: who is told of alarm changes, and how. One reader,
// used at start-up, by the routes and by the tests; the sender never reads
// the document itself.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace k418::config {

using Doc = nlohmann::ordered_json;

struct EmailChannel {
    std::string server;  // smtp://host:port or smtps://host:port
    bool starttls_required = false;
    std::string username, password, from;
    std::vector<std::string> to;
    std::string subject_prefix;  // without brackets
    std::string ca_file;         // empty: the system's certificates
};

struct WebhookChannel {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct NotifySettings {
    std::optional<EmailChannel> email;
    std::vector<WebhookChannel> webhooks;
    // Changes sent: alert, alarm, no_data, normal, acknowledged,
    // recording_held_up, recording_resumed.
    std::set<std::string> events;
    std::string site = "site";
    std::string page_url;  // empty: http://<host name>:8000/
    // Back-off of a channel after a failed delivery: first, doubled up to max;
    // a notification undelivered for give_up_h is marked failed.
    double retry_first_s = 1, retry_max_s = 600, give_up_h = 24;
    std::size_t outbox_max = 10000;  // records kept in the outbox file
    // A reminder this often while a raised level stays unacknowledged; 0: none.
    double remind_unacknowledged_min = 60;
};

struct NotifyRead {
    std::optional<NotifySettings> settings;  // absent section: none, no error
    std::string error;                       // a refused section: why (French, names the key)
};

NotifyRead read_notify_settings(const Doc& doc);

// A URL as it may be shown: without user, password, query or fragment.
std::string shown_url(const std::string& url);

}  // namespace k418::config
