#include "recording/locked_append.hpp"

#include <system_error>

#include "ground/platform.hpp"
#include "ground/timeutil.hpp"
#include "recording/layout.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace k418 {

namespace fs = std::filesystem;

namespace {

std::string failure(const std::error_code& ec, const fs::path& p) {
    return platform::error_text(ec) + ": '" + p.string() + "'";
}

std::string locked_text(const fs::path& p) {
    return "file locked by another program: '" + p.string() + "'";
}

// Creates the file's folder; the error text when that fails.
std::string make_parent(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    return ec ? "the logging folder cannot be created: " + failure(ec, parent) : std::string();
}

// Lets headers compare equal whatever their line ends: "a,b\r\n" and "a,b\n" both become "a,b".
// The result is a view into the argument and lasts no longer than its text.
std::string_view without_line_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A first line of the file at most this long is compared with the header;
// anything longer is not a header of ours.
constexpr std::size_t kHeaderReadLimit = 1 << 20;

fs::path free_rotated_path(const fs::path& path, double change_epoch) {
    for (int n = 0;; ++n) {
        fs::path target = RecordingLayout::rotated_path(path, change_epoch, n);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(target, ec))) return target;
    }
}

}  // namespace

AppendFile::~AppendFile() { close(); }

#ifdef _WIN32

namespace {

std::error_code last_error() {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

bool is_busy(DWORD e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION; }

HANDLE open_for_append(const fs::path& path) {
    // Shared for reading and writing, so readers of the export routes and
    // other appenders may hold the file too; a program that opened it without
    // sharing makes this fail, and the rows wait.
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool write_all(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        // WriteFile takes a 32-bit length, so data above 1 GiB goes out in pieces; 2.5 GiB takes
        // at least three calls.
        DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD done = 0;
        if (!WriteFile(h, data.data(), chunk, &done, nullptr)) return false;
        data.remove_prefix(done);
    }
    return true;
}

// Returns the first line with its line feed, or the whole text when there is none within the
// limit. It moves the file pointer, so append has to seek to the end before writing.
std::string first_line(HANDLE h) {
    std::string out;
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return out;
    char buf[4096];
    while (out.size() < kHeaderReadLimit) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr) || got == 0) break;
        std::string_view chunk(buf, got);
        auto nl = chunk.find('\n');
        out.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
        if (nl != std::string_view::npos) break;
    }
    return out;
}

// Whether the file's last line has no line end (a power cut in the middle of
// a row): the next row then has to begin on a line of its own.
bool cut_short(HANDLE h, LARGE_INTEGER size) {
    LARGE_INTEGER last{};
    last.QuadPart = size.QuadPart - 1;
    char c = '\n';
    DWORD got = 0;
    bool read = SetFilePointerEx(h, last, nullptr, FILE_BEGIN) &&
                ReadFile(h, &c, 1, &got, nullptr) && got == 1;
    LARGE_INTEGER zero{};
    SetFilePointerEx(h, zero, nullptr, FILE_END);
    return read && c != '\n';
}

}  // namespace

void AppendFile::close() { path_.clear(); }

AppendResult AppendFile::append(const fs::path& path, std::string_view header,
                                std::string_view rows, double change_epoch) {
    AppendResult res;
    for (int attempt = 0; attempt < 3; ++attempt) {
        HANDLE h = open_for_append(path);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND) {
            if (auto err = make_parent(path); !err.empty()) return {AppendResult::failed, err, {}};
            h = open_for_append(path);
        }
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            res.kind = is_busy(e) ? AppendResult::busy : AppendResult::failed;
            res.error = failure(last_error(), path);
            return res;
        }
        OVERLAPPED whole{};
        bool locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                 MAXDWORD, MAXDWORD, &whole) != 0;
        if (!locked && GetLastError() == ERROR_LOCK_VIOLATION) {
            CloseHandle(h);
            res.kind = AppendResult::busy;
            res.error = locked_text(path);
            return res;
        }
        auto release = [&] {
            if (locked) UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
            CloseHandle(h);
        };
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(h, &size)) {
            res = {AppendResult::failed, failure(last_error(), path), res.renamed};
            release();
            return res;
        }
        if (size.QuadPart != 0 && without_line_end(first_line(h)) != without_line_end(header)) {
            release();
            fs::path target = free_rotated_path(path, change_epoch);
            if (!MoveFileExW(path.c_str(), target.c_str(), 0)) {
                DWORD e = GetLastError();
                res.kind = is_busy(e) ? AppendResult::busy : AppendResult::failed;
                res.error = failure(last_error(), path);
                return res;
            }
            res.renamed = target;
            continue;
        }
        LARGE_INTEGER zero{};
        bool ok = SetFilePointerEx(h, zero, nullptr, FILE_END) &&
                  (size.QuadPart != 0 || write_all(h, header)) &&
                  (size.QuadPart == 0 || !cut_short(h, size) || write_all(h, "\r\n")) &&
                  write_all(h, rows);
        if (!ok) {
            res.kind = AppendResult::failed;
            res.error = failure(last_error(), path);
            // Never leave half a row for the readers.
            SetFilePointerEx(h, size, nullptr, FILE_BEGIN);
            SetEndOfFile(h);
        }
        FlushFileBuffers(h);
        release();
        path_ = path;
        return res;
    }
    return {AppendResult::failed,
            "the file kept changing under the logger: '" + path.string() + "'", res.renamed};
}

