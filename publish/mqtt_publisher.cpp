#include "publish/mqtt_publisher.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include "ground/config.hpp"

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

struct Bad {
    std::string why;
};

const Doc* key(const Doc& sec, const char* k) {
    const Doc* v = config::get_value(sec, k);
    return v && !v->is_null() ? v : nullptr;
}

std::string text_of(const Doc& sec, const char* k, std::string def) {
    const Doc* v = key(sec, k);
    if (!v) return def;
    if (v->is_object() || v->is_array()) throw Bad{std::string("'") + k + "' is not a text"};
    return config::scalar_text(*v);
}

double number_of(const Doc& sec, const char* k, double def, double lo, double hi) {
    const Doc* v = key(sec, k);
    if (!v) return def;
    // The document's one number rule, as for every other key.
    std::optional<double> n = config::number_value(v);
    double d = n.value_or(0.0);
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

void put_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

SettingsRead read_settings(const Doc& sec) {
    SettingsRead r;
    if (!sec.is_object()) {
        r.error = "the 'mqtt' section is not a mapping";
        return r;
    }
    try {
        MqttSettings s;
        s.host = text_of(sec, "host", s.host);
        s.port = static_cast<int>(number_of(sec, "port", s.port, 1, 65535));
        s.client_id = text_of(sec, "client_id", "");
        if (s.client_id.empty()) s.client_id = "k418-" + std::to_string(k418_getpid());
        s.topic_prefix = text_of(sec, "topic_prefix", s.topic_prefix);
        while (!s.topic_prefix.empty() && s.topic_prefix.back() == '/') s.topic_prefix.pop_back();
        if (s.topic_prefix.empty() || s.topic_prefix.find_first_of("+#") != std::string::npos)
            throw Bad{"'topic_prefix' must be a topic without '+' or '#'"};
        const double q = number_of(sec, "qos", 1, 0, 1);
        if (q != 0 && q != 1) throw Bad{"'qos' must be 0 or 1"};
        s.qos = static_cast<int>(q);
        s.username = text_of(sec, "username", "");
        s.password = text_of(sec, "password", "");
        s.ca_file = text_of(sec, "ca_file", "");
        s.tls = flag_of(sec, "tls", !s.ca_file.empty());
        if (s.tls && !K418_MQTT_TLS)
            throw Bad{
                "TLS is not available in this build (the Windows program's MQTT client "
                "has none): leave 'tls' and 'ca_file' out, and reach a broker over TLS "
                "through a bridge on the local network"};
        s.keepalive_s = static_cast<int>(number_of(sec, "keepalive_s", s.keepalive_s, 5, 3600));
        s.queue_hours = number_of(sec, "queue_hours", s.queue_hours, 0.001, 168);
        s.queue_max_mb = number_of(sec, "queue_max_mb", s.queue_max_mb, 0.01, 4096);
        s.retry_min_s = number_of(sec, "retry_min_s", s.retry_min_s, 0.01, 3600);
        s.retry_max_s = number_of(sec, "retry_max_s", s.retry_max_s, s.retry_min_s, 86400);
        r.settings = std::move(s);
    } catch (const Bad& b) {
        r.error = "mqtt: " + b.why;
    }
    return r;
}

std::string topic_level(const std::string& name) {
    std::string s = name.empty() ? "_" : name;
    for (char& c : s)
        if (c == '/' || c == '+' || c == '#') c = '_';
    return s;
}

std::string reading_json(double t, double x, double y, double temp,
                         const monitor::Derived* derived) {
    std::string s;
    s.reserve(derived ? 192 : 96);
    s += "{\"t\":";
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
}

MqttPublisher::~MqttPublisher() { stop(); }

void MqttPublisher::enqueue(std::string topic, std::string payload, std::size_t bound_msgs) {
    if (!K418_HAVE_MQTT) return;
    const std::size_t cost = topic.size() + payload.size() + sizeof(Entry) + 32;
    const auto cap_bytes = static_cast<std::size_t>(s_.queue_max_mb * 1048576.0);
    bool warn = false;
    {
        std::lock_guard lk(m_);
        bytes_ += cost;
        queue_.push_back(Entry{std::move(topic), std::move(payload), false});
        const std::size_t bound = std::max<std::size_t>(bound_msgs, 1);
        st_.queue_capacity = std::min<std::uint64_t>(bound, cap_bytes / cost);
        while (!queue_.empty() && (queue_.size() > bound || bytes_ > cap_bytes)) {
            if (bytes_ > cap_bytes && queue_.size() <= bound && !cap_warned_)
                warn = cap_warned_ = true;
            const Entry& e = queue_.front();
            bytes_ -= std::min(bytes_, e.topic.size() + e.payload.size() + sizeof(Entry) + 32);
            if (!e.acked) ++st_.dropped;
            queue_.pop_front();
            ++head_seq_;
        }
        next_send_ = std::max(next_send_, head_seq_);
        st_.queued = queue_.size();
    }
    if (warn)
        diag("[mqtt] WARNING: the queue's memory cap (queue_max_mb=" +
             decimal_text(s_.queue_max_mb) +
             ") holds less than queue_hours of readings; the oldest are dropped");
}

void MqttPublisher::set_status(std::string payload) {
    std::lock_guard lk(m_);
    status_ = std::move(payload);
    status_dirty_ = true;
}

PublisherState MqttPublisher::state() const {
    std::lock_guard lk(m_);
    return st_;
}

void MqttPublisher::fail(const std::string& why, bool refused) {
    const double next = backoff_s_ <= 0 ? s_.retry_min_s : std::min(backoff_s_ * 2, s_.retry_max_s);
    backoff_s_ = next;
    bool changed;
    {
        std::lock_guard lk(m_);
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
std::once_flag lib_once;
}

// One connection: a fresh client each time, so that the library never
// resends on its own what this queue resends.
struct MqttPublisher::Conn {
    MqttPublisher* self = nullptr;
    mosquitto* m = nullptr;
    int connack = -1;  // -1: waiting
    ~Conn() {
        if (m) mosquitto_destroy(m);
    }
};

void MqttPublisher::start() {
    std::call_once(lib_once, [] { mosquitto_lib_init(); });
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void MqttPublisher::stop() {
    {
        std::lock_guard lk(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MqttPublisher::on_ack(int mid) {
    auto it = inflight_.find(mid);
    if (it == inflight_.end()) return;
    const std::uint64_t seq = it->second;
    inflight_.erase(it);
    std::lock_guard lk(m_);
    if (seq < head_seq_) return;  // dropped meanwhile
    queue_[seq - head_seq_].acked = true;
    while (!queue_.empty() && queue_.front().acked) {
        const Entry& e = queue_.front();
        bytes_ -= std::min(bytes_, e.topic.size() + e.payload.size() + sizeof(Entry) + 32);
        queue_.pop_front();
        ++head_seq_;
        ++st_.published;
    }
    next_send_ = std::max(next_send_, head_seq_);
    st_.queued = queue_.size();
}

bool MqttPublisher::connect_once(Conn& c) {
    {
        std::lock_guard lk(m_);
        ++st_.connect_attempts;
    }
    c.self = this;
    c.m = mosquitto_new(s_.client_id.c_str(), true, &c);
    if (!c.m) {
        fail("cannot create the MQTT client", false);
        return false;
    }
    mosquitto_int_option(c.m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(
        c.m, [](mosquitto*, void* obj, int rc) { static_cast<Conn*>(obj)->connack = rc; });
    const std::string will = topic("status");
    mosquitto_will_set(c.m, will.c_str(), 7, "offline", 1, true);
    if (!s_.username.empty())
        mosquitto_username_pw_set(c.m, s_.username.c_str(),
                                  s_.password.empty() ? nullptr : s_.password.c_str());
    if (s_.tls) {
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
        std::string why =
            rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
        fail("cannot connect to the broker " + st_.broker + ": " + why, false);
        return false;
    }
    const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(s_.connect_timeout_s));
    while (c.connack < 0) {
        rc = mosquitto_loop(c.m, 50, 1);
        if (rc != MOSQ_ERR_SUCCESS && c.connack < 0) {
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

void MqttPublisher::run() {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "k418-mqtt");  // found by name in measurements
#endif
    for (;;) {
        {
            std::unique_lock lk(m_);
            if (stop_) return;
        }
        Conn c;
        if (!connect_once(c)) {
            std::unique_lock lk(m_);
            cv_.wait_for(lk, std::chrono::duration<double>(backoff_s_), [&] { return stop_; });
            continue;
        }
        backoff_s_ = 0;
        inflight_.clear();
        // QoS 1: called when the broker's PUBACK is read.
        mosquitto_publish_callback_set(c.m, [](mosquitto*, void* obj, int mid) {
            static_cast<Conn*>(obj)->self->on_ack(mid);
        });
        {
            std::lock_guard lk(m_);
            st_.connected = true;
            st_.last_error.clear();
            next_send_ = head_seq_;  // whatever was not acknowledged goes again, in order
            status_dirty_ = status_.has_value();
        }
        diag("[mqtt] connected to " + st_.broker + " as '" + s_.client_id + "'");
        std::string lost;
        for (;;) {
            bool stopping;
            {
                std::lock_guard lk(m_);
                stopping = stop_;
            }
            if (stopping) {
                const std::string t = topic("status");
                mosquitto_publish(c.m, nullptr, t.c_str(), 7, "offline", 1, true);
                for (int i = 0; i < 10; ++i) mosquitto_loop(c.m, 20, 1);
                mosquitto_disconnect(c.m);
                return;
            }
            // Send what waits, in order, up to the in-flight limit.
            for (;;) {
                std::string t, p;
                std::uint64_t seq = 0;
                std::optional<std::string> status;
                {
                    std::lock_guard lk(m_);
                    if (status_dirty_) {
                        status = status_;
                        status_dirty_ = false;
                    } else {
                        if (inflight_.size() >= static_cast<std::size_t>(s_.max_inflight)) break;
                        while (next_send_ < head_seq_ + queue_.size() &&
                               queue_[next_send_ - head_seq_].acked)
                            ++next_send_;
                        if (next_send_ >= head_seq_ + queue_.size()) break;
                        seq = next_send_;
                        const Entry& e = queue_[seq - head_seq_];
                        t = e.topic;
                        p = e.payload;
                    }
                }
                if (status) {
                    const std::string st = topic("status");
                    int rc = mosquitto_publish(c.m, nullptr, st.c_str(),
                                               static_cast<int>(status->size()), status->data(), 1,
                                               true);
                    if (rc != MOSQ_ERR_SUCCESS) {
                        lost = mosquitto_strerror(rc);
                        break;
                    }
                    continue;
                }
                int mid = 0;
                int rc = mosquitto_publish(c.m, &mid, t.c_str(), static_cast<int>(p.size()),
                                           p.data(), s_.qos, false);
                if (rc != MOSQ_ERR_SUCCESS) {
                    lost = mosquitto_strerror(rc);
                    break;
                }
                {
                    std::lock_guard lk(m_);
                    if (next_send_ == seq) ++next_send_;
                }
                inflight_[mid] = seq;
                // QoS 0 has no acknowledgement: handed to the socket counts as sent.
                if (s_.qos == 0) on_ack(mid);
            }
            if (!lost.empty()) break;
            int rc = mosquitto_loop(c.m, 10, 16);
            if (rc != MOSQ_ERR_SUCCESS) {
                lost = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                            : mosquitto_strerror(rc);
                break;
            }
        }
        inflight_.clear();
        fail("connection to the broker " + st_.broker + " lost (" + lost + ")", false);
        std::unique_lock lk(m_);
        cv_.wait_for(lk, std::chrono::duration<double>(backoff_s_), [&] { return stop_; });
    }
}

#else  // no MQTT library on this build

struct MqttPublisher::Conn {};

void MqttPublisher::start() {
    std::lock_guard lk(m_);
    st_.last_error = "MQTT is not supported on this build";
    diag(
        "[mqtt] ERROR: the configuration has an 'mqtt' section, but MQTT is not supported on this "
        "build");
}
void MqttPublisher::stop() {}
void MqttPublisher::on_ack(int) {}
bool MqttPublisher::connect_once(Conn&) { return false; }
void MqttPublisher::run() {}

#endif

}  // namespace k418::publish
