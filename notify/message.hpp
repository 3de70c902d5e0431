// The texts of a notification: the e-mail (subject and body, French as the
// page) and the webhook's JSON. Pure functions of what they are given.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ground/timeutil.hpp"

namespace k418::notify {

using Doc = nlohmann::ordered_json;

// What an alarm change says, gathered on the loop.
struct Change {
    // alert, alarm, no_data, normal, acknowledged, recording_held_up,
    // recording_resumed (quantity "recording", the writer's state in event)
    std::string kind;
    bool reminder = false;  // a raised level still unacknowledged
    std::string sensor, quantity;
    double value = 0, threshold = 0, since_ts = 0;
    std::string since;  // as the event gives it
    Doc event;          // the `alarm` event's members
    std::string site, mode, page_url;
    std::optional<std::pair<double, double>> reference;  // x, y
    std::string reference_at;
    struct Reading {
        double t, x, y, temp;
    };
    std::vector<Reading> last;  // the newest last, at most five
    TimeZone tz;
};

// "|ΔX|", "°" and the number of decimals shown for a quantity.
std::string quantity_label(const std::string& q);
std::string subject(const std::string& prefix, const Change& c);
std::string body(const Change& c);
std::string webhook_json(const Change& c, const std::string& id);

// The whole RFC 5322 message (CRLF lines, subject encoded for non-ASCII).
std::string email_message(const std::string& from, const std::vector<std::string>& to,
                          const std::string& subject, const std::string& body,
                          const std::string& id, double now);

}  // namespace k418::notify
