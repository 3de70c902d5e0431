/*
 * Turns one Change into the French texts and the JSON that notifications carry. subject() gives
 * the one-line summary, which webhook_json() reuses as its "text" member, and body() gives the
 * longer plain text. Both branch early for the quantity "recording", which concerns the output
 * file and not a sensor's measure. email_message() knows nothing of changes: it wraps a ready
 * subject and text in mail headers. The functions share no state, and the current time is an
 * argument, so equal input gives equal output.
 */
#include "notify/message.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace k418::notify {

namespace {

bool temperature(const std::string& q) { return q == "temperature"; }
bool rate(const std::string& q) { return q.rfind("rate_", 0) == 0; }

std::string fixed(double v, int decimals) {
    // NaN and infinities become a dash, so that a value that could not be computed does not read
    // as a number.
    if (!std::isfinite(v)) return "—";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Angles and rates get four decimals, temperatures two: 0.12 is "0.1200°" for dx but "0.12 °C" for
// temperature.
std::string amount(const std::string& q, double v) {
    if (rate(q)) return fixed(v, 4) + "°/j";
    return temperature(q) ? fixed(v, 2) + " °C" : fixed(v, 4) + "°";
}

std::string level_word(const std::string& kind) {
    if (kind == "alarm") return "ALARME";
    if (kind == "alert") return "ALERTE";
    if (kind == "no_data") return "PAS DE DONNÉES";
    if (kind == "acknowledged") return "ACQUITTÉE";
    if (kind == "recording_held_up") return "ENREGISTREMENT BLOQUÉ";
    if (kind == "recording_resumed") return "ENREGISTREMENT REPRIS";
    // Any kind not listed above, "normal" included, reads as a return to normal, so a new kind
    // needs its own line before this one.
    return "RETOUR À LA NORMALE";
}

std::string base64(const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        // Each byte goes through unsigned char first: where char is signed, a byte of 0x80 or more
        // would turn negative and spoil the upper bits.
        const unsigned v = (static_cast<unsigned char>(s[i]) << 16) |
                           (static_cast<unsigned char>(s[i + 1]) << 8) |
                           static_cast<unsigned char>(s[i + 2]);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // One or two bytes are left over: zero bits complete the last character and "=" fills the
    // group up to four, so "Hi" gives "SGk=".
    if (i + 1 == s.size()) {
        const unsigned v = static_cast<unsigned char>(s[i]) << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        const unsigned v =
            (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// RFC 2047: an encoded word per piece short enough for a header line, cut
// between UTF-8 sequences.
std::string header_text(const std::string& s) {
    bool ascii = true;
    // Control characters fail this test as well, so a line break in the text is hidden inside the
    // base64 and cannot begin another header line.
    for (unsigned char c : s) ascii = ascii && c >= 32 && c < 127;
    if (ascii) return s;
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        // 45 bytes make 60 base64 characters, 72 with the 12 of the wrapper, within the 75 an
        // encoded word may have. A cut that would fall on a continuation byte moves back: with a
        // two-byte letter at offsets 44 and 45, n drops to 44 and the letter opens the next word.
        std::size_t n = std::min<std::size_t>(45, s.size() - i);
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) --n;
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + base64(s.substr(i, n)) + "?=";
        i += n;
    }
    return out;
}

std::string rfc5322_date(double now) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    // Spelled out here because mail dates need English names whatever the locale; the order
    // follows tm_wday (0 is Sunday) and tm_mon (0 is January).
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

}  // namespace

std::string quantity_label(const std::string& q) {
    if (q == "dx") return "|ΔX|";
    if (q == "dy") return "|ΔY|";
    if (q == "resultant") return "résultante";
    if (q == "temperature") return "température";
    if (q == "rate_dx") return "vitesse de |ΔX|";
    if (q == "rate_dy") return "vitesse de |ΔY|";
    if (q == "rate_resultant") return "vitesse de la résultante";
    return "données";
}

namespace {
bool recording(const Change& c) { return c.quantity == "recording"; }
}  // namespace

std::string subject(const std::string& prefix, const Change& c) {
    if (recording(c)) {
        // value() throws on JSON that is not an object, so such an event counts as having no
        // reason.
        const std::string reason = c.event.is_object() ? c.event.value("reason", "") : "";
        return "[" + prefix + "] " + level_word(c.kind) +
               (c.kind == "recording_held_up" && !reason.empty() ? " : " + reason : "");
    }
    std::string s =
        "[" + prefix + "] " + (c.reminder ? "RAPPEL " : "") + level_word(c.kind) + " " + c.sensor;
    // Here the value is a count of periods and not a measure, so the subject stops at the sensor's
    // name.
    if (c.quantity == "no_data") return s;
    s += " " + quantity_label(c.quantity) + " " + amount(c.quantity, c.value);
    // The threshold appears only for a level that was reached: "[S] ALERTE A1 |ΔX| 0.1200° ≥
    // 0.1000°", while a return to normal ends after the value.
    if (c.kind == "alert" || c.kind == "alarm") s += " ≥ " + amount(c.quantity, c.threshold);
    return s;
}

namespace {

// Rows held up: the readings stay in memory, the file is what is stuck.
std::string recording_body(const Change& c) {
    const Doc& e = c.event;
    std::string b = "Site : " + c.site + "\n";
    b += "État : " + level_word(c.kind) + "\n";
    if (c.kind == "recording_held_up") {
        b += "Raison : " + e.value("reason", "") + "\n";
        if (!c.since.empty()) b += "Depuis : " + c.since + "\n";
        // The 0ull default also fixes the type read, so the count comes back as an unsigned long
        // long.
        b += "Lignes en attente : " + std::to_string(e.value("rows_queued", 0ull)) + "\n";
    } else if (!c.since.empty()) {
        b += "Bloqué depuis : " + c.since + "\n";
    }
    if (e.value("rows_dropped", 0ull) > 0)
        b += "Lignes perdues (file pleine) : " + std::to_string(e.value("rows_dropped", 0ull)) +
             "\n";
    b += "Fichier : " + e.value("file", "") + "\n";
    b += "Mode : " + c.mode + "\n";
    b += "\nPage : " + c.page_url + "\n";
    return b;
}

}  // namespace

std::string body(const Change& c) {
    if (recording(c)) return recording_body(c);
    std::string b;
    if (c.reminder) b += "Rappel : toujours non acquittée.\n\n";
    b += "Site : " + c.site + "\n";
    b += "Capteur : " + c.sensor + "\n";
    b += "État : " + level_word(c.kind) + " (" + quantity_label(c.quantity) + ")\n";
    if (c.quantity == "no_data") {
        b += "Périodes sans lecture : " + fixed(c.value, 0) + " (seuil " + fixed(c.threshold, 0) +
             ")\n";
    } else {
        b += "Valeur : " + amount(c.quantity, c.value) + "\n";
        b += "Seuil : " + amount(c.quantity, c.threshold) + "\n";
    }
    if (!c.since.empty() && c.kind != "normal") b += "Depuis : " + c.since + "\n";
    if (c.reference)
        b += "Référence : X " + fixed(c.reference->first, 4) + "°, Y " +
             fixed(c.reference->second, 4) + "°" +
             (c.reference_at.empty() ? "" : " (" + c.reference_at + ")") + "\n";
    else
        b += "Référence : aucune\n";
    b += "Mode : " + c.mode + "\n";
    if (!c.last.empty()) {
        b += "\nDernières lectures :\n";
        // A reading whose temperature is not finite keeps its X and Y and only loses the last
        // column.
        for (const Change::Reading& r : c.last)
            b += "  " + iso_timestamp(r.t, c.tz) + "  X " + fixed(r.x, 4) + "°  Y " +
                 fixed(r.y, 4) + "°" +
                 (std::isfinite(r.temp) ? "  " + fixed(r.temp, 2) + " °C" : "") + "\n";
    }
    b += "\nPage : " + c.page_url + "\n";
    return b;
}

std::string webhook_json(const Change& c, const std::string& id) {
    // The event's own members come first, so those set below replace any of the same name.
    Doc j = c.event.is_object() ? c.event : Doc::object();
    j["id"] = id;
    j["kind"] = c.kind;
    j["site"] = c.site;
    j["mode"] = c.mode;
    // A recording change measures nothing and gets no unit.
    if (!recording(c))
        j["unit"] = temperature(c.quantity)   ? "°C"
                    : c.quantity == "no_data" ? "periods"
                    : rate(c.quantity)        ? "deg/day"
                                              : "deg";
    j["reminder"] = c.reminder;
    j["text"] = subject(c.site, c);
    j["link"] = c.page_url;
    // One compact line, with UTF-8 left unescaped. Invalid bytes become U+FFFD, where the default
    // handler would throw and no payload would be produced.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string email_message(const std::string& from, const std::vector<std::string>& to,
                          const std::string& subj, const std::string& text, const std::string& id,
                          double now) {
    std::string m;
    m += "Date: " + rfc5322_date(now) + "\r\n";
    m += "From: <" + from + ">\r\n";
    m += "To: ";
    for (std::size_t i = 0; i < to.size(); ++i) m += (i ? ", <" : "<") + to[i] + ">";
    m += "\r\n";
    m += "Subject: " + header_text(subj) + "\r\n";
    // Derived from the notification's id: a resend after a crash carries the same one.
    m += "Message-ID: <" + id + "@k418monitor.invalid>\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain; charset=utf-8\r\n";
    // The second CRLF is the empty line that ends the headers; nothing but the text may follow it.
    m += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    // CRLF lines; a line that begins with a dot is doubled by curl itself.
    for (char ch : text) {
        if (ch == '\n')
            m += "\r\n";
        else
            m += ch;
    }
    return m;
}

}  // namespace k418::notify
