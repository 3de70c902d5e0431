#include "events/bus.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "ground/json_writer.hpp"
#include "ground/platform.hpp"
#include "text/text.hpp"

namespace k418 {

struct SseBus::Registry {
    std::vector<Subscriber*> subs;
};

SseBus::SseBus() : reg_(std::make_shared<Registry>()) {}

SseBus::Subscription& SseBus::Subscription::operator=(Subscription&& o) noexcept {
    if (this != &o) {
        reset();
        reg_ = std::move(o.reg_);
        sub_ = std::exchange(o.sub_, nullptr);
    }
    return *this;
}

void SseBus::Subscription::reset() {
    if (auto r = reg_.lock()) std::erase(r->subs, sub_);
    reg_.reset();
    sub_ = nullptr;
}

SseBus::Subscription SseBus::subscribe(Subscriber& s) {
    reg_->subs.push_back(&s);
    return Subscription(reg_, &s);
}

void SseBus::publish(const BusItem& item) {
    for (Subscriber* s : reg_->subs) {
        if (s->queue.size() >= kCapacity) {
            ++s->dropped;
            continue;
        }
        s->queue.push_back(item);
        s->wake.cancel();
    }
}

std::size_t SseBus::subscribers() const { return reg_->subs.size(); }

std::size_t SseBus::dropped() const {
    std::size_t n = 0;
    for (const Subscriber* s : reg_->subs) n += s->dropped;
    return n;
}

std::string sse_frame(std::string_view event, std::string_view data) {
    std::string out;
    out.reserve(event.size() + data.size() + 16);
    out += "event: ";
    for (char c : event)
        if (c != '\n' && c != '\r') out += c;
    out += "\ndata: ";
    // CR, LF and CRLF all end a line in an event stream.
    for (std::size_t i = 0; i < data.size();) {
        std::size_t j = data.find_first_of("\r\n", i);
        if (j == std::string_view::npos) {
            out.append(data.substr(i));
            break;
        }
        out.append(data.substr(i, j - i));
        out += "\ndata: ";
        i = j + ((data[j] == '\r' && j + 1 < data.size() && data[j + 1] == '\n') ? 2 : 1);
    }
    out += "\n\n";
    return out;
}

SseBus& get_sse_bus(Runtime& rt) {
    if (!rt.sse_bus) rt.sse_bus = std::make_unique<SseBus>();
    return *rt.sse_bus;
}

void sse_publish(Runtime& rt, const std::string& event, const Doc& data) {
    if (!rt.sse_bus || rt.sse_bus->subscribers() == 0) return;
    BusItem item{
        event, std::make_shared<const std::string>(sse_frame(event, dump_json(data))), {}, 0};
    if (event == "point" && data.is_object()) {
        auto s = data.find("sensor");
        auto t = data.find("ts");
        if (s != data.end() && s->is_string()) item.sensor = s->get<std::string>();
        if (t != data.end() && t->is_number()) item.ts = t->get<double>();
    }
    rt.sse_bus->publish(item);
}

void sse_publish_text(Runtime& rt, const std::string& event, std::string json_text) {
    if (!rt.sse_bus || rt.sse_bus->subscribers() == 0) return;
    rt.sse_bus->publish(
        {event, std::make_shared<const std::string>(sse_frame(event, json_text)), {}, 0});
}

namespace {

// The number text nlohmann's writer produces: shortest digits that read back
// exactly, positional for decimal exponents -4..14, d.ddde±XX otherwise;
// null for NaN and infinities.
char* put_number(char* p, double v) {
    if (!std::isfinite(v)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    return json::put_number(p, v);
}

void put_string(std::string& out, const std::string& s) { out += dump_json(Doc(s)); }

// One point as {"t":…,"x":…,"y":…,"temp":…}, at most kMaxPointText bytes.
char* put_point(char* p, const Point& pt) {
    std::memcpy(p, "{\"t\":", 5);
    p = put_number(p + 5, pt.t);
    std::memcpy(p, ",\"x\":", 5);
    p = put_number(p + 5, pt.x);
    std::memcpy(p, ",\"y\":", 5);
    p = put_number(p + 5, pt.y);
    std::memcpy(p, ",\"temp\":", 8);
    p = put_number(p + 8, pt.temp);
    *p++ = '}';
    return p;
}

// Longest text of one point: the member names, braces and commas, and four
// numbers of at most 24 characters each.
constexpr std::size_t kMaxPointText = 32 + 4 * 24;

// n points at p as list items, each preceded by a comma except the list's
// very first (first: run[0] is it); returns the end.
char* put_run(char* p, const Point* run, std::size_t n, bool first) {
    for (std::size_t i = 0; i < n; ++i) {
        if (i || !first) *p++ = ',';
        p = put_point(p, run[i]);
    }
    return p;
}

// At most this many points are written into the string's room at once:
// resize zeroes the room, and a small room is still in cache when the
// points overwrite it (the room of a whole snapshot is not).
constexpr std::size_t kRoomPoints = 2048;

// Appends a run of points as put_run writes them, into room for their
// longest text, cut to what was written.
void append_run(std::string& out, const Point* run, std::size_t n, bool first) {
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(n - done, kRoomPoints);
        const std::size_t old = out.size();
        out.resize(old + m * kMaxPointText);
        char* end = put_run(out.data() + old, run + done, m, first && done == 0);
        out.resize(static_cast<std::size_t>(end - out.data()));
        done += m;
    }
}

// The points [from, to) of buf as list items (the list's first is point 0),
// a run of side-by-side points at a time: no ring index per point.
char* put_points(char* p, const RingBuffer& buf, std::size_t from, std::size_t to) {
    bool first = from == 0;
    buf.for_each_run(from, to, [&](const Point* run, std::size_t n) {
        p = put_run(p, run, n, first);
        first = false;
    });
    return p;
}

void append_points(std::string& out, const RingBuffer& buf) {
    bool first = true;
    buf.for_each_run(0, buf.size(), [&](const Point* run, std::size_t n) {
        append_run(out, run, n, first);
        first = false;
    });
}

// The pieces every writer of the payload shares: its start up to and
// including `"buffers":{`, a sensor's key with its list's opening bracket,
// and its end (the sorted sensor names when asked).
void put_head(std::string& out, const Runtime& rt) REQUIRES_SHARED(rt.guard) {
    char num[32];
    out += "{\"version\":";
    put_string(out, rt.app_version);
    out += ",\"period_s\":";
    out.append(num, put_number(num, rt.period_s));
    out += ",\"buffers\":{";
}

void put_sensor_key(std::string& out, const std::string& name, bool first_sensor) {
    if (!first_sensor) out += ',';
    put_string(out, name);
    out += ":[";
}

void put_end(std::string& out, const Runtime& rt, bool with_sensors) REQUIRES_SHARED(rt.guard) {
    out += '}';
    if (with_sensors) {
        out += ",\"sensors\":[";
        bool first = true;
        for (const std::string& name : rt.sensor_index.sorted_keys()) {
            if (!first) out += ',';
            first = false;
            put_string(out, name);
        }
        out += ']';
    }
    out += '}';
}

// The whole payload; points(out, k, buf) appends the list items of the k-th
// buffer (buf may be null).
template <class Points>
std::string payload(const Runtime& rt, bool with_sensors, bool with_points, std::size_t reserve,
                    Points points) REQUIRES_SHARED(rt.guard) {
    std::string out;
    out.reserve(reserve);
    put_head(out, rt);
    if (with_points && rt.buffers) {
        std::size_t k = 0;
        for (const auto& [name, buf] : *rt.buffers) {
            put_sensor_key(out, name, k == 0);
            points(out, k, buf.get());
            out += ']';
            ++k;
        }
    }
    put_end(out, rt, with_sensors);
    return out;
}

struct Chunk {
    const RingBuffer* buf = nullptr;
    std::size_t from = 0, to = 0;
    std::unique_ptr<char[]> text;
    std::size_t size = 0;
    std::exception_ptr failure;  // a helper's failure, rethrown by the caller

