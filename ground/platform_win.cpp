/*
 * Provides the Windows side of the platform services: paths, environment, child processes, files
 * and thread priority, with UTF-8 text towards the program and UTF-16 towards the system. Strings
 * cross over through wide and utf8, and failed system calls mostly become readable text through
 * win_error. Two functions start programs from the same command_line: spawn_detached leaves the
 * child running and files its handle in children, where process_running looks first, while
 * run_capture waits and returns the output. children_mutex guards that map; inherit_mutex covers
 * the stretch of run_capture in which inheritable handles are open. open_read moves a checked
 * handle into a FILE, which file_stamp can then be asked about.
 */
#include <windows.h>
// after windows.h
#include <objbase.h>
#include <shellapi.h>
// after windows.h
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "ground/platform.hpp"

namespace k418::platform {

namespace fs = std::filesystem;

namespace {

// Two passes: without a buffer the call returns the length in UTF-16 units, then it fills a string
// of that size. The length is given explicitly, so no terminator is counted and embedded nulls
// survive.
std::wstring wide(const std::string& s) {
    // The conversion call treats a length of 0 as an error, so the empty string is answered here.
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The same two passes in the other direction. An unpaired surrogate, which a Windows file name may
// hold, becomes a replacement character and does not convert back.
std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

// The system's text for the code, trailing blanks and line ends removed.
std::wstring system_message(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
    // cast; LocalFree has to release it. IGNORE_INSERTS leaves marks such as %1 alone, since no
    // arguments are passed for them.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring msg = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L' '))
        msg.pop_back();
    return msg;
}

// "[WinError 2] The system cannot find the file specified", the way Windows
// users see failures of this kind.
std::string win_error(DWORD code) {
    std::wstring msg = system_message(code);
    std::string text = "[WinError " + std::to_string(code) + "]";
    // A code the system has no text for yields just the bracketed number.
    if (!msg.empty()) text.append(" ").append(utf8(msg));
    return text;
}

// One argument as the C runtime's parser reads it back: quotes around
// blanks, backslashes doubled only before a quote.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
    // An empty cmd means this is the first argument, so no separator. Even an empty first argument
    // leaves its two quotes behind, and the next one still gets its blank.
    if (!cmd.empty()) cmd += L' ';
    // An empty argument has to be quoted or it would vanish from the line. Without blanks or
    // quotes, backslashes are literal to the parser and the text can go in unchanged.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    // Backslashes are held back as a count, because how many to write depends on the character
    // after them.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n + 1, the last one escaping the quote: a\"b is
        // written a\\\"b. Before another character they keep their number.
        if (c == L'"')
            cmd.append(backslashes * 2 + 1, L'\\');
        else
            cmd.append(backslashes, L'\\');
        backslashes = 0;
        cmd += c;
    }
    cmd.append(backslashes * 2, L'\\');
    cmd += L'"';
}

// The program goes first because the child reads the first item as its argv[0].
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    std::wstring cmd;
    append_quoted(cmd, program);
    for (const auto& a : args) append_quoted(cmd, wide(a));
    return cmd;
}

// Handles of the children spawn_detached started, kept so that their process
// ids cannot be reused while we may still ask about them.
std::mutex children_mutex;
// Keyed by process id. The map owns the handles; take children_mutex before touching it.
std::map<long, HANDLE> children;

// Inheritable handles exist only between their creation and the child's
// start: one child at a time, so that no child picks up another's pipe.
std::mutex inherit_mutex;

// Sole owner of a kernel handle, closed on destruction, so the early returns in run_capture need
// no cleanup. Both failure values, null and INVALID_HANDLE_VALUE, are held as null, and one test
// of get() covers them.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    // For calls that write a handle through a pointer. It does not close a handle already held, so
    // use it on an empty object.
    HANDLE* out() { return &h_; }
    // Closes the old handle before taking over the new one; passing the handle already held would
    // store a closed one.
    void set(HANDLE h) {
        reset();
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

// Console programs write in their console's code page: the OEM code page for
// the new console of a child without a window.
std::optional<std::string> console_text_to_utf8(const std::string& bytes, std::string& error) {
    // No output is a valid result; the conversion call would report it as an error.
    if (bytes.empty()) return std::string();
    UINT cp = GetOEMCP();
    // The strict flag makes this first pass fail on bytes that are not valid in the code page. The
    // second pass can then do without it.
    int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(),
                                static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) {
        error = "output is not text in code page " + std::to_string(cp) + ": " +
                win_error(GetLastError());
        return std::nullopt;
    }
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
    return utf8(w);
}

}  // namespace

