/*
 * Turns the `notify` section of the configuration document into NotifySettings, or into one French
 * error text that names the key at fault. Small typed getters return a default when a key is
 * absent and throw Bad when its value has the wrong kind; the channel readers build on them, and
 * read_notify_settings turns what they throw into text. Settings are gathered in a local object
 * and moved into the result after the last check, so a refused section leaves no half-filled
 * settings behind. shown_url stands apart and works on the text of an address alone.
 */
#include "ground/notify_config.hpp"

#include <cmath>

#include "ground/config.hpp"
#include "text/text.hpp"

namespace k418::config {

namespace {

// Carries a finished message up to read_notify_settings. It does not derive from std::exception,
// so the handler for that type would not catch it: a reader that throws it has to be called inside
// that try block.
struct Bad {
    std::string why;
};

// `where` is the path in front of the key, final dot included, so "notify.email." and "server"
// join into the name shown to the user. An empty text in the document is returned as it is, not
// replaced by the default.
std::string text_at(const Doc& sec, const char* key, const std::string& def, const char* where) {
    const Doc* v = get_value(sec, key);
    if (!v) return def;
    if (!v->is_string()) throw Bad{std::string(where) + key + " : un texte est attendu"};
    return v->get<std::string>();
}

// Both bounds are accepted values. NaN compares false with either bound, so the separate
// finiteness test is what stops it. The message prefix is fixed, which suits keys directly under
// `notify`.
double number_at(const Doc& sec, const char* key, double def, double lo, double hi) {
    const Doc* v = get_value(sec, key);
    if (!v) return def;
    if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < lo ||
        v->get<double>() > hi)
        throw Bad{std::string("notify.") + key + " : un nombre de " + decimal_text(lo) + " à " +
                  decimal_text(hi) + " est attendu"};
    return v->get<double>();
}

// Null means the key is absent, which lets callers test the pointer in an `if`. A value of another
// kind throws, so a mistyped section is not mistaken for a missing one.
const Doc* map_at(const Doc& sec, const char* key, const char* where) {
    const Doc* v = get_value(sec, key);
    if (v && !v->is_object()) throw Bad{std::string(where) + key + " : une table est attendue"};
    return v;
}

const Doc* list_at(const Doc& sec, const char* key, const char* where) {
    const Doc* v = get_value(sec, key);
    if (v && !v->is_array()) throw Bad{std::string(where) + key + " : une liste est attendue"};
    return v;
}

// rfind with position 0 can match at the very start alone, so the rest of the text is not
// searched.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

EmailChannel read_email(const Doc& e) {
    const char* w = "notify.email.";
    EmailChannel c;
    c.server = text_at(e, "server", "", w);
    // A missing server arrives as an empty text and fails here too, which makes the key mandatory.
    // The comparison is case-sensitive.
    if (!starts_with(c.server, "smtp://") && !starts_with(c.server, "smtps://"))
        throw Bad{"notify.email.server : smtp://hôte:port ou smtps://hôte:port est attendu"};
    // An absent key and "when_offered" both leave the flag false; any other value, a plain true or
    // false included, is refused.
    if (const Doc* st = get_value(e, "starttls")) {
        if (st->is_string() && st->get<std::string>() == "required")
            c.starttls_required = true;
        else if (!(st->is_string() && st->get<std::string>() == "when_offered"))
            throw Bad{"notify.email.starttls : « required » ou « when_offered » est attendu"};
    }
    c.username = text_at(e, "username", "", w);
    c.password = text_at(e, "password", "", w);
    c.from = text_at(e, "from", "", w);
    if (c.from.empty()) throw Bad{"notify.email.from : l'adresse de l'expéditeur manque"};
    if (const Doc* to = list_at(e, "to", w)) {
        for (const Doc& t : *to) {
            if (!t.is_string() || t.get<std::string>().empty())
                throw Bad{"notify.email.to : une liste d'adresses est attendue"};
            c.to.push_back(t.get<std::string>());
        }
    } else if (const Doc* one = get_value(e, "to"); one && one->is_string()) {
        c.to.push_back(one->get<std::string>());
    }
    // An empty list passes through the loop without an error and is stopped here.
    if (c.to.empty()) throw Bad{"notify.email.to : aucun destinataire"};
    c.subject_prefix = text_at(e, "subject_prefix", "", w);
    c.ca_file = text_at(e, "ca_file", "", w);
    // In a mail header angle brackets delimit an address, a comma separates two and a line break
    // ends the line, so an entry holding one of them would no longer stand for a single recipient.
    for (const std::string& a : c.to)
        if (a.find_first_of("<>\r\n,") != std::string::npos)
            throw Bad{"notify.email.to : adresse illisible : " + a};
    if (c.from.find_first_of("<>\r\n") != std::string::npos)
        throw Bad{"notify.email.from : adresse illisible"};
    return c;
}

// `i` counts from zero and serves the messages alone: a wrong address in the second entry is
// reported under notify.webhooks[1].url.
WebhookChannel read_webhook(const Doc& h, std::size_t i) {
    const std::string w = "notify.webhooks[" + std::to_string(i) + "].";
    if (!h.is_object())
        throw Bad{"notify.webhooks[" + std::to_string(i) + "] : une table est attendue"};
    WebhookChannel c;
    c.url = text_at(h, "url", "", w.c_str());
    if (!starts_with(c.url, "http://") && !starts_with(c.url, "https://"))
        throw Bad{w + "url : http://… ou https://… est attendu"};
    if (const Doc* hs = map_at(h, "headers", w.c_str()))
        for (const auto& [k, v] : hs->items()) {
            // The type test comes first because get<std::string>() throws on other kinds. A colon,
            // space or line break would end the name early; a value may hold colons and spaces but
            // has to stay on one line.
            if (!v.is_string() || k.empty() || k.find_first_of(":\r\n ") != std::string::npos ||
                v.get<std::string>().find_first_of("\r\n") != std::string::npos)
                throw Bad{w + "headers." + k + " : un en-tête d'une ligne est attendu"};
            c.headers.emplace_back(k, v.get<std::string>());
        }
    return c;
}

}  // namespace