    void write() {
        text.reset(new char[(to - from) * kMaxPointText]);
        size = static_cast<std::size_t>(put_points(text.get(), *buf, from, to) - text.get());
    }
};

// Below this many points one thread does it all; above, the digit
// generation (nearly all of the cost) is shared out.
constexpr std::size_t kParallelFrom = 50000;
constexpr std::size_t kMaxThreads = 4;

// Writes every chunk. The caller is the loop, the only writer of the
// buffers, and it waits here until all are done, so the helpers read
// buffers that nobody changes meanwhile.
void write_chunks(std::vector<Chunk>& chunks) {
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        try {
            helpers.emplace_back([&c = chunks[i]] {
                try {
                    c.write();
                } catch (...) {
                    c.failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            chunks[i].write();  // no thread to be had: do it here
        }
    }
    std::exception_ptr failure;
    try {
        if (!chunks.empty()) chunks[0].write();
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& h : helpers) h.join();
    for (const Chunk& c : chunks)
        if (!failure) failure = c.failure;
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::string init_payload_json(const Runtime& rt, bool with_sensors, bool with_points) {
    std::size_t total = 0, names = 0;
    if (with_points && rt.buffers)
        for (const auto& [name, buf] : *rt.buffers) {
            names += name.size() * 6 + 8;
            if (buf) total += buf->size();
        }
    std::size_t threads = 1;
    if (total >= kParallelFrom)
        threads = std::clamp<std::size_t>(platform::usable_cpus(), 1, kMaxThreads);
    if (threads == 1) {
        // One thread: the points go straight into the answer, whose capacity
        // is that of their longest text, so it never grows meanwhile.
        return payload(rt, with_sensors, with_points, 256 + names + total * kMaxPointText,
                       [](std::string& out, std::size_t, const RingBuffer* buf) {
                           if (buf) append_points(out, *buf);
                       });
    }
    // Split the points into about equal chunks, never across two sensors.
    const std::size_t per_chunk = std::max<std::size_t>(1, (total + threads - 1) / threads);
    std::vector<Chunk> chunks;
    std::vector<std::pair<std::size_t, std::size_t>> sensor_chunks;  // [first, last) per buffer
    if (with_points && rt.buffers)
        for (const auto& [name, buf] : *rt.buffers) {
            std::size_t first = chunks.size();
            const std::size_t n = buf ? buf->size() : 0;
            for (std::size_t from = 0; from < n; from += per_chunk)
                chunks.push_back(
                    {buf.get(), from, std::min(n, from + per_chunk), nullptr, 0, nullptr});
            sensor_chunks.emplace_back(first, chunks.size());
        }
    write_chunks(chunks);

    std::size_t bytes = 256 + names;
    for (const Chunk& c : chunks) bytes += c.size;
    return payload(rt, with_sensors, with_points, bytes,
                   [&](std::string& out, std::size_t k, const RingBuffer*) {
                       for (std::size_t c = sensor_chunks[k].first; c < sensor_chunks[k].second;
                            ++c) {
                           out.append(chunks[c].text.get(), chunks[c].size);
                           chunks[c].text.reset();
                       }
                   });
}

std::string init_payload_start(const Runtime& rt) {
    std::string out;
    put_head(out, rt);
    return out;
}

std::string init_payload_sensor_key(const std::string& name, bool first_sensor) {
    std::string out;
    put_sensor_key(out, name, first_sensor);
    return out;
}

void append_points_json(std::string& out, const Point* points, std::size_t n, bool first_of_list) {
    append_run(out, points, n, first_of_list);
}

std::string init_payload_end(const Runtime& rt) {
    std::string out;
    put_end(out, rt, true);
    return out;
}

}  // namespace k418
