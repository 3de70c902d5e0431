/*
 * Reads the MQTT settings, builds the discovery and reading messages, and delivers queued messages
 * to a broker from one worker thread. Callers hand over messages, status and retained texts under
 * the mutex m_; run() connects, sends them through mosquitto and removes them when acknowledged. A
 * message is known by a sequence number: the entry at index i of queue_ has number head_seq_ + i,
 * so every removal from the front must advance head_seq_. An optional outbox mirrors the queue on
 * disk; restore() reads it before the first connection and persist() keeps it in step, both on the
 * worker thread. Connections are rebuilt after a failure, with a growing delay, or when the will
 * text changes.
 */
#include "publish/mqtt_publisher.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ground/config.hpp"
#include "ground/platform.hpp"
#include "ground/timeutil.hpp"

#if K418_HAVE_MQTT
#include <mosquitto.h>
#ifdef __linux__
#include <pthread.h>
#endif
#endif

#ifdef _WIN32
#include <process.h>
#define k418_getpid _getpid
#else
#include <unistd.h>
#define k418_getpid getpid
#endif

namespace k418::publish {

namespace {

using Clock = std::chrono::steady_clock;

// Thrown by the readers below and caught in read_settings(), which turns it into the error text.
struct Bad {
    std::string why;
};

// A key present with a null value counts as absent, so the default applies.
const Doc* key(const Doc& sec, const char* k) {
    const Doc* v = config::get_value(sec, k);
    return v && !v->is_null() ? v : nullptr;
}

// A number or boolean is accepted and turned into text; lists and mappings are refused.
std::string text_of(const Doc& sec, const char* k, std::string def) {
    const Doc* v = key(sec, k);
    if (!v) return def;
    if (v->is_object() || v->is_array()) throw Bad{std::string("'") + k + "' is not a text"};
    return config::scalar_text(*v);
}

// Both limits are allowed values. The default is returned as it is, without the range test.
double number_of(const Doc& sec, const char* k, double def, double lo, double hi) {
    const Doc* v = key(sec, k);
    if (!v) return def;
    // The document's one number rule, as for every other key.
    std::optional<double> n = config::number_value(v);
    double d = n.value_or(0.0);
    // NaN compares false with both limits and would pass them, hence the finite test. The 0.0
    // above merely fills d when there is no number; !n still refuses it.
    if (!n || !std::isfinite(d) || d < lo || d > hi)
        throw Bad{std::string("'") + k + "' must be a number from " + decimal_text(lo) + " to " +
                  decimal_text(hi)};
    return d;
}

bool flag_of(const Doc& sec, const char* k, bool def) {
    const Doc* v = key(sec, k);
    if (!v) return def;
    if (v->is_boolean()) return v->get<bool>();
    throw Bad{std::string("'") + k + "' must be true or false"};
}

// JSON has no NaN or infinity, so they become null. Finite values get the shortest text that reads
// back as the same double, whatever the locale.
void put_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating zero: the end is r.ptr.
    out.append(buf, r.ptr);
}

}  // namespace

// Either settings or error is filled, never both: the settings are moved in after the last check
// has passed.
SettingsRead read_settings(const Doc& sec) {
    SettingsRead r;
    if (!sec.is_object()) {
        r.error = "the 'mqtt' section is not a mapping";
        return r;
    }
    try {
        MqttSettings s;
        s.host = text_of(sec, "host", s.host);
        // The conversion cuts a fraction off, so 1883.7 gives 1883.
        s.port = static_cast<int>(number_of(sec, "port", s.port, 1, 65535));
        s.client_id = text_of(sec, "client_id", "");
        // Brokers drop a client when another logs in with the same id, so the process number keeps
        // two programs on one machine apart.
        if (s.client_id.empty()) s.client_id = "k418-" + std::to_string(k418_getpid());
        s.topic_prefix = text_of(sec, "topic_prefix", s.topic_prefix);
        while (!s.topic_prefix.empty() && s.topic_prefix.back() == '/') s.topic_prefix.pop_back();
        // The trailing slashes are already gone: "site/a//" has become "site/a", and "/" alone is
        // empty and refused here. "+" and "#" are wildcards, which may not appear in a published
        // topic.
        if (s.topic_prefix.empty() || s.topic_prefix.find_first_of("+#") != std::string::npos)
            throw Bad{"'topic_prefix' must be a topic without '+' or '#'"};
        // Anything else, 2 included, gets the same text: QoS 2 is not offered.
        if (const Doc* q = key(sec, "qos")) {
            const std::optional<double> n = config::number_value(q);
            // Exact comparison also refuses 0.5, so the cast below loses nothing.
            if (!n || (*n != 0 && *n != 1)) throw Bad{"'qos' must be 0 or 1"};
            s.qos = static_cast<int>(*n);
        }
        s.username = text_of(sec, "username", "");
        s.password = text_of(sec, "password", "");
        s.ca_file = text_of(sec, "ca_file", "");
        // Naming a CA file turns TLS on by default; an explicit "tls" value decides over it.
        s.tls = flag_of(sec, "tls", !s.ca_file.empty());
        if (s.tls && !K418_MQTT_TLS)
            throw Bad{
                "TLS is not available in this build (the Windows program's MQTT client "
                "has none): leave 'tls' and 'ca_file' out, and reach a broker over TLS "
                "through a bridge on the local network"};
        s.keepalive_s = static_cast<int>(number_of(sec, "keepalive_s", s.keepalive_s, 5, 3600));
        s.discovery = flag_of(sec, "discovery", false);
        s.queue_hours = number_of(sec, "queue_hours", s.queue_hours, 0.001, 168);
        s.queue_max_mb = number_of(sec, "queue_max_mb", s.queue_max_mb, 0.01, 4096);
        s.retry_min_s = number_of(sec, "retry_min_s", s.retry_min_s, 0.01, 3600);
        // The lower limit is the retry_min_s just read, so the order of these two lines matters:
        // with a minimum of 600, a given maximum of 60 is refused.
        s.retry_max_s = number_of(sec, "retry_max_s", s.retry_max_s, s.retry_min_s, 86400);
        r.settings = std::move(s);
    } catch (const Bad& b) {
        r.error = "mqtt: " + b.why;
    }
    return r;
}

