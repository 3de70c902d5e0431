/*
 * Turns alarm changes and recording hold-ups into outbox records and delivers them by SMTP or HTTP
 * POST from a thread of its own. On the loop side, alarm() and tick() decide what is to be told,
 * compose() gathers the context, and enqueue() leaves finished records in an inbox under a mutex.
 * The thread in run() moves the inbox into the outbox, sends from there and publishes copies of
 * its state, which status() and recent() return. The free functions at the end build a sender from
 * the settings, swap it into rt.notifier and keep its tick going. reconfigure() stops the old
 * sender before it starts the new one, which reads the file the old one wrote.
 */
#include "notify/notifier.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/host_name.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "ground/diag_log.hpp"
#include "monitor/registry.hpp"
#include "recording/tabular_logger.hpp"

#if K418_HAVE_CURL
#include "notify/curl_transfer.hpp"
#endif
#ifdef __linux__
#include <pthread.h>
#endif

namespace k418::notify {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

// Guards g_config_error, which lives outside the Notifier because a refused section leaves no
// sender to hold its error text.
std::mutex g_config_m;
std::string g_config_error;

std::string new_id(double now) {
    // Time and a per-process counter, with a random part so that two runs
    // never reuse one (a restart within the same microsecond).
    static std::atomic<unsigned> seq{0};
    // Computed once per process from the clock and an address, so it stays the same for all ids of
    // one run.
    static const unsigned salt =
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                              reinterpret_cast<std::uintptr_t>(&seq));
    char buf[64];
    // At 1700000000.123 the id begins with 1700000000123, the epoch in milliseconds, followed by
    // the low 16 bits of the salt and of the counter in hex. The counter part wraps to 0000 after
    // 65536 ids, by which time the leading part has moved on.
    std::snprintf(buf, sizeof buf, "%013.0f-%04x-%04x", now * 1000.0, salt & 0xffffu,
                  seq.fetch_add(1) & 0xffffu);
    return buf;
}

// Names the change from the event and the level last told for the same sensor and quantity. The
// order of the tests matters: an acknowledged "alarm" after "alarm" is "acknowledged", but after
// "alert" it is still a rise to "alarm". A no_data event back at level normal is "normal", because
// that test comes before the one on the quantity.
std::string kind_of(const Doc& ev, const std::string& previous) {
    const std::string level = ev.value("level", "normal");
    const std::string q = ev.value("quantity", "");
    if (level == previous && ev.value("acknowledged", false)) return "acknowledged";
    if (level == "normal") return "normal";
    if (q == "no_data") return "no_data";
    return level;
}

}  // namespace

// State shared between the callers and the sender's thread. The outbox itself has no lock: after
// construction it is touched in run() alone, and other threads see the copies in status and shown.
struct Notifier::Impl {
    std::filesystem::path file;
    Outbox box;
    mutable std::mutex m;  // the fields below
    // Filled by enqueue() and emptied by run(), which writes the records to the outbox file.
    std::deque<Record> inbox;
    std::vector<std::function<void(std::vector<ChannelResult>)>> tests;
    bool stopping = false;
    std::string open_error;
    // What the routes show, copied after every change by the sender.
    std::vector<Record> shown;
    Status status;
#if K418_HAVE_CURL
    // Null until start() and again after stop(), so callers test it under m before a wakeup. run()
    // uses it without the lock, which holds because it is created before the thread and reset
    // after the join.
    std::unique_ptr<CurlMulti> multi;
#endif
    // Members are built in the order they are declared: file must copy f before box moves from it.
    Impl(fs::path f, std::size_t max) : file(f), box(std::move(f), max) {}
};

// impl_ takes outbox_max from s_, not from the moved parameter; this relies on s_ being declared
// before impl_ in the class.
Notifier::Notifier(Runtime& rt, config::NotifySettings s, fs::path outbox_file)
    : rt_(rt),
      s_(std::move(s)),
      impl_(std::make_unique<Impl>(std::move(outbox_file), s_.outbox_max)) {
    boost::system::error_code ec;
    const std::string host = asio::ip::host_name(ec);
    // A page address from the settings wins; otherwise it is made from the host name, with
    // localhost when the lookup fails or gives an empty name.
    page_url_ = !s_.page_url.empty()
                    ? s_.page_url
                    : "http://" + (ec || host.empty() ? "localhost" : host) + ":8000/";
    // Set here so that status() already answers sensibly before the thread has published for the
    // first time.
    impl_->status.enabled = true;
    impl_->status.outbox_max = s_.outbox_max;
}

