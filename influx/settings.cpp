/*
 * Reads the "influx" table of a configuration document into a Settings, and builds from such
 * settings the address to write to and a text that names the target. read_settings() takes the
 * keys in turn through helpers that throw Bad at the first wrong value, and turns that into the
 * error text, so one problem is reported at a time. write_url() relies on the checks made there,
 * since it appends its own path and query to the URL.
 */
#include "influx/settings.hpp"

#include <cctype>
#include <cmath>

#include "ground/notify_config.hpp"
#include "influx/line_protocol.hpp"
#include "text/text.hpp"

namespace k418::influx {

namespace {

struct Bad {
    std::string why;
};

// A null value counts as an absent key. A value of another type is refused, not converted: a
// password written as the number 1234 is an error.
std::string text_at(const Doc& sec, const char* key, const std::string& def) {
    const Doc* v = config::get_value(sec, key);
    if (!v || v->is_null()) return def;
    if (!v->is_string()) throw Bad{std::string("influx.") + key + " : un texte est attendu"};
    return v->get<std::string>();
}

// Both bounds are accepted. The test for a finite number is needed besides them, because NaN
// compares false with both and would pass.
double number_at(const Doc& sec, const char* key, double def, double lo, double hi) {
    const Doc* v = config::get_value(sec, key);
    if (!v || v->is_null()) return def;
    const std::optional<double> n = config::number_value(v);
    if (!n || !std::isfinite(*n) || *n < lo || *n > hi)
        throw Bad{std::string("influx.") + key + " : un nombre de " + decimal_text(lo) + " à " +
                  decimal_text(hi) + " est attendu"};
    return *n;
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Query values: everything but the unreserved characters percent-encoded.
std::string encoded(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned so that std::isalnum gets a valid argument and c >> 4 stays
    // within the 16 digits. A space becomes %20, and a two-byte letter such as é gives %C3%A9.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void check_name(const std::string& key, const std::string& v) {
    if (v.empty()) throw Bad{"influx." + key + " : un texte non vide est attendu"};
    if (auto why = unwritable(v)) throw Bad{"influx." + key + " : " + *why};
}

}  // namespace

SettingsRead read_settings(const Doc& doc) {
    SettingsRead r;
    const Doc* sec = doc.is_object() ? config::get_value(doc, "influx") : nullptr;
    if (!sec || sec->is_null()) return r;
    try {
        if (!sec->is_object()) throw Bad{"influx : une table est attendue"};
        Settings s;
        s.url = text_at(*sec, "url", "");
        if (!starts_with(s.url, "http://") && !starts_with(s.url, "https://"))
            throw Bad{"influx.url : http://hôte:port ou https://hôte:port est attendu"};
        // A "?" or "#" here would swallow the path and query that write_url() appends. Slashes at
        // the end are dropped next, so that this path does not start with two.
        if (s.url.find_first_of("?# \r\n") != std::string::npos)
            throw Bad{"influx.url : l'adresse du serveur, sans requête ni espace, est attendue"};
        while (s.url.size() > 8 && s.url.back() == '/') s.url.pop_back();
        s.database = text_at(*sec, "database", "");
        s.org = text_at(*sec, "org", "");
        s.bucket = text_at(*sec, "bucket", "");
        // Equal when both are empty or both are given, so this one test refuses the two cases.
        if (s.database.empty() == s.bucket.empty())
            throw Bad{
                "influx : database (InfluxDB 1.x) ou bucket et org (2.x) est attendu, pas "
                "les deux"};
        if (!s.bucket.empty() && s.org.empty())
            throw Bad{"influx.org : l'organisation du bucket manque"};
        if (!s.database.empty() && !s.org.empty())
            throw Bad{"influx.org : seulement avec bucket (2.x)"};
        s.token = text_at(*sec, "token", "");
        s.username = text_at(*sec, "username", "");
        s.password = text_at(*sec, "password", "");
        if (!s.token.empty() && !s.username.empty())
            throw Bad{"influx : token ou username/password, pas les deux"};
        if (s.token.find_first_of("\r\n") != std::string::npos)
            throw Bad{"influx.token : un texte d'une ligne est attendu"};
        s.ca_file = text_at(*sec, "ca_file", "");
        s.measurement = text_at(*sec, "measurement", s.measurement);
        check_name("measurement", s.measurement);
        // Must come after measurement is read, as the default is built from it: "lab" gives
        // "lab_alarm".
        s.alarm_measurement = text_at(*sec, "alarm_measurement", s.measurement + "_alarm");
        check_name("alarm_measurement", s.alarm_measurement);
        s.site = text_at(*sec, "site", s.site);
        check_name("site", s.site);
        // The range is checked before the cast, which then cannot overflow; a fraction is cut, 2.7
        // giving 2.
        s.batch_size = static_cast<std::size_t>(
            number_at(*sec, "batch_size", static_cast<double>(s.batch_size), 1, 100000));
        s.interval_s = number_at(*sec, "interval_s", s.interval_s, 0.01, 3600);
        s.retry_first_s = number_at(*sec, "retry_first_s", s.retry_first_s, 0.01, 3600);
        // The lower bound is the first delay just read, so with retry_first_s at 30 a given
        // maximum of 10 is refused.
        s.retry_max_s = number_at(*sec, "retry_max_s", s.retry_max_s, s.retry_first_s, 86400);
        s.queue_max_batches = static_cast<std::size_t>(number_at(
            *sec, "queue_max_batches", static_cast<double>(s.queue_max_batches), 10, 1e6));
        // Reached only when no check has thrown, so an error never comes with half-read settings.
        r.settings = std::move(s);
    } catch (const Bad& b) {
        r.error = b.why;
    } catch (const std::exception& e) {  // ShapeError of the document's helpers
        r.error = std::string("influx : ") + e.what();
    }
    return r;
}

// Names are percent-encoded so that an "&" or a space in them cannot break the query. precision=ms
// has to match the milliseconds that line() writes as its timestamp.
std::string write_url(const Settings& s) {
    if (s.v2())
        return s.url + "/api/v2/write?org=" + encoded(s.org) + "&bucket=" + encoded(s.bucket) +
               "&precision=ms";
    return s.url + "/write?db=" + encoded(s.database) + "&precision=ms";
}

// Names are left unencoded, as this is for reading and not for a request; the token, username and
// password fields are not put in it.
std::string shown_target(const Settings& s) {
    return config::shown_url(s.url) + (s.v2() ? " (org " + s.org + ", bucket " + s.bucket + ")"
                                              : " (base " + s.database + ")");
}

}  // namespace k418::influx