// Makes a name fit one topic level: "a/b+1" becomes "a_b_1", and an empty name becomes "_".
std::string topic_level(const std::string& name) {
    std::string s = name.empty() ? "_" : name;
    for (char& c : s)
        if (c == '/' || c == '+' || c == '#') c = '_';
    return s;
}

namespace {

// [A-Za-z0-9_-] only, as discovery ids must be; a hash of the whole text
// keeps two names apart that differ only where characters were replaced.
std::string discovery_id(const std::string& text) {
    std::string s;
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : text) {
        h = (h ^ c) * 16777619u;
        // The range test keeps out bytes that a locale may count as letters; each byte of a UTF-8
        // character becomes its own "_". "Nord-1" gives "nord_1" before the hash is added, and the
        // hash is taken from the original bytes, before lower-casing.
        s += std::isalnum(c) && c < 0x80 ? static_cast<char>(std::tolower(c)) : '_';
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h));
    // At most 49 characters: 40 of the name, a separator and 8 hexadecimal digits.
    return s.substr(0, 40) + "_" + hex;
}

}  // namespace

// Returns config topic to JSON payload, the form set_retained() takes. Each sensor gets six
// quantities plus one rate per window: two sensors and three windows give 18 messages.
std::map<std::string, std::string> discovery_messages(const MqttSettings& s,
                                                      const std::vector<std::string>& sensors,
                                                      const std::string& version,
                                                      const std::vector<double>& rate_windows_h) {
    struct Quantity {
        const char *key, *name, *unit;
        bool temperature;
    };
    // The reading's members; the derived ones come with a reference only.
    static constexpr Quantity kQuantities[] = {
        {"x", "X", "°", false},   {"y", "Y", "°", false},   {"temp", "Température", "°C", true},
        {"dx", "ΔX", "°", false}, {"dy", "ΔY", "°", false}, {"resultant", "Résultante", "°", false},
    };
    // The resultant's rate over each window: its entry of the reading's
    // `rates`, found by window_h (the reading lists the windows in that order,
    // but a template that names the window stays right if the list changes).
    struct Rate {
        // key goes into ids and topics, name is what a user sees, and tpl extracts the value.
        std::string key, name, tpl;
    };
    std::vector<Rate> rates;
    for (double h : rate_windows_h) {
        std::string w;
        put_number(w, h);
        // The copy is taken before the dots are replaced: a window of 0.5 keeps "0.5" in the name
        // and template, while its key becomes "rate_resultant_0_5h". reading_json() prints
        // window_h with the same function, so the template's comparison finds it.
        const std::string shown = w;
        for (char& c : w)
            if (c == '.') c = '_';
        rates.push_back(
            {"rate_resultant_" + w + "h", "Vitesse résultante (" + shown + " h)",
             "{% set r = value_json.rates | default([]) | selectattr('window_h', 'eq', " + shown +
                 ") | list %}{{ r[0].resultant if r and r[0].resultant is not none else none }}"});
    }
    std::map<std::string, std::string> out;
    const std::string node = discovery_id(s.topic_prefix);
    for (const auto& sensor : sensors) {
        const std::string object = discovery_id(sensor);
        auto entity = [&](const std::string& key, const std::string& name, const std::string& tpl,
                          const char* unit, bool temperature) {
            nlohmann::ordered_json d;
            d["name"] = name;
            d["unique_id"] = "k418_" + node + "_" + object + "_" + key;
            // The topic uses topic_level(), not the discovery id, so a sensor keeps its capitals
            // and accents here.
            d["state_topic"] = s.topic_prefix + "/" + topic_level(sensor) + "/reading";
            d["value_template"] = tpl;
            d["unit_of_measurement"] = unit;
            if (temperature) d["device_class"] = "temperature";
            d["state_class"] = "measurement";
            d["availability_topic"] = s.topic_prefix + "/status";
            // This requires the status text to be JSON with a "state" member holding one of the
            // two words below.
            d["availability_template"] = "{{ value_json.state }}";
            d["payload_available"] = "online";
            d["payload_not_available"] = "offline";
            // The same identifier in all of a sensor's messages groups its entities under one
            // device.
            d["device"] = {{"identifiers", {"k418_" + node + "_" + object}},
                           {"name", sensor},
                           {"model", "inclinometer"},
                           {"sw_version", version}};
            out["homeassistant/sensor/" + node + "/" + object + "_" + key + "/config"] =
                d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        };
        for (const auto& q : kQuantities) {
            const std::string k = q.key;
            // A reading without the member (no reference, no temperature) leaves the state unknown.
            entity(k, q.name,
                   "{{ value_json." + k + " if value_json." + k + " is defined and value_json." +
                       k + " is not none else none }}",
                   q.unit, q.temperature);
        }
        for (const auto& r : rates) entity(r.key, r.name, r.tpl, "°/d", false);
    }
    return out;
}