// Destroying a joinable std::thread ends the program, so the thread is joined here if nobody
// called stop(). A second stop() finds nothing left to join.
Notifier::~Notifier() { stop(); }

// These names are stored in the records and used as keys in run(). A webhook's name carries its
// position in the settings, which make_transfer() reads back.
std::vector<std::string> Notifier::channels() const {
    std::vector<std::string> c;
    if (s_.email) c.push_back("email");
    for (std::size_t i = 0; i < s_.webhooks.size(); ++i)
        c.push_back("webhook:" + std::to_string(i));
    return c;
}

// Updates the level bookkeeping under levels_m_, then composes and queues after releasing it, so
// that mutex is not held while the texts are made.
void Notifier::alarm(const std::string& sensor, const Doc& event) {
    // The caller is on the loop or holds rt.guard (an acknowledgement).
    rt_.guard.on_loop();
    std::string kind;
    {
        std::lock_guard lk(levels_m_);
        const std::pair<std::string, std::string> key{sensor, event.value("quantity", "")};
        // operator[] creates an empty string for a key not seen before, which is how the first
        // event is recognised below.
        std::string& last = levels_[key];
        // Alarm states come back from the alarm log at start: the first event
        // this sender sees of one may be its acknowledgement (a rise always
        // clears the acknowledgement, so an acknowledged first event is not one).
        if (last.empty())
            last = event.value("acknowledged", false) ? event.value("level", "normal") : "normal";
        // The kind must be worked out before last is overwritten, since it compares the new level
        // with the old one.
        kind = kind_of(event, last);
        last = event.value("level", "normal");
        // raised_ holds what tick() may remind of. A return to normal or an acknowledgement ends
        // the reminders; another event replaces the entry and restarts its interval from now.
        if (kind == "normal" || kind == "acknowledged" || event.value("acknowledged", false))
            raised_.erase(key);
        else
            raised_[key] = {event, kind, now_epoch()};
    }
    // The filter comes after the bookkeeping on purpose: a kind nobody asked for must still move
    // the level, or the next event would be compared with a stale one.
    if (!s_.events.count(kind)) return;
    enqueue(compose(sensor, event, std::move(kind)));
}

// Copies what the texts need from the monitor and the buffers, which is why it must run on the
// loop or under the guard. A sensor unknown to either leaves the reference empty or the readings
// out; the change is still told.
Change Notifier::compose(const std::string& sensor, const Doc& event, std::string kind) {
    rt_.guard.on_loop();
    Change c;
    c.kind = std::move(kind);
    c.sensor = sensor;
    c.quantity = event.value("quantity", "");
    c.value = event.value("value", 0.0);
    c.threshold = event.value("threshold", 0.0);
    c.since_ts = event.value("since_ts", 0.0);
    c.since = event.value("since", "");
    c.event = event;
    c.site = s_.site;
    c.mode = rt_.mode;
    c.tz = rt_.tz;
    c.page_url = page_url_;
    if (rt_.monitor)
        if (auto it = rt_.monitor->sensors.find(sensor); it != rt_.monitor->sensors.end())
            if (const auto& ref = it->second.mon.settings().reference) {
                c.reference = std::make_pair(ref->x, ref->y);
                c.reference_at = ref->at;
            }
    if (rt_.buffers)
        if (const auto* buf = rt_.buffers->find(sensor); buf && *buf) {
            const std::size_t n = (*buf)->size();
            // Starts at the fifth reading from the end: 12 readings give indexes 7 to 11, 3 give 0
            // to 2. The test on n keeps the unsigned subtraction from wrapping below zero.
            for (std::size_t i = n > 5 ? n - 5 : 0; i < n; ++i) {
                const Point& p = (*buf)->at(i);
                c.last.push_back({p.t, p.x, p.y, p.temp});
            }
        }
    return c;
}

