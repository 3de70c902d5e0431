// An in-memory ZIP archive, every entry compressed with DEFLATE.
#pragma once

#include <ctime>
#include <deque>
#include <optional>
#include <string>

struct zip;
struct zip_source;

namespace k418::api {

class ZipArchive {
  public:
    ZipArchive();  // throws std::runtime_error
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Adds an entry holding the bytes; names must be unique. Throws on failure.
    void add(const std::string& name, std::string bytes, std::optional<std::time_t> mtime = {});
    // The archive's bytes; the archive takes no entry after this. Throws on failure.
    std::string finish();

  private:
    zip_source* src_ = nullptr;
    zip* za_ = nullptr;
    std::deque<std::string> contents_;  // must live until the archive is written
};

}  // namespace k418::api