// Returns an empty path when the name cannot be had.
fs::path executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A cut-off name returns the full buffer size, so a smaller count is what proves that it
        // fitted.
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        // The buffer doubles from 260 characters; after seven doublings it holds 33280, and if
        // that is still too small the search ends.
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

std::string os_name() { return "windows"; }

// Collects the names in lower case without duplicates, adding the part before the first dot. With
// PC1, PC1.lan and PC1 from the three queries, the result is pc1, pc1.lan.
std::vector<std::string> own_host_names() {
    std::vector<std::string> names;
    for (auto kind : {ComputerNamePhysicalDnsHostname, ComputerNamePhysicalDnsFullyQualified,
                      ComputerNamePhysicalNetBIOS}) {
        wchar_t buf[256] = {};
        DWORD n = 255;
        // A kind of name that the system cannot give is skipped, so the list may be shorter or
        // empty. On success n is the length without the terminator.
        if (!GetComputerNameExW(kind, buf, &n) || n == 0) continue;
        std::string name = utf8(std::wstring(buf, n));
        // The cast matters for UTF-8 bytes above 127: as a signed char they would be negative,
        // which tolower does not allow.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto dot = name.find('.');
        for (std::string v : {name, dot != std::string::npos && dot > 0 ? name.substr(0, dot) : ""})
            if (!v.empty() && std::find(names.begin(), names.end(), v) == names.end())
                names.push_back(std::move(v));
    }
    return names;
}

// Goes through UTF-16 because a path built from narrow text would be read in the ANSI code page.
fs::path path_from_utf8(std::string_view text) { return fs::path(wide(std::string(text))); }

std::string path_to_utf8(const fs::path& p) { return utf8(p.native()); }

std::optional<std::string> get_env(const char* name) {
    std::wstring wname = wide(name);
    // The process's own block (what SetEnvironmentVariableW and children see),
    // not the C runtime's narrow copy in the ANSI code page.
    SetLastError(NO_ERROR);  // an empty value also gives 0, without an error
    // Without a buffer the call returns the size needed, terminating null included.
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring v(n, L'\0');
    // Now the count excludes the terminator, and the resize below cuts it off.
    n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
    v.resize(n);
    return utf8(v);
}

void set_env(const char* name, const std::string& value) {
    std::wstring wname = wide(name), wvalue = wide(value);
    SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
    // The C runtime's copies too, for code that still calls getenv.
    _wputenv_s(wname.c_str(), wvalue.c_str());
}

std::string error_text(const std::error_code& ec) {
    // Codes of the system category are Win32 codes here; the others carry their own message texts.
    if (ec.category() != std::system_category()) return ec.message();
    std::wstring msg = system_message(static_cast<DWORD>(ec.value()));
    // As Boost words it, without the final full stop.
    if (!msg.empty() && msg.back() == L'.') msg.pop_back();
    // A code without a system text still gets a message that shows its number.
    if (msg.empty()) return "Unknown error (" + std::to_string(ec.value()) + ")";
    return utf8(msg);
}

// Modal: the calling thread waits here until the user closes the box.
void show_error_message(const std::string& title, const std::string& text) {
    MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

// Returns an empty path when LOCALAPPDATA is missing or empty, so callers have to test for it.
fs::path user_state_dir() {
    if (auto local = get_env("LOCALAPPDATA"); local && !local->empty())
        return path_from_utf8(*local) / L"K418Monitor";
    return {};
}

// An empty optional means success; a string is the reason for the failure.
std::optional<std::string> open_browser(const std::string& url) {
    // Some shell handlers are COM objects: the calling thread needs COM.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // The shell's default handler for the address; above 32 means success.
    auto r = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // A successful initialisation, even on a thread that already had COM, must be paired with one
    // release. A failed one, as when the thread uses another threading model, must not be.
    if (SUCCEEDED(com)) CoUninitialize();
    if (r > 32) return std::nullopt;
    return "ShellExecuteW failed with code " + std::to_string(r);
}

// Returns the child's process id, or -1 with the error text. The child is not waited for.
SpawnResult spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                           const fs::path& workdir) {
    std::wstring prog = program.wstring();
    // Kept in a non-const string because CreateProcessW may write into the command line.
    std::wstring cmd = command_line(prog, args);
    std::wstring dir = workdir.wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No console, no window, no inherited handle: the guard's mutex and
    // socket stay with this process.
    BOOL ok = CreateProcessW(prog.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                             dir.empty() ? nullptr : dir.c_str(), &si, &pi);
    if (!ok) return {-1, win_error(GetLastError())};
    // The thread handle is not needed; the process handle stays open and goes into children.
    CloseHandle(pi.hThread);
    long pid = static_cast<long>(pi.dwProcessId);
    std::lock_guard lk(children_mutex);
    // Without this, overwriting an entry with the same id would leak its handle.
    if (auto it = children.find(pid); it != children.end()) CloseHandle(it->second);
    children[pid] = pi.hProcess;
    return {pid, ""};
}

