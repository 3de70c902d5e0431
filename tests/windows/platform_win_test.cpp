// The Windows platform layer and single-instance guard, run under Wine. The
// test program is also its own child: "--child ..." selects a small job.
#include <winsock2.h>
// after winsock2.h
#include <windows.h>
// after windows.h
#include <gtest/gtest.h>
#include <shellapi.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <thread>

#include "ground/config.hpp"
#include "ground/platform.hpp"
#include "launcher/guard.hpp"
#include "launcher/launcher.hpp"
#include "launcher/tray.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string utf8(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

// The arguments as the child's command-line parser sees them.
std::vector<std::string> own_args() {
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) args.push_back(utf8(w[i]));
    LocalFree(w);
    return args;
}

int child_main() {
    auto args = own_args();
    const std::string job = args.size() > 2 ? args[2] : "";
    if (job == "echo-args") {
        for (std::size_t i = 3; i < args.size(); ++i) std::printf("<%s>\n", args[i].c_str());
        std::fprintf(stderr, "on stderr\n");
        return 7;
    }
    if (job == "echo-oem") {  // the way console programs write: in the OEM code page
        const wchar_t* text = L"R\u00e9ponse de 127.0.0.1 : octets=32\r\n";
        char buf[256];
        int n = WideCharToMultiByte(GetOEMCP(), 0, text, -1, buf, sizeof buf, nullptr, nullptr);
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buf, static_cast<DWORD>(n - 1), &written,
                  nullptr);
        return 0;
    }
    if (job == "sleep-then-write") {  // name ms: writes the file in its working folder
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[4])));
        std::ofstream(args[3]) << "done";
        return 0;
    }
    if (job == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[3])));
        return 0;
    }
    if (job == "write-handle") {  // writes into a handle it would only have by inheritance
        auto h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::stoll(args[3])));
        DWORD n = 0;
        WriteFile(h, "x", 1, &n, nullptr);
        return 0;
    }
    if (job == "try-mutex") {
        launcher::Guard g;
        std::wstring name(args[3].begin(), args[3].end());
        auto outcome = launcher::acquire_windows_mutex(name.c_str(), g);
        std::printf("%s\n", outcome == launcher::MutexOutcome::owned  ? "owned"
                            : outcome == launcher::MutexOutcome::busy ? "busy"
                                                                      : "unavailable");
        launcher::release_windows_mutex(g);
        return 0;
    }
    if (job == "env-hex") {  // the variable as this process reads it, in hex of its UTF-8
        auto v = platform::get_env(args[3].c_str());
        if (!v) return 3;
        for (unsigned char c : *v) std::printf("%02x", c);
        return 0;
    }
    if (job == "tray") {  // ends 0 once interrupted through its hidden window
        launcher::block_interrupts();
        launcher::start_tray("http://127.0.0.1:1", fs::current_path());
        return launcher::wait_for_interrupt(60) ? 0 : 3;
    }
    if (job == "message") {  // ends once the box is closed
        platform::show_error_message(
            "K418Monitor", "Le dossier C:\\Program Files\\K418 \xc3\xa9 est en lecture seule");
        return 0;
    }
    return 100;
}

fs::path self() { return platform::executable_path(); }

std::vector<std::string> self_args(std::vector<std::string> rest) {
    std::vector<std::string> argv{self().string(), "--child"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

void end_process(long pid) {
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        TerminateProcess(h, 1);
        CloseHandle(h);
    }
}

TEST(WinPlatform, ExecutableAndSystemName) {
    EXPECT_EQ(self().filename(), "platform_win_test.exe");
    EXPECT_TRUE(self().is_absolute());
    EXPECT_TRUE(fs::exists(self()));
    EXPECT_EQ(platform::os_name(), "windows");
}

TEST(WinPlatform, RunCaptureKeepsStdoutAndExitCodeAndQuotesEveryArgument) {
    // Blanks, quotes and backslashes, each of which a naive command line
    // would split or eat; the child reads them back with the system's parser.
    const std::vector<std::string> tricky{"plain",    "two words", "",         "quote\"inside",
                                          "tail\\",   "tail \\",   "a\\\\\"b", "\\\\server\\share",
                                          "tab\there"};
    auto r = platform::run_capture(self_args([&] {
        std::vector<std::string> a{"echo-args"};
        a.insert(a.end(), tricky.begin(), tricky.end());
        return a;
    }()));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.exit_code, 7);
    std::string expected;
    for (const auto& t : tricky) expected += "<" + t + ">\r\n";
    EXPECT_EQ(r.out, expected);  // and nothing of what went to stderr
}

