// System error texts on a French Windows (code page 1252): the messages of
// Winsock and Win32 reach the logs and the page as UTF-8. Run with the French
// locale (windows.sh generates it; CMake hands it to Wine).
#include <winsock2.h>
// after winsock2.h
#include <windows.h>
// after windows.h
#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>
#include <system_error>

#include "ground/platform.hpp"

namespace k418 {
namespace {

std::string utf8(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

// What the system's wide table says, as Boost words it (no line end, no
// final full stop).
std::string wide_table_text(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!w.empty() &&
           (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.'))
        w.pop_back();
    return utf8(w);
}

TEST(WinTexts, SystemErrorsAreUtf8FromTheWideTable) {
    // The setting the texts were garbled in: ANSI code page 1252, French messages.
    ASSERT_EQ(GetACP(), 1252u);
    ASSERT_EQ(PRIMARYLANGID(GetUserDefaultUILanguage()), LANG_FRENCH)
        << "run with LC_ALL=fr_FR.UTF-8 (and LOCPATH to the generated locale)";
    const struct {
        DWORD code;
        const char* french;  // Wine's French text, accents and all
    } cases[] = {
        {WSAECONNREFUSED, "Connexion refusée"},
        {ERROR_ACCESS_DENIED, "Accès refusé"},
        {ERROR_SHARING_VIOLATION, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string expected = wide_table_text(c.code);
        ASSERT_FALSE(expected.empty());
        const int v = static_cast<int>(c.code);
        // Boost.Asio's errors (sockets, name look-ups) and the standard
        // library's (the logger's files, through the platform layer).
        EXPECT_EQ(boost::system::error_code(v, boost::system::system_category()).message(),
                  expected);
        EXPECT_EQ(platform::error_text(std::error_code(v, std::system_category())), expected);
        if (c.french) {
            EXPECT_EQ(expected, c.french);
        }
    }
    // Errors of other kinds keep their own words.
    EXPECT_EQ(platform::error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
              std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace k418