// True means running, false ended or no such process, and an empty optional that it cannot be
// told.
std::optional<bool> process_running(long pid) {
    if (pid <= 0) return false;
    {
        std::lock_guard lk(children_mutex);
        if (auto it = children.find(pid); it != children.end()) {
            // A process handle becomes signalled when the process ends. A timeout of 0 only looks
            // at the state, so the lock is held briefly.
            DWORD w = WaitForSingleObject(it->second, 0);
            if (w == WAIT_TIMEOUT) return true;
            if (w == WAIT_OBJECT_0) return false;
            return std::nullopt;
        }
    }
    // For a process not in the map the id is opened afresh; SYNCHRONIZE is the right that the wait
    // below needs.
    Handle h(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                         static_cast<DWORD>(pid)));
    if (!h.get()) {
        DWORD e = GetLastError();
        if (e == ERROR_INVALID_PARAMETER) return false;  // no such process
        if (e == ERROR_ACCESS_DENIED) return true;       // exists, not ours to open
        return std::nullopt;
    }
    // Opening can succeed for a process that has ended, as long as someone still holds a handle to
    // it, so its state is checked as well.
    DWORD w = WaitForSingleObject(h.get(), 0);
    if (w == WAIT_TIMEOUT) return true;
    if (w == WAIT_OBJECT_0) return false;
    return std::nullopt;
}

RunResult run_capture(const std::vector<std::string>& argv) {
    RunResult res;
    // The lines below use argv[0] and begin() + 1, which need at least one element.
    if (argv.empty()) {
        res.error = "no program";
        return res;
    }
    std::wstring cmd = command_line(wide(argv[0]), {argv.begin() + 1, argv.end()});
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle read_end, write_end, null_in, null_out, process;
    {
        // Held until the child is started and our copies of its handles are closed. The block ends
        // before the output is read, so a slow child does not hold up the next start.
        std::lock_guard lk(inherit_mutex);
        if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) {
            res.error = win_error(GetLastError());
            return res;
        }
        // The pipe was created with both ends inheritable; the read end is ours alone.
        SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
        // A child that reads its input gets end of file at once instead of waiting, and what it
        // writes to standard error is discarded.
        null_in.set(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
        null_out.set(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, OPEN_EXISTING, 0, nullptr));
        if (!null_in.get() || !null_out.get()) {
            res.error = win_error(GetLastError());
            return res;
        }

        // Only these three handles reach the child, whatever else this
        // process holds as inheritable.
        HANDLE list[3] = {null_in.get(), write_end.get(), null_out.get()};
        SIZE_T size = 0;
        // This call is expected to fail; it is made for the size it stores.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<char> attr_buf(size);
        auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
        // The attribute keeps a pointer to list, which must therefore live until CreateProcessW
        // returns. If this fails, the child is started without the restriction.
        bool have_attrs = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                          UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                    list, sizeof list, nullptr, nullptr);
        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = null_in.get();
        si.StartupInfo.hStdOutput = write_end.get();
        si.StartupInfo.hStdError = null_out.get();
        si.lpAttributeList = have_attrs ? attrs : nullptr;
        PROCESS_INFORMATION pi{};
        // A hidden console of its own: no window flashes up.
        DWORD flags = CREATE_NO_WINDOW | (have_attrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
        // With no application name given, the system takes the program from the command line and
        // searches the usual places, PATH included.
        BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                 nullptr, &si.StartupInfo, &pi);
        // Saved at once, since the cleanup calls below may change the last error.
        DWORD err = GetLastError();
        if (have_attrs) DeleteProcThreadAttributeList(attrs);
        // The child holds its own copies; ours must go for the pipe to end.
        write_end.reset();
        null_in.reset();
        null_out.reset();
        if (!ok) {
            res.error = win_error(err) + ": '" + argv[0] + "'";
            return res;
        }
        CloseHandle(pi.hThread);
        process.set(pi.hProcess);
    }
    std::string bytes;
    char buf[4096];
    // The pipe is drained before the wait: a child blocked on a full pipe would not exit. ReadFile
    // fails once the last write end is closed, and that ends the loop.
    DWORD n = 0;
    while (ReadFile(read_end.get(), buf, sizeof buf, &n, nullptr) && n > 0) bytes.append(buf, n);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    res.exit_code = static_cast<int>(code);
    // Output that cannot be converted leaves out unset and fills error, while the exit code
    // stands.
    if (auto text = console_text_to_utf8(bytes, res.error)) res.out = std::move(*text);
    return res;
}