// There are three outcomes: no section gives neither settings nor error, a good one gives
// settings, a refused one gives the error alone.
NotifyRead read_notify_settings(const Doc& doc) {
    NotifyRead r;
    const Doc* sec = doc.is_object() ? get_value(doc, "notify") : nullptr;
    if (!sec) return r;
    try {
        if (!sec->is_object()) throw Bad{"notify : une table est attendue"};
        NotifySettings s;
        if (const Doc* e = map_at(*sec, "email", "notify.")) s.email = read_email(*e);
        if (const Doc* hs = list_at(*sec, "webhooks", "notify."))
            for (std::size_t i = 0; i < hs->size(); ++i)
                s.webhooks.push_back(read_webhook((*hs)[i], i));
        // The default set holds every known event except "acknowledged", which has to be asked
        // for.
        s.events = {
            "alert", "alarm", "no_data", "normal", "recording_held_up", "recording_resumed"};
        if (const Doc* ev = list_at(*sec, "events", "notify.")) {
            static const std::set<std::string> known = {"alert",
                                                        "alarm",
                                                        "no_data",
                                                        "normal",
                                                        "acknowledged",
                                                        "recording_held_up",
                                                        "recording_resumed"};
            // A list in the document replaces the defaults instead of adding to them, so an empty
            // list selects no event. Names given twice collapse in the set.
            s.events.clear();
            for (const Doc& e : *ev) {
                if (!e.is_string() || !known.count(e.get<std::string>()))
                    throw Bad{"notify.events : inconnu : " +
                              (e.is_string() ? e.get<std::string>() : e.dump()) +
                              " (alert, alarm, no_data, normal, acknowledged, recording_held_up, "
                              "recording_resumed)"};
                s.events.insert(e.get<std::string>());
            }
        }
        s.site = text_at(*sec, "site", s.site, "notify.");
        s.page_url = text_at(*sec, "page_url", "", "notify.");
        s.retry_first_s = number_at(*sec, "retry_first_s", s.retry_first_s, 0.01, 3600);
        // The first delay just read is the lower bound here, so it has to be read before: with
        // retry_first_s at 30, a retry_max_s of 20 is refused.
        s.retry_max_s = number_at(*sec, "retry_max_s", s.retry_max_s, s.retry_first_s, 86400);
        s.give_up_h = number_at(*sec, "give_up_h", s.give_up_h, 0.0001, 720);
        // The range check precedes the cast, which keeps the conversion defined; a fraction is cut
        // off, 10.9 becoming 10.
        s.outbox_max = static_cast<std::size_t>(
            number_at(*sec, "outbox_max", static_cast<double>(s.outbox_max), 10, 1e6));
        s.remind_unacknowledged_min =
            number_at(*sec, "remind_unacknowledged_min", s.remind_unacknowledged_min, 0, 10080);
        // Needs the site name, hence its place after the reads above. An empty prefix in the
        // document is treated like a missing one; with the default site the result is "K418 site".
        if (s.email && s.email->subject_prefix.empty()) s.email->subject_prefix = "K418 " + s.site;
        r.settings = std::move(s);
    } catch (const Bad& b) {
        r.error = b.why;
    } catch (const std::exception& e) {  // ShapeError of the document's helpers
        r.error = std::string("notify : ") + e.what();
    }
    return r;
}

// Query and fragment are cut first, then everything between the scheme and the last @ of the host
// part. With "://" at 5 the host part starts at 8; an @ at 14 makes the erase remove 7 characters,
// the @ included.
std::string shown_url(const std::string& url) {
    std::string u = url.substr(0, url.find_first_of("?#"));
    const auto scheme = u.find("://");
    if (scheme != std::string::npos) {
        const auto host = scheme + 3;
        const auto slash = u.find('/', host);
        // Searching backwards from the first slash takes a user part that itself contains an @ as
        // a whole, and leaves an @ in the path alone.
        const auto at = u.rfind('@', slash == std::string::npos ? u.size() : slash);
        if (at != std::string::npos && at >= host) u.erase(host, at + 1 - host);
    }
    return u;
}

}  // namespace k418::config
