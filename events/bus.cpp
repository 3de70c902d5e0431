#include "events/bus.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "ground/json_writer.hpp"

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
// exactly, positional for decimal exponents -4..14 (with ".0" when there is
// no fraction), d.ddde±XX otherwise; null for NaN and infinities. The
// scientific form of to_chars is rearranged in place, which costs next to
// nothing beside the digit generation.
char* put_number(char* p, double v) {
    if (!std::isfinite(v)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    if (v == 0.0) {
        if (std::signbit(v)) *p++ = '-';
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    char* s = p + (v < 0);  // the digits: d[.ddd]e±XX[X]
    char* end = std::to_chars(p, p + 32, v, std::chars_format::scientific).ptr;
    char* e = end[-4] == 'e' ? end - 4 : end - 5;
    int ex = 0;
    for (char* q = e + 2; q < end; ++q) ex = ex * 10 + (*q - '0');
    if (e[1] == '-') ex = -ex;
    const int n = ex + 1;                                        // position of the decimal point
    if (n > 15 || n <= -4) return end;                           // already the exponent layout
    const int k = e == s + 1 ? 1 : static_cast<int>(e - s) - 1;  // digit count
    if (n > 0 && k <= n) {                                       // digits[000].0
        if (k > 1) std::memmove(s + 1, s + 2, k - 1);
        std::memset(s + k, '0', n - k);
        s[n] = '.';
        s[n + 1] = '0';
        return s + n + 2;
    }
    if (n > 0) {  // dig.its
        std::memmove(s + 1, s + 2, n - 1);
        s[n] = '.';
        return s + k + 1;
    }
    const int z = -n;  // 0.[000]digits
    if (k > 1) std::memmove(s + 3 + z, s + 2, k - 1);
    s[2 + z] = s[0];
    s[0] = '0';
    s[1] = '.';
    std::memset(s + 2, '0', z);
    return s + 2 + z + k;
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
struct Chunk {
    const RingBuffer* buf = nullptr;
    std::size_t from = 0, to = 0;
    std::unique_ptr<char[]> text;
    std::size_t size = 0;
    std::exception_ptr failure;  // a helper's failure, rethrown by the caller

    void write() {
        text.reset(new char[(to - from) * kMaxPointText]);
        char* p = text.get();
        for (std::size_t i = from; i < to; ++i) {
            const Point& pt = buf->at(i);
            if (i) *p++ = ',';
            p = put_point(p, pt);
        }
        size = static_cast<std::size_t>(p - text.get());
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
    // Split the points into about equal chunks, never across two sensors.
    std::size_t total = 0;
    if (with_points && rt.buffers)
        for (const auto& [name, buf] : *rt.buffers)
            if (buf) total += buf->size();
    std::size_t threads = 1;
    if (total >= kParallelFrom)
        threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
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
