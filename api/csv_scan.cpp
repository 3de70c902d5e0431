#include "api/csv_scan.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define K418_SCAN_SSE2 1
#endif

#include "ground/platform.hpp"
#include "ground/timeutil.hpp"
#include "recording/layout.hpp"
#include "text/text.hpp"

namespace k418::api {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- dates

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must already be 1 to 12, since it indexes the table directly; make_date tests the month before
// calling. For example 2024 gives 29 for February, while 1900 gives 28 because it divides by 100
// but not by 400.
int days_in_month(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at s[i..]; false when one is not a digit.
bool digits(std::string_view s, std::size_t i, std::size_t count, int& out) {
    if (i + count > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < count; ++k) {
        char c = s[i + k];
        if (!digit(c)) return false;
        v = v * 10 + (c - '0');
    }
    // Written only on success, so a failed call leaves the caller's value as it was.
    out = v;
    return true;
}

std::optional<Date> make_date(int y, int m, int d) {
    // The order of the tests matters: the month range is settled before days_in_month uses it as
    // an index. Year 0000 is refused, so 0001-01-01 is the earliest date accepted.
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
    return Date{y, m, d};
}

// 1 or 2 digits at s[i..], up to the end or a '-': the value and the next index.
bool short_number(std::string_view s, std::size_t& i, int& out) {
    // Stops after two digits without looking at what follows, so the caller must check the next
    // character. In "2025-123-1" the month reads as 12 and parse_date_param then fails on the 3
    // where it wants a '-'.
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && digit(s[i]) && i - start < 2) v = v * 10 + (s[i++] - '0');
    if (i == start) return false;
    out = v;
    return true;
}

}  // namespace

// For years 1 to 9999 this is exactly ten characters, and text order equals date order.
// RangeReader relies on both when it compares the first ten bytes of a row with its bounds.
std::string Date::text() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
}

// A plain day count lets tabular_files widen a range by a day without caring about month or year
// ends.
long long Date::ordinal() const {
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

Date Date::from_ordinal(long long days) {
    const CivilDate c = civil_from_days(days);
    return Date{c.year, static_cast<int>(c.month), static_cast<int>(c.day)};
}

std::optional<Date> parse_date_param(std::string_view s) {
    int y = 0, m = 0, d = 0;
    // digits fails on text shorter than four characters, so the later size test only has to
    // protect s[4].
    if (!digits(s, 0, 4, y) || s.size() < 5 || s[4] != '-') return std::nullopt;
    std::size_t i = 5;
    if (!short_number(s, i, m) || i >= s.size() || s[i] != '-') return std::nullopt;
    ++i;
    if (!short_number(s, i, d) || i != s.size()) return std::nullopt;
    return make_date(y, m, d);
}

std::optional<Date> parse_date_strict(std::string_view s) {
    int y = 0, m = 0, d = 0;
    // The length is tested first, which makes the fixed positions 4 and 7 valid to read. Unlike
    // parse_date_param, "2025-9-1" is refused here.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(s, 0, 4, y) ||
        !digits(s, 5, 2, m) || !digits(s, 8, 2, d))
        return std::nullopt;
    return make_date(y, m, d);
}

namespace {

// HH[:MM[:SS[.fraction]]] from s[i..]; i moves past it.
bool time_part(std::string_view s, std::size_t& i, bool allow_fraction) {
    int h = 0, m = 0, sec = 0;
    // Minutes and seconds are optional but nested: seconds are looked for only after minutes, and
    // a fraction only after seconds. On success i rests on the first character not consumed, and
    // the caller decides whether that may follow.
    if (!digits(s, i, 2, h) || h > 23) return false;
    i += 2;
    if (i < s.size() && s[i] == ':') {
        if (!digits(s, i + 1, 2, m) || m > 59) return false;
        i += 3;
        if (i < s.size() && s[i] == ':') {
            if (!digits(s, i + 1, 2, sec) || sec > 59) return false;
            i += 3;
            if (allow_fraction && i < s.size() && s[i] == '.') {
                // A dot needs one to nine digits after it, so "10:00:00." fails and "10:00:00.5"
                // passes.
                std::size_t start = ++i;
                while (i < s.size() && digit(s[i])) ++i;
                if (i == start || i - start > 9) return false;
            }
        }
    }
    return true;
}

}  // namespace

