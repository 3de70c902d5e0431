/*
 * Implements the platform services with POSIX calls, plus /proc and raw system calls where Linux
 * offers more. Programs are started in three ways that share the argument building: a double fork
 * for detached ones, posix_spawnp with a pipe for captured output, and posix_spawnp in a new
 * session for the browser. Descriptors opened here carry the close-on-exec flag, and each start
 * also closes or marks the others, so children get little more than the standard streams. System
 * errors travel back as text or empty values rather than as exceptions. The priority functions act
 * on the calling thread and say in words what they obtained.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ground/platform.hpp"

// POSIX leaves this declaration to the program. It is handed to each started program so that the
// child sees the current environment.
extern char** environ;

namespace k418::platform {

namespace fs = std::filesystem;

namespace {

// Closes every descriptor from 3 up except keep; async-signal-safe.
void close_other_fds(int keep) {
#ifdef SYS_close_range
    // Nothing above the standard streams has to be spared, so a single range covers it.
    if (keep < 3) {
        if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
    } else {
        // The kept descriptor splits the range in two: keep = 7 closes 3 to 6, then 8 and up. For
        // keep = 3 the lower range would run from 3 to 2, which the kernel rejects, so it is
        // skipped.
        bool ok = true;
        if (keep > 3 && syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U) != 0)
            ok = false;
        if (ok && syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0) return;
    }
#endif
    // Reached when the kernel lacks the range call or refuses it. sysconf gives -1 for "no limit";
    // the cap keeps a huge limit from turning into millions of close calls.
    long maxfd = sysconf(_SC_OPEN_MAX);
    if (maxfd < 0 || maxfd > 65536) maxfd = 65536;
    for (int fd = 3; fd < maxfd; ++fd)
        if (fd != keep) ::close(fd);
}

// Children get the standard descriptors and nothing else: a descriptor of
// ours that a long-lived child (a browser) inherits would outlive this
// process, and a listening socket among them would keep its port taken.
void add_close_others(posix_spawn_file_actions_t* fa) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // File actions run in the order they were added, so callers add this one last: the pipe end
    // must already be copied onto descriptor 1 when it gets closed.
    posix_spawn_file_actions_addclosefrom_np(fa, 3);
#else
    // No close-from action: mark every descriptor from 3 up close-on-exec
    // (none of ours is meant for a child anyway).
    (void)fa;
    if (DIR* d = opendir("/proc/self/fd")) {
        // The listing contains the descriptor that reads it, which closedir still needs. The
        // entries "." and ".." convert to 0 and fall out with the test for 3 and up.
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            int fd = std::atoi(e->d_name);
            if (fd >= 3 && fd != own) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
        }
        closedir(d);
    }
#endif
}

// True means that all n bytes arrived; end of file or an error before that gives false.
// spawn_detached relies on this difference to tell a started program from a failed one.
bool read_full(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The pointers lead into the strings of `args`, so that vector has to stay alive and unchanged
// while the result is in use. The null at the end is what exec needs to find the end of the list.
std::vector<char*> c_argv(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

}  // namespace

fs::path executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

std::string os_name() {
    struct utsname u {};
    if (uname(&u) != 0) return "linux";
    std::string s = u.sysname;
    // tolower is undefined for negative values, which a plain char can hold; hence the detour
    // through unsigned char.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> own_host_names() {
    // The size passed is one less than the buffer, so the last byte stays zero even when a long
    // name is cut without a terminator.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return {};
    std::string name = buf;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> names{name};
    // "nas.local" yields both "nas.local" and "nas"; a name without a dot yields itself alone.
    if (auto dot = name.find('.'); dot != std::string::npos && dot > 0)
        names.push_back(name.substr(0, dot));
    return names;
}

// Two pipes report back: one brings the grandchild's pid, the other the errno of a failed chdir or
// exec. A successful exec closes the second through its close-on-exec flag, so end of file there
// means success.
SpawnResult spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                           const fs::path& workdir) {
    // All strings are built before the fork. In a process with several threads the child may make
    // just async-signal-safe calls until exec, and allocating memory is not one of them.
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto argv = c_argv(argv_s);
    std::string prog = program.string();
    std::string dir = workdir.string();

    // Double fork: the intermediate child exits at once and is reaped here,
    // the grandchild is adopted by init, so it never lingers as a zombie.
    int pid_pipe[2], err_pipe[2];
    if (pipe2(pid_pipe, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        // Saved at once because the close calls below may overwrite errno.
        int e = errno;
        ::close(pid_pipe[0]);
        ::close(pid_pipe[1]);
        return {-1, std::strerror(e)};
    }
    pid_t mid = fork();
    if (mid < 0) {
        int e = errno;
        for (int fd : {pid_pipe[0], pid_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        return {-1, std::strerror(e)};
    }
    if (mid == 0) {
        // A freshly forked process leads no group, so setsid can succeed. The grandchild belongs
        // to the new session without leading it and therefore cannot pick up a controlling
        // terminal by opening one.
        setsid();
        pid_t child = fork();
        if (child == 0) {
            // Ignored signals and the signal mask survive an exec, so both are reset for the new
            // program.
            signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            close_other_fds(err_pipe[1]);
            int e = 0;
            // The folder changes before the exec, so a relative program path is looked up from
            // `workdir`. An empty `workdir` keeps the current folder.
            if (!dir.empty() && chdir(dir.c_str()) != 0) e = errno;
            if (e == 0) {
                execve(prog.c_str(), argv.data(), environ);
                e = errno;
            }
            // Execution gets here after a failure alone, since a successful execve does not
            // return.
            ssize_t w = ::write(err_pipe[1], &e, sizeof e);
            (void)w;
            // _exit skips the exit handlers and the flushing of stdio buffers, both of which are
            // copies of the parent's.
            _exit(127);
        }
        // Sent even when the second fork failed; the parent then reads -1 and reports it.
        ssize_t w = ::write(pid_pipe[1], &child, sizeof child);
        (void)w;
        _exit(child < 0 ? 1 : 0);
    }
    ::close(pid_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's own write ends had to be closed first: while it held one, the reads below could
    // wait forever for an end of file.
    pid_t child = -1;
    bool got_pid = read_full(pid_pipe[0], &child, sizeof child);
    ::close(pid_pipe[0]);
    int status = 0;
    while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    int child_errno = 0;
    // Blocks until the exec has succeeded or the error number has arrived, so the caller learns
    // the outcome of the start itself.
    bool exec_failed = read_full(err_pipe[0], &child_errno, sizeof child_errno);
    ::close(err_pipe[0]);
    if (!got_pid || child < 0) return {-1, "fork failed"};
    if (exec_failed) return {-1, std::string(std::strerror(child_errno)) + ": '" + prog + "'"};
    return {static_cast<long>(child), ""};
}

std::optional<bool> process_running(long pid) {
    // kill gives zero and negative numbers a different meaning, namely whole process groups, so
    // they are turned away before the call.
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
        // A zombie still answers kill(); look at its state.
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE* f = std::fopen(path, "re");
        if (!f) return true;
        char buf[512] = {0};
        std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        std::string s(buf, n);
        // The line reads "pid (name) state ...", and the name may itself hold spaces and
        // parentheses. Counting from the last ")" copes with that: in "812 (a) b) Z 1" the state Z
        // stands two characters after it.
        auto close_paren = s.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < s.size())
            return s[close_paren + 2] != 'Z';
        return true;
    }
    if (errno == ESRCH) return false;
    // No permission to signal the process still proves that it exists.
    if (errno == EPERM) return true;
    return std::nullopt;
}

// Needs at least one entry in `argv_in`, the program's name. Output is read to its end before the
// child is waited for; the other way round, a child that fills the pipe would block while this
// side waits for it.
RunResult run_capture(const std::vector<std::string>& argv_in) {
    RunResult res;
    std::vector<std::string> argv_s = argv_in;
    auto argv = c_argv(argv_s);
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        res.error = std::strerror(errno);
        return res;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy on descriptor 1 does not inherit the close-on-exec flag, so it survives the exec
    // while the original pipe ends do not.
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    add_close_others(&fa);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    // posix_spawnp returns the error number directly, so errno is not consulted.
    if (rc != 0) {
        ::close(out_pipe[0]);
        res.error = std::string(std::strerror(rc)) + ": '" + argv_s[0] + "'";
        return res;
    }
    char buf[4096];
    // Ends when the last holder of the write end closes it, which includes any process the child
    // has passed its output to.
    while (true) {
        ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        res.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal is reported the way shells do it: signal 9 gives 137.
    res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return res;
}

std::optional<std::string> open_browser(const std::string& url) {
    std::vector<std::string> argv_s{"xdg-open", url};
    auto argv = c_argv(argv_s);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    add_close_others(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // In a session of its own the browser is not reached by signals from this program's terminal,
    // such as an interrupt from the keyboard.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "xdg-open", &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::string("xdg-open: ") + std::strerror(rc);
    // xdg-open normally hands over and ends at once; give it a few seconds
    // to report a failure, and reap it later if it keeps running.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Checked every 20 ms, so the caller is held up for about five seconds at most.
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
            return "xdg-open ended with status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        // The child can no longer be waited for, so its status cannot be known; the start itself
        // had worked, and that counts as success.
        if (r < 0 && errno != EINTR) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The pid is captured by value because this function returns before the thread ends. Without
    // the wait, the finished child would remain as a zombie.
    std::thread([pid] {
        int status;
        waitpid(pid, &status, 0);
    }).detach();
    return std::nullopt;
}

InputFile open_read(const fs::path& p, std::string& error) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // With O_NOFOLLOW, a link as the last part of the path makes open fail with ELOOP, which gets
    // its own message.
    if (fd < 0) {
        const int e = errno;
        error = e == ELOOP ? "lien symbolique refusé" : std::generic_category().message(e);
        return nullptr;
    }
    struct stat st {};
    // The open descriptor is examined rather than the path, so the answer concerns the very file
    // that will be read. `st` starts zeroed, which keeps the S_ISDIR test below meaningful when
    // fstat fails.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? std::generic_category().message(EISDIR)
                                    : "pas un fichier ordinaire";
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here on the stream owns the descriptor and closes it; after a failure it still has to
    // be closed by hand.
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        error = std::generic_category().message(errno);
        ::close(fd);
        return nullptr;
    }
    return InputFile(f);
}

// Seconds and nanoseconds are joined into one count: 2 s and 5 ns become 2000000005.
std::optional<FileStamp> file_stamp(std::FILE* f) {
    struct stat st {};
    if (::fstat(::fileno(f), &st) != 0) return std::nullopt;
    return FileStamp{
        static_cast<std::uint64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// With O_APPEND the kernel moves to the end of the file at each write, so several writers do not
// overwrite one another. The process's umask narrows the 0666 mode.
OutputFile open_append(const fs::path& p, std::string& error) {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = std::generic_category().message(errno);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "ab");
    if (!f) {
        error = std::generic_category().message(errno);
        ::close(fd);
        return nullptr;
    }
    return OutputFile(f);
}

fs::path link_target(const fs::path& path) {
    fs::path p = path;
    // A bounded walk: a loop of links ends as the path reached so far.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        // symlink_status looks at the link itself, not at its target. A missing file is no link,
        // so a dangling chain ends with the missing path.
        if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) break;
        fs::path t = fs::read_symlink(p, ec);
        if (ec) break;
        // A relative target counts from the folder of its link: /srv/log pointing to data/log
        // leads to /srv/data/log.
        p = t.is_absolute() ? t : p.parent_path() / t;
    }
    return p;
}

std::optional<std::string> replace_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::string(std::strerror(errno));
    // The rename is only durable once the folder's entry is on disk.
    fs::path dir = to.parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return std::nullopt;
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    // EINVAL means that the file system cannot sync a folder, which is not treated as a failure.
    // Any other error is returned although `to` has already been replaced, so the caller must not
    // assume that the old file is still there.
    if (rc != 0 && err != EINVAL) return std::string(std::strerror(err));
    return std::nullopt;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

void show_error_message(const std::string& title, const std::string& text) {
    // No desktop dialog here: the log file and the console hold the record.
    // Only a terminal gets the text a second time, set apart.
    if (isatty(2)) std::fprintf(stderr, "\n%s: %s\n\n", title.c_str(), text.c_str());
}

std::string raise_thread_priority() {
#ifdef __linux__
    sched_param sp{};
    // The lowest real-time priority is enough, since a SCHED_FIFO thread runs ahead of those under
    // the normal policy.
    sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // Pid 0 is the calling thread; the flag keeps threads it creates normal.
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) == 0)
        return "real-time (SCHED_FIFO " + std::to_string(sp.sched_priority) + ")";
    auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // Fallback when real-time scheduling is refused: a negative nice value, which may be refused
    // as well.
    if (setpriority(PRIO_PROCESS, tid, -5) == 0) return "nice -5";
#else
    sched_param sp{};
    sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0)
        return "real-time (SCHED_FIFO)";
#endif
    return "normal (no higher priority permitted)";
}

// The affinity mask can be smaller than the machine, for instance when the process is pinned to
// some CPUs. hardware_concurrency may return 0 for "unknown", hence the floor of 1.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string lower_thread_priority() {
#ifdef __linux__
    // On Linux the nice value is per thread, named by its id.
    auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // getpriority can return -1 as a genuine nice value, so errno is cleared before the call and
    // tells the two cases apart.
    errno = 0;
    int cur = getpriority(PRIO_PROCESS, tid);
    // 19 is the weakest nice value, so the step of 5 is capped: 0 becomes 5, 17 becomes 19.
    if (errno == 0 && setpriority(PRIO_PROCESS, tid, std::min(cur + 5, 19)) == 0)
        return "nice " + std::to_string(std::min(cur + 5, 19));
#endif
    return "normal";
}

}  // namespace k418::platform