void Notifier::tick(double now) {
    rt_.guard.on_loop();
    // Zero or less turns reminders off.
    if (s_.remind_unacknowledged_min > 0) {
        // The due entries are copied out under the lock and composed after it. With a setting of
        // 30, one is due once 1800 seconds have passed since it was last told.
        std::vector<std::pair<std::string, Raised>> due;
        {
            std::lock_guard lk(levels_m_);
            for (auto& [key, r] : raised_)
                if (s_.events.count(r.kind) && now - r.told >= s_.remind_unacknowledged_min * 60) {
                    // Moved forward in the map before the copy is taken, so the next reminder
                    // counts from this one.
                    r.told = now;
                    due.emplace_back(key.first, r);
                }
        }
        for (auto& [sensor, r] : due) {
            Change c = compose(sensor, r.event, r.kind);
            c.reminder = true;
            enqueue(c);
        }
    }
    if (!rt_.tab_logger) return;
    // One snapshot serves the whole tick, so both decisions below rest on the same state.
    RecordingState rs = rt_.tab_logger->recording();
    // A short hold-up (a backup reading the file) is the writer's business;
    // a lasting one means readings wait in memory and may be lost.
    const bool resumed = held_up_told_ && (!rs.held_up || rs.held_up_since != held_up_told_);
    const std::string mode = rt_.mode;
    const TimeZone tz = rt_.tz;
    // Captures rs by reference: the reason cleared before "recording_resumed" is therefore empty
    // in that event too. The filter on s_.events sits inside, so held_up_told_ follows the hold-up
    // even when nobody asked to hear of it.
    auto told = [&](const char* kind, double since) {
        Change c;
        c.kind = kind;
        c.quantity = "recording";
        c.since_ts = since;
        c.since = iso_timestamp(since, tz);
        c.event = {{"reason", rs.reason},
                   {"rows_queued", rs.rows_queued},
                   {"rows_dropped", rs.rows_dropped},
                   {"file", rs.file},
                   {"held_up_since_ts", since}};
        c.site = s_.site;
        c.mode = mode;
        c.tz = tz;
        c.page_url = page_url_;
        if (s_.events.count(kind)) enqueue(c);
    };
    // A changed start also counts as a resumption. If the hold-up told began at 100 and the
    // snapshot shows one begun at 160, the writer recovered between two ticks: the end of the
    // first is told now, and the second is told once it has lasted 30 seconds, from 190.
    if (resumed) {
        rs.reason.clear();  // of a hold-up that may have begun since
        told("recording_resumed", *held_up_told_);
        held_up_told_.reset();
    }
    // Comes after the resumption, which resets held_up_told_, so a new hold-up that is already
    // long enough can be told in the same tick. While held_up_told_ is set, the same hold-up is
    // not told again.
    if (rs.held_up && rs.held_up_since && !held_up_told_ &&
        now - *rs.held_up_since >= kHeldUpBound_s) {
        held_up_told_ = rs.held_up_since;
        told("recording_held_up", *rs.held_up_since);
    }
}

// Builds the records before taking the mutex, so the sender is not kept waiting while texts are
// made. They all share one base id and time.
void Notifier::enqueue(const Change& c) {
    const double now = now_epoch();
    const std::string id = new_id(now);
    std::vector<Record> recs;
    const std::string subj = s_.email ? subject(s_.email->subject_prefix, c) : subject(s_.site, c);
    if (s_.email) {
        Record r;
        r.id = id + "-email";
        r.channel = "email";
        r.title = subj;
        r.payload = email_message(s_.email->from, s_.email->to, subj, body(c), r.id, now);
        r.created_ts = now;
        recs.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < s_.webhooks.size(); ++i) {
        Record r;
        // The suffix makes the id unique per channel: it identifies the record in the outbox and
        // goes out as the webhook's Idempotency-Key.
        r.id = id + "-w" + std::to_string(i);
        r.channel = "webhook:" + std::to_string(i);
        r.title = subj;
        r.payload = webhook_json(c, r.id);
        r.created_ts = now;
        recs.push_back(std::move(r));
    }
    // multi under the mutex: a sender that replaces another starts on a
    // worker while changes already arrive.
    std::lock_guard lk(impl_->m);
    for (Record& r : recs) impl_->inbox.push_back(std::move(r));
#if K418_HAVE_CURL
    // Interrupts the sender's poll. Before start() there is nothing to wake, and the records wait
    // in the inbox for the first pass of run().
    if (impl_->multi) impl_->multi->wakeup();
#endif
}

Status Notifier::status() const {
    std::lock_guard lk(impl_->m);
    return impl_->status;
}

// Walks shown from its end, as it is kept oldest first. The records come without payload, and
// there are at most 200 however large n is.
std::vector<Record> Notifier::recent(std::size_t n) const {
    std::lock_guard lk(impl_->m);
    std::vector<Record> v;
    for (auto it = impl_->shown.rbegin(); it != impl_->shown.rend() && v.size() < n; ++it)
        v.push_back(*it);
    return v;
}