// Ownership moves from the handle to the descriptor to the FILE, and each failure closes whichever
// holds it at that point. The share flags let others write, rename or delete the file meanwhile.
InputFile open_read(const fs::path& p, std::string& error) {
    // The reparse point itself when it is one (refused below), not its target;
    // the handle is not inheritable (no security attributes).
    HANDLE h =
        CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = win_error(GetLastError());
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Refuses devices and pipes, then directories and reparse points. If the first tests fail,
    // info is still zeroed and the general message is chosen below.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        error = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? "lien symbolique refusé"
                                                                     : "pas un fichier ordinaire";
        CloseHandle(h);
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        error = "descripteur indisponible";
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "rb");
    if (!f) {
        error = "descripteur indisponible";
        _close(fd);  // closes the handle too
        return nullptr;
    }
    return InputFile(f);
}

std::optional<FileStamp> file_stamp(std::FILE* f) {
    // Asks the open handle and not the path, so the stamp belongs to the file being read even if
    // the path now names another.
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return std::nullopt;
    const std::uint64_t ticks = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime;
    constexpr std::int64_t kUnixFrom1601 = 116444736000000000;  // in 100 ns ticks
    // Ticks become nanoseconds since 1970, negative for earlier times: 116444736010000000 is
    // 10000000 ticks past the origin, giving 1000000000 ns, one second.
    return FileStamp{(std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                     (static_cast<std::int64_t>(ticks) - kUnixFrom1601) * 100};
}

OutputFile open_append(const fs::path& p, std::string& error) {
    // _O_NOINHERIT: a child started meanwhile (ping, the browser) must not
    // hold the file open.
    int fd = _wopen(p.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        // _wopen reports through errno, hence the generic category and not win_error.
        error = std::generic_category().message(errno);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "ab");
    if (!f) {
        error = "descripteur indisponible";
        _close(fd);
        return nullptr;
    }
    return OutputFile(f);
}

// Falls back to the given path when it is no link, does not exist or cannot be resolved.
fs::path link_target(const fs::path& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
    // Opened without the reparse flag, so the system follows the link. Access 0 is enough to ask
    // for the name, and BACKUP_SEMANTICS is required for opening directories.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return path;
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED);
    // When the buffer is too small, n is the size needed and not a length; one more try follows
    // with that room.
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED);
    }
    CloseHandle(h);
    if (n == 0 || n >= buf.size()) return path;
    buf.resize(n);
    // "\\?\C:\x" and "\\?\UNC\server\x" back to the usual forms.
    if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        // The eight characters of the prefix give way to two backslashes. This case is tested
        // first because the shorter prefix below matches such names too.
        buf = L"\\\\" + buf.substr(8);
    } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
        buf = buf.substr(4);
    }
    return fs::path(buf);
}

std::optional<std::string> replace_file(const fs::path& from, const fs::path& to) {
    // Without permission to copy, a file move to another volume fails, so both paths have to be on
    // the same one.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return win_error(GetLastError());
    return std::nullopt;
}

// Acts on the calling thread. A refusal is not an error: the returned text just says normal.
std::string raise_thread_priority() {
    if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL)) return "above normal";
    return "normal";
}

// hardware_concurrency may return 0 when the count is unknown; callers get at least 1.
unsigned usable_cpus() { return std::max(1u, std::thread::hardware_concurrency()); }

std::string lower_thread_priority() {
    if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL)) return "below normal";
    return "normal";
}

}  // namespace k418::platform
