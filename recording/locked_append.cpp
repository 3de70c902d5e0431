#include "recording/locked_append.hpp"

#include <system_error>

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
    return ec.message() + ": '" + p.string() + "'";
}

// Creates the file's folder; the error text when that fails.
std::optional<std::string> make_parent(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return std::nullopt;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return failure(ec, parent);
    return std::nullopt;
}

}  // namespace

#ifdef _WIN32

namespace {

std::error_code last_error() {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

HANDLE open_for_append(const fs::path& path) {
    // Shared for reading and writing, so readers of the export routes and
    // other appenders may hold the file too; a program that opened it without
    // sharing makes this fail, and the row is lost.
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool write_all(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD done = 0;
        if (!WriteFile(h, data.data(), chunk, &done, nullptr)) return false;
        data.remove_prefix(done);
    }
    return true;
}

}  // namespace

std::optional<std::string> append_with_header(const fs::path& path, std::string_view header,
                                              std::string_view row) {
    HANDLE h = open_for_append(path);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND) {
        if (auto err = make_parent(path)) return err;
        h = open_for_append(path);
    }
    if (h == INVALID_HANDLE_VALUE) return failure(last_error(), path);

    OVERLAPPED whole{};
    bool locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
    std::optional<std::string> err;
    LARGE_INTEGER size{};
    LARGE_INTEGER zero{};
    if (!GetFileSizeEx(h, &size) || !SetFilePointerEx(h, zero, nullptr, FILE_END)) {
        err = failure(last_error(), path);
    } else {
        bool ok = (size.QuadPart != 0 || write_all(h, header)) && write_all(h, row);
        if (!ok) {
            err = failure(last_error(), path);
            // Never leave half a row for the readers.
            SetFilePointerEx(h, size, nullptr, FILE_BEGIN);
            SetEndOfFile(h);
        }
        FlushFileBuffers(h);
    }
    if (locked) UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(h);
    return err;
}

#else

namespace {

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

int open_for_append(const fs::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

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

}  // namespace

std::optional<std::string> append_with_header(const fs::path& path, std::string_view header,
                                              std::string_view row) {
    int fd = open_for_append(path);
    if (fd < 0 && errno == ENOENT) {
        if (auto err = make_parent(path)) return err;
        fd = open_for_append(path);
    }
    if (fd < 0) return failure(errno_code(), path);

    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    bool locked = rc == 0;

    std::optional<std::string> err;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        err = failure(errno_code(), path);
    } else {
        bool ok = (st.st_size != 0 || write_all(fd, header)) && write_all(fd, row);
        if (!ok) {
            err = failure(errno_code(), path);
            // Never leave half a row for the readers.
            if (::ftruncate(fd, st.st_size) != 0) {
            }
        }
        ::fsync(fd);
    }
    if (locked) ::flock(fd, LOCK_UN);
    ::close(fd);
    return err;
}

#endif

}  // namespace k418