// Just queues the callback and wakes the sender; the messages are built and sent in run().
void Notifier::send_test(std::function<void(std::vector<ChannelResult>)> done) {
    std::lock_guard lk(impl_->m);
    impl_->tests.push_back(std::move(done));
#if K418_HAVE_CURL
    if (impl_->multi) impl_->multi->wakeup();
#endif
}

// Does nothing while the thread runs. stopping is never set back to false, so a stopped sender
// cannot be used again: a replacement needs a new Notifier.
void Notifier::start() {
#if K418_HAVE_CURL
    if (thread_.joinable()) return;
    {
        std::lock_guard lk(impl_->m);
        impl_->multi = std::make_unique<CurlMulti>();
    }
    thread_ = std::thread([this] { run(); });
#endif
}

// Asks the thread to end and waits for it. The flag and the wakeup come under the mutex, but the
// join must not: run() takes the same mutex to see the flag and save the inbox.
void Notifier::stop() {
    {
        std::lock_guard lk(impl_->m);
        impl_->stopping = true;
#if K418_HAVE_CURL
        if (impl_->multi) impl_->multi->wakeup();
#endif
    }
#if K418_HAVE_CURL
    if (thread_.joinable()) thread_.join();
    // Reset after the join because run() was using it, and under the mutex because enqueue() may
    // be testing it at this moment.
    std::lock_guard lk(impl_->m);
    impl_->multi.reset();
#endif
}

#if K418_HAVE_CURL

namespace {

// One transfer in flight, and what it was for.
struct Transfer : CurlTransfer {
    Transfer() : CurlTransfer(20, 120, 4096) {}
    std::string channel;
    std::string record_id;  // empty: a test message
    // 0 marks a transfer of an outbox record; batches are numbered from 1.
    std::size_t test_batch = 0;
};

// Prepares a transfer without starting it; the caller adds it to the multi handle. The email
// branch dereferences s.email, so that channel must be configured, as it is for the names
// channels() gives.
std::unique_ptr<Transfer> make_transfer(const config::NotifySettings& s, const std::string& channel,
                                        const std::string& id, std::string payload) {
    auto t = std::make_unique<Transfer>();
    t->channel = channel;
    CURL* e = t->easy();
    if (channel == "email") {
        const config::EmailChannel& m = *s.email;
        curl_easy_setopt(e, CURLOPT_URL, m.server.c_str());
        if (m.server.rfind("smtp://", 0) == 0)
            curl_easy_setopt(
                e, CURLOPT_USE_SSL,
                static_cast<long>(m.starttls_required ? CURLUSESSL_ALL : CURLUSESSL_TRY));
        if (!m.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, m.ca_file.c_str());
        if (!m.username.empty()) {
            curl_easy_setopt(e, CURLOPT_USERNAME, m.username.c_str());
            curl_easy_setopt(e, CURLOPT_PASSWORD, m.password.c_str());
        }
        const std::string from = "<" + m.from + ">";
        curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());  // copied by curl
        std::vector<std::string> rcpt;
        for (const std::string& to : m.to) rcpt.push_back("<" + to + ">");
        t->set_list(CURLOPT_MAIL_RCPT, rcpt);
        t->upload(std::move(payload));
    } else {
        // Skips the 8 characters of "webhook:", so "webhook:2" gives index 2. at() throws on an
        // index outside the list.
        const config::WebhookChannel& w = s.webhooks.at(std::stoul(channel.substr(8)));
        curl_easy_setopt(e, CURLOPT_URL, w.url.c_str());
        t->post(std::move(payload));
        // The receiver recognises a resend (after a crash, a lost answer) by its key.
        std::vector<std::string> headers = {"Content-Type: application/json",
                                            "Idempotency-Key: " + id};
        for (const auto& [k, v] : w.headers) headers.push_back(k + ": " + v);
        t->set_list(CURLOPT_HTTPHEADER, headers);
    }
    return t;
}

// The error of a finished transfer, or empty when it was delivered.
std::string outcome(const Transfer& t, CURLcode code) {
    // Transport errors come first. A webhook can complete its transfer and still be refused by its
    // HTTP status, hence the second test; for e-mail the curl code decides.
    if (code != CURLE_OK) return t.curl_error(code);
    return t.channel != "email" ? t.http_error() : "";
}

}  // namespace

