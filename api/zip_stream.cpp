/*
 * Builds a ZIP archive front to back in a buffer that the caller empties as it goes. Each entry
 * runs through begin(), any number of write() calls and end(), and finish() closes the archive
 * once no entry is open. Everything produced passes through put(), whose running total gives the
 * offsets of the central directory and so must count bytes already taken away. One zlib stream
 * serves all entries in turn, reset at each begin().
 */
#include "api/zip_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace k418::api {

namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kFlags = 0x0008 | 0x0800;  // data descriptor, UTF-8 names
constexpr std::uint16_t kDeflate = 8;

void le16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void le32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void le64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// 0xFFFFFFFF in a 32-bit field sends the reader to the ZIP64 record, so a value equal to it is
// saturated too. finish() makes the same >= test when it chooses the 64-bit values to add; the two
// must agree.
std::uint32_t low32(std::uint64_t v) {
    return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v);
}

// MS-DOS date and time in local time, as archivers show them.
void dos_time(std::time_t t, std::uint16_t& time, std::uint16_t& date) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    if (tm.tm_year < 80) {  // before 1980: the format's first day
        time = 0;
        date = (1 << 5) | 1;
        return;
    }
    // Seconds are stored halved to fit five bits, so odd ones round down: 13:45:31 gives 26624 +
    // 1440 + 15 = 28079, read back as 13:45:30.
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date =
        static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

}  // namespace

struct ZipStream::Deflater {
    z_stream s{};
    std::uint32_t crc = 0;
};