std::optional<Date> iso_written_date(std::string_view s) {
    // substr shortens itself for text under ten characters, and the strict parser then refuses it.
    // Once a date is returned, s has at least ten characters, so s[10] exists whenever the size is
    // not 10.
    auto date = parse_date_strict(s.substr(0, 10));
    if (!date || s.size() == 10) return date;
    std::size_t i = 10;
    if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return std::nullopt;
    ++i;
    if (!time_part(s, i, true)) return std::nullopt;
    if (i == s.size()) return date;
    if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size() ? date : std::nullopt;
    if (s[i] != '+' && s[i] != '-') return std::nullopt;
    ++i;
    // Offsets: ±HH, ±HH:MM[:SS[.ffffff]] or ±HHMM.
    int hh = 0, mm = 0;
    // The compact form has to be tried before time_part, which would read "0530" as hour 05 and
    // stop at the 3, leaving text over and refusing the stamp. "+05:30" has five characters after
    // the sign and so goes on to time_part.
    if (s.size() - i == 4 && digits(s, i, 2, hh) && digits(s, i + 2, 2, mm))
        return hh <= 23 && mm <= 59 ? date : std::nullopt;
    if (!time_part(s, i, true)) return std::nullopt;
    return i == s.size() ? date : std::nullopt;
}

// ---------------------------------------------------------------- text

namespace {

bool all_ascii(const char* p, std::size_t n) {
    // ORs all bytes together and looks at the high bit once at the end; the bit is set exactly
    // when some byte is 0x80 or above.
    unsigned char acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
    return acc < 0x80;
}

}  // namespace

std::string normal_notation(std::string_view path) {
#ifdef _WIN32
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    const char out_sep = '\\';
#else
    auto sep = [](char c) { return c == '/'; };
    const char out_sep = '/';
#endif
    std::size_t lead = 0;
    while (lead < path.size() && sep(path[lead])) ++lead;
    // POSIX keeps exactly two leading separators; one or three and more become one.
    std::string out(lead == 2 ? 2 : lead > 0 ? 1 : 0, out_sep);
    std::size_t root = out.size();
    std::size_t i = lead;
    while (i < path.size()) {
        std::size_t j = i;
        while (j < path.size() && !sep(path[j])) ++j;
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") {
            if (out.size() > root) out.push_back(out_sep);
            out.append(part);
        }
        i = j + 1;
    }
    if (out.empty()) return ".";
    return out;
}

std::string join_notation(std::string_view dir, std::string_view name) {
    // Without this case the added '/' would turn a relative name into an absolute one. With a
    // non-empty dir, a name that starts with a separator still lands below dir, because the
    // doubled separator collapses: "log" and "/x" give "log/x" on POSIX.
    if (dir.empty()) return normal_notation(name);
    std::string joined(dir);
    joined.push_back('/');
    joined.append(name);
    return normal_notation(joined);
}

// ---------------------------------------------------------------- files

namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

// A file opened for reading, closed on scope exit; errors as text.
class InFile {
  public:
    explicit InFile(const fs::path& p) : f_(platform::open_read(p, error_)) {
        if (f_) std::setvbuf(f_.get(), nullptr, _IONBF, 0);  // our blocks go straight to read()
    }
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;

    bool ok() const { return f_ != nullptr; }
    const std::string& error() const { return error_; }

