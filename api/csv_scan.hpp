// Reading the tabular CSV files and the day folders: dates, ISO 8601 time
// stamps, lines read from the end of a file or scanned in large blocks, and
// path notation (the UTF-8 and trimming rules are those of text/text.hpp). Free of Asio and Beast,
// so it is cheap to test and to fuzz.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"

namespace k418::api {

struct Date {
    int year = 1970;
    int month = 1;
    int day = 1;
    auto operator<=>(const Date&) const = default;
    // Zero-padded YYYY-MM-DD.
    std::string text() const;
    // Days since 1970-01-01.
    long long ordinal() const;
    static Date from_ordinal(long long days);
};

// Query dates: four-digit year, month and day of one or two digits, an
// existing date ("2025-9-1" and "2025-09-01" are the same day).
std::optional<Date> parse_date_param(std::string_view s);
// Exactly YYYY-MM-DD, an existing date.
std::optional<Date> parse_date_strict(std::string_view s);
// The calendar date written in an ISO 8601 date or date-time
// ("2025-09-12", "2025-09-12T23:59:59.5+02:00", "2025-09-12 10:00Z", ...).
// The offset is checked but not applied: the written date is the answer.
std::optional<Date> iso_written_date(std::string_view text);

// Path text as the platform writes it: repeated separators collapsed, "."
// parts dropped, no trailing separator ("./log/" -> "log", "" -> ".").
std::string normal_notation(std::string_view path);
// dir joined with name, in normal notation ("" + name -> name).
std::string join_notation(std::string_view dir, std::string_view name);

// Failures carry the error text (the reason from the system).
struct FirstLine {
    std::string text;  // without its line ending, decoded
    std::string error;
};
// The first line of the file (a line ends at LF, CR LF or a lone CR).
FirstLine read_first_line(const std::filesystem::path& file, std::size_t block = 1 << 16);

struct LastLines {
    std::vector<std::string> lines;  // in file order, without line endings, decoded
    std::string error;
};
// The last n lines of the file after its first line, read backwards from the
// end: the cost follows n and the line length, not the file size.
LastLines read_last_lines(const std::filesystem::path& file, std::size_t n,
                          std::size_t block = 1 << 16);

struct RangeScan {
    bool has_header = false;  // line 0 is non-empty
    // The header line and every selected line, each followed by LF.
    std::string body;
    std::string error;
};
// The rows of a date range, read a block at a time so that memory stays at
// a few blocks whatever the file's size. The file is cut at its size when
// the reader opens it: rows appended later are not read, and a row that was
// being appended at the cut is read to its end.
class RangeReader {
  public:
    RangeReader(const std::filesystem::path& file, Date from, Date to, std::size_t block = 4 << 20);
    ~RangeReader();
    RangeReader(const RangeReader&) = delete;
    RangeReader& operator=(const RangeReader&) = delete;

    // The output of the next blocks (the header line first, then every
    // selected line, each followed by LF), valid until the next call; empty
    // at the end or on failure. At least one block is read per call.
    std::string_view next();
    bool done() const { return done_; }
    // Known once the first block has been read.
    bool has_header() const { return has_header_; }
    const std::string& error() const { return error_; }

  private:
    struct File;
    void line(const char* b, const char* e);
    std::unique_ptr<File> file_;
    std::string lo_, hi_;
    Date from_, to_;
    std::size_t block_;
    std::vector<char> buf_;
    std::size_t have_ = 0;  // bytes carried over from the previous block
    std::string out_;
    bool first_ = true, has_header_ = false, done_ = false;
    std::string error_;
};

// Selects the rows whose first field is an ISO 8601 date or date-time with a
// written date in [from, to]. Empty lines are passed over; line 0, when
// non-empty, is the header. The file is read in blocks of `block` bytes.
RangeScan scan_date_range(const std::filesystem::path& file, Date from, Date to,
                          std::size_t block = 4 << 20);

// Calls fn for every line of the file in order (without its ending, bytes as
// they are), reading in blocks of `block` bytes. Returns the error text, or
// an empty text. Exposed for the block-boundary tests.
std::string for_each_line(const std::filesystem::path& file, std::size_t block,
                          const std::function<void(std::string_view)>& fn);

// --- the files of one mode's recording

// A file of the logging folder as the readers take it: its real path (links
// resolved) when that lies inside the folder's real path, so that a link
// never takes a reader elsewhere; otherwise the reason. Readers then open
// the real path only as a regular file (platform::open_read).
struct FolderFile {
    std::filesystem::path real;
    std::string error;  // empty when the file may be opened
};
FolderFile inside_folder(const std::filesystem::path& folder, const std::filesystem::path& file);
// The file's name relative to the folder, as error texts show it (the
// absolute path tells a remote client about the machine).
std::string relative_name(const std::filesystem::path& folder, const std::filesystem::path& file);

// The files that may hold a mode's rows dated [from, to]
// (RecordingLayout::files_for_days): those renamed aside oldest first, then
// `current`.
std::vector<std::filesystem::path> tabular_files(const std::filesystem::path& current, Date from,
                                                 Date to);

// Rows of files with different headers as one table: the union of their
// columns (in order of first appearance; "timestamp_iso" first), each row
// laid out in it with -999 where its file had no such column.
class ColumnUnion {
  public:
    // Header lines, without line endings, one per file.
    explicit ColumnUnion(const std::vector<std::string>& headers);
    const std::string& header() const { return header_; }
    // Appends the row `line` of file `file` in the union's columns, then LF.
    void append_row(std::size_t file, std::string_view line, std::string& out) const;

  private:
    std::string header_;
    std::size_t width_ = 0;
    std::vector<std::vector<int>> source_;  // per file: union column -> file column, -1 none
    std::vector<bool> same_;                // the file's columns are the union's
};

}  // namespace k418::api
