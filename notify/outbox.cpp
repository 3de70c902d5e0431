/*
 * Keeps a queue of records in memory and mirrors it in an append-only file of JSON lines. open()
 * replays the file into recs_ and leaves a handle for appending; add() and update() then write a
 * line first and change the list of records after it. The file grows with every change, so lines_
 * is compared with the number of records and compact() rewrites the file once it has grown well
 * past them. Errors come back as text, an empty optional meaning success.
 */
#include "notify/outbox.hpp"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ground/platform.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace k418::notify {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// These words are the file's format, and state_of() must read back the same ones.
const char* state_name(State s) {
    switch (s) {
        case State::queued:
            return "queued";
        case State::sent:
            return "sent";
        case State::failed:
            return "failed";
    }
    return "queued";
}

namespace {

// An unknown word gives nothing, which lets apply_state() keep the state the record already had.
std::optional<State> state_of(const std::string& s) {
    if (s == "queued") return State::queued;
    if (s == "sent") return State::sent;
    if (s == "failed") return State::failed;
    return std::nullopt;
}

// Holds the full record, state and attempts included, because compact() writes these lines too:
// one of them must restore a record without any update after it.
Json add_json(const Record& r) {
    Json j = Json::object();
    j["add"] = r.id;
    j["channel"] = r.channel;
    j["title"] = r.title;
    j["payload"] = r.payload;
    j["created_ts"] = r.created_ts;
    j["state"] = state_name(r.state);
    j["attempts"] = r.attempts;
    j["last_error"] = r.last_error;
    j["last_try_ts"] = r.last_try_ts;
    j["done_ts"] = r.done_ts;
    return j;
}

// Carries the id and the fields that change during delivery; the payload stays in the add line and
// is not written again.
Json update_json(const Record& r) {
    Json j = Json::object();
    j["update"] = r.id;
    j["state"] = state_name(r.state);
    j["attempts"] = r.attempts;
    j["last_error"] = r.last_error;
    j["last_try_ts"] = r.last_try_ts;
    j["done_ts"] = r.done_ts;
    return j;
}

// Members missing from the line leave the record's values alone, so the same code serves a new
// record and a later update.
void apply_state(Record& r, const Json& j) {
    if (auto s = state_of(j.value("state", ""))) r.state = *s;
    r.attempts = j.value("attempts", r.attempts);
    r.last_error = j.value("last_error", r.last_error);
    r.last_try_ts = j.value("last_try_ts", r.last_try_ts);
    r.done_ts = j.value("done_ts", r.done_ts);
}

// Without indentation, and with line ends inside texts escaped, a record takes exactly one line.
// Invalid UTF-8 is replaced instead of throwing.
std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// fflush empties the C library's buffer into the system, then the second call forces the system's
// copy to disk; in the other order the buffered bytes would be missed.
bool sync_file(std::FILE* f) {
    if (std::fflush(f) != 0) return false;
#ifdef _WIN32
    return _commit(_fileno(f)) == 0;
#else
    return ::fsync(fileno(f)) == 0;
#endif
}

// release() gives up the owning handle, so the Outbox must close the pointer itself, in compact()
// or in its destructor.
std::FILE* open_append(const fs::path& p, std::string& error) {
    return platform::open_append(p, error).release();
}

}  // namespace

Outbox::Outbox(fs::path file, std::size_t max_records, bool keep_done)
    : file_(std::move(file)), max_(max_records), keep_done_(keep_done) {}

Outbox::~Outbox() {
    if (fp_) std::fclose(static_cast<std::FILE*>(fp_));
}

std::optional<std::string> Outbox::open() {
    recs_.clear();
    lines_ = 0;
    std::error_code ec;
    // A failure here is not reported at once: it shows when the file is opened for appending
    // below.
    if (!file_.parent_path().empty()) fs::create_directories(file_.parent_path(), ec);
    bool torn = false;
    {
        // A missing file simply yields no lines. The scope closes the reader before the file is
        // opened again for appending or replaced.
        std::ifstream in(file_, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            torn = in.eof();  // the last line had no line end
            ++lines_;
            // With exceptions turned off, a damaged line gives a discarded value, which is not an
            // object: it is skipped but still counted in lines_.
            Json j = Json::parse(line, nullptr, false);
            if (!j.is_object()) continue;
            if (j.contains("add") && j["add"].is_string()) {
                Record r;
                r.id = j["add"].get<std::string>();
                r.channel = j.value("channel", "");
                r.title = j.value("title", "");
                r.payload = j.value("payload", "");
                r.created_ts = j.value("created_ts", 0.0);
                apply_state(r, j);
                recs_.push_back(std::move(r));
            } else if (j.contains("update") && j["update"].is_string()) {
                const std::string id = j["update"].get<std::string>();
                // Updates follow their record closely: look from the end.
                for (auto it = recs_.rbegin(); it != recs_.rend(); ++it)
                    if (it->id == id) {
                        // Updates are replayed in file order, so the last one for a record wins.
                        apply_state(*it, j);
                        break;
                    }
            }
        }
    }
    std::string why;
    fp_ = open_append(file_, why);
    if (!fp_) return "ouverture impossible : " + file_.string() + " (" + why + ")";
    // A line cut by a kill is ended, so the next record stands alone.
    if (torn && (std::fputs("\n", static_cast<std::FILE*>(fp_)) < 0 ||
                 !sync_file(static_cast<std::FILE*>(fp_))))
        return "écriture impossible : " + file_.string();
    // This shortens the list in memory; the file loses the lines when it is rewritten. With 10
    // records left, 84 lines are tolerated and 85 cause the rewrite.
    prune();
    if (lines_ > 2 * max_ || lines_ > 2 * recs_.size() + 64) return compact();
    return std::nullopt;
}

