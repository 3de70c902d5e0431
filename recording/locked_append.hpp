// Durable appends of whole rows to a shared CSV file: exclusive advisory lock
// (never waited for: a file held by someone else is reported busy and the
// caller retries later), header when the file is new or empty, a file whose
// header is another one renamed aside first, flush and sync. Blocking; used by
// the logger's writer thread only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace k418 {

struct AppendResult {
    enum Kind { written, busy, failed };
    Kind kind = written;
    std::string error;              // busy or failed: why
    std::filesystem::path renamed;  // set when an old file was renamed aside
};

class AppendFile {
  public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Appends `rows` (whole rows, each ending CR LF) to `path` as one write.
    // A new or empty file first gets `header`; a file whose first line is
    // another header is renamed to RecordingLayout::rotated_path(path, change_epoch, n) and a
    // new one begins. A write that fails part-way is cut back, so readers
    // never see half a row. The folder is created with its parents.
    //
    // On POSIX the descriptor stays open between appends (the path is
    // checked against it every time), so recording needs no free descriptor
    // once it runs. On Windows the file is opened for each append: handles
    // are not scarce there, and a file kept open would stop the operator
    // from renaming it or opening it in a spreadsheet.
    AppendResult append(const std::filesystem::path& path, std::string_view header,
                        std::string_view rows, double change_epoch);
    void close();

  private:
    std::filesystem::path path_;
    std::string file_header_;  // the open file's first line, CR LF included, once known
    bool header_known_ = false;
#ifndef _WIN32
    int fd_ = -1;
    unsigned long long dev_ = 0, ino_ = 0;
#endif
};

}  // namespace k418