    // Reads up to n bytes; sets the error on failure. Short only at the end.
    std::size_t read(char* dst, std::size_t n) {
        errno = 0;
        std::size_t got = std::fread(dst, 1, n, f_.get());
        if (got < n && std::ferror(f_.get())) error_ = errno_text(errno ? errno : EIO);
        return got;
    }
    bool seek(std::uint64_t off) {
#ifdef _WIN32
        int rc = _fseeki64(f_.get(), static_cast<long long>(off), SEEK_SET);
#else
        int rc = fseeko(f_.get(), static_cast<off_t>(off), SEEK_SET);
#endif
        if (rc != 0) error_ = errno_text(errno ? errno : EIO);
        return rc == 0;
    }
    std::optional<std::uint64_t> size() {
#ifdef _WIN32
        if (_fseeki64(f_.get(), 0, SEEK_END) != 0) return fail();
        long long n = _ftelli64(f_.get());
#else
        if (fseeko(f_.get(), 0, SEEK_END) != 0) return fail();
        off_t n = ftello(f_.get());
#endif
        if (n < 0) return fail();
        return static_cast<std::uint64_t>(n);
    }

  private:
    std::nullopt_t fail() {
        error_ = errno_text(errno ? errno : EIO);
        return std::nullopt;
    }
    std::string error_;
    platform::InputFile f_;
};

// The first CR or LF in [p, end), or end.
inline const char* find_eol(const char* p, const char* end) {
#ifdef K418_SCAN_SSE2
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    // Tests 32 bytes per round with unaligned loads. Each half yields 16 bits, one per byte, and
    // the second half is shifted above the first, so the lowest set bit is the offset of the first
    // line end: an LF at p + 20 is bit 4 of mb and bit 20 of the joined mask. The byte loop below
    // takes the last 31 bytes or fewer.
    while (end - p >= 32) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        unsigned ma = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(a, cr), _mm_cmpeq_epi8(a, lf))));
        unsigned mb = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(b, lf))));
        if (ma | mb) return p + std::countr_zero(ma | (mb << 16));
        p += 32;
    }
#endif
    for (; p < end; ++p)
        if (*p == '\r' || *p == '\n') return p;
    return end;
}

// Calls fn for each line in [p, end), the last one possibly unterminated.
// Returns where the unprocessed rest starts: with more to come, a line
// without its end yet, or a CR at the very end (its LF may follow).
template <class F>
const char* split_lines(const char* p, const char* end, bool at_eof, F&& fn) {
    // A held-back CR stays in the returned rest together with its line, so CR LF split across two
    // blocks is seen as one line end next time. At the end of the file nothing can follow, and a
    // final CR ends its line by itself.
    const char* limit = !at_eof && p < end && end[-1] == '\r' ? end - 1 : end;
    while (true) {
        const char* e = find_eol(p, limit);
        if (e == limit) break;
        fn(p, e);
        p = e + 1;
        if (*e == '\r' && p < end && *p == '\n') ++p;
    }
    // Only a non-empty tail counts as a line, so "a\n" gives one line, not a second empty one.
    if (at_eof && p < end) {
        fn(p, end);
        p = end;
    }
    return p;
}

// Reads the file in blocks and calls fn(begin, end) for every line.
template <class F>
std::string scan_lines(const fs::path& file, std::size_t block, F&& fn) {
    InFile f(file);
    if (!f.ok()) return f.error();
    block = std::max<std::size_t>(block, 1);
    std::vector<char> buf(block);
    std::size_t have = 0;  // carried over from the previous block
    while (true) {
        if (buf.size() < have + block) buf.resize(have + block);  // a line longer than a block
        std::size_t got = f.read(buf.data() + have, block);
        if (!f.error().empty()) return f.error();
        // A file whose size is a multiple of the block needs one more read that returns 0 bytes;
        // that round hands out any line still carried over.
        bool eof = got < block;
        const char* begin = buf.data();
        const char* end = begin + have + got;
        const char* rest = split_lines(begin, end, eof, fn);
        if (eof) return {};
        // With block 4 and "ab\ncdefg\n", the first read gives "ab" and carries "c". The second
        // finds no line end and carries "cdefg", so the buffer grows to 9 bytes. The third reads
        // just the LF and delivers "cdefg". The rest may overlap its destination, hence memmove.
        have = static_cast<std::size_t>(end - rest);
        std::memmove(buf.data(), rest, have);
    }
}

}  // namespace

