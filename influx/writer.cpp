/*
 * Turns readings and alarm events into line-protocol text, keeps them in batches on disk and posts
 * those batches to the server. reading() and alarm() format a line and pass it to enqueue();
 * run(), on its own thread, empties that inbox, cuts batches into the outbox and sends the first
 * queued one. The inbox, the stop flag and the published status are shared under Impl::m, while
 * the outbox is used by run() alone. Nothing is sent before start(), and stop() joins the thread
 * after a last batching pass. The free functions at the end swap the writer held in rt.influx and
 * report its state.
 */
#include "influx/writer.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "acquisition/sensor_task.hpp"
#include "ground/diag_log.hpp"
#include "ground/timeutil.hpp"
#include "influx/line_protocol.hpp"
#include "monitor/registry.hpp"
#include "notify/outbox.hpp"

#if K418_HAVE_CURL
#include "notify/curl_transfer.hpp"
#endif
#ifdef __linux__
#include <pthread.h>
#endif

namespace k418::influx {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using notify::Record;
using notify::State;

namespace {

constexpr const char* kChannel = "influx";

// Guards the text below, which configure() writes and status_json() reads. It lives outside Writer
// because a refused section leaves no Writer to hold it.
std::mutex g_config_m;
std::string g_config_error;

// Joins the time in milliseconds, a per-process salt and a counter, so ids made within one
// millisecond still differ. The time is padded to 13 digits: 1700000000.5 gives 1700000000500.
std::string new_id(double now) {
    static std::atomic<unsigned> seq{0};
    static const unsigned salt = static_cast<unsigned>(steady::now().time_since_epoch().count() ^
                                                       reinterpret_cast<std::uintptr_t>(&seq));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%013.0f-%04x-%06x", now * 1000.0, salt & 0xffffu,
                  seq.fetch_add(1) & 0xffffffu);
    return buf;
}

// Rounds to the nearest millisecond instead of cutting off: 12.3456 s becomes 12346.
long long ms(double t) { return std::llround(t * 1000.0); }

// A batch's record says how many points it holds in its title.
std::size_t points_of(const Record& r) {
    // Parses leading digits, so "5000" gives 5000 and a title without any gives 0. make_batches in
    // run() writes the title in this form, and the two must stay in step.
    return static_cast<std::size_t>(std::strtoull(r.title.c_str(), nullptr, 10));
}

}  // namespace

// State shared by the callers' threads and run(). box stands outside the mutex since only run()
// uses it, so slow disk work never holds up enqueue().
struct Writer::Impl {
    notify::Outbox box;
    mutable std::mutex m;  // the fields below
    std::deque<std::string> inbox;
    // Kept apart from status.dropped, which run() overwrites with its own count; status() adds the
    // two.
    std::uint64_t inbox_dropped = 0;
    bool stopping = false;
    Status status;
    // Set in the constructor, before a thread exists, and then only read. With batch_size 5000 it
    // is max(100000, 20000) = 100000; the second term wins only above 25000. run() applies the
    // same bound to its pending lines.
    std::size_t inbox_max = 0;
#if K418_HAVE_CURL
    std::unique_ptr<notify::CurlMulti> multi;
#endif
    Impl(fs::path f, std::size_t max) : box(std::move(f), max) {}
};

// The queue bound is read from s_, not s, which has been moved from by then; this relies on s_
// being declared before impl_.
Writer::Writer(Runtime& rt, Settings s, fs::path outbox_file)
    : rt_(rt),
      s_(std::move(s)),
      impl_(std::make_unique<Impl>(std::move(outbox_file), s_.queue_max_batches)) {
    impl_->status.enabled = true;
    impl_->status.target = shown_target(s_);
    // Lines wait here only while the thread syncs a batch; a disk that hangs
    // must not grow the program without bound.
    impl_->inbox_max = std::max<std::size_t>(100000, 4 * s_.batch_size);
}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined first.
Writer::~Writer() { stop(); }