// A French system's ping writes "Réponse" in code page 850, where the ANSI
// code page would read "R‚ponse".
TEST(WinPlatform, RunCaptureDecodesTheConsoleCodePageToUtf8) {
    auto r = platform::run_capture(self_args({"echo-oem"}));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.out, "R\xc3\xa9ponse de 127.0.0.1 : octets=32\r\n")
        << "OEM code page " << GetOEMCP();
}

TEST(WinPlatform, RunCaptureOfAMissingProgramSaysWhy) {
    auto r = platform::run_capture({"k418-no-such-program-here"});
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_NE(r.error.find("[WinError 2]"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("k418-no-such-program-here"), std::string::npos) << r.error;
}

TEST(WinPlatform, RunCaptureFindsPingOnThePathWithoutAShell) {
    auto r = platform::run_capture({"ping", "-n", "1", "-w", "1000", "127.0.0.1"});
    ASSERT_EQ(r.error, "");
    EXPECT_NE(r.out.find("127.0.0.1"), std::string::npos) << r.out;
}

// Another thread may hold an inheritable handle at the same moment (its own
// child's pipe): the ping child must not get it, or that pipe never ends.
TEST(WinPlatform, RunCaptureChildGetsOnlyItsOwnHandles) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    auto value = std::to_string(reinterpret_cast<std::intptr_t>(write_end));
    auto r = platform::run_capture(self_args({"write-handle", value}));
    ASSERT_EQ(r.error, "");
    CloseHandle(write_end);
    // No writer is left: the read ends at once, with nothing unless the child had the handle.
    char c = 0;
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(read_end, &c, 1, &n, nullptr) && n > 0)
        << "the child wrote into a handle it should never have had";
    CloseHandle(read_end);
}

TEST(WinPlatform, SpawnDetachedRunsInItsFolderAndIsWatchedToItsEnd) {
    test::TempDir dir;
    auto r = platform::spawn_detached(self(), {"--child", "sleep-then-write", "marker.txt", "300"},
                                      dir.path);
    ASSERT_EQ(r.error, "");
    ASSERT_GT(r.pid, 0);
    EXPECT_EQ(platform::process_running(r.pid), true);
    ASSERT_TRUE(test::wait_until([&] { return platform::process_running(r.pid) == false; }, 20s));
    EXPECT_EQ(test::read_text(dir / "marker.txt"), "done");
}

TEST(WinPlatform, SpawnDetachedFailuresAreValues) {
    test::TempDir dir;
    fs::create_directories(dir / "tiltbench.exe");  // a folder of a candidate's name
    for (const fs::path& p : {dir / "missing.exe", dir / "tiltbench.exe"}) {
        auto r = platform::spawn_detached(p, {}, dir.path);
        EXPECT_EQ(r.pid, -1) << p;
        EXPECT_EQ(r.error.rfind("[WinError ", 0), 0u) << r.error;
    }
    EXPECT_EQ(platform::process_running(0), false);
}

// Folder names an operator's machine has: accents, Cyrillic, CJK, blanks.
const std::vector<std::pair<std::string, std::wstring>> kNames{
    {"Mesures \xc3\xa9t\xc3\xa9", L"Mesures \u00e9t\u00e9"},
    {"\xd0\x94\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5", L"\u0414\u0430\u043d\u043d\u044b\u0435"},
    {"\xe6\xb8\xac\xe5\xae\x9a \xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf",
     L"\u6e2c\u5b9a \u30c7\u30fc\u30bf"},
};

// The ANSI code page cannot name these (fs::path of a std::string reads it):
// the platform layer's conversion names exactly the wide folder, both ways,
// and the configuration reader opens a file there.
TEST(WinText, Utf8PathsNameTheWideFolderAndRoundTrip) {
    test::TempDir dir;
    for (const auto& [utf8, wide] : kNames) {
        fs::path p = platform::path_from_utf8(platform::path_to_utf8(dir.path) + "\\" + utf8);
        EXPECT_EQ(p.filename().native(), wide) << utf8;
        EXPECT_EQ(platform::path_to_utf8(p.filename()), utf8);
        ASSERT_TRUE(fs::create_directories(p)) << utf8;
        EXPECT_TRUE(fs::is_directory(dir.path / wide));
        std::string file = platform::path_to_utf8(p / wide) + ".yaml";
        std::ofstream(platform::path_from_utf8(file)) << "version: \"" << utf8 << "\"\n";
        auto read = config::reread_file(file);
        ASSERT_FALSE(read.error) << *read.error;
        EXPECT_EQ(read.doc["version"], utf8);
    }
}