std::string for_each_line(const fs::path& file, std::size_t block,
                          const std::function<void(std::string_view)>& fn) {
    // The view points into the scan's buffer, which the next block overwrites, so fn must copy
    // whatever it wants to keep.
    return scan_lines(file, block, [&](const char* b, const char* e) {
        fn(std::string_view(b, static_cast<std::size_t>(e - b)));
    });
}

FirstLine read_first_line(const fs::path& file, std::size_t block) {
    FirstLine out;
    InFile f(file);
    if (!f.ok()) {
        out.error = f.error();
        return out;
    }
    block = std::max<std::size_t>(block, 1);
    std::string bytes;
    while (true) {
        std::size_t old = bytes.size();
        bytes.resize(old + block);
        std::size_t got = f.read(bytes.data() + old, block);
        if (!f.error().empty()) {
            out.error = f.error();
            return out;
        }
        bytes.resize(old + got);
        // Only the newly read bytes are searched, since earlier rounds found no line end in the
        // old ones. A CR is enough to stop, whether or not an LF follows. An empty file gives
        // empty text and no error.
        const char* e = find_eol(bytes.data() + old, bytes.data() + bytes.size());
        if (e != bytes.data() + bytes.size() || got < block) {
            out.text = utf8_drop_invalid(std::string_view(bytes.data(), e - bytes.data()));
            return out;
        }
    }
}

LastLines read_last_lines(const fs::path& file, std::size_t n, std::size_t block) {
    LastLines out;
    n = std::max<std::size_t>(n, 1);
    InFile f(file);
    if (!f.ok()) {
        out.error = f.error();
        return out;
    }
    auto size = f.size();
    if (!size) {
        out.error = f.error();
        return out;
    }
    std::uint64_t pos = *size;
    std::uint64_t chunk = std::max<std::size_t>(block, 1);
    std::string data;  // the bytes [pos, size) of the file
    // Offsets into data rather than pointers, and rebuilt in each round, because putting a piece
    // in front moves everything.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    while (pos > 0) {
        std::uint64_t from = pos > chunk ? pos - chunk : 0;
        std::string piece(static_cast<std::size_t>(pos - from), '\0');
        if (!f.seek(from) || f.read(piece.data(), piece.size()) != piece.size()) {
            out.error = f.error().empty() ? "file shrank while read" : f.error();
            return out;
        }
        data.insert(0, piece);
        pos = from;
        // Each round scans all of data again; doubling the piece, up to 1 GiB, keeps the number of
        // rounds small when lines are long or n is large.
        chunk = std::min<std::uint64_t>(chunk * 2, std::uint64_t(1) << 30);

        // Lines only count from a line start known for sure: the start of the
        // file, or just after the first line end in the data. A LF at the
        // front ends a line whether or not a CR came before it.
        const char* begin = data.data();
        const char* end = begin + data.size();
        const char* start = begin;
        if (pos > 0) {
            const char* e = find_eol(begin, end);
            // No line end yet means the data lies within one line whose start is unknown, so more
            // has to be read from further back.
            if (e == end) continue;
            start = e + 1;
            if (*e == '\r' && start < end && *start == '\n') ++start;
        }
        spans.clear();
        split_lines(start, end, true, [&](const char* b, const char* e) {
            spans.emplace_back(static_cast<std::size_t>(b - begin),
                               static_cast<std::size_t>(e - b));
        });
        if (pos == 0 && !spans.empty()) spans.erase(spans.begin());  // the header line
        // With "h\na\nb\n", n 1 and block 3, the first piece is "\nb\n"; the line after its first
        // LF is "b", and that is enough. While pos is above 0 the header cannot be among the
        // spans, because the text up to the first line end is skipped.
        if (spans.size() >= n) break;
    }
    if (data.empty()) return out;  // empty file
    // A round may find more lines than asked for, so only the last n are kept; a shorter file
    // gives all it has after the header. Empty lines count as lines here.
    std::size_t first = spans.size() > n ? spans.size() - n : 0;
    for (std::size_t i = first; i < spans.size(); ++i)
        out.lines.push_back(
            utf8_drop_invalid(std::string_view(data).substr(spans[i].first, spans[i].second)));
    return out;
}