// The sender's thread. A pass saves what came in, starts tests and one record per free channel,
// collects finished transfers, publishes and then sleeps. Saving before sending means that a crash
// leads to a resend, not to a lost message.
void Notifier::run() {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "k418-notify");
#endif
    Impl& im = *impl_;
    std::string err;
    // An outbox that cannot be opened does not end the thread: the error is kept for the status
    // and the loop below still runs.
    if (auto e = im.box.open()) {
        err = *e;
        diag("[notify] ERROR: outbox " + err);
    } else {
        std::size_t unsent = 0;
        for (const Record& r : im.box.records()) unsent += r.state == State::queued;
        diag("[notify] outbox " + im.box.file().string() + ": " +
             std::to_string(im.box.records().size()) + " records, " + std::to_string(unsent) +
             " to send");
    }
    const std::vector<std::string> chans = channels();
    // Sending state per channel, so a webhook that fails does not delay the others or the e-mail.
    struct Chan {
        bool busy = false;
        steady::time_point next_try{};
        double backoff = 0;
        std::optional<double> failing_since;
    };
    std::map<std::string, Chan> state;
    // Creates the entries up front: a name missing from state is later taken as a channel no
    // longer configured.
    for (const std::string& c : chans) state[c];
    // Keyed by the curl handle, which is what perform() reports when a transfer ends.
    std::map<CURL*, std::unique_ptr<Transfer>> flying;
    struct TestBatch {
        std::function<void(std::vector<ChannelResult>)> done;
        std::vector<ChannelResult> results;
        std::size_t left = 0;
    };
    std::map<std::size_t, TestBatch> batches;
    std::size_t next_batch = 1;
    std::string last_error = err;
    std::optional<double> last_sent;
    std::size_t ndone = 0;

    // Counts and copies without the lock, since the outbox belongs to this thread, and takes the
    // mutex just to put the results in place.
    auto publish_state = [&] {
        Status st;
        st.enabled = true;
        st.outbox_max = im.box.max_records();
        st.outbox_records = im.box.records().size();
        for (const Record& r : im.box.records()) {
            st.queued += r.state == State::queued;
            st.failed += r.state == State::failed;
        }
        st.last_error = last_error;
        st.last_sent_ts = last_sent;
        // Keeps the earliest start: channels failing since 100 and since 250 give 100.
        for (const auto& [n, c] : state)
            if (c.failing_since && (!st.failing_since || *c.failing_since < *st.failing_since))
                st.failing_since = c.failing_since;
        std::vector<Record> shown;
        const auto& rs = im.box.records();
        // Copies the newest 200, oldest first: of 250 records, those from index 50. The payloads
        // are dropped from the copies.
        for (std::size_t i = rs.size() > 200 ? rs.size() - 200 : 0; i < rs.size(); ++i) {
            shown.push_back(rs[i]);
            shown.back().payload.clear();
        }
        std::lock_guard lk(im.m);
        im.status = st;
        im.shown = std::move(shown);
    };
    // Recovers the time of the last delivery from the file, so that it survives a restart.
    for (const Record& r : im.box.records())
        if (r.state == State::sent) last_sent = std::max(last_sent.value_or(0), r.done_ts);
    publish_state();

    for (;;) {
        std::deque<Record> incoming;
        std::vector<std::function<void(std::vector<ChannelResult>)>> tests;
        {
            std::lock_guard lk(im.m);
            if (im.stopping) {
                // Changes handed over before the stop still reach the file
                // (the next sender, or the next start, sends them).
                for (Record& r : im.inbox)
                    if (auto e = im.box.add(std::move(r))) diag("[notify] ERROR: outbox " + *e);
                im.inbox.clear();
                break;
            }
            // Swapped out so that the outbox writes below happen without the mutex, and enqueue()
            // on the loop does not wait for the disk.
            incoming.swap(im.inbox);
            tests.swap(im.tests);
        }
        bool changed = false;
        for (Record& r : incoming) {
            if (auto e = im.box.add(std::move(r))) {
                last_error = "outbox : " + *e;
                diag("[notify] ERROR: " + last_error);
            }
            changed = true;
        }
        // Tests bypass the outbox and the channel state: they go out at once even on a channel
        // that is busy or backing off, and their failures do not touch its back-off.
        for (auto& done : tests) {
            TestBatch b;
            b.done = std::move(done);
            const std::size_t id = next_batch++;
            Change c;
            c.kind = "normal";
            c.quantity = "no_data";
            c.sensor = "test";
            c.site = s_.site;
            c.page_url = page_url_;
            const std::string subj =
                "[" + (s_.email ? s_.email->subject_prefix : s_.site) + "] Message de test";
            const std::string text = "Message de test du moniteur K418 (" + s_.site + ").\n";
            const double now = now_epoch();
            for (const std::string& ch : chans) {
                const std::string rid = new_id(now) + "-test";
                std::string payload =
                    ch == "email"
                        ? email_message(s_.email->from, s_.email->to, subj, text, rid, now)
                        : Doc{{"id", rid}, {"kind", "test"}, {"site", s_.site}, {"text", subj}}
                              .dump();
                auto t = make_transfer(s_, ch, rid, std::move(payload));
                t->test_batch = id;
                im.multi->add(*t);
                // std::move is just a cast here: t still owns the transfer when easy() is called
                // for the key, and gives it up inside the assignment.
                flying[t->easy()] = std::move(t);
                ++b.left;
            }
            // With no channel no transfer would ever report back, so the callback is answered
            // immediately with an empty list.
            if (b.left == 0)
                b.done({});
            else
                batches[id] = std::move(b);
        }
        // Each channel sends its oldest queued record, one at a time.
        const auto now_s = steady::now();
        const double now_wall = now_epoch();
        auto& recs = im.box.records();
        for (const std::string& ch : chans) {
            Chan& c = state[ch];
            if (c.busy || now_s < c.next_try) continue;
            // Takes the first queued record in outbox order. A record that failed but is not given
            // up stays queued and is found first again, so later ones of its channel wait behind
            // it and the order is kept.
            for (std::size_t i = 0; i < recs.size(); ++i) {
                Record& r = recs[i];
                if (r.channel != ch || r.state != State::queued) continue;
                // The payload is copied, not moved: the record needs it for another attempt.
                auto t = make_transfer(s_, ch, r.id, r.payload);
                t->record_id = r.id;
                im.multi->add(*t);
                flying[t->easy()] = std::move(t);
                c.busy = true;
                break;
            }
        }
        // Records of channels no longer configured cannot be sent.
        for (std::size_t i = 0; i < recs.size(); ++i)
            if (recs[i].state == State::queued && !state.count(recs[i].channel)) {
                // Marked failed, or they would count as queued for good.
                recs[i].state = State::failed;
                recs[i].last_error = "canal absent de la configuration";
                recs[i].done_ts = now_wall;
                im.box.update(i);
                changed = true;
            }

        im.multi->perform([&](CURL* e, CURLcode code) {
            // Takes the transfer out of the map; it is destroyed when the callback returns.
            auto node = flying.extract(e);
            Transfer& t = *node.mapped();
            const std::string error = outcome(t, code);
            if (t.test_batch) {
                auto bi = batches.find(t.test_batch);
                if (bi != batches.end()) {
                    bi->second.results.push_back({t.channel, error.empty(), error});
                    if (--bi->second.left == 0) {
                        // The last result of a batch triggers the callback on this thread, so a
                        // slow callback holds up all sending.
                        bi->second.done(std::move(bi->second.results));
                        batches.erase(bi);
                    }
                }
                return;
            }
            Chan& c = state[t.channel];
            c.busy = false;
            const double wall = now_epoch();
            // The transfer knows its record by id, so its place is looked up again here.
            for (std::size_t i = 0; i < recs.size(); ++i) {
                Record& r = recs[i];
                if (r.id != t.record_id) continue;
                ++r.attempts;
                r.last_try_ts = wall;
                if (error.empty()) {
                    r.state = State::sent;
                    r.done_ts = wall;
                    r.last_error.clear();
                    last_sent = wall;
                    c.backoff = 0;
                    c.failing_since.reset();
                    ++ndone;
                } else {
                    r.last_error = error;
                    last_error = t.channel + " : " + error;
                    if (!c.failing_since) c.failing_since = wall;
                    // Doubles up to the maximum: with a first delay of 30 and a maximum of 300,
                    // the waits are 30, 60, 120, 240, 300 and then 300 again. A success returns it
                    // to 0.
                    c.backoff =
                        c.backoff == 0 ? s_.retry_first_s : std::min(c.backoff * 2, s_.retry_max_s);
                    c.next_try = steady::now() + std::chrono::duration_cast<steady::duration>(
                                                     std::chrono::duration<double>(c.backoff));
                    // Age counts from creation and is checked after a failed attempt, so even a
                    // record already past the limit is tried once. Giving up clears the back-off,
                    // and the next record of the channel can go without waiting.
                    if (wall - r.created_ts >= s_.give_up_h * 3600) {
                        r.state = State::failed;
                        r.done_ts = wall;
                        c.backoff = 0;
                        c.next_try = {};
                    }
                    diag("[notify] " + t.channel + " " + r.id + " attempt " +
                         std::to_string(r.attempts) + ": " + error +
                         (r.state == State::failed ? " (failed)" : ""));
                }
                if (auto e2 = im.box.update(i)) last_error = "outbox : " + *e2;
                break;
            }
            changed = true;
        });
        if (changed) publish_state();
        // Sleep until work arrives (wakeup), a transfer moves, or a back-off ends.
        const auto now2 = steady::now();
        PollWait wait(now2);
        // Channels in back-off set the deadline; a busy one has its transfer to end the poll.
        for (const auto& [n, c] : state)
            if (!c.busy && c.next_try > now2) wait.until(c.next_try);
        im.multi->poll(wait.wait());
    }
    // A transfer cut short would say goodbye to its server (SMTP's QUIT) and
    // wait for an answer that a stuck server never gives: the transfers in
    // flight are left to the process (a sender stops only when replaced).
    // What they were sending stays queued in the outbox for the next start.
    if (!flying.empty()) im.multi->abandon();
    for (auto& [e, t] : flying) t.release();
    flying.clear();
    // Answers the tests still open with the results received so far; channels whose transfer was
    // in flight are missing from the list.
    for (auto& [id, b] : batches) b.done(std::move(b.results));
}

