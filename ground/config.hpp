// The configuration document: a YAML file of plain data held as a generic
// ordered document. Readers apply their own defaults at the point of use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace k418::config {

using Doc = nlohmann::ordered_json;

// A value of another kind than a reader expects (a list where a mapping
// should be, ...). The step that meets it fails with this.
struct ShapeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class FileRecords;

// Candidates in order: the value after the first "--config"/"-c" of args
// (program name excluded), $K418_CONFIG, ./config.yaml, backend_dir/config.yaml.
// The first that exists wins; else "config.yaml". A path named by the option
// or the variable that does not exist is remembered: the fallback file is
// then not the one meant, and edits will not create it (edit_blocked_reason).
std::string resolve_path(FileRecords& records, const std::vector<std::string>& args,
                         const char* env_config, const std::filesystem::path& backend_dir);

// What a plain-data document cannot hold and write-back needs to keep the
// file's kinds, each by the JSON pointer of its place in the document.
struct Notes {
    // Keys that were not texts (7, true, null, 1.5): their plain YAML form.
    // The document holds their text.
    std::map<std::string, std::string> keys;
    // Integers beyond 64 bits: their decimal digits. The document holds the
    // nearest double.
    std::map<std::string, std::string> big_ints;
};

// Text that is not a document of plain data, with the place (1-based) where
// the reader stopped when it knows it.
struct ParseError : std::runtime_error {
    ParseError(const std::string& what, std::optional<int> line_, std::optional<int> column_)
        : std::runtime_error(what), line(line_), column(column_) {}
    std::optional<int> line, column;
};

// Parses YAML text as plain data, its plain scalars resolved as YAML 1.1
// does. Throws ParseError with the reason (syntax, a non-standard tag, a
// duplicate key, text that is not UTF-8). An empty document gives an empty
// mapping. Fills notes when given.
Doc parse_yaml(std::string_view text, Notes* notes = nullptr);

// What a file held when the program last read or wrote it: write-back
// compares it with the file so as never to overwrite an edit made by hand.
struct FileStamp {
    bool exists = false;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t hash = 0;
    bool operator==(const FileStamp&) const = default;
};

// What the program last made of each configuration file, by its absolute
// path: the paths meant at resolution, why edits are blocked, the notes and
// the stamp of its last read or write-back. The reads and writes below keep
// it; each back end owns its own (Runtime::cfg_records), so two in one
// process never see each other's. Thread-safe.
class FileRecords {
  public:
    struct Record {
        std::vector<std::string> meant;  // named at resolution, missing, not this file
        std::optional<std::string> blocked;
        Notes notes;
        std::optional<FileStamp> stamp;  // what the last read or write left there
    };
    // A copy of path's record; nullopt when there is none.
    std::optional<Record> find(const std::string& path) const;
    // Changes path's record (an empty one when there is none) under the lock.
    void update(const std::string& path, const std::function<void(Record&)>& change);

  private:
    mutable std::mutex m_;
    std::map<std::string, Record> records_;
};

// Reads the file: the document, or the error text. Also, as the load of the
// file: removes temporary files that an interrupted write-back left beside
// it, and records for write_file whether the document is the file's.
struct ReadResult {
    Doc doc = Doc::object();
    std::optional<std::string> error;
    // Where the text could not be read, 1-based, when the reader knows.
    std::optional<int> line, column;
    // The only fault is that no file is there (nor "<name>.txt" beside it):
    // the program starts on the defaults. Any other error means the
    // operator's file exists and was not read.
    bool missing = false;
    // For recording the read (accept_read).
    Notes notes;
    std::optional<FileStamp> stamp;
};
ReadResult read_file(FileRecords& records, const std::string& path);
// The same read without recording it: what write_file compares with and
// whether edits are blocked stay as they were until accept_read.
ReadResult reread_file(const std::string& path);
// Records a read of reread_file as read_file does.
void accept_read(FileRecords& records, const std::string& path, const ReadResult& r);

// Why write-back must not replace the file: it is no longer what the
// program last read or wrote (size, modification time or content differ).
// nullopt when it is, or when the program never read it.
std::optional<std::string> changed_outside(const FileRecords& records, const std::string& path);

// "<path>.txt" when path does not exist and that file does (a name that an
// editor completed, its extension hidden by the file manager).
std::optional<std::string> txt_twin(const std::string& path);

// Why edits must not rewrite the file at path: it exists but its last read
// was refused (the document in memory is then not the file's), or it was
// missing while the option or K418_CONFIG named another file. nullopt when
// write-back may go ahead.
std::optional<std::string> edit_blocked_reason(const FileRecords& records, const std::string& path);

// YAML text of the document: key order kept, non-ASCII written as is, every
// value reading back as the same kind and value under YAML 1.1 and 1.2
// readers alike (texts that would read otherwise are quoted; line separators
// and control characters escaped). Notes restore non-text keys and big integers.
std::string emit_yaml(const Doc& doc, const Notes* notes = nullptr);

// Rewrites the file (through a link, its target): first the previous content
// is kept as "<name>.bak" beside it, then the new text goes to a temporary
// ".<name>.tmp-XXXXXX" in the same folder, synced and renamed over the file,
// the folder synced. Returns the error text on failure (the old file is then
// left whole), or the reason of edit_blocked_reason or changed_outside
// without writing anything.
// Synchronous: it waits for the disk.
std::optional<std::string> write_file(FileRecords& records, const std::string& path,
                                      const Doc& doc);

