#include "api/export.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "api/csv_scan.hpp"
#include "api/zip_archive.hpp"
#include "backend/config.hpp"
#include "backend/platform.hpp"

namespace k418::api {

namespace fs = std::filesystem;

namespace {

// logging.directory, or the route's default when it is absent or unreadable.
std::string log_directory(const Doc& cfg, const char* fallback) {
    try {
        const Doc* logging = config::get_map(cfg, "logging");
        if (!logging) return fallback;
        const Doc* dir = config::get_value(*logging, "directory");
        if (!dir || dir->is_structured()) return fallback;
        return config::scalar_text(*dir);
    } catch (const config::ShapeError&) {
        return fallback;
    }
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The mode parameter when non-empty, else the runtime mode, else "real";
// anything but "sim" or "real" reads as "real" (never refused).
std::string effective_mode(const http::Request& req, const std::string& runtime_mode) {
    std::string m = req.query_value("mode").value_or("");
    if (m.empty()) m = runtime_mode;
    if (m.empty()) m = "real";
    m = lower_ascii(strip_space(m));
    return m == "sim" ? "sim" : "real";
}

std::string tabular_name(const std::string& mode) {
    return mode == "sim" ? "data_inclinos_sim.csv" : "data_inclinos_real.csv";
}

http::Response plain(unsigned status, std::string text) {
    return http::text_response(status, std::move(text), "text/plain; charset=utf-8");
}

http::Response download_answer(std::string body, const std::string& content_type,
                               const std::string& disposition) {
    auto res = http::text_response(200, std::move(body), content_type);
    res.set(http::bhttp::field::content_disposition, disposition);
    return res;
}

// --- day folders

constexpr const char* kZipDefault = "./logs";
constexpr const char* kBadZipDate = "format de date invalide (attendu: YYYY-MM-DD)";

struct CsvFile {
    fs::path path;
    std::string name;
    std::string shown;  // the path as built from the log directory
};

// The entries of a folder whose names end in ".csv", by name; subfolders
// are neither taken nor entered. Throws when the folder cannot be listed.
std::vector<CsvFile> csv_files(const fs::path& folder, const std::string& shown_folder) {
    std::vector<CsvFile> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".csv") != 0) continue;
        std::error_code ec;
        if (e.is_directory(ec)) continue;
        out.push_back({e.path(), name, join_notation(shown_folder, name)});
    }
    std::sort(out.begin(), out.end(),
              [](const CsvFile& a, const CsvFile& b) { return a.name < b.name; });
    return out;
}

struct ReadBytes {
    std::string bytes;
    std::string error;
};

ReadBytes read_bytes(const fs::path& p) {
    ReadBytes r;
    std::FILE* f = nullptr;
#ifdef _WIN32
    f = _wfopen(p.c_str(), L"rb");
#else
    f = std::fopen(p.c_str(), "rb");
#endif
    if (!f) {
        r.error = std::generic_category().message(errno);
        return r;
    }
    char buf[1 << 16];
    while (true) {
        errno = 0;
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        r.bytes.append(buf, n);
        if (n < sizeof buf) {
            if (std::ferror(f)) r.error = std::generic_category().message(errno ? errno : EIO);
            break;
        }
    }
    std::fclose(f);
    return r;
}

std::optional<std::time_t> mtime_of(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::system_clock::to_time_t(sys);
}

struct DayFolder {
    fs::path path;
    std::string shown;  // the path text as built from the log directory
    bool in_progress;
};

// The day folder, then the in-progress day folder of a date, those that exist.
std::vector<DayFolder> day_folders(const std::string& dir, const Date& d) {
    const std::string day = d.text();
    const fs::path base(dir);
    std::vector<DayFolder> out;
    for (DayFolder f : {DayFolder{base / day, join_notation(dir, day), false},
                        DayFolder{base / "en-cours" / day,
                                  join_notation(join_notation(dir, "en-cours"), day), true}}) {
        std::error_code ec;
        if (fs::is_directory(f.path, ec)) out.push_back(std::move(f));
    }
    return out;
}