#else

void Notifier::run() {}

#endif

namespace {

std::string& last_config_error() { return g_config_error; }

// Reminders and the recording's hold-ups, checked on the loop every few
// seconds for as long as this sender is the one in force.
void schedule_ticks(Runtime& rt, std::weak_ptr<AlarmSink> weak) {
    // A one-shot timer that its own handler renews. The handler holds the timer alive, while
    // next_tick and the sink are weak, so a pending tick does not keep a replaced sender in
    // memory.
    auto timer = std::make_shared<asio::steady_timer>(rt.loop, std::chrono::seconds(5));
    if (auto n = std::dynamic_pointer_cast<Notifier>(weak.lock())) n->next_tick = timer;
    timer->async_wait([&rt, timer, weak](const boost::system::error_code& ec) {
        // Cancelled by stop(): returning here ends the chain.
        if (ec) return;
        std::shared_ptr<AlarmSink> sink = weak.lock();
        rt.guard.on_loop();
        // Comparing with the sender in force ends the chain of a replaced one, so two chains do
        // not go on side by side.
        if (!sink || rt.notifier != sink) return;  // replaced or gone
        // An exception is logged and swallowed here so that the next tick is still scheduled.
        try {
            static_cast<Notifier&>(*sink).tick(now_epoch());
        } catch (const std::exception& e) {
            diag(std::string("[notify] ERROR: reminders: ") + e.what());
        }
        schedule_ticks(rt, weak);
    });
}

}  // namespace

