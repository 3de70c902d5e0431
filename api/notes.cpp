/*
 * Stores operator notes as CSV rows and gives them back as JSON or as CSV text. A posted note is
 * checked field by field, turned into one row and appended under a process-wide mutex. Reading
 * goes through the file line by line, keeps the rows dated inside the asked range and parses them
 * into Note values. The JSON listing and the CSV export share that reader, so they agree on which
 * rows count. Runtime state is copied out under short read locks, released before the notes file
 * is touched.
 */
#include "api/notes.hpp"

#include <cmath>
#include <mutex>

#include "api/history.hpp"
#include "ground/config.hpp"
#include "ground/platform.hpp"
#include "recording/layout.hpp"
#include "text/sensor_name.hpp"
#include "text/text.hpp"

namespace k418::api {

namespace fs = std::filesystem;

namespace {

// Appends of every worker, one at a time, so that rows never interleave.
std::mutex& append_mutex() {
    // A function-local static is built on first use, and the language makes that construction
    // thread-safe.
    static std::mutex m;
    return m;
}

std::string joined(const std::vector<std::string>& names) {
    std::string s;
    // The separator goes before a name once s holds text, so {"A", "B"} gives "A;B" and an empty
    // list gives an empty field.
    for (const auto& n : names) s += (s.empty() ? "" : ";") + n;
    return s;
}

fs::path notes_file(Runtime& rt, const std::string& mode_param, std::string& mode) {
    std::string dir;
    {
        ReadLock lk(rt.guard);
        dir = config::logging_directory_or_default(rt.full_cfg);
        mode = rt.mode;
    }
    // An empty parameter keeps the running mode; "sim" selects sim and any other text falls back
    // to "real", so request text never reaches the file name. The caller gets the chosen mode back
    // through the reference.
    if (!mode_param.empty()) mode = mode_param == "sim" ? "sim" : "real";
    return platform::path_from_utf8(dir) /
           platform::path_from_utf8(RecordingLayout::notes_name(mode));
}

Doc note_json(const Note& n) {
    Doc d = Doc::object();
    d["t"] = n.t;
    d["at"] = n.at;
    Doc s = Doc::array();
    for (const auto& name : n.sensors) s.push_back(name);
    d["sensors"] = std::move(s);
    d["text"] = n.text;
    d["author"] = n.author.empty() ? Doc(nullptr) : Doc(n.author);
    d["address"] = n.address;
    d["added"] = n.added;
    return d;
}

}  // namespace

std::vector<Note> read_notes(const fs::path& file, Date from, Date to, std::string& error) {
    std::vector<Note> out;
    std::error_code ec;
    // A missing file leaves error as the caller passed it, so callers see an empty list and no
    // failure.
    if (!fs::exists(file, ec)) return out;
    const std::string lo = from.text(), hi = to.text();
    bool header = true;
    error = for_each_line(file, 1 << 16, [&](std::string_view line) {
        // Rows may end in CRLF; without this the carriage return would stay on the last field.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (header || line.empty()) {
            header = false;
            return;
        }
        // ISO dates sort as text, so the first ten characters settle the range before the costlier
        // field parsing. Both bounds are included.
        const std::string_view day = line.substr(0, 10);
        if (day.size() != 10 || day < lo || day > hi) return;
        const auto f = csv_fields(line);
        if (f.size() != 6) return;  // a cut or foreign line
        const auto t = parse_iso_epoch(f[0]);
        if (!t) return;
        Note n;
        n.t = *t;
        n.at = std::string(f[0]);
        const std::string names = csv_unquoted(f[1]);
        // Splits on ';' and skips empty pieces: "A;;B" gives A and B, and an empty field gives no
        // names.
        for (std::size_t p = 0; p < names.size();) {
            std::size_t e = names.find(';', p);
            if (e == std::string::npos) e = names.size();
            if (e > p) n.sensors.push_back(names.substr(p, e - p));
            p = e + 1;
        }
        n.text = csv_unquoted(f[2]);
        n.author = csv_unquoted(f[3]);
        n.address = csv_unquoted(f[4]);
        n.added = csv_unquoted(f[5]);
        out.push_back(std::move(n));
    });
    return out;
}

std::string notes_csv(const fs::path& file, Date from, Date to) {
    std::string error;
    const auto notes = read_notes(file, from, to, error);
    // No header is produced either, so the caller can test the text itself for emptiness.
    if (notes.empty()) return {};
    std::string s = kNotesHeader;  // appended: GCC 12 warns falsely on `string(...) + "..."`
    s += "\r\n";
    for (const Note& n : notes)
        s += n.at + "," + csv_field(joined(n.sensors)) + "," + csv_field(n.text) + "," +
             csv_field(n.author) + "," + csv_field(n.address) + "," + n.added + "\r\n";
    return s;
}