ZipStream::ZipStream() : z_(std::make_unique<Deflater>()) {
    // Raw DEFLATE (no zlib header), level 6 as archivers use by default.
    if (deflateInit2(&z_->s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zip: deflate init failed");
}

ZipStream::~ZipStream() { deflateEnd(&z_->s); }

void ZipStream::put(const void* p, std::size_t n) {
    out_.append(static_cast<const char*>(p), n);
    written_ += n;
}

void ZipStream::begin(const std::string& name, std::time_t mtime, bool large) {
    if (open_) throw std::logic_error("zip: entry under way");
    open_ = true;
    cur_ = Record{name, 0, 0, 0, 0, 0, written_, large};
    dos_time(mtime, cur_.time, cur_.date);
    z_->crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    deflateReset(&z_->s);
    std::string h;
    le32(h, 0x04034b50);
    le16(h, large ? 45 : 20);
    le16(h, kFlags);
    le16(h, kDeflate);
    le16(h, cur_.time);
    le16(h, cur_.date);
    le32(h, 0);  // CRC and sizes follow the data
    le32(h, large ? kMax32 : 0);
    le32(h, large ? kMax32 : 0);
    le16(h, static_cast<std::uint16_t>(name.size()));
    le16(h, large ? 20 : 0);
    h += name;
    if (large) {
        // The ZIP64 extra field: 4 bytes of header and two 8-byte sizes make the 20 announced
        // above. The sizes stay zero because the descriptor written by end() carries them.
        le16(h, 0x0001);
        le16(h, 16);
        le64(h, 0);
        le64(h, 0);
    }
    put(h.data(), h.size());
}

// A full buffer means zlib may hold more output, so the loop goes on until a call leaves room.
// When the output ended exactly at the buffer's end, the next call returns Z_BUF_ERROR and adds
// nothing, which is no failure; hence only Z_STREAM_ERROR throws.
void ZipStream::deflate_into(int flush) {
    char buf[1 << 15];
    do {
        z_->s.next_out = reinterpret_cast<Bytef*>(buf);
        z_->s.avail_out = sizeof buf;
        int rc = deflate(&z_->s, flush);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("zip: deflate failed");
        const std::size_t n = sizeof buf - z_->s.avail_out;
        put(buf, n);
        cur_.comp += n;
    } while (z_->s.avail_out == 0);
}

void ZipStream::write(std::string_view bytes) {
    if (!open_) throw std::logic_error("zip: no entry under way");
    while (!bytes.empty()) {
        // zlib counts in 32 bits.
        const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
        z_->crc = static_cast<std::uint32_t>(
            crc32(z_->crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n)));
        z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z_->s.avail_in = static_cast<uInt>(n);
        deflate_into(Z_NO_FLUSH);
        cur_.size += n;
        bytes.remove_prefix(n);
    }
}

void ZipStream::end() {
    if (!open_) throw std::logic_error("zip: no entry under way");
    z_->s.next_in = nullptr;
    z_->s.avail_in = 0;
    int rc;
    do {
        char buf[1 << 12];
        z_->s.next_out = reinterpret_cast<Bytef*>(buf);
        z_->s.avail_out = sizeof buf;
        rc = deflate(&z_->s, Z_FINISH);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("zip: deflate failed");
        const std::size_t n = sizeof buf - z_->s.avail_out;
        put(buf, n);
        cur_.comp += n;
    } while (rc != Z_STREAM_END);
    // The descriptor of an entry not begun as large has 32-bit sizes, and its local header is
    // already out, so it cannot be widened now. The throw leaves open_ set, and begin() and
    // finish() then refuse.
    if (!cur_.zip64 && (cur_.size >= kMax32 || cur_.comp >= kMax32))
        throw std::runtime_error("zip: entry " + cur_.name + " reached 4 GiB");
    cur_.crc = z_->crc;
    std::string d;
    le32(d, 0x08074b50);
    le32(d, cur_.crc);
    if (cur_.zip64) {
        le64(d, cur_.comp);
        le64(d, cur_.size);
    } else {
        le32(d, static_cast<std::uint32_t>(cur_.comp));
        le32(d, static_cast<std::uint32_t>(cur_.size));
    }
    put(d.data(), d.size());
    records_.push_back(std::move(cur_));
    open_ = false;
}

void ZipStream::finish() {
    if (open_) throw std::logic_error("zip: entry under way");
    const std::uint64_t cd_offset = written_;
    for (const Record& r : records_) {
        std::string extra;
        // Only the values saturated in the fixed fields appear here, in this order, since readers
        // match them by position. A small entry at 5 GiB carries its offset alone: 8 bytes, 12
        // with the field's header.
        if (r.size >= kMax32) le64(extra, r.size);
        if (r.comp >= kMax32) le64(extra, r.comp);
        if (r.offset >= kMax32) le64(extra, r.offset);
        if (!extra.empty()) {
            std::string field;
            le16(field, 0x0001);
            le16(field, static_cast<std::uint16_t>(extra.size()));
            extra = field + extra;
        }
        const std::uint16_t needed = r.zip64 || !extra.empty() ? 45 : 20;
        std::string h;
        le32(h, 0x02014b50);
        le16(h, static_cast<std::uint16_t>((3 << 8) | 45));  // made on UNIX, version 4.5
        le16(h, r.zip64 ? 45 : needed);
        le16(h, kFlags);
        le16(h, kDeflate);
        le16(h, r.time);
        le16(h, r.date);
        le32(h, r.crc);
        le32(h, low32(r.comp));
        le32(h, low32(r.size));
        le16(h, static_cast<std::uint16_t>(r.name.size()));
        le16(h, static_cast<std::uint16_t>(extra.size()));
        le16(h, 0);  // comment
        le16(h, 0);  // disk
        le16(h, 0);  // internal attributes
        le32(h, 0100644u << 16);
        le32(h, low32(r.offset));
        h += r.name;
        h += extra;
        put(h.data(), h.size());
    }
    const std::uint64_t cd_size = written_ - cd_offset;
    const std::uint64_t n = records_.size();
    std::string e;
    if (n >= 0xFFFF || cd_offset >= kMax32 || cd_size >= kMax32) {
        const std::uint64_t at = written_;
        le32(e, 0x06064b50);
        // The record's size without its first 12 bytes: 2 + 2 + 4 + 4 for versions and disks, then
        // four 8-byte values, make 44. The locator after it points back to `at`.
        le64(e, 44);
        le16(e, (3 << 8) | 45);
        le16(e, 45);
        le32(e, 0);
        le32(e, 0);
        le64(e, n);
        le64(e, n);
        le64(e, cd_size);
        le64(e, cd_offset);
        le32(e, 0x07064b50);
        le32(e, 0);
        le64(e, at);
        le32(e, 1);
    }
    le32(e, 0x06054b50);
    le16(e, 0);
    le16(e, 0);
    le16(e, static_cast<std::uint16_t>(n >= 0xFFFF ? 0xFFFF : n));
    le16(e, static_cast<std::uint16_t>(n >= 0xFFFF ? 0xFFFF : n));
    le32(e, low32(cd_size));
    le32(e, low32(cd_offset));
    le16(e, 0);
    put(e.data(), e.size());
    records_.clear();
}

}  // namespace k418::api