namespace {

// A sender for the section, not started; null without one (error says why).
std::shared_ptr<Notifier> make_notifier(Runtime& rt, const Doc& doc,
                                        const std::string& logging_dir) {
    // Null has several causes: no usable settings, a build without libcurl, or a section without
    // any channel. The last is logged but is not an error.
    config::NotifyRead r = config::read_notify_settings(doc);
    std::shared_ptr<Notifier> n;
    std::string error = r.error;
    if (r.settings && !K418_HAVE_CURL) {
        error = "notifications non prises en charge par ce programme (construit sans libcurl)";
    } else if (r.settings) {
        if (!r.settings->email && r.settings->webhooks.empty()) {
            diag("[notify] section without channel: nothing is sent");
        } else {
            n = std::make_shared<Notifier>(rt, std::move(*r.settings),
                                           fs::path(logging_dir) / "notifications.outbox");
            std::string chans;
            for (const std::string& c : n->channels()) chans += (chans.empty() ? "" : ", ") + c;
            diag("[notify] sending alarm changes to " + chans);
        }
    }
    if (!error.empty()) diag("[notify] ERROR: " + error + "; nothing is sent");
    {
        std::lock_guard lk(g_config_m);
        // Written even when empty, which clears the error of an earlier section.
        last_config_error() = error;
    }
    return n;
}

// Hands the old sender back instead of dropping it here: stopping it joins a thread, which must
// not happen while rt.guard is held for writing.
std::shared_ptr<AlarmSink> swap_notifier(Runtime& rt, std::shared_ptr<Notifier> n) {
    WriteLock lk(rt.guard);
    std::shared_ptr<AlarmSink> old = std::move(rt.notifier);
    rt.notifier = std::move(n);
    return old;
}

}  // namespace

