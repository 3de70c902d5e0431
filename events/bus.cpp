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

// The points [from, to) of one buffer as list items, each but the very first
// of the list preceded by a comma. Written straight into an uninitialised
// block: no per-point append.
// Writes the points [from, to) of buf at p; returns the end.
char* put_points(char* p, const RingBuffer& buf, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (i) *p++ = ',';
        p = put_point(p, buf.at(i));
    }
    return p;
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

// The names' part of the payload's end.
void put_sensors(std::string& out, const Runtime& rt) REQUIRES_SHARED(rt.guard) {
    out += ",\"sensors\":[";
    bool first = true;
    for (const std::string& name : rt.sensor_index.sorted_keys()) {
        if (!first) out += ',';
        first = false;
        put_string(out, name);
    }
    out += ']';
}

// One thread: the points go straight into the answer, sized for the longest
// text and cut to what was written, so no block is written twice.
std::string init_payload_one_pass(const Runtime& rt, bool with_sensors, bool with_points,
                                  std::size_t total) REQUIRES_SHARED(rt.guard) {
    std::string out;
    char num[32];
    out += "{\"version\":";
    put_string(out, rt.app_version);
    out += ",\"period_s\":";
    out.append(num, put_number(num, rt.period_s));
    out += ",\"buffers\":{";
    if (with_points && rt.buffers) {
        std::string key;
        std::size_t names = 0;
        for (const auto& [name, buf] : *rt.buffers) names += name.size() * 6 + 8;
        std::size_t used = out.size();
        out.resize(used + names + total * kMaxPointText);
        bool first = true;
        for (const auto& [name, buf] : *rt.buffers) {
            key.clear();
            if (!first) key += ',';
            first = false;
            put_string(key, name);
            key += ":[";
            std::memcpy(out.data() + used, key.data(), key.size());
            char* p = out.data() + used + key.size();
            if (buf) p = put_points(p, *buf, 0, buf->size());
            *p++ = ']';
            used = static_cast<std::size_t>(p - out.data());
        }
        out.resize(used);
    }
    out += '}';
    if (with_sensors) put_sensors(out, rt);
    out += '}';
    return out;
}

}  // namespace

std::string init_payload_json(const Runtime& rt, bool with_sensors, bool with_points) {
    // Split the points into about equal chunks, never across two sensors.
    std::size_t total = 0;
    if (with_points && rt.buffers)
        for (const auto& [name, buf] : *rt.buffers)
            if (buf) total += buf->size();
    std::size_t threads = 1;
    if (total >= kParallelFrom)
        threads = std::clamp<std::size_t>(platform::usable_cpus(), 1, kMaxThreads);
    if (threads == 1) return init_payload_one_pass(rt, with_sensors, with_points, total);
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

    std::size_t bytes = 256;
    for (const Chunk& c : chunks) bytes += c.size;
    std::string out;
    out.reserve(bytes);
    char num[32];
    out += "{\"version\":";
    put_string(out, rt.app_version);
    out += ",\"period_s\":";
    out.append(num, put_number(num, rt.period_s));
    out += ",\"buffers\":{";
    if (with_points && rt.buffers) {
        std::size_t k = 0;
        for (const auto& [name, buf] : *rt.buffers) {
            if (k) out += ',';
            put_string(out, name);
            out += ":[";
            for (std::size_t c = sensor_chunks[k].first; c < sensor_chunks[k].second; ++c) {
                out.append(chunks[c].text.get(), chunks[c].size);
                chunks[c].text.reset();
            }
            out += ']';
            ++k;
        }
    }
    out += '}';
    if (with_sensors) put_sensors(out, rt);
    out += '}';
    return out;
}

std::string init_payload_start(const Runtime& rt) {
    std::string out;
    char num[32];
    out += "{\"version\":";
    put_string(out, rt.app_version);
    out += ",\"period_s\":";
    out.append(num, put_number(num, rt.period_s));
    out += ",\"buffers\":{";
    return out;
}

std::string init_payload_sensor_key(const std::string& name, bool first_sensor) {
    std::string out = first_sensor ? "" : ",";
    put_string(out, name);
    out += ":[";
    return out;
}

void append_points_json(std::string& out, const Point* points, std::size_t n, bool first_of_list) {
    if (n == 0) return;
    std::size_t old = out.size();
    out.resize(old + n * kMaxPointText);
    char* p = out.data() + old;
    for (std::size_t i = 0; i < n; ++i) {
        const Point& pt = points[i];
        if (i || !first_of_list) *p++ = ',';
        p = put_point(p, pt);
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string init_payload_end(const Runtime& rt) {
    std::string out = "},\"sensors\":[";
    bool first = true;
    for (const std::string& name : rt.sensor_index.sorted_keys()) {
        if (!first) out += ',';
        first = false;
        put_string(out, name);
    }
    out += "]}";
    return out;
}

}  // namespace k418
