// The page's files as answers: validators, conditional requests, caching.
#include <charconv>
#include <chrono>
#include <cstdio>

#include "ground/platform.hpp"
#include "http/http.hpp"

namespace k418::http {

namespace {

// Size and write time name the file's content: an upgrade or an edit changes
// one of them, and nothing has to read the file to tell.
std::string entity_tag(const platform::FileStamp& s) {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(s.size),
                          static_cast<unsigned long long>(s.mtime_ns));
    return std::string(buf, static_cast<std::size_t>(n));
}

constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of seconds since 1970.
std::string http_date(std::int64_t secs) {
    using namespace std::chrono;
    const sys_seconds t{seconds{secs}};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    const auto wd = static_cast<std::size_t>(((day.time_since_epoch().count() % 7) + 7) % 7);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd],
                  static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

// Seconds since 1970 of an IMF-fixdate; nullopt for anything else (the
// obsolete forms are not worth a 304).
std::optional<std::int64_t> parse_http_date(std::string_view v) {
    if (v.size() != 29 || v.substr(3, 2) != ", " || v.substr(25) != " GMT") return std::nullopt;
    auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        int x = 0;
        auto [p, ec] = std::from_chars(v.data() + at, v.data() + at + len, x);
        if (ec != std::errc() || p != v.data() + at + len) return std::nullopt;
        return x;
    };
    unsigned month = 0;
    for (unsigned i = 0; i < 12; ++i)
        if (v.substr(8, 3) == kMonths[i]) month = i + 1;
    auto d = num(5, 2), y = num(12, 4), h = num(17, 2), mi = num(20, 2), s = num(23, 2);
    if (!month || !d || !y || !h || !mi || !s || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
        v[19] != ':' || v[22] != ':')
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year{*y}, std::chrono::month{month}, day{static_cast<unsigned>(*d)}};
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    return sys_days{ymd}.time_since_epoch().count() * 86400LL + *h * 3600LL + *mi * 60LL + *s;
}

// Whether If-None-Match's list names the tag (weak comparison, as GET asks).
bool tag_listed(std::string_view list, std::string_view tag) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
        if (one.starts_with("W/")) one.remove_prefix(2);
        if (one == "*" || one == tag) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::optional<Response> file_answer(const std::filesystem::path& file, const RawRequest& raw) {
    std::string error;
    platform::InputFile f = platform::open_read(file, error);
    if (!f) return std::nullopt;
    auto stamp = platform::file_stamp(f.get());
    if (!stamp) return std::nullopt;
    const std::string tag = entity_tag(*stamp);
    const std::int64_t mtime_s = stamp->mtime_ns >= 0
                                     ? stamp->mtime_ns / 1'000'000'000
                                     : -((-stamp->mtime_ns + 999'999'999) / 1'000'000'000);

    // If-Modified-Since counts only without If-None-Match.
    bool unchanged = false;
    if (auto inm = raw.find(bhttp::field::if_none_match); inm != raw.end()) {
        unchanged = tag_listed(inm->value(), tag);
    } else if (auto ims = raw.find(bhttp::field::if_modified_since); ims != raw.end()) {
        auto since = parse_http_date(ims->value());
        unchanged = since && mtime_s <= *since;
    }

    Response r{unchanged ? bhttp::status::not_modified : bhttp::status::ok, 11};
    r.set(bhttp::field::etag, tag);
    r.set(bhttp::field::last_modified, http_date(mtime_s));
    // Every file's address stays the same across versions (the libraries'
    // too): the browser keeps them but asks each time, which costs a 304.
    r.set(bhttp::field::cache_control, "no-cache");
    if (unchanged) return r;  // no body, no Content-Length

    std::string body;
    body.reserve(static_cast<std::size_t>(stamp->size));
    char buf[16384];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) body.append(buf, n);
    if (std::ferror(f.get())) return std::nullopt;
    r.set(bhttp::field::content_type, content_type_for(file));
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

}  // namespace k418::http