void Notifier::adopt(Notifier& old) {
    // Locks both mutexes together without risk of deadlock. The copied told times let the reminder
    // intervals run on; without raised_, alarms raised before the edit would get no more
    // reminders.
    std::scoped_lock lk(levels_m_, old.levels_m_);
    levels_ = old.levels_;
    raised_ = old.raised_;
}

// When no sender results, the swap still runs: rt.notifier ends up null and no tick is scheduled.
void configure(Runtime& rt, const Doc& doc, const std::string& logging_dir) {
    std::shared_ptr<Notifier> n = make_notifier(rt, doc, logging_dir);
    if (n) n->start();
    std::shared_ptr<AlarmSink> old = swap_notifier(rt, n);
    if (auto* o = dynamic_cast<Notifier*>(old.get())) o->stop();
    if (n) schedule_ticks(rt, n);
}

// A coroutine with reference parameters: doc and logging_dir are read before the first suspension,
// but rt is used after it and must outlive the whole call.
asio::awaitable<void> reconfigure(Runtime& rt, const Doc& doc, const std::string& logging_dir) {
    std::shared_ptr<Notifier> n = make_notifier(rt, doc, logging_dir);
    // Swapped before the old one stops, so changes arriving meanwhile go to the new one. The cast
    // gives null if the sink in force is not a Notifier, and nothing is then adopted or stopped.
    std::shared_ptr<Notifier> old = std::dynamic_pointer_cast<Notifier>(swap_notifier(rt, n));
    if (n && old) n->adopt(*old);
    // Changes from now on wait in the new sender's memory; the old one puts
    // what it was handed into the file before the new one reads it.
    auto handover = [old, n] {
        if (old) old->stop();
        if (n) n->start();
    };
    // Stopping joins the old thread, which can take time, so it is done away from the loop.
    co_await off_loop(std::move(handover));
    rt.guard.on_loop();
    // Another edit or a stop may have replaced n during the wait; ticks start just for the sender
    // still in force.
    if (n && rt.notifier == n) schedule_ticks(rt, n);
}

asio::awaitable<void> stop(Runtime& rt) {
    // Removing the sender first means that later alarm changes find none, and what it already
    // holds is saved by its stop().
    std::shared_ptr<Notifier> n = std::dynamic_pointer_cast<Notifier>(swap_notifier(rt, nullptr));
    if (!n) co_return;
    // Ends the pending wait at once, so it does not keep the loop busy for up to five more
    // seconds.
    if (auto t = n->next_tick.lock()) t->cancel();
    auto end = [n] { n->stop(); };
    co_await off_loop(std::move(end));
}

// The pointer does not own the sender and the lock ends at the return: it is valid as long as
// something else, such as rt.notifier, keeps that sender.
Notifier* notifier_of(Runtime& rt) {
    ReadLock lk(rt.guard);
    return dynamic_cast<Notifier*>(rt.notifier.get());
}

std::string config_error() {
    std::lock_guard lk(g_config_m);
    return g_config_error;
}

// Copies the shared pointer under the read lock and asks for the status after it, so the sender
// stays alive even if it is replaced meanwhile. Without a sender, the defaults of Status are
// reported.
Doc status_json(Runtime& rt) {
    std::shared_ptr<AlarmSink> sink;
    {
        ReadLock lk(rt.guard);
        sink = rt.notifier;
    }
    Status st;
    if (auto* n = dynamic_cast<Notifier*>(sink.get())) st = n->status();
    const std::string cerr = config_error();
    Doc d = Doc::object();
    d["enabled"] = st.enabled;
    d["queued"] = st.queued;
    d["failed"] = st.failed;
    // With a sender, its own last error; without one, the reason the section was refused. A later
    // success does not clear the sender's last_error, whereas failing_since goes back to null once
    // the failing channels deliver.
    const std::string& e = st.enabled ? st.last_error : cerr;
    d["last_error"] = e.empty() ? Doc(nullptr) : Doc(e);
    d["last_sent_ts"] = st.last_sent_ts ? Doc(*st.last_sent_ts) : Doc(nullptr);
    d["outbox_records"] = st.outbox_records;
    d["outbox_max"] = st.outbox_max;
    d["failing_since"] = st.failing_since ? Doc(*st.failing_since) : Doc(nullptr);
    return d;
}

}  // namespace k418::notify