#else

namespace {

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

int open_for_append(const fs::path& path) {
    int fd;
    // Read access for the header check; O_APPEND keeps every write at the end.
    do fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// write may accept only part of the data, so the loop goes on with the rest; a signal that
// interrupts it before any byte is written just means another try.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// pread takes its own position and leaves the descriptor's offset alone, so at has to advance by
// hand after each chunk without a line feed.
std::string first_line(int fd) {
    std::string out;
    char buf[4096];
    off_t at = 0;
    while (out.size() < kHeaderReadLimit) {
        ssize_t got = ::pread(fd, buf, sizeof buf, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(got));
        auto nl = chunk.find('\n');
        out.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
        if (nl != std::string_view::npos) break;
        at += got;
    }
    return out;
}

// Whether the file's last line has no line end (a power cut in the middle of
// a row): the next row then has to begin on a line of its own.
bool cut_short(int fd, off_t size) {
    char c = '\n';
    ssize_t got;
    do got = ::pread(fd, &c, 1, size - 1);
    while (got < 0 && errno == EINTR);
    return got == 1 && c != '\n';
}

}  // namespace

// Forgets the known header too, since the next file opened may have another one. With fd_ at -1 a
// second call closes nothing, so the destructor may follow an explicit close.
void AppendFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
    header_known_ = false;
}

AppendResult AppendFile::append(const fs::path& path, std::string_view header,
                                std::string_view rows, double change_epoch) {
    AppendResult res;
    auto same_file = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The kept descriptor serves only while the path still names its file
        // (not deleted, renamed or replaced meanwhile).
        if (fd_ >= 0 && (path != path_ || !same_file())) close();
        if (fd_ < 0) {
            // The descriptor freed just above is the one taken here.
            int fd = open_for_append(path);
            if (fd < 0 && errno == ENOENT) {
                if (auto err = make_parent(path); !err.empty())
                    return {AppendResult::failed, err, res.renamed};
                fd = open_for_append(path);
            }
            if (fd < 0) return {AppendResult::failed, failure(errno_code(), path), res.renamed};
            struct stat st {};
            ::fstat(fd, &st);
            fd_ = fd;
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            path_ = path;
            header_known_ = false;
        }

        int rc;
        do rc = ::flock(fd_, LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
        if (rc != 0 && errno == EWOULDBLOCK)
            return {AppendResult::busy, locked_text(path), res.renamed};
        // Any other failure to lock (a file system without locks) is ignored.
        bool locked = rc == 0;
        auto unlock = [&] {
            if (locked) ::flock(fd_, LOCK_UN);
        };
        // Renamed or removed by another writer while we waited for the lock.
        if (!same_file()) {
            unlock();
            close();
            continue;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            res = {AppendResult::failed, failure(errno_code(), path), res.renamed};
            unlock();
            return res;
        }
        if (st.st_size == 0) {
            header_known_ = false;
        } else if (!header_known_) {
            file_header_ = first_line(fd_);
            header_known_ = true;
        }
        if (st.st_size != 0 && without_line_end(file_header_) != without_line_end(header)) {
            // Another set of columns: the old file keeps its true header under
            // a dated name, renamed while we hold its lock.
            fs::path target = free_rotated_path(path, change_epoch);
            if (::rename(path.c_str(), target.c_str()) != 0) {
                res = {AppendResult::failed, failure(errno_code(), path), res.renamed};
                unlock();
                return res;
            }
            res.renamed = target;
            unlock();
            close();
            continue;
        }
        bool ok = (st.st_size != 0 || write_all(fd_, header)) &&
                  (st.st_size == 0 || !cut_short(fd_, st.st_size) || write_all(fd_, "\r\n")) &&
                  write_all(fd_, rows);
        if (!ok) {
            res.kind = AppendResult::failed;
            res.error = failure(errno_code(), path);
            // Never leave half a row for the readers.
            if (::ftruncate(fd_, st.st_size) != 0) {
            }
        } else {
            file_header_.assign(header);
            header_known_ = true;
        }
        ::fsync(fd_);
        unlock();
        return res;
    }
    return {AppendResult::failed,
            "the file kept changing under the logger: '" + path.string() + "'", res.renamed};
}

#endif

}  // namespace k418