http::Response post_note(Runtime& rt, http::Request& req) {
    const Doc& body = req.body;
    const Doc* text = config::get_value(body, "text");
    if (!text || !text->is_string()) return http::refuse(400, "text: le texte de la note");
    // One row per note: line breaks and other controls become spaces.
    std::string t_text = text->get<std::string>();
    // The cast matters where char is signed: the bytes of a UTF-8 "é" would be negative, pass the
    // < 0x20 test and be blanked.
    for (char& c : t_text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    t_text = std::string(strip_space(t_text));
    if (t_text.empty()) return http::refuse(400, "text: la note est vide");
    // The limit counts bytes after trimming, not characters: an "é" in UTF-8 uses two of them.
    if (t_text.size() > kNoteMaxBytes)
        return http::refuse(400, "text: au plus " + std::to_string(kNoteMaxBytes) + " octets");
    double at = now_epoch();
    if (const Doc* t = config::get_value(body, "t"); t && !t->is_null()) {
        // Stays empty for a zero, negative or non-finite number, for unreadable text and for other
        // types, which all end in the refusal below.
        std::optional<double> v;
        if (t->is_number() && std::isfinite(t->get<double>()) && t->get<double>() > 0)
            v = t->get<double>();
        else if (t->is_string())
            v = parse_iso_epoch(t->get<std::string>());
        if (!v) return http::refuse(400, "t: un instant (secondes epoch ou ISO 8601)");
        at = *v;
    }
    std::vector<std::string> sensors;
    if (const Doc* s = config::get_value(body, "sensors"); s && !s->is_null()) {
        if (!s->is_array()) return http::refuse(400, "sensors: une liste de noms de capteurs");
        for (const auto& n : *s) {
            // One bad name refuses the whole note, before anything is written.
            if (!n.is_string() || sensor_name_problem(n.get<std::string>()))
                return http::refuse(400, "sensors: une liste de noms de capteurs");
            sensors.push_back(n.get<std::string>());
        }
    }
    TimeZone tz;
    {
        ReadLock lk(rt.guard);
        tz = rt.tz;
    }
    std::string mode;
    const fs::path file = notes_file(rt, "", mode);
    Note n;
    n.t = at;
    n.at = iso_timestamp(at, tz);
    n.sensors = std::move(sensors);
    n.text = std::move(t_text);
    n.address = req.peer;
    n.added = iso_timestamp(now_epoch(), tz);
    // The row is complete before the mutex is taken, which keeps the locked part short. It ends in
    // a bare newline, unlike the CRLF of the export; the reader accepts both.
    const std::string row = n.at + "," + csv_field(joined(n.sensors)) + "," + csv_field(n.text) +
                            "," + csv_field(n.author) + "," + csv_field(n.address) + "," + n.added +
                            "\n";
    {
        // The lock covers the emptiness test as well as the write: two first notes arriving
        // together could otherwise both find the file empty and both write the header.
        std::lock_guard lk(append_mutex());
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        const bool fresh = !fs::exists(file, ec) || fs::file_size(file, ec) == 0;
        std::string why;
        auto f = platform::open_append(file, why);
        // A true result from write_all is the failure case. Header and first row go out in a
        // single call.
        if (!f ||
            platform::write_all(f.get(), (fresh ? std::string(kNotesHeader) + "\n" : "") + row))
            return http::refuse(500,
                                "note non enregistrée: " + platform::path_to_utf8(file.filename()) +
                                    " ne s'écrit pas");
    }
    Doc d = Doc::object();
    d["ok"] = true;
    d["note"] = note_json(n);
    return http::json_response(d);
}

http::Response get_notes(Runtime& rt, http::Request& req) {
    auto from = parse_date_param(req.query_value("from").value_or(""));
    auto to = parse_date_param(req.query_value("to").value_or(""));
    if (!from || !to) return http::refuse(400, "Bad date format. Use YYYY-MM-DD");
    if (*to < *from) return http::refuse(400, "Invalid range: 'to' < 'from'");
    std::string mode;
    const fs::path file = notes_file(rt, req.query_value("mode").value_or(""), mode);
    std::string error;
    const auto notes = read_notes(file, *from, *to, error);
    // Rows gathered before a read error are dropped rather than shown as if they were the full
    // list.
    if (!error.empty()) return http::refuse(500, "Read error: " + error);
    Doc list = Doc::array();
    for (const Note& n : notes) list.push_back(note_json(n));
    Doc d = Doc::object();
    d["mode"] = mode;
    d["from"] = from->text();
    d["to"] = to->text();
    d["notes"] = std::move(list);
    return http::json_response(d);
}

}  // namespace k418::api