// Entry names of one archive. A name met in both folders of a day would
// give two entries of one name (one overwrites the other on extraction):
// the in-progress copy then goes below "en-cours/".
class EntryNames {
  public:
    std::string take(const std::string& day, bool in_progress, const std::string& leaf) {
        std::string name = day + "/" + leaf;
        if (in_progress && used_.count(name)) name = day + "/en-cours/" + leaf;
        used_.insert(name);
        return name;
    }

  private:
    std::set<std::string> used_;
};

// The dates of a range that have a folder. Short ranges test each day;
// long ones list the folders instead, so a range of centuries costs no more
// than the folders that exist.
std::vector<Date> days_with_folders(const std::string& dir, Date from, Date to) {
    constexpr long long kProbeLimit = 1000;
    long long first = from.ordinal(), last = to.ordinal();
    std::vector<Date> out;
    if (last - first < kProbeLimit) {
        for (long long o = first; o <= last; ++o) out.push_back(Date::from_ordinal(o));
        return out;
    }
    std::set<Date> found;
    const fs::path base = platform::path_from_utf8(dir);
    for (const fs::path& folder : {base, base / "en-cours"}) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        for (const auto& e : fs::directory_iterator(folder)) {
            auto d = parse_date_strict(e.path().filename().string());
            if (d && *d >= from && *d <= to) found.insert(*d);
        }
    }
    return {found.begin(), found.end()};
}

}  // namespace

http::Response csv_tail(Runtime& rt, http::Request& req) {
    const std::string mode = effective_mode(req, rt.mode);
    const std::string dir = log_directory(rt.full_cfg, "./log");
    const std::string name = tabular_name(mode);
    const std::string shown = join_notation(dir, name);
    const fs::path file = platform::path_from_utf8(dir) / name;
    long long n = req.query_value("n") ? req.query_int("n") : 50;

    std::string header;
    std::vector<std::string> lines;
    std::error_code ec;
    if (fs::exists(file, ec)) {
        auto first = read_first_line(file);
        if (!first.error.empty())
            diag("[csv/tail] header read error for " + shown + ": " + first.error);
        else
            header = std::string(strip_space(first.text));
        auto last = read_last_lines(file, static_cast<std::size_t>(std::max(1LL, n)));
        if (!last.error.empty())
            diag("[csv/tail] read error for " + shown + ": " + last.error);
        else
            lines = std::move(last.lines);
    }
    Doc ans = Doc::object();
    ans["mode"] = mode;
    ans["file"] = shown;
    Doc arr = Doc::array();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) arr.push_back(std::move(*it));
    ans["lines"] = std::move(arr);
    if (!header.empty()) ans["header"] = header;
    return http::json_response(ans);
}

http::Response logs_csv(Runtime& rt, http::Request& req) {
    auto from = parse_date_param(req.query_value("from").value_or(""));
    auto to = parse_date_param(req.query_value("to").value_or(""));
    if (!from || !to) return plain(400, "Bad date format. Use YYYY-MM-DD");
    if (*to < *from) return plain(400, "Invalid range: 'to' < 'from'");

    const std::string mode = effective_mode(req, rt.mode);
    const std::string dir = log_directory(rt.full_cfg, "./log");
    std::error_code ec;
    fs::path file = fs::absolute(platform::path_from_utf8(dir) / tabular_name(mode), ec);
    if (!ec) {
        fs::path resolved = fs::weakly_canonical(file, ec);
        file = ec ? file.lexically_normal() : resolved;
    }
    if (!fs::exists(file, ec)) return plain(404, "CSV introuvable: " + file.string());

    // Read whole on the loop: the logger appends on this loop too, so no
    // half-written row can be met.
    RangeScan scan = scan_date_range(file, *from, *to);
    if (!scan.error.empty()) return plain(500, "Read error: " + scan.error);
    if (!scan.has_header) return plain(404, "CSV vide");
    // Files renamed aside when the columns changed: their rows too, in one
    // table of all their columns.
    if (auto files = tabular_files(file, *from, *to); files.size() > 1 || files[0] != file) {
        std::vector<RangeScan> scans;
        std::vector<std::string> headers;
        for (const fs::path& f : files) {
            scans.push_back(f == file ? std::move(scan) : scan_date_range(f, *from, *to));
            if (!scans.back().error.empty()) return plain(500, "Read error: " + scans.back().error);
            std::string_view body = scans.back().body;
            headers.emplace_back(scans.back().has_header ? body.substr(0, body.find('\n')) : "");
        }
        ColumnUnion columns(headers);
        std::string merged = columns.header() + "\n";
        for (std::size_t i = 0; i < scans.size(); ++i) {
            std::string_view body = scans[i].body;
            if (scans[i].has_header) body.remove_prefix(std::min(body.size(), body.find('\n') + 1));
            for (std::size_t at = 0, nl; at < body.size(); at = nl + 1) {
                nl = body.find('\n', at);
                columns.append_row(i, body.substr(at, nl - at), merged);
            }
        }
        scan.body = std::move(merged);
    }
    std::string upper = mode == "sim" ? "SIM" : "REAL";
    return download_answer(
        std::move(scan.body), "text/csv; charset=utf-8",
        "attachment; filename=logs_" + from->text() + "_au_" + to->text() + "_" + upper + ".csv");
}