// Appends the text piece by piece instead of building a JSON object. Without derived values it
// stops after temp: sensor A at t 1, x 0.5, y 0 and a NaN temperature gives
// {"sensor":"A","t":1,"x":0.5,"y":0,"temp":null}.
std::string reading_json(const std::string& sensor, double t, double x, double y, double temp,
                         const monitor::Derived* derived) {
    std::string s;
    s.reserve(derived ? 224 : 128);
    s += "{\"sensor\":";
    // The name goes through the JSON library for its quotes and escapes; the other members are
    // numbers or fixed keys.
    s += nlohmann::json(sensor).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    s += ",\"t\":";
    put_number(s, t);
    s += ",\"x\":";
    put_number(s, x);
    s += ",\"y\":";
    put_number(s, y);
    s += ",\"temp\":";
    put_number(s, temp);
    if (derived) {
        s += ",\"dx\":";
        put_number(s, derived->dx);
        s += ",\"dy\":";
        put_number(s, derived->dy);
        s += ",\"resultant\":";
        put_number(s, derived->resultant);
        s += ",\"direction_deg\":";
        put_number(s, derived->direction_deg);
        if (derived->bearing_deg) {
            s += ",\"bearing_deg\":";
            put_number(s, *derived->bearing_deg);
        }
        if (derived->n_rates > 0) {
            // A rate without a value is written as null rather than left out, so an entry keeps
            // its members and the discovery template can test for none.
            auto opt = [&](const char* key, const std::optional<double>& v) {
                s += key;
                if (v)
                    put_number(s, *v);
                else
                    s += "null";
            };
            s += ",\"rates\":[";
            for (std::size_t i = 0; i < derived->n_rates; ++i) {
                const monitor::RateValue& r = derived->rates[i];
                s += i ? ",{\"window_h\":" : "{\"window_h\":";
                put_number(s, r.window_h);
                s += ",\"n\":";
                s += std::to_string(r.n);
                opt(",\"dx\":", r.dx);
                opt(",\"dy\":", r.dy);
                opt(",\"resultant\":", r.resultant);
                s += '}';
            }
            s += ']';
        }
        // dx_mm stands for all three: the caller must set dy_mm and resultant_mm with it, because
        // they are read without a test.
        if (derived->dx_mm) {
            s += ",\"dx_mm\":";
            put_number(s, *derived->dx_mm);
            s += ",\"dy_mm\":";
            put_number(s, *derived->dy_mm);
            s += ",\"resultant_mm\":";
            put_number(s, *derived->resultant_mm);
        }
    }
    s += '}';
    return s;
}

MqttPublisher::MqttPublisher(MqttSettings s) : s_(std::move(s)) {
    st_.enabled = K418_HAVE_MQTT;  // a build without the library reports the section unsupported
    st_.broker = s_.host + ":" + std::to_string(s_.port);
    char id[32];
    auto r = std::to_chars(id, id + sizeof id, static_cast<long long>(now_epoch() * 1000));
    // Taken from the clock at construction, this prefix keeps outbox ids distinct from those of an
    // earlier run, whose sequence numbers may be the same.
    run_id_.assign(id, r.ptr);
}

// Must give the same result when a message enters and when it leaves, or bytes_ would drift. It
// therefore looks at the outbox setting, not at whether the outbox opened. With an outbox, a topic
// of 20 bytes and a payload of 100 count as 240 plus the fixed parts.
std::size_t MqttPublisher::cost_of(const std::string& topic, const std::string& payload) const {
    const std::size_t text = topic.size() + payload.size();
    // The entry and its shared text (the block and its counts); with the
    // outbox, its record holds a second copy.
    return text + sizeof(Entry) + sizeof(Text) + 16 + 32 +
           (s_.outbox_file.empty() ? 0 : text + sizeof(notify::Record) + 32);
}

