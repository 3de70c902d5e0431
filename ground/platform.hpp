// The few operating-system services the programs need beyond the standard
// library: the executable's path, child processes, the default browser.
// POSIX in platform_posix.cpp, Windows in platform_win.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace k418::platform {

// The running executable's full path (empty when it cannot be found).
std::filesystem::path executable_path();

// The file that path finally names, symbolic links followed (a relative
// target taken from its link's folder). The path itself when it is no link
// or the link cannot be read; a dangling link gives its missing target.
std::filesystem::path link_target(const std::filesystem::path& path);

// Renames from over to (in the same folder), replacing it in one step, and
// makes the rename durable (POSIX: the folder synced; Windows:
// MOVEFILE_WRITE_THROUGH). The error text on failure.
std::optional<std::string> replace_file(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// An error's text as UTF-8. On Windows a system error (GetLastError,
// Winsock) is read from the wide message table: the standard library's
// message() gives it in the ANSI code page.
std::string error_text(const std::error_code& ec);

// Lower-case name of the operating system: "linux", "windows", ...
std::string os_name();

// The machine's own host names as it knows them without asking a name
// server (POSIX: gethostname; Windows: the DNS host name, its full name and
// the NetBIOS name), lower case, each also by its first label.
std::vector<std::string> own_host_names();

// Opens the user's default browser on the address; the error text on failure.
std::optional<std::string> open_browser(const std::string& url);

// Tells the operator of a failure that ends the program (a message box on
// Windows; elsewhere the standard error when it is a terminal). Returns once
// it has been shown.
void show_error_message(const std::string& title, const std::string& text);

struct SpawnResult {
    long pid = -1;
    std::string error;  // empty on success
};
// Starts a program detached: its own session (no console or window on
// Windows), the given working folder, the environment and standard streams
// inherited, no other descriptor or handle inherited. It outlives this
// process and never lingers as a zombie.
SpawnResult spawn_detached(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& workdir);

// Whether a process started by spawn_detached still runs.
// nullopt when that cannot be told.
std::optional<bool> process_running(long pid);

struct RunResult {
    int exit_code = -1;
    std::string out;    // standard output: as bytes; on Windows converted to UTF-8 from
                        // the console code page the child wrote in
    std::string error;  // non-empty when the program could not be run
};
// Runs argv[0] (looked up on PATH) without a shell to its end; standard
// output captured, standard error discarded, no other descriptor or handle
// inherited. Blocks the calling thread.
RunResult run_capture(const std::vector<std::string>& argv);

// Paths from and to UTF-8 text. Every path built from configuration,
// command-line or environment text goes through these: on Windows
// fs::path(std::string) reads the ANSI code page, and an ANSI open (fopen,
// std::ifstream of a std::string) cannot name most folders at all. Open
// files through the fs::path these give (std::ifstream(fs::path) opens the
// wide name).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& p);

// A file opened for reading, closed when dropped.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;
// Opens a regular file for reading in binary mode: never through a link at
// its last part, never a FIFO, device or folder (the open itself does not
// wait for a writer), and not inherited by children. Null with the reason
// in `error` otherwise.
InputFile open_read(const std::filesystem::path& p, std::string& error);
// Size and last write time of an open file (the validators of a served
// file); nullopt when the system does not tell.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // since 1970-01-01 UTC
};
std::optional<FileStamp> file_stamp(std::FILE* f);

// A file opened for appending in binary mode (created when missing): every
// write lands at its end, and children do not inherit it. Null with the
// reason in `error` otherwise.
using OutputFile = std::unique_ptr<std::FILE, FileCloser>;
OutputFile open_append(const std::filesystem::path& p, std::string& error);
// Writes all of `bytes` and flushes; the reason when that fails.
std::optional<std::string> write_all(std::FILE* f, std::string_view bytes);

// Environment variables as UTF-8 (Windows: the wide environment, which
// children inherit). nullopt when unset.
std::optional<std::string> get_env(const char* name);
void set_env(const char* name, const std::string& value);

// The user's own folder for the program's state, for when the program folder
// cannot be written: %LOCALAPPDATA%\K418Monitor on Windows, else
// $XDG_STATE_HOME/K418Monitor or ~/.local/state/K418Monitor. Not created.
std::filesystem::path user_state_dir();

// Whether a file can be created in the folder (tried with a probe file).
bool folder_writable(const std::filesystem::path& dir);

// Where the log files go: the program folder when it can be written, else
// user_state_dir() (created). `moved` is true for the latter.
struct LogHome {
    std::filesystem::path dir;
    bool moved = false;
};
LogHome choose_log_home(const std::filesystem::path& program_dir);

// Runs the calling thread ahead of the program's other threads: POSIX a
// real-time policy where permitted (threads it starts later get the normal
// one), else a higher priority; Windows above normal. Says what it got.
std::string raise_thread_priority();
// Runs the calling thread behind the others: niced on POSIX, below normal
// on Windows. Says what it got.
std::string lower_thread_priority();
// The CPUs the process may run on (its affinity; Windows: the machine's), at
// least 1: threads beyond them only switch in and out of the same CPU.
unsigned usable_cpus();

}  // namespace k418::platform

namespace k418 {
// The folder of the program's own resource files (web/ lives there): the
// executable's folder.
std::filesystem::path backend_dir();
}  // namespace k418