TEST(WinText, EnvironmentIsUtf8HereAndInAChild) {
    for (const auto& [utf8, wide] : kNames) {
        platform::set_env("K418_TEST_TEXT", utf8);
        EXPECT_EQ(platform::get_env("K418_TEST_TEXT"), utf8);
        wchar_t buf[256] = {};
        GetEnvironmentVariableW(L"K418_TEST_TEXT", buf, 256);
        EXPECT_EQ(std::wstring(buf), wide);  // what children get
        std::string hex;
        for (unsigned char c : utf8) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", c);
            hex += h;
        }
        EXPECT_EQ(platform::run_capture(self_args({"env-hex", "K418_TEST_TEXT"})).out, hex);
    }
    EXPECT_EQ(platform::get_env("K418_TEST_UNSET_VARIABLE"), std::nullopt);
}

// The hidden window of a child, once it exists.
HWND window_of(DWORD pid) {
    struct Search {
        DWORD pid;
        HWND found;
    } s{pid, nullptr};
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
            auto* search = reinterpret_cast<Search*>(lp);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            wchar_t cls[64] = {};
            GetClassNameW(w, cls, 64);
            if (owner != search->pid || std::wstring(cls) != L"K418MonitorHiddenWindow")
                return TRUE;
            search->found = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

// taskkill without /F (WM_CLOSE), the end of the session and the icon's
// "Quitter" each end the program through the interrupt, with status 0.
TEST(WinTray, EachWayOfEndingRaisesTheInterrupt) {
    struct Case {
        const char* what;
        UINT msg;
        WPARAM wp;
        LPARAM lp;
    } cases[] = {
        {"WM_CLOSE", WM_CLOSE, 0, 0},
        {"WM_ENDSESSION", WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF},
        {"menu Quitter", WM_COMMAND, 3, 0},
    };
    for (const auto& c : cases) {
        auto child = platform::spawn_detached(self(), {"--child", "tray"}, fs::current_path());
        ASSERT_EQ(child.error, "");
        HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(child.pid));
        ASSERT_NE(h, nullptr);
        HWND w = nullptr;
        bool found = test::wait_until(
            [&] { return (w = window_of(static_cast<DWORD>(child.pid))) != nullptr; }, 30s);
        if (!found) {
            end_process(child.pid);
            CloseHandle(h);
            FAIL() << "no hidden window (a display is needed: xvfb-run)";
        }
        if (c.msg == WM_ENDSESSION) {
            DWORD_PTR answer = 0;
            SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000,
                                &answer);
            EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "the session may end";
        }
        PostMessageW(w, c.msg, c.wp, c.lp);
        EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0) << c.what;
        DWORD code = 99;
        GetExitCodeProcess(h, &code);
        EXPECT_EQ(code, 0u) << c.what;
        CloseHandle(h);
    }
}

// The windowed program's only way to tell the operator: a message box with
// the title and the whole text, wide, that an OK closes.
TEST(WinMessage, ErrorBoxShowsTitleAndTextAndClosesOnOk) {
    auto child = platform::spawn_detached(self(), {"--child", "message"}, fs::current_path());
    ASSERT_EQ(child.error, "");
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(child.pid));
    ASSERT_NE(h, nullptr);
    struct Search {
        DWORD pid;
        HWND found;
    } s{static_cast<DWORD>(child.pid), nullptr};
    auto find_box = [&] {
        EnumWindows(
            [](HWND w, LPARAM lp) -> BOOL {
                auto* search = reinterpret_cast<Search*>(lp);
                DWORD owner = 0;
                GetWindowThreadProcessId(w, &owner);
                wchar_t cls[16] = {};
                GetClassNameW(w, cls, 16);
                if (owner != search->pid || std::wstring(cls) != L"#32770") return TRUE;
                search->found = w;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&s));
        return s.found != nullptr;
    };
    wchar_t title[64] = {}, text[256] = {};
    // Found while it is still being made, the box has no text yet.
    auto box_ready = [&] {
        if (!find_box()) return false;
        GetWindowTextW(s.found, title, 64);
        GetDlgItemTextW(s.found, 0xFFFF, text, 256);  // the box's text control
        return title[0] != 0 && text[0] != 0;
    };
    if (!test::wait_until(box_ready, 30s)) {
        end_process(child.pid);
        CloseHandle(h);
        FAIL() << "no message box (a display is needed: xvfb-run)";
    }
    EXPECT_EQ(std::wstring(title), L"K418Monitor");
    EXPECT_EQ(std::wstring(text),
              L"Le dossier C:\\Program Files\\K418 \u00e9 est en lecture seule");
    PostMessageW(s.found, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
    CloseHandle(h);
}

