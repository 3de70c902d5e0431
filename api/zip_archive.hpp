// An in-memory ZIP archive, every entry compressed with DEFLATE.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The same archive written to a file, for archives that can be large: a
// file's entry is read from its file only while the archive is written, a
// block at a time, so memory stays small whatever the files' sizes. The
// bytes are those ZipArchive gives for the same entries.
class ZipFileWriter {
  public:
    explicit ZipFileWriter(const std::filesystem::path& target);  // throws std::runtime_error
    ~ZipFileWriter();
    ZipFileWriter(const ZipFileWriter&) = delete;
    ZipFileWriter& operator=(const ZipFileWriter&) = delete;

    // A text entry held in memory. Throws on failure.
    void add(const std::string& name, std::string bytes, std::optional<std::time_t> mtime = {});
    // An entry holding the first `size` bytes of the file. Throws on failure.
    void add_file(const std::string& name, const std::filesystem::path& file, std::uint64_t size,
                  std::optional<std::time_t> mtime = {});

    // A file entry that could not be read while the archive was written.
    struct Unreadable {
        std::size_t entry;  // its place among the entries, from 0
        std::string error;
    };
    // Writes the archive to the target. When a file entry cannot be read
    // the target is not written and that entry is named. Throws on any
    // other failure. The writer takes no entry after this.
    std::optional<Unreadable> finish();

    struct FileEntry;

  private:
    void configure(const std::string& name, zip_source* s, std::optional<std::time_t> mtime);
    zip* za_ = nullptr;
    std::deque<std::string> contents_;
    std::vector<std::unique_ptr<FileEntry>> files_;
    std::size_t entries_ = 0;
};

}  // namespace k418::api