void Writer::reading(const std::string& sensor, double x, double y, double temp) {
    rt_.guard.on_loop();
    // The reading's time is the one the task just stored (the hook carries none).
    double t = now_epoch();
    // The present time stays in use for a sensor missing from the index, a null task or one with
    // no time stored yet.
    if (const auto* task = rt_.sensor_index.find(sensor); task && *task && (*task)->last_seen_ts)
        t = *(*task)->last_seen_ts;
    std::vector<Field> f = {Field::of("x", x), Field::of("y", y), Field::of("temperature", temp)};
    // The monitoring derived these for this reading (absent without a reference).
    if (rt_.monitor)
        if (auto it = rt_.monitor->sensors.find(sensor);
            it != rt_.monitor->sensors.end() && it->second.last) {
            const monitor::Derived& d = *it->second.last;
            f.push_back(Field::of("dx", d.dx));
            f.push_back(Field::of("dy", d.dy));
            f.push_back(Field::of("resultant", d.resultant));
        }
    enqueue(line(s_.measurement, {{"site", s_.site}, {"mode", rt_.mode}, {"sensor", sensor}}, f,
                 ms(t)));
}

// Level and acknowledgement are written for each event, with defaults when the key is absent. The
// numeric fields are left out instead, so a missing value is never stored as zero.
void Writer::alarm(const std::string& sensor, const Doc& event) {
    rt_.guard.on_loop();  // or under the guard: an acknowledgement on its worker
    std::vector<Field> f;
    f.push_back(Field::of("level", event.value("level", std::string("normal"))));
    f.push_back(Field::of("acknowledged", event.value("acknowledged", false)));
    // The is_number() test also keeps out a null, on which get<double>() would throw.
    if (const auto v = event.find("value"); v != event.end() && v->is_number())
        f.push_back(Field::of("value", v->get<double>()));
    if (const auto v = event.find("threshold"); v != event.end() && v->is_number())
        f.push_back(Field::of("threshold", v->get<double>()));
    if (const auto v = event.find("since_ts"); v != event.end() && v->is_number())
        f.push_back(Field::of("since_ts", v->get<double>()));
    // The point is stamped with the time of this call; the event's own since_ts travels only as a
    // field.
    enqueue(line(s_.alarm_measurement.empty() ? s_.measurement + "_alarm" : s_.alarm_measurement,
                 {{"site", s_.site},
                  {"mode", rt_.mode},
                  {"sensor", sensor},
                  {"quantity", event.value("quantity", "")}},
                 f, ms(now_epoch())));
}

// Appends one line for run() to collect. When the inbox is full the new line is the one lost,
// whereas run() gives up the oldest of its pending lines. The remainder below needs a batch_size
// above zero; with 5000 the thread is woken at 5000, 10000 and so on.
void Writer::enqueue(std::string l) {
    // An empty line is skipped without counting as dropped.
    if (l.empty()) return;
    bool wake = false;
    {
        std::lock_guard lk(impl_->m);
        if (impl_->inbox.size() >= impl_->inbox_max) {
            ++impl_->inbox_dropped;
            return;
        }
        impl_->inbox.push_back(std::move(l));
        // The thread wakes by itself at the batch's interval; a full batch
        // wakes it at once.
        wake = impl_->inbox.size() % s_.batch_size == 0;
    }
#if K418_HAVE_CURL
    // Called after the mutex is released, so the woken thread does not at once block on it. multi
    // is null until start().
    if (wake && impl_->multi) impl_->multi->wakeup();
#else
    (void)wake;
#endif
}

// Adds the live inbox figures to the last snapshot from run(), without touching the outbox. Lines
// the thread has just taken are counted again from its next publish_state().
Status Writer::status() const {
    std::lock_guard lk(impl_->m);
    Status st = impl_->status;
    st.queued += impl_->inbox.size();
    st.dropped += impl_->inbox_dropped;
    return st;
}

void Writer::start() {
#if K418_HAVE_CURL
    // A second call while the thread runs does nothing.
    if (thread_.joinable()) return;
    // Must exist before the thread does, as run() uses it without a check.
    impl_->multi = std::make_unique<notify::CurlMulti>();
    thread_ = std::thread([this] { run(); });
#endif
}

