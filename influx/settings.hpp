// The optional `influx` section: where the readings and alarm changes go
// (a 1.x database or a 2.x organisation and bucket), how they are named,
// batched and retried.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ground/config.hpp"

namespace k418::influx {

using Doc = nlohmann::ordered_json;

struct Settings {
    std::string url;                 // http(s)://host:port, with a path prefix if any
    std::string database;            // 1.x: /write?db=
    std::string org, bucket;         // 2.x: /api/v2/write?org=&bucket=
    std::string token;               // Authorization: Token …
    std::string username, password;  // HTTP basic authentication
    std::string ca_file;
    std::string measurement = "inclinometer";
    std::string alarm_measurement;  // measurement + "_alarm" unless given
    std::string site = "site";      // the `site` tag
    std::size_t batch_size = 5000;  // points per write
    double interval_s = 5;          // the longest a point waits for its batch
    double retry_first_s = 1, retry_max_s = 60;
    std::size_t queue_max_batches = 20000;  // the outbox's bound
    bool v2() const { return !bucket.empty(); }
};

struct SettingsRead {
    std::optional<Settings> settings;  // absent section: neither
    std::string error;                 // a refused section: why, naming the key
};
SettingsRead read_settings(const Doc& doc);

// The write's full address: the form's path and query, values encoded.
std::string write_url(const Settings& s);
// url without credentials, for /status and the log.
std::string shown_target(const Settings& s);

}  // namespace k418::influx
