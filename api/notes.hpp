// The operator's notes on the time line (works on site, a crane, a flood):
// appended to notes_{mode}.csv in the logging folder by the worker that
// answers the POST (never on the loop), one row per note, never rewritten:
// a correction is a new note. Rows: the note's instant, the sensors it is
// about (';'-separated, none: all), its text (line breaks made spaces), the
// author (none until logins exist), the client's address, and when it was
// added.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "api/csv_scan.hpp"
#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418::api {

inline constexpr const char* kNotesHeader = "timestamp_iso,sensors,text,author,address,added_iso";
inline constexpr std::size_t kNoteMaxBytes = 2000;

struct Note {
    double t = 0;
    std::string at;  // the row's ISO text of t
    std::vector<std::string> sensors;
    std::string text, author, address;
    std::string added;
};

// The notes written on days [from, to] (their own written date), in file
// order; rows that do not read are passed over. A file that does not exist
// has none; the error text when it cannot be read.
std::vector<Note> read_notes(const std::filesystem::path& file, Date from, Date to,
                             std::string& error);
// The same rows as CSV text with the header, for the archive; empty when none.
std::string notes_csv(const std::filesystem::path& file, Date from, Date to);

// POST /notes {t (epoch s or ISO text; now without), text, sensors?}  (worker)
http::Response post_note(Runtime& rt, http::Request& req);
// GET /notes?from=&to=&mode=  (worker)
http::Response get_notes(Runtime& rt, http::Request& req);

}  // namespace k418::api