void MqttPublisher::restore() {
    if (s_.outbox_file.empty()) return;
    // Its own bound never applies: the queue's, in messages and memory, does.
    box_ = std::make_unique<notify::Outbox>(platform::path_from_utf8(s_.outbox_file),
                                            std::size_t{1} << 40, false);
    // Set before open() so that lines are not synced one by one; persist() decides when to flush.
    box_->set_deferred(true);
    if (auto e = box_->open()) {
        diag("[mqtt] ERROR: the queue's outbox cannot be used (" + *e +
             "); the queue is kept in memory only");
        box_.reset();
        return;
    }
    const auto& recs = box_->records();
    if (recs.empty()) return;
    // The texts are copied before the lock is taken, so callers of enqueue() do not wait for it.
    std::vector<TextPtr> texts;
    texts.reserve(recs.size());
    for (const auto& r : recs)
        texts.push_back(std::make_shared<const Text>(Text{r.channel, r.payload}));
    std::lock_guard lk(m_);
    // In front of whatever was handed over since the start, oldest first.
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
        // The cost is computed before the pointer is moved away. No limit is applied here; the
        // next enqueue() trims the queue.
        bytes_ += cost_of((*it)->topic, (*it)->payload);
        queue_.push_front(Entry{std::move(*it), false});
    }
    // Lowering the head keeps the numbers of messages already queued: with head 100 and three
    // restored, the new head is 97 and the former first message is still 100.
    head_seq_ -= recs.size();
    next_send_ = head_seq_;
    box_head_ = head_seq_;
    st_.queued = queue_.size();
    diag("[mqtt] " + std::to_string(recs.size()) +
         " messages queued before the restart go out first (" + s_.outbox_file + ")");
}

// Brings the outbox in line with the queue in two steps: records whose messages left the queue are
// retired, then new messages are added. box_head_ is the number of the oldest record, persisted_
// the number after the last message taken for writing.
void MqttPublisher::persist(bool sync) {
    if (!box_) return;
    std::uint64_t head;
    std::uint64_t first = 0;
    fresh_.clear();
    {
        // Pointers only under the lock (fresh_ keeps its capacity): the
        // records' texts are copied and written below, outside it.
        std::lock_guard lk(m_);
        head = head_seq_;
        // With persisted_ at 10, the head at 12 and three messages queued, 12 to 14 are taken; 10
        // and 11 were dropped before being written.
        first = std::max(persisted_, head_seq_);  // those dropped before they were kept: skipped
        const std::uint64_t end = head_seq_ + queue_.size();
        for (std::uint64_t q = first; q < end; ++q) fresh_.push_back(queue_[q - head_seq_].text);
        persisted_ = end;
    }
    std::optional<std::string> err;
    const double now = now_epoch();
    bool wrote = false;
    // Acknowledged or dropped: retired, oldest first.
    while (!err && box_head_ < head && !box_->records().empty()) {
        notify::Record& r = box_->records().front();
        r.state = notify::State::sent;
        r.done_ts = now;
        // The outbox was created without keeping done records, so update(0) erases this one and
        // the next moves to the front.
        err = box_->update(0);
        ++box_head_;
        wrote = true;
    }
    // The records can run out before the head is reached, when messages were dropped unwritten;
    // the number still has to catch up.
    box_head_ = std::max(box_head_, head);
    for (std::size_t i = 0; !err && i < fresh_.size(); ++i) {
        notify::Record r;
        r.id = run_id_ + "-" + std::to_string(first + i);
        r.channel = fresh_[i]->topic;
        r.payload = fresh_[i]->payload;
        r.created_ts = now;
        err = box_->add(std::move(r));
        wrote = true;
    }
    fresh_.clear();
    const auto t = Clock::now();
    // Handed to the system at every round (a kill loses nothing), to the disk
    // at most once a second.
    if (!err && (wrote || sync)) {
        const bool disk = sync || t - last_sync_ >= std::chrono::seconds(1);
        err = box_->flush(disk);
        if (disk) last_sync_ = t;
    }
    // The same error is logged once, not at each round. A success clears the stored text, so a
    // later failure is logged again.
    if (err && *err != box_error_)
        diag("[mqtt] ERROR: the queue's outbox: " + *err +
             "; what waits may not outlive a restart");
    box_error_ = err.value_or("");
}

// Waits in steps of at most 100 ms so that messages arriving during an outage still reach the
// outbox. A stop ends the wait at once.
void MqttPublisher::wait_backoff() {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(backoff_s_));
    for (;;) {
        {
            std::unique_lock lk(m_);
            const auto step = std::min(until, Clock::now() + std::chrono::milliseconds(100));
            if (cv_.wait_until(lk, step, [&] { return stop_; })) return;
        }
        persist(false);
        if (Clock::now() >= until) return;
    }
}

MqttPublisher::~MqttPublisher() { stop(); }

