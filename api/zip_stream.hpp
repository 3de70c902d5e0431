// A ZIP archive produced as it is sent: nothing of it is kept but the entry
// under way and the central directory's records, so an archive needs no
// temporary file whatever its size, and a client that stops reading only
// stops its production. Every entry is DEFLATE-compressed, with its CRC and
// sizes in a data descriptor after its data; ZIP64 records where sizes,
// offsets or the number of entries need them.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace k418::api {

class ZipStream {
  public:
    ZipStream();  // throws std::runtime_error
    ~ZipStream();
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    // Starts an entry (the previous one must be ended). `large`: its data
    // may reach 4 GiB, which needs ZIP64 sizes from the local header on.
    void begin(const std::string& name, std::time_t mtime, bool large = false);
    void write(std::string_view bytes);
    // Throws when an entry not said to be large reached 4 GiB.
    void end();
    // The central directory and the end records.
    void finish();

    // What was produced since the last take.
    std::string take() { return std::exchange(out_, {}); }
    std::size_t pending() const { return out_.size(); }

  private:
    struct Deflater;
    struct Record {
        std::string name;
        std::uint16_t time, date;
        std::uint32_t crc;
        std::uint64_t comp, size, offset;
        bool zip64;
    };
    void put(const void* p, std::size_t n);
    void deflate_into(int flush);
    std::unique_ptr<Deflater> z_;
    std::vector<Record> records_;
    Record cur_{};
    bool open_ = false;
    std::uint64_t written_ = 0;  // bytes of the archive so far
    std::string out_;
};

}  // namespace k418::api