// Sets the flag under the mutex, wakes the thread from its poll and waits for its last pass. A
// repeated call finds nothing to join. The flag is not cleared, so a thread started afterwards
// would make one batching pass and end.
void Writer::stop() {
    {
        std::lock_guard lk(impl_->m);
        impl_->stopping = true;
    }
#if K418_HAVE_CURL
    if (impl_->multi) impl_->multi->wakeup();
    if (thread_.joinable()) thread_.join();
    // Only after the join, since run() uses multi up to its last lines.
    impl_->multi.reset();
#endif
}

#if K418_HAVE_CURL

namespace {

struct Transfer : notify::CurlTransfer {
    Transfer() : CurlTransfer(10, 60, 1024) {}
    // Finds the batch again when the transfer ends. An index or a pointer would not do, because
    // the outbox can let its oldest record go during the flight.
    std::string record_id;
};

std::unique_ptr<Transfer> make_transfer(const Settings& s, const Record& r) {
    auto t = std::make_unique<Transfer>();
    t->record_id = r.id;
    CURL* e = t->easy();
    curl_easy_setopt(e, CURLOPT_URL, write_url(s).c_str());  // copied by curl
    t->post(r.payload);
    // Left unset, libcurl keeps its default certificate store; a file given here takes the place
    // of its default bundle.
    if (!s.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.ca_file.c_str());
    // No "Expect: 100-continue" round trip before a large batch.
    std::vector<std::string> headers = {"Content-Type: text/plain; charset=utf-8", "Expect:"};
    if (!s.token.empty()) headers.push_back("Authorization: Token " + s.token);
    if (!s.username.empty()) {
        // curl_easy_setopt takes variable arguments and reads this one as a long, so the cast has
        // to give exactly that type.
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(e, CURLOPT_USERNAME, s.username.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, s.password.c_str());
    }
    t->set_list(CURLOPT_HTTPHEADER, headers);
    return t;
}

// accepted and refused are final and take the batch out of the queue; retry leaves it queued.
enum class Outcome { accepted, retry, refused };

// A refusal of the batch itself (bad line protocol, a field of another
// type, too large) would be refused again: the batch is given up. An
// unknown database, a refused login, a busy or absent server may mend.
Outcome outcome(const Transfer& t, CURLcode code, std::string& error) {
    // There is no complete HTTP answer to judge here, so the batch is kept whatever the cause.
    if (code != CURLE_OK) {
        error = t.curl_error(code);
        return Outcome::retry;
    }
    error = t.http_error(300);
    if (error.empty()) return Outcome::accepted;
    const long status = t.response_code();
    // With an error text set, 401, 404 and 503 therefore come back as retry, and 400 as refused.
    const bool lasting = status == 400 || status == 413 || status == 422;
    return lasting ? Outcome::refused : Outcome::retry;
}

}  // namespace