// Never waits for the network: it adds the message, drops from the front whatever exceeds a limit,
// and leaves sending to the worker.
void MqttPublisher::enqueue(std::string topic, std::string payload, std::size_t bound_msgs) {
    if (!K418_HAVE_MQTT) return;
    // Computed before the texts are moved from, when their sizes would no longer be reliable.
    const std::size_t cost = cost_of(topic, payload);
    const auto cap_bytes = static_cast<std::size_t>(s_.queue_max_mb * 1048576.0);
    TextPtr text = std::make_shared<const Text>(Text{std::move(topic), std::move(payload)});
    std::vector<TextPtr> gone;  // dropped ones, freed after the lock
    bool warn = false, dropping = false;
    std::uint64_t dropped = 0;
    std::size_t queue_size_text = 0;
    {
        std::lock_guard lk(m_);
        bytes_ += cost;
        queue_.push_back(Entry{std::move(text), false});
        // A bound of 0 is treated as 1, so the count alone never removes the message just added.
        const std::size_t bound = std::max<std::size_t>(bound_msgs, 1);
        queue_size_text = bound;
        // An estimate from this message's size: a 1 MiB cap and a cost of 400 give 2621, even if
        // the bound is 5000.
        st_.queue_capacity = std::min<std::uint64_t>(bound, cap_bytes / cost);
        // A message larger than the whole cap is itself dropped, which leaves the queue empty.
        while (!queue_.empty() && (queue_.size() > bound || bytes_ > cap_bytes)) {
            if (bytes_ > cap_bytes && queue_.size() <= bound && !cap_warned_)
                warn = cap_warned_ = true;
            Entry& e = queue_.front();
            // The minimum keeps the unsigned total from wrapping below zero.
            bytes_ -= std::min(bytes_, cost_of(e.text->topic, e.text->payload));
            // An acknowledged entry can wait behind an older one that was not; removing it here
            // loses nothing, so it is not counted as dropped.
            if (!e.acked) {
                ++st_.dropped;
                if (!drop_warned_) drop_warned_ = dropping = true;
            }
            gone.push_back(std::move(e.text));
            queue_.pop_front();
            ++head_seq_;
        }
        // The next message to send may just have been dropped, so the cursor moves up to the new
        // head.
        next_send_ = std::max(next_send_, head_seq_);
        st_.queued = queue_.size();
        dropped = st_.dropped;
    }
    // One line when the drops begin (again after the queue has drained).
    if (dropping)
        diag("[mqtt] WARNING: the queue is full (" + std::to_string(queue_size_text) +
             " messages): the oldest are dropped, " + std::to_string(dropped) +
             " so far (publisher.dropped in /status)");
    if (warn)
        diag("[mqtt] WARNING: the queue's memory cap (queue_max_mb=" +
             decimal_text(s_.queue_max_mb) +
             ") holds less than queue_hours of readings; the oldest are dropped");
}

// Replaces the whole set: a topic absent from the new one is cleared on the broker by
// send_retained(). An identical set causes no traffic.
void MqttPublisher::set_retained(std::map<std::string, std::string> messages) {
    std::lock_guard lk(m_);
    if (messages == retained_) return;
    retained_ = std::move(messages);
    retained_dirty_ = true;
}

// A new online text is simply published; a different offline text also makes serve() reconnect,
// because it is the will.
void MqttPublisher::set_status(std::string online, std::string offline) {
    std::lock_guard lk(m_);
    status_ = std::move(online);
    offline_ = std::move(offline);
    status_dirty_ = true;
}

PublisherState MqttPublisher::state() const {
    std::lock_guard lk(m_);
    return st_;
}

// Called on the worker thread, the one that uses backoff_s_, hence no lock for it. With a minimum
// of 2 and a maximum of 60 the delays are 2, 4, 8, 16, 32, then 60. refused changes the log label,
// not the retry.
void MqttPublisher::fail(const std::string& why, bool refused) {
    const double next = backoff_s_ <= 0 ? s_.retry_min_s : std::min(backoff_s_ * 2, s_.retry_max_s);
    backoff_s_ = next;
    bool changed;
    {
        std::lock_guard lk(m_);
        // Losing a live connection counts as a change even if the text equals the previous error.
        changed = st_.last_error != why || st_.connected;
        st_.connected = false;
        st_.last_error = why;
    }
    // One line per change of error, not per attempt: a broker away for hours
    // writes one line.
    if (changed)
        diag(std::string("[mqtt] ") + (refused ? "ERROR: " : "WARNING: ") + why + "; retrying in " +
             decimal_text(next) + "s (back-off up to " + decimal_text(s_.retry_max_s) + "s)");
}

#if K418_HAVE_MQTT

namespace {
// Library initialisation is per process, so it is shared by all publishers.
std::once_flag lib_once;
}

// The cause of a failed TLS connection, read from the library's error lines
// (its own host name check, and OpenSSL's reasons); empty when none is known.
std::string tls_cause(const std::string& errors, const std::string& ca_file) {
    // The error lines accumulate in one text and the first match wins, so the order of these tests
    // decides which cause is named.
    const auto has = [&](const char* t) { return errors.find(t) != std::string::npos; };
    if (has("host name verification failed"))
        return "host name mismatch: the broker's certificate is not for this host name (mqtt "
               "host)";
    if (has("certificate verify failed"))
        return "certificate not trusted: the broker's certificate is not signed by " +
               (ca_file.empty() ? std::string("a CA of the system")
                                : "the CA in '" + ca_file + "'") +
               " (or it has expired)";
    if (has("wrong version number") || has("unexpected eof") || has("packet length too long") ||
        has("record layer failure") || has("http request") || has("unexpected message"))
        return "not a TLS listener: the broker's port answers without TLS (check the port, "
               "or leave 'tls' out)";
    return {};
}