// In deferred mode the line may still sit in the buffer on return, and flush() has to push it out.
// lines_ grows after a complete write only.
std::optional<std::string> Outbox::write_line(const std::string& line) {
    if (!fp_) return "outbox fermé : " + file_.string();
    auto* f = static_cast<std::FILE*>(fp_);
    if (std::fwrite(line.data(), 1, line.size(), f) != line.size() || (!deferred_ && !sync_file(f)))
        return "écriture impossible : " + file_.string();
    ++lines_;
    return std::nullopt;
}

// With sync false the data reaches the system, which survives the end of the process; with sync
// true it is also forced to disk.
std::optional<std::string> Outbox::flush(bool sync) {
    auto* f = static_cast<std::FILE*>(fp_);
    if (!f) return "outbox fermé : " + file_.string();
    if (sync ? !sync_file(f) : std::fflush(f) != 0)
        return "écriture impossible : " + file_.string();
    return std::nullopt;
}

// With done records dropped and 100 queued, the file is rewritten when it passes 4296 lines.
bool Outbox::too_long() const {
    // Without the done records the file is mostly their lines: rewritten
    // once it is well past what is still queued.
    return keep_done_ ? lines_ > 2 * max_ + 64 : lines_ > 2 * recs_.size() + 4096;
}

// With keep_done_ and a bound of 3, sent, queued, sent, queued, sent becomes queued, queued, sent:
// the two oldest done records go and the loop ends at the bound.
void Outbox::prune() {
    if (!keep_done_) {
        std::erase_if(recs_, [](const Record& r) { return r.state != State::queued; });
        return;
    }
    // Oldest done records first; the queued ones stay.
    for (auto it = recs_.begin(); recs_.size() > max_ && it != recs_.end();)
        it = it->state == State::queued ? std::next(it) : recs_.erase(it);
}

std::optional<std::string> Outbox::add(Record r) {
    // Room for one more: the oldest done records go first.
    for (auto it = recs_.begin(); recs_.size() >= max_ && it != recs_.end();)
        it = it->state == State::queued ? std::next(it) : recs_.erase(it);
    // With a bound of 3 and three queued records, the first is written as failed and removed,
    // leaving room for the new one. The empty test covers a bound of 0.
    if (recs_.size() >= max_ && !recs_.empty()) {
        // Only queued records: the oldest gives way, marked failed in the file.
        recs_.front().state = State::failed;
        recs_.front().last_error = "outbox plein";
        recs_.front().done_ts = r.created_ts;
        if (auto e = write_line(dump(update_json(recs_.front())))) return e;
        recs_.pop_front();
    }
    // Written before it enters the list: if the write fails, the caller gets the error and the new
    // record is not in memory.
    if (auto e = write_line(dump(add_json(r)))) return e;
    recs_.push_back(std::move(r));
    if (too_long()) return compact();
    return std::nullopt;
}

// The caller changes records()[i] first, then calls this to record it. An index out of range
// throws from at(). Once the record is done it may be erased, so index i can mean another record
// afterwards.
std::optional<std::string> Outbox::update(std::size_t i) {
    if (auto e = write_line(dump(update_json(recs_.at(i))))) return e;
    if (recs_[i].state != State::queued) {
        if (keep_done_)
            prune();
        else
            recs_.erase(recs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (too_long()) return compact();
    return std::nullopt;
}

// The new content is complete and synced in a second file before it takes the old one's name, so a
// stop halfway leaves the old file in place.
std::optional<std::string> Outbox::compact() {
    // The records as they stand, one line each, replace the file whole.
    fs::path tmp = file_;
    tmp += ".tmp";
    {
        std::FILE* f =
#ifdef _WIN32
            _wfopen(tmp.c_str(), L"wb");
#else
            std::fopen(tmp.c_str(), "wb");
#endif
        if (!f) return "écriture impossible : " + tmp.string();
        bool ok = true;
        for (const Record& r : recs_) {
            const std::string line = dump(add_json(r));
            ok = ok && std::fwrite(line.data(), 1, line.size(), f) == line.size();
        }
        // The calls stand before "&& ok" so that they run even after a failed write; otherwise the
        // handle would stay open.
        ok = sync_file(f) && ok;
        ok = std::fclose(f) == 0 && ok;
        if (!ok) return "écriture impossible : " + tmp.string();
    }
    if (fp_) std::fclose(static_cast<std::FILE*>(fp_));
    // Cleared before the replacement: if that fails, later writes report a closed outbox instead
    // of using a freed handle.
    fp_ = nullptr;
    if (auto e = platform::replace_file(tmp, file_)) return *e;
    std::string why;
    // The old handle belonged to the replaced file, so appending needs a new one. The count
    // restarts at one line per record.
    fp_ = open_append(file_, why);
    if (!fp_) return "ouverture impossible : " + file_.string() + " (" + why + ")";
    lines_ = recs_.size();
    return std::nullopt;
}

}  // namespace k418::notify