// Null rule and kind checks. nullptr when absent or null; ShapeError when
// present and not of the expected kind.
const Doc* get_map(const Doc& parent, std::string_view key);
const Doc* get_list(const Doc& parent, std::string_view key);
// nullptr when absent or null.
const Doc* get_value(const Doc& parent, std::string_view key);

// The one number rule of the document and of the edit routes: a number, or
// a text holding a decimal number (blanks around it and a leading "+"
// allowed). Booleans are no numbers (true must not become 1 s), nor are hex
// floats such as 0x1p3, which YAML 1.1 does not read as numbers either. A
// decimal beyond a double's range gives NaN (a number, never in any range).
std::optional<double> number_value(const Doc* v);

// A numeric key's rule: its place, default and range, and the text stating
// the range (the edit routes' refusal and the start-up warning).
struct NumberKey {
    const char* key;  // its name in its section
    double fallback;
    double min;
    bool min_inclusive;
    double max;
    const char* range;  // French, as the page shows it
};

// Longest usable period. The schedule adds whole periods to a monotonic
// clock held in signed 64-bit nanoseconds (about 292 years); 1e9 s (about 32
// years) keeps every slot and read limit far inside that range.
inline constexpr double kMaxPeriodS = 1e9;

inline constexpr NumberKey kPeriodKey{
    "period_s", 10.0, 0.0, false, kMaxPeriodS, "un nombre fini, supérieur à 0 et au plus 1e9 s"};
// The logger's tolerances: a negative or NaN one leaves no reading in any
// window, so every row would be -999.
inline constexpr NumberKey kSkewTolKey{
    "skew_tol_s", 1.2, 0.0, true, 3600.0, "un nombre fini de secondes, de 0 à 3600"};
inline constexpr NumberKey kFlushMarginKey{
    "flush_margin_s", 0.3, 0.0, true, 3600.0, "un nombre fini de secondes, de 0 à 3600"};

// v read by the key's rule: its value when usable; nothing when absent or
// null, or when refused (refused then receives why, naming the key and the
// value).
std::optional<double> number_in_range(const NumberKey& k, const Doc* v,
                                      std::string* refused = nullptr);

// Usable period: number_in_range of kPeriodKey. refused receives the reason
// only for a finite number above the bound (the other refusals fall back
// silently, as they always did).
std::optional<double> usable_period(const Doc* v, std::string* refused = nullptr);

// logging.<key> of the document by the key's rule, its fallback when absent,
// null or refused (warning then receives why). ShapeError when the document
// or its logging section is not a mapping.
double logging_number(const Doc& doc, const NumberKey& k, std::string* warning = nullptr);

// The runtime mode at start: `mode` as text; absent, null or empty gives
// "real". The mode switch writes the key back.
std::string runtime_mode(const Doc& doc);

// Profile resolution. Profiles form: a copy of profiles[mode] (empty when
// missing or null). Flat form: {sampling, serial} from the top level.
Doc resolve_profile(const Doc& doc, const std::string& mode);
bool has_profiles(const Doc& doc);

// The serial.mode that applies: the profile's (profile_serial, when it holds
// the key, even null), else the top level's; nullptr when neither holds one.
// ShapeError when the top-level serial is needed and is not a mapping.
const Doc* applied_serial_mode(const Doc& doc, const Doc* profile_serial);

// The configured serial mode: applied_serial_mode of the profile's serial, as
// text (Python-like str()), else "raw_tcp".
std::string configured_serial_mode(const Doc& doc, const Doc& profile);

// Where the logger writes and every route that reads the recording looks
// when logging.directory is absent or cannot be read.
inline constexpr const char* kDefaultLoggingDirectory = "./log";

// logging.directory as text (scalar_text; a list or mapping gives its JSON
// text), kDefaultLoggingDirectory when absent or null. ShapeError when the document or its
// logging section is not a mapping. What start-up and a restart use.
std::string logging_directory(const Doc& doc);

// logging.directory as text; nothing when it is absent, null, a list or a
// mapping, or when the document has the wrong shape.
std::optional<std::string> readable_logging_directory(const Doc& doc);
// What the routes that read the recorded files take: readable_logging_directory,
// else kDefaultLoggingDirectory. Never throws.
std::string logging_directory_or_default(const Doc& doc);

// logging.trace_readings: whether each reading's "RX:" line also goes to the
// rotating diagnostic file (standard output always gets it). false when
// absent or null; any value but a boolean counts as false, its reason in
// refused.
bool trace_readings(const Doc& doc, std::string* refused = nullptr);

// http.allowed_hosts: the names the server answers to besides IP addresses,
// localhost and the machine's own names; lower case, without a trailing dot.
// Empty when absent or null; what is not a list of host names is left out,
// its reason in refused.
std::vector<std::string> allowed_hosts(const Doc& doc, std::string* refused = nullptr);

// serial.sensors of a profile (or of the document's top level, which has
// the same shape): the list, or nullptr when serial or its sensors are
// absent or null. ShapeError when either is of another kind.
const Doc* sensor_list(const Doc& profile);

// The names of a sensor list's entries in order, a missing name as null.
// ShapeError when an entry is not a mapping.
std::vector<Doc> entry_names(const Doc& sensors);

// Python-like list text of names: texts quoted, anything else as scalar_text
// writes it (['a', 1.0, None]).
std::string names_text(const std::vector<Doc>& names);

// Text of a scalar as Python's str() would show it: numbers in decimal
// notation (1.0 stays 1.0), booleans True/False, null None.
std::string scalar_text(const Doc& v);

}  // namespace k418::config