// Invariant: pos does not pass limit until past_cut is set, which keeps limit - pos from wrapping
// in next().
struct RangeReader::File {
    explicit File(const fs::path& p) : in(p) {}
    InFile in;
    std::uint64_t limit = UINT64_MAX;  // the cut: the size when opened
    std::uint64_t pos = 0;
    bool past_cut = false;  // reading only the end of the row met at the cut
};

RangeReader::RangeReader(const fs::path& file, Date from, Date to, std::size_t block)
    : file_(std::make_unique<File>(file)),
      lo_(from.text()),
      hi_(to.text()),
      from_(from),
      to_(to),
      block_(std::max<std::size_t>(block, 1)) {
    if (!file_->in.ok()) {
        error_ = file_->in.error();
        done_ = true;
        return;
    }
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (!ec) file_->limit = size;  // otherwise the reads tell what is wrong
}

RangeReader::~RangeReader() = default;

void RangeReader::line(const char* b, const char* e) {
    std::size_t len = static_cast<std::size_t>(e - b);
    // Decides on the decoded text, because dropping bytes can move the date to the front. The
    // whole first field must parse: "2025-09-119,1" passes the ten-byte test for a range holding
    // 2025-09-11 but is refused here.
    auto select = [&](std::string_view line) {
        std::string text = utf8_drop_invalid(line);
        std::string_view field(text);
        field = field.substr(0, field.find(','));
        auto d = iso_written_date(field);
        if (d && *d >= from_ && *d <= to_) {
            out_ += text;
            out_.push_back('\n');
        }
    };
    // The first line is taken as the header whatever it holds and is never tested as a row. An
    // empty one still uses up that place but writes nothing.
    if (first_) {
        first_ = false;
        std::string header = utf8_drop_invalid(std::string_view(b, len));
        has_header_ = !header.empty();
        if (has_header_) {
            out_ += header;
            out_.push_back('\n');
        }
        return;
    }
    if (len == 0) return;
    // A selected row begins with its date, digits in fixed places, so the
    // first ten bytes compare like the dates. Rows outside the range end
    // here; only bytes that decoding could drop need the slow look.
    if (len >= 10) {
        if (std::memcmp(b, lo_.data(), 10) >= 0 && std::memcmp(b, hi_.data(), 10) <= 0)
            return select(std::string_view(b, len));
    }
    // Reached by short lines and by those outside the range. Plain ASCII ones are dropped without
    // being parsed, which spares the cost for most rows of a large file when the range is narrow.
    if (!all_ascii(b, std::min<std::size_t>(len, 10))) select(std::string_view(b, len));
}

std::string_view RangeReader::next() {
    out_.clear();
    File& f = *file_;
    // Goes on through blocks that select nothing, because an empty result tells the caller that
    // reading is over. The caller then has to look at error() to tell the end from a failure;
    // pieces returned earlier have already been handed out.
    while (!done_ && out_.empty()) {
        std::size_t want = block_;
        if (!f.past_cut)
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, f.limit - f.pos));
        if (buf_.size() < have_ + block_)
            buf_.resize(have_ + block_);  // a line longer than a block
        // want is 0 when the file was empty at opening; then got equals want, eof stays false, and
        // the limit test below ends the loop.
        std::size_t got = want ? f.in.read(buf_.data() + have_, want) : 0;
        if (!f.in.error().empty()) {
            error_ = f.in.error();
            out_.clear();
            done_ = true;
            break;
        }
        f.pos += got;
        const bool eof = got < want;
        const char* begin = buf_.data();
        const char* end = begin + have_ + got;
        auto fn = [this](const char* b, const char* e) { line(b, e); };
        if (f.past_cut) {
            // Only the row that was being appended at the cut is still wanted.
            const char* e = find_eol(begin, end);
            // Reading goes past the cut in whole blocks, but everything after this first line end
            // is ignored. If the file ends first, the row is taken as far as it goes.
            if (e != end || eof) {
                if (e != begin || e != end) fn(begin, e);
                done_ = true;
                break;
            }
            have_ = static_cast<std::size_t>(end - begin);
            continue;
        }
        const char* rest = split_lines(begin, end, eof, fn);
        have_ = static_cast<std::size_t>(end - rest);
        std::memmove(buf_.data(), rest, have_);
        // eof before the limit means the file is now shorter than when it was opened; split_lines
        // has then already delivered the tail. At the limit with nothing carried over, the cut
        // fell exactly on a line end and no row remains open.
        if (eof || (f.pos >= f.limit && have_ == 0)) {
            done_ = true;
        } else if (f.pos >= f.limit) {
            f.past_cut = true;
        }
    }
    return out_;
}