http::Response logs_zip(Runtime& rt, http::Request& req) {
    std::string dir;
    {
        std::shared_lock lk(rt.guard);
        dir = log_directory(rt.full_cfg, kZipDefault);
    }
    auto from = parse_date_param(req.query_value("from").value_or(""));
    auto to = parse_date_param(req.query_value("to").value_or(""));
    if (!from || !to) return http::refuse(400, kBadZipDate);
    if (*to < *from) return http::refuse(400, "intervalle invalide: 'to' < 'from'");
    std::error_code ec;
    if (!fs::exists(dir.empty() ? fs::path(".") : platform::path_from_utf8(dir), ec))
        return http::refuse(404, "Répertoire logs introuvable: " + normal_notation(dir));

    ZipArchive zip;
    EntryNames names;
    int counted = 0;
    for (const Date& d : days_with_folders(dir, *from, *to)) {
        const std::string day = d.text();
        for (const DayFolder& folder : day_folders(dir, d)) {
            for (const CsvFile& f : csv_files(folder.path, folder.shown)) {
                ReadBytes r = read_bytes(f.path);
                if (r.error.empty()) {
                    zip.add(names.take(day, folder.in_progress, f.name), std::move(r.bytes),
                            mtime_of(f.path));
                    ++counted;
                } else {
                    zip.add(names.take(day, folder.in_progress, "ERR_" + f.name + ".txt"),
                            "Impossible d'ajouter " + f.shown + ": " + r.error);
                }
            }
        }
    }
    if (counted == 0)
        zip.add("README.txt",
                "Aucun fichier CSV trouvé entre " + from->text() + " et " + to->text() + ".");
    return download_answer(
        zip.finish(), "application/zip",
        "attachment; filename=\"logs_" + from->text() + "_au_" + to->text() + ".zip\"");
}

http::Response download(Runtime& rt, http::Request& req) {
    std::string dir;
    TimeZone tz;
    {
        std::shared_lock lk(rt.guard);
        dir = log_directory(rt.full_cfg, kZipDefault);
        tz = rt.tz;
    }
    const std::string& value = req.params["date_str"];
    std::optional<Date> date =
        value == "today" ? parse_date_strict(iso_date(now_epoch(), tz)) : parse_date_strict(value);
    if (!date) return http::refuse(400, kBadZipDate);
    // Only the date rebuilt from its numbers ever reaches a path.
    const std::string day = date->text();
    auto folders = day_folders(dir, *date);
    if (folders.empty()) return http::refuse(404, "Aucun CSV pour " + day);

    ZipArchive zip;
    EntryNames names;
    int added = 0;
    for (const DayFolder& folder : folders) {
        for (const CsvFile& f : csv_files(folder.path, folder.shown)) {
            ReadBytes r = read_bytes(f.path);
            if (!r.error.empty())
                throw std::runtime_error("cannot read " + f.shown + ": " + r.error);
            zip.add(names.take(day, folder.in_progress, f.name), std::move(r.bytes),
                    mtime_of(f.path));
            ++added;
        }
    }
    if (added == 0) return http::refuse(404, "Aucun CSV pour " + day);
    return download_answer(zip.finish(), "application/zip",
                           "attachment; filename=\"logs_" + day + ".zip\"");
}

}  // namespace k418::api