std::wstring test_mutex_name() {
    return L"Global\\K418MonitorTest-" + std::to_wstring(GetCurrentProcessId());
}

TEST(WinGuard, MutexIsOwnedOnceThenBusyForEveryoneElse) {
    launcher::Guard first;
    ASSERT_EQ(launcher::acquire_windows_mutex(test_mutex_name().c_str(), first),
              launcher::MutexOutcome::owned);
    ASSERT_NE(first.mutex, nullptr);

    launcher::Guard again;
    EXPECT_EQ(launcher::acquire_windows_mutex(test_mutex_name().c_str(), again),
              launcher::MutexOutcome::busy);
    EXPECT_EQ(again.mutex, nullptr);  // the busy handle is not kept
    const std::wstring wname = test_mutex_name();
    const std::string name(wname.begin(), wname.end());
    EXPECT_EQ(platform::run_capture(self_args({"try-mutex", name})).out, "busy\r\n");

    launcher::release_windows_mutex(first);
    EXPECT_EQ(first.mutex, nullptr);
    launcher::release_windows_mutex(first);  // nothing held: nothing happens
    EXPECT_EQ(platform::run_capture(self_args({"try-mutex", name})).out, "owned\r\n");
}

// The mutex of an instance that another user started: it exists, and that
// user's default security lets nobody else open it.
TEST(WinGuard, AMutexWeMayNotOpenIsAnotherInstance) {
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    ACL no_entries;
    InitializeAcl(&no_entries, sizeof no_entries, ACL_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, &no_entries, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    const std::wstring name = test_mutex_name();
    HANDLE other = CreateMutexW(&sa, TRUE, name.c_str());
    ASSERT_NE(other, nullptr);
    HANDLE probe = CreateMutexW(nullptr, FALSE, name.c_str());
    DWORD probe_error = GetLastError();
    if (probe) {
        CloseHandle(probe);
        CloseHandle(other);
        GTEST_SKIP() << "this system opens it all the same (last error " << probe_error << ")";
    }
    ASSERT_EQ(probe_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));

    launcher::Guard g;
    EXPECT_EQ(launcher::acquire_windows_mutex(name.c_str(), g), launcher::MutexOutcome::busy);
    EXPECT_EQ(g.mutex, nullptr);
    CloseHandle(other);
}

TEST(WinGuard, PortLockIsExclusiveAndFreedOnRelease) {
    unsigned short port = test::free_port();
    launcher::Guard a, b;
    ASSERT_TRUE(launcher::acquire_socket_lock(a, port));
    EXPECT_FALSE(launcher::acquire_socket_lock(b, port));
    EXPECT_EQ(b.socket, -1);

    // A program that asks to share the address does not get past the lock.
    // (Wine binds as Linux does, where it never could: only Windows tells.)
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor intruder(io);
    boost::system::error_code ec;
    intruder.open(boost::asio::ip::tcp::v4(), ec);
    intruder.set_option(boost::asio::socket_base::reuse_address(true), ec);
    intruder.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_TRUE(ec) << "bound over the lock with SO_REUSEADDR";
    intruder.close(ec);

    launcher::release_socket_lock(a);
    EXPECT_EQ(a.socket, -1);
    EXPECT_TRUE(launcher::acquire_socket_lock(b, port));
    launcher::release_socket_lock(b);
}

// The simulator outlives the monitor: were the guard inherited, the next
// start would find it still taken.
TEST(WinGuard, ADetachedChildDoesNotKeepTheGuard) {
    unsigned short port = test::free_port();
    launcher::Guard g;
    ASSERT_EQ(launcher::acquire_windows_mutex(test_mutex_name().c_str(), g),
              launcher::MutexOutcome::owned);
    ASSERT_TRUE(launcher::acquire_socket_lock(g, port));
    auto child =
        platform::spawn_detached(self(), {"--child", "sleep", "20000"}, fs::current_path());
    ASSERT_EQ(child.error, "");
    launcher::release_guard(g);

    launcher::Guard next;
    EXPECT_EQ(launcher::acquire_windows_mutex(test_mutex_name().c_str(), next),
              launcher::MutexOutcome::owned);
    EXPECT_TRUE(launcher::acquire_socket_lock(next, port));
    EXPECT_EQ(platform::process_running(child.pid), true);
    launcher::release_guard(next);
    end_process(child.pid);
}

}  // namespace
}  // namespace k418

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--child") return k418::child_main();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