// Publishes one retained message at QoS 1; false, with the reason in lost, on failure.
bool rc_ok(std::string& lost, mosquitto* m, const std::string& topic, const std::string& payload) {
    // Once a reason is recorded, further calls do nothing and keep it, so callers can publish
    // several messages and check lost once at the end.
    if (!lost.empty()) return false;
    const int rc = mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) lost = mosquitto_strerror(rc);
    return rc == MOSQ_ERR_SUCCESS;
}

// One connection: a fresh client each time, so that the library never
// resends on its own what this queue resends.
struct MqttPublisher::Conn {
    // The library's callbacks receive a pointer to this object, and reach the publisher through
    // self.
    MqttPublisher* self = nullptr;
    mosquitto* m = nullptr;
    int connack = -1;             // -1: waiting
    std::string will;             // as set for this connection
    std::string errors;           // the library's error lines, where TLS failures say their cause
    std::string lost;             // why the connection ended, once it is lost
    bool resend_retained = true;  // the whole retained set, once per connection
    ~Conn() {
        if (m) mosquitto_destroy(m);
    }
};

// A second call while the thread exists does nothing.
void MqttPublisher::start() {
    std::call_once(lib_once, [] { mosquitto_lib_init(); });
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

// Can be called repeatedly, and the destructor does so. Setting stop_ under the mutex means a
// thread about to wait cannot miss the notification. The join lasts until the last flush is done.
void MqttPublisher::stop() {
    {
        std::lock_guard lk(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Runs on the worker thread, from inside mosquitto_loop() or from send_queued(). Neither may be
// called with m_ held, since it is locked here.
void MqttPublisher::on_ack(int mid) {
    auto it = inflight_.find(mid);
    // Status and retained messages are not entered in inflight_, so their acknowledgements end
    // here.
    if (it == inflight_.end()) return;
    const std::uint64_t seq = it->second;
    inflight_.erase(it);
    // Declared before the lock, so it is destroyed after the lock is released.
    std::vector<TextPtr> gone;  // freed after the lock
    std::lock_guard lk(m_);
    if (seq < head_seq_) return;  // dropped meanwhile
    queue_[seq - head_seq_].acked = true;
    // Acknowledgements may come out of order: with 10, 11 and 12 queued, one for 11 only marks it;
    // the one for 10 then removes both.
    while (!queue_.empty() && queue_.front().acked) {
        Entry& e = queue_.front();
        bytes_ -= std::min(bytes_, cost_of(e.text->topic, e.text->payload));
        gone.push_back(std::move(e.text));
        queue_.pop_front();
        ++head_seq_;
        ++st_.published;
    }
    next_send_ = std::max(next_send_, head_seq_);
    st_.queued = queue_.size();
    if (queue_.empty()) drop_warned_ = false;
}

// Prepares a client, connects and waits for the login answer. Failures are reported through
// fail(); a stop returns false without a report.
bool MqttPublisher::connect_once(Conn& c) {
    {
        std::lock_guard lk(m_);
        ++st_.connect_attempts;
    }
    c.self = this;
    // The clean session flag makes the broker keep no state between connections. The library holds
    // the address of c, which must outlive the client.
    c.m = mosquitto_new(s_.client_id.c_str(), true, &c);
    if (!c.m) {
        fail("cannot create the MQTT client", false);
        return false;
    }
    mosquitto_int_option(c.m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_log_callback_set(c.m, [](mosquitto*, void* obj, int level, const char* line) {
        auto& e = static_cast<Conn*>(obj)->errors;
        if (level == MOSQ_LOG_ERR && e.size() < 4096) (e += line) += '\n';
    });
    mosquitto_connect_callback_set(
        c.m, [](mosquitto*, void* obj, int rc) { static_cast<Conn*>(obj)->connack = rc; });
    const std::string will = topic("status");
    {
        std::lock_guard lk(m_);
        // This copy is what serve() compares with offline_ to see whether the will is out of date.
        c.will = offline_;
    }
    // The will travels in the login packet, so it has to be set before connecting. It is retained
    // on the status topic, as the online text is.
    mosquitto_will_set(c.m, will.c_str(), static_cast<int>(c.will.size()), c.will.data(), 1, true);
    if (!s_.username.empty())
        mosquitto_username_pw_set(c.m, s_.username.c_str(),
                                  s_.password.empty() ? nullptr : s_.password.c_str());
    if (s_.tls) {
        std::error_code ec;
        if (!s_.ca_file.empty() &&
            !std::filesystem::is_regular_file(platform::path_from_utf8(s_.ca_file), ec)) {
            fail("CA file not found: '" + s_.ca_file + "' (mqtt ca_file)", true);
            return false;
        }
        int rc = mosquitto_tls_set(c.m, s_.ca_file.empty() ? nullptr : s_.ca_file.c_str(),
                                   s_.ca_file.empty() ? "/etc/ssl/certs" : nullptr, nullptr,
                                   nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            fail("TLS set-up failed (ca_file '" + s_.ca_file + "'): " + mosquitto_strerror(rc),
                 true);
            return false;
        }
    }
    int rc = mosquitto_connect(c.m, s_.host.c_str(), s_.port, s_.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        // errno is read at once, before another call can change it.
        std::string why =
            rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
        const std::string cause = s_.tls ? tls_cause(c.errors, s_.ca_file) : "";
        fail("cannot connect to the broker " + st_.broker + ": " + (cause.empty() ? why : cause),
             !cause.empty());
        return false;
    }
    const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(s_.connect_timeout_s));
    while (c.connack < 0) {
        rc = mosquitto_loop(c.m, 50, 1);
        // A broker may refuse the login and close in the same turn; with the answer already
        // received, the refusal below is the better message.
        if (rc != MOSQ_ERR_SUCCESS && c.connack < 0) {
            if (std::string cause = s_.tls ? tls_cause(c.errors, s_.ca_file) : ""; !cause.empty()) {
                fail("cannot connect to the broker " + st_.broker + ": " + cause, true);
                return false;
            }
            fail("the broker " + st_.broker + " closed the connection during the login (" +
                     mosquitto_strerror(rc) + ")",
                 false);
            return false;
        }
        if (Clock::now() > limit) {
            fail("no answer from the broker " + st_.broker + " to the login", false);
            return false;
        }
        std::lock_guard lk(m_);
        // run() then enters wait_backoff(), which returns immediately because stop_ is set.
        if (stop_) return false;
    }
    if (c.connack != 0) {
        fail("the broker " + st_.broker + " refused the login: " +
                 mosquitto_connack_string(c.connack) + " (check mqtt username and password)",
             true);
        return false;
    }
    return true;
}

// One turn of the loop is one connection, from login to loss. Conn is created inside it, so its
// client is destroyed before the next one logs in.
void MqttPublisher::run() {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "k418-mqtt");  // found by name in measurements
#endif
    // Before the first login, so that messages from the previous run go out first.
    restore();
    // Whatever way the thread ends, the outbox is on the disk.
    struct Flush {
        MqttPublisher* p;
        ~Flush() { p->persist(true); }
    } flush{this};
    for (;;) {
        {
            std::unique_lock lk(m_);
            if (stop_) return;
        }
        Conn c;
        if (!connect_once(c)) {
            wait_backoff();
            continue;
        }
        begin_session(c);
        const SessionEnd end = serve(c);
        if (end == SessionEnd::stopped) return;
        // Message ids belong to the client that gave them and mean nothing to the next one.
        inflight_.clear();
        // A renewal is intended, so it reports no error and does not wait.
        if (end == SessionEnd::renew) continue;
        fail("connection to the broker " + st_.broker + " lost (" + c.lost + ")", false);
        wait_backoff();
    }
}

void MqttPublisher::begin_session(Conn& c) {
    // The next failure starts again from retry_min_s.
    backoff_s_ = 0;
    inflight_.clear();
    // QoS 1: called when the broker's PUBACK is read.
    mosquitto_publish_callback_set(
        c.m, [](mosquitto*, void* obj, int mid) { static_cast<Conn*>(obj)->self->on_ack(mid); });
    {
        std::lock_guard lk(m_);
        st_.connected = true;
        st_.last_error.clear();
        // With the head at 40 and the cursor at 55, sending resumes at 40; entries already
        // acknowledged are skipped in send_waiting().
        next_send_ = head_seq_;  // whatever was not acknowledged goes again, in order
        status_dirty_ = status_.has_value();
        // A broker without persistence forgets them: sent again at each login.
        retained_dirty_ = !retained_.empty() || !on_broker_.empty();
    }
    diag("[mqtt] connected to " + st_.broker + " as '" + s_.client_id + "'");
}

// Sends and reads until the status changes, the publisher stops or the
// connection is lost (c.lost says why).
MqttPublisher::SessionEnd MqttPublisher::serve(Conn& c) {
    for (;;) {
        bool stopping, renew;
        {
            std::lock_guard lk(m_);
            stopping = stop_;
            // The will is fixed at the login: a status that changed (mode,
            // period, sensors) takes a new connection, so the broker's
            // "offline" tells the same as the "online" before it.
            renew = !stop_ && offline_ != c.will;
        }
        // A stop takes precedence over a renewal, as the test above requires stop_ to be false.
        if (renew) {
            disconnect_for_new_will(c);
            return SessionEnd::renew;
        }
        if (stopping) {
            say_goodbye(c);
            return SessionEnd::stopped;
        }
        send_waiting(c);
        if (!c.lost.empty()) return SessionEnd::lost;
        persist(false);
        // Waits up to 10 ms for traffic, which paces this loop. Acknowledgements are handled
        // inside the call, and persist() retires them on the next turn.
        const int rc = mosquitto_loop(c.m, 10, 16);
        if (rc != MOSQ_ERR_SUCCESS) {
            c.lost =
                rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
            return SessionEnd::lost;
        }
    }
}

void MqttPublisher::disconnect_for_new_will(Conn& c) {
    // What is in flight is acknowledged first (within a second): dropped
    // here, it would go again after the login and reach subscribers twice.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Each turn of the library's loop writes pending bytes and lets on_ack() shorten inflight_.
    while ((mosquitto_want_write(c.m) || !inflight_.empty()) &&
           std::chrono::steady_clock::now() < until)
        if (mosquitto_loop(c.m, 20, 1) != MOSQ_ERR_SUCCESS) break;
    // After a proper disconnect the broker discards the will, so no "offline" appears between the
    // two logins. The loop call below gives the packet a chance to leave.
    mosquitto_disconnect(c.m);
    mosquitto_loop(c.m, 20, 1);
}

// The clean stop: the last status says "offline".
void MqttPublisher::say_goodbye(Conn& c) {
    // A proper disconnect suppresses the will, so the offline text has to be published here.
    std::string offline;
    {
        std::lock_guard lk(m_);
        offline = offline_;
    }
    rc_ok(c.lost, c.m, topic("status"), offline);
    // Up to ten turns of 20 ms let the message go out. Queued messages are not waited for.
    for (int i = 0; i < 10; ++i) mosquitto_loop(c.m, 20, 1);
    mosquitto_disconnect(c.m);
}

// What waits, in order, up to the in-flight limit: a changed status, the
// retained set, then the queue; stops at the first failure (c.lost).
void MqttPublisher::send_waiting(Conn& c) {
    for (;;) {
        TextPtr text;
        std::uint64_t seq = 0;
        std::optional<std::string> status;
        std::optional<std::map<std::string, std::string>> retained;
        {
            std::lock_guard lk(m_);
            // The flag is cleared in the same lock as the copy: a change made while this one is
            // being sent sets it again. If the send fails, begin_session() sets it for the next
            // connection.
            if (status_dirty_) {
                status = status_;
                status_dirty_ = false;
            } else if (retained_dirty_) {
                retained = retained_;
                retained_dirty_ = false;
            } else {
                // The limit holds back queued messages; status and retained ones were handled
                // before it.
                if (inflight_.size() >= static_cast<std::size_t>(s_.max_inflight)) return;
                while (next_send_ < head_seq_ + queue_.size() &&
                       queue_[next_send_ - head_seq_].acked)
                    ++next_send_;
                if (next_send_ >= head_seq_ + queue_.size()) return;
                seq = next_send_;
                // Copying the shared pointer keeps the text alive outside the lock even if
                // enqueue() drops the entry meanwhile.
                text = queue_[seq - head_seq_].text;
            }
        }
        const bool sent = status     ? rc_ok(c.lost, c.m, topic("status"), *status)
                          : retained ? send_retained(c, std::move(*retained))
                                     : send_queued(c, seq, text);
        if (!sent) return;
    }
}

bool MqttPublisher::send_retained(Conn& c, std::map<std::string, std::string> retained) {
    // Gone from the set: an empty retained message clears it.
    for (const auto& [rt, rp] : on_broker_)
        if (!retained.contains(rt)) rc_ok(c.lost, c.m, rt, "");
    for (const auto& [rt, rp] : retained) {
        auto it = on_broker_.find(rt);
        // The first pass of a connection sends everything; later ones send new or changed texts
        // only.
        if (!c.resend_retained && it != on_broker_.end() && it->second == rp) continue;
        rc_ok(c.lost, c.m, rt, rp);
    }
    // On failure the old record of the broker's topics stays, so those to be cleared are still
    // known at the next login.
    if (!c.lost.empty()) return false;
    on_broker_ = std::move(retained);
    c.resend_retained = false;
    return true;
}

bool MqttPublisher::send_queued(Conn& c, std::uint64_t seq, const TextPtr& text) {
    int mid = 0;
    const std::string& p = text->payload;
    const int rc = mosquitto_publish(c.m, &mid, text->topic.c_str(), static_cast<int>(p.size()),
                                     p.data(), s_.qos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        c.lost = mosquitto_strerror(rc);
        return false;
    }
    {
        std::lock_guard lk(m_);
        // While this was being published, enqueue() may have dropped messages and moved the cursor
        // from 50 to 53; it must then stay there.
        if (next_send_ == seq) ++next_send_;
    }
    // Entered after publishing without a race: acknowledgements are read in mosquitto_loop(), on
    // this same thread.
    inflight_[mid] = seq;
    // QoS 0 has no acknowledgement: handed to the socket counts as sent.
    if (s_.qos == 0) on_ack(mid);
    return true;
}

#else  // no MQTT library on this build

struct MqttPublisher::Conn {};

// Starts no thread; the state and the log tell why nothing is sent. enqueue() returns at once on
// such a build, so nothing piles up.
void MqttPublisher::start() {
    std::lock_guard lk(m_);
    st_.last_error = "MQTT is not supported on this build";
    diag(
        "[mqtt] ERROR: the configuration has an 'mqtt' section, but MQTT is not supported on this "
        "build");
}
// Nothing to join, but the destructor calls it on every build.
void MqttPublisher::stop() {}
void MqttPublisher::on_ack(int) {}
bool MqttPublisher::connect_once(Conn&) { return false; }
void MqttPublisher::run() {}

#endif

}  // namespace k418::publish