RangeScan scan_date_range(const fs::path& file, Date from, Date to, std::size_t block) {
    RangeScan out;
    RangeReader reader(file, from, to, block);
    while (true) {
        std::string_view piece = reader.next();
        if (piece.empty()) break;
        out.body.append(piece);
    }
    out.has_header = reader.has_header();
    out.error = reader.error();
    // Unlike a caller of RangeReader, the caller here gets no partial rows along with an error.
    if (!out.error.empty()) out.body.clear();
    return out;
}

// --- the files of one mode's recording

FolderFile inside_folder(const fs::path& folder, const fs::path& file) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return {{}, ec.message()};
    fs::path real = fs::weakly_canonical(fs::absolute(file, ec), ec);
    if (ec) return {{}, ec.message()};
    // A link that weakly_canonical could not follow points at nothing.
    if (fs::is_symlink(fs::symlink_status(real, ec)))
        return {{}, std::make_error_code(std::errc::no_such_file_or_directory).message()};
    auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (r != root.end() || f == real.end()) return {{}, "hors du dossier de journalisation"};
    return {std::move(real), {}};
}

std::string relative_name(const fs::path& folder, const fs::path& file) {
    const fs::path rel = file.lexically_normal().lexically_relative(folder.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return platform::path_to_utf8(file.filename());
    return platform::path_to_utf8(rel);
}

std::vector<fs::path> tabular_files(const fs::path& current, Date from, Date to) {
    return RecordingLayout::files_for_days(current, from.ordinal(), to.ordinal());
}

ColumnUnion::ColumnUnion(const std::vector<std::string>& headers) {
    std::vector<std::vector<std::string>> fields;
    std::vector<std::string> names;
    for (const auto& h : headers) fields.push_back(csv_texts(h));
    // The k-th column of a name in a file is the k-th of that name in the union.
    for (const auto& f : fields) {
        std::vector<std::string> seen;
        for (const auto& name : f) {
            seen.push_back(name);
            auto in_file = std::count(seen.begin(), seen.end(), name);
            if (std::count(names.begin(), names.end(), name) < in_file) names.push_back(name);
        }
    }
    width_ = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) header_ += ',';
        header_ += csv_field(names[i]);
    }
    for (const auto& f : fields) {
        std::vector<int> src(width_, -1);
        for (std::size_t c = 0; c < f.size(); ++c) {
            auto k = std::count(f.begin(), f.begin() + static_cast<long>(c), f[c]);
            for (std::size_t u = 0; u < width_; ++u)
                if (names[u] == f[c] && k-- == 0) {
                    src[u] = static_cast<int>(c);
                    break;
                }
        }
        if (width_ > 0) src[0] = 0;  // the time stamp, whatever the file calls it
        same_.push_back(f == names);
        source_.push_back(std::move(src));
    }
}

void ColumnUnion::append_row(std::size_t file, std::string_view line, std::string& out) const {
    if (same_[file]) {
        out.append(line);
        out += '\n';
        return;
    }
    // A CR LF line's CR belongs to the line end, not to its last field: laid
    // out elsewhere it would end a field mid-row (or read as no number).
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    auto fields = csv_fields(line);
    for (std::size_t u = 0; u < width_; ++u) {
        if (u) out += ',';
        int c = source_[file][u];
        if (c >= 0 && static_cast<std::size_t>(c) < fields.size())
            out.append(fields[static_cast<std::size_t>(c)]);
        else
            out += "-999";
    }
    if (cr) out += '\r';
    out += '\n';
}

}  // namespace k418::api