// The thread's body. Each pass takes the inbox, cuts batches, starts a write if none is in flight,
// lets curl work, publishes the counters and sleeps. The locals below belong to this thread alone;
// other threads see them only through publish_state().
void Writer::run() {
#ifdef __linux__
    // Linux accepts at most 15 characters here; a longer name would be refused and the thread
    // would keep its old one.
    pthread_setname_np(pthread_self(), "k418-influx");
#endif
    Impl& im = *impl_;
    notify::Outbox& box = im.box;
    std::string last_error;
    // Running totals of points and batches, kept to spare a scan of the outbox at each pass. Every
    // change of a record's queued state must adjust both.
    std::size_t queued = 0, batches = 0;  // in the outbox
    std::size_t dead = 0;                 // payload bytes of done batches still in the file
    std::uint64_t sent = 0, dropped = 0;
    std::optional<double> last_sent, failing_since;
    if (auto e = box.open()) {
        last_error = "outbox : " + *e;
        diag("[influx] ERROR: " + last_error);
    }
    // Takes up the batches left by an earlier run: queued ones are counted for sending, finished
    // ones only as bytes to reclaim.
    for (Record& r : box.records()) {
        if (r.state == State::queued) {
            queued += points_of(r);
            ++batches;
        } else {
            dead += r.payload.size();
            r.payload.clear();  // only what is still to send is kept in memory
            if (r.state == State::sent) last_sent = std::max(last_sent.value_or(0), r.done_ts);
        }
    }
    diag("[influx] writing to " + shown_target(s_) + "; outbox " + box.file().string() + ": " +
         std::to_string(batches) + " batches (" + std::to_string(queued) + " points) to send");

    std::deque<std::string> pending;  // lines not yet in a batch
    // When pending last went from empty to filled, or when the last batch was cut; interval_s is
    // measured from here.
    steady::time_point pending_since{};
    // Default time points lie in the past, so the first write and the first disk access need not
    // wait.
    steady::time_point next_try{}, next_disk_try{};
    double backoff = 0;
    std::unique_ptr<Transfer> flying;
    // The done batches' payloads stay in the file until it is rewritten: it
    // is rewritten without them once they outweigh what is still queued, so
    // the file holds about twice what is to send at most, and a rewrite
    // costs no more than the bytes it frees.
    auto shrink = [&] {
        // 4u << 20 is 4194304 bytes. With 5 MiB dead, the file is rewritten if 3 MiB are queued
        // but not if 8 MiB are.
        if (dead < (4u << 20)) return;
        // Finished records have had their payloads cleared, so the sum over all records is that of
        // the queued ones.
        std::size_t queued_bytes = 0;
        for (const Record& r : box.records()) queued_bytes += r.payload.size();
        if (dead < queued_bytes) return;
        auto& recs = box.records();
        for (auto it = recs.begin(); it != recs.end();)
            it = it->state == State::queued ? std::next(it) : recs.erase(it);
        if (auto e = box.compact()) {
            last_error = "outbox : " + *e;
            diag("[influx] ERROR: " + last_error);
        }
        dead = 0;
    };

    // Copies the thread's counters out under the mutex. enabled and target were set by the
    // constructor and stay as they are.
    auto publish_state = [&] {
        std::lock_guard lk(im.m);
        im.status.queued = queued + pending.size();
        im.status.batches_queued = batches;
        im.status.sent = sent;
        im.status.dropped = dropped;
        im.status.last_error = last_error;
        im.status.last_sent_ts = last_sent;
        im.status.failing_since = failing_since;
    };
    // The pending lines, in batches of at most batch_size, into the outbox.
    auto make_batches = [&](bool all) {
        // With all false and 12000 lines at a batch size of 5000, two full batches are cut and
        // 2000 lines wait a new interval, as pending_since is reset to now. With all true, as at
        // the stop, those 2000 make a third batch.
        const auto now = steady::now();
        while (!pending.empty() && now >= next_disk_try &&
               (all || pending.size() >= s_.batch_size ||
                now - pending_since >= std::chrono::duration<double>(s_.interval_s))) {
            const std::size_t n = std::min(pending.size(), s_.batch_size);
            Record r;
            r.created_ts = now_epoch();
            r.id = new_id(r.created_ts);
            r.channel = kChannel;
            r.title = std::to_string(n);
            // Lines are copied, not moved: if add() fails they must still be whole in pending,
            // from which they are erased only after it succeeds.
            for (std::size_t i = 0; i < n; ++i) {
                r.payload += pending[i];
                r.payload += '\n';
            }
            // A full outbox of queued batches lets its oldest go.
            std::size_t lost = 0;
            if (box.records().size() >= box.max_records()) {
                // Looked at before add() changes the list. Points count as lost only when no
                // finished record remains; one in the list means no queued batch is reckoned as
                // given up.
                bool only_queued = true;
                for (const Record& o : box.records()) only_queued &= o.state == State::queued;
                if (only_queued) {
                    lost = points_of(box.records().front());
                    dead += box.records().front().payload.size();
                }
            }
            if (auto e = box.add(std::move(r))) {
                // The lines stay in memory; the disk is tried again in a second.
                last_error = "outbox : " + *e;
                diag("[influx] ERROR: " + last_error);
                next_disk_try = now + std::chrono::seconds(1);
                break;
            }
            if (lost) {
                // If the lost batch is the one in flight, the callback below finds no record with
                // its id and so does not count it a second time.
                dropped += lost;
                queued -= lost;
                --batches;
                diag("[influx] WARNING: outbox full (" + std::to_string(box.max_records()) +
                     " batches): the oldest batch (" + std::to_string(lost) +
                     " points) is dropped");
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            pending_since = now;
            queued += n;
            ++batches;
        }
    };

    for (;;) {
        std::deque<std::string> incoming;
        bool stopping = false;
        {
            std::lock_guard lk(im.m);
            // Read under the same lock as the inbox, so lines enqueued before stop() set the flag
            // are in this last pass.
            stopping = im.stopping;
            // A swap takes constant time, so callers are not held up while the lines are batched
            // and synced.
            incoming.swap(im.inbox);
        }
        if (!incoming.empty()) {
            // Only for an empty list; otherwise each new arrival would put off the deadline of the
            // lines already waiting.
            if (pending.empty()) pending_since = steady::now();
            for (std::string& l : incoming) pending.push_back(std::move(l));
            // An outbox that cannot be written keeps the lines here, within a bound.
            if (pending.size() > im.inbox_max) {
                // The oldest lines go: 100500 pending under a bound of 100000 loses the first 500.
                const std::size_t n = pending.size() - im.inbox_max;
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
                dropped += n;
            }
        }
        make_batches(stopping);
        if (stopping) break;

        // The oldest queued batch, one write at a time.
        auto& recs = box.records();
        // A batch to be retried is still the first queued one, so newer batches wait behind it and
        // the order holds.
        if (!flying && steady::now() >= next_try)
            for (const Record& r : recs)
                if (r.state == State::queued && r.channel == kChannel) {
                    flying = make_transfer(s_, r);
                    im.multi->add(*flying);
                    break;
                }

        im.multi->perform([&](CURL* e, CURLcode code) {
            if (!flying || e != flying->easy()) return;
            std::string error;
            const Outcome o = outcome(*flying, code, error);
            const double wall = now_epoch();
            for (std::size_t i = 0; i < recs.size(); ++i) {
                Record& r = recs[i];
                if (r.id != flying->record_id) continue;
                ++r.attempts;
                r.last_try_ts = wall;
                const std::size_t n = points_of(r);
                if (o == Outcome::accepted) {
                    r.state = State::sent;
                    r.done_ts = wall;
                    r.last_error.clear();
                    // Counted before clear(), after which the size would be zero.
                    dead += r.payload.size();
                    r.payload.clear();
                    sent += n;
                    last_sent = wall;
                    backoff = 0;
                    failing_since.reset();
                } else {
                    r.last_error = error;
                    last_error = error;
                    if (!failing_since) failing_since = wall;
                    if (o == Outcome::refused) {
                        // No next_try is set, so the following batch goes out without a pause.
                        // failing_since stays until a batch is accepted.
                        r.state = State::failed;
                        r.done_ts = wall;
                        dead += r.payload.size();
                        r.payload.clear();
                        dropped += n;
                        diag("[influx] ERROR: batch of " + std::to_string(n) +
                             " points refused, dropped: " + error);
                    } else {
                        // With the default settings the waits are 1, 2, 4, 8, 16, 32 and then 60
                        // seconds, until an accepted batch sets backoff to zero.
                        backoff =
                            backoff == 0 ? s_.retry_first_s : std::min(backoff * 2, s_.retry_max_s);
                        next_try = steady::now() + std::chrono::duration_cast<steady::duration>(
                                                       std::chrono::duration<double>(backoff));
                        // One line per failing spell and then one per minute of
                        // back-off at most, not one per attempt.
                        if (r.attempts == 1 || backoff >= 60)
                            diag("[influx] write failed (" + error + "); retrying in " +
                                 decimal_text(backoff) + " s");
                    }
                }
                if (r.state != State::queued) {
                    // Both subtractions are clamped because the counters are unsigned and would
                    // wrap below zero.
                    queued -= std::min(queued, n);
                    batches -= std::min<std::size_t>(batches, 1);
                }
                // Needed after a retry too, as the attempt count and error text have changed.
                if (auto e2 = box.update(i)) last_error = "outbox : " + *e2;
                break;
            }
            // Done after the loop: shrink() erases records, which would invalidate r and shift the
            // index i.
            flying.reset();
            shrink();
        });
        publish_state();

        // Sleep until a full batch wakes us, the write moves, the back-off or
        // the batch's interval ends.
        notify::PollWait wait(steady::now());
        // While a write is in flight the transfer itself decides the next step, so no back-off
        // deadline is set.
        if (!flying && batches > 0) wait.until(next_try);
        // The later of the two times counts. After a disk error the batch's deadline may already
        // have passed, and waiting for it alone would make the loop spin until next_disk_try.
        if (!pending.empty())
            wait.until(std::max(next_disk_try,
                                pending_since + std::chrono::duration_cast<steady::duration>(
                                                    std::chrono::duration<double>(s_.interval_s))));
        im.multi->poll(wait.wait());
    }
    // libcurl wants an easy handle taken out of its multi handle before it is destroyed.
    if (flying) im.multi->remove(*flying);
    flying.reset();
    if (!pending.empty())
        diag("[influx] ERROR: " + std::to_string(pending.size()) +
             " points not written to the outbox at the stop (" + last_error + ")");
    publish_state();
}

#else

void Writer::run() {}

#endif

// Builds and starts a writer from the section, or leaves rt.influx null when the section is
// absent, refused or cannot be served by this build.
void configure(Runtime& rt, const Doc& doc, const std::string& logging_dir) {
    SettingsRead r = read_settings(doc);
    std::shared_ptr<Writer> w;
    std::string error = r.error;
    if (r.settings && !K418_HAVE_CURL) {
        error = "InfluxDB non pris en charge par ce programme (construit sans libcurl)";
    } else if (r.settings) {
        w = std::make_shared<Writer>(rt, std::move(*r.settings),
                                     fs::path(logging_dir) / "influx.outbox");
        w->start();
    }
    if (!error.empty()) diag("[influx] ERROR: " + error + "; nothing is written");
    {
        // Stored even when empty, so a good or absent section clears the text of an earlier
        // refusal.
        std::lock_guard lk(g_config_m);
        g_config_error = error;
    }
    std::shared_ptr<ReadingOutputs> old;
    {
        WriteLock lk(rt.guard);
        old = std::move(rt.influx);
        rt.influx = w;
    }
    // Outside the lock, since stop() waits for a thread that may be syncing to disk. The cast
    // gives null when there was no writer before.
    if (auto* o = dynamic_cast<Writer*>(old.get())) o->stop();
}

Writer* writer_of(Runtime& rt) {
    ReadLock lk(rt.guard);
    return dynamic_cast<Writer*>(rt.influx.get());
}

// The copied shared_ptr keeps the writer alive while its thread is joined without the guard held.
void stop(Runtime& rt) {
    std::shared_ptr<ReadingOutputs> w;
    {
        ReadLock lk(rt.guard);
        w = rt.influx;
    }
    if (auto* o = dynamic_cast<Writer*>(w.get())) o->stop();
}

// Takes the guard, the writer's mutex and the configuration mutex one after another, never nested,
// so it adds no lock order to respect.
Doc status_json(Runtime& rt) {
    std::shared_ptr<ReadingOutputs> w;
    {
        ReadLock lk(rt.guard);
        w = rt.influx;
    }
    Status st;
    if (auto* o = dynamic_cast<Writer*>(w.get())) st = o->status();
    std::string cerr;
    {
        std::lock_guard lk(g_config_m);
        cerr = g_config_error;
    }
    Doc d = Doc::object();
    d["enabled"] = st.enabled;
    d["target"] = st.enabled ? Doc(st.target) : Doc(nullptr);
    d["queued"] = st.queued;
    d["sent"] = st.sent;
    d["dropped"] = st.dropped;
    d["batches_queued"] = st.batches_queued;
    // A running writer reports its own error, otherwise the configuration's is shown. run() does
    // not clear last_error on success; failing_since tells whether writes fail now.
    const std::string& e = st.enabled ? st.last_error : cerr;
    d["last_error"] = e.empty() ? Doc(nullptr) : Doc(e);
    d["last_sent_ts"] = st.last_sent_ts ? Doc(*st.last_sent_ts) : Doc(nullptr);
    d["failing_since"] = st.failing_since ? Doc(*st.failing_since) : Doc(nullptr);
    return d;
}

}  // namespace k418::influx
