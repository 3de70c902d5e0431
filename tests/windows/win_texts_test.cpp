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

// UTF-8 of UTF-16 text, encoded here by hand: the test does not lean on
// the conversion the program uses.
std::string utf8_by_hand(const std::wstring& w) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = static_cast<char16_t>(w[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size()) {
            const char32_t low = static_cast<char16_t>(w[++i]);
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        auto byte = [&](char32_t b) { out += static_cast<char>(static_cast<unsigned char>(b)); };
        if (c < 0x80) {
            byte(c);
        } else if (c < 0x800) {
            byte(0xC0 | (c >> 6));
            byte(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            byte(0xE0 | (c >> 12));
            byte(0x80 | ((c >> 6) & 0x3F));
            byte(0x80 | (c & 0x3F));
        } else {
            byte(0xF0 | (c >> 18));
            byte(0x80 | ((c >> 12) & 0x3F));
            byte(0x80 | ((c >> 6) & 0x3F));
            byte(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The system's wide table as FormatMessageW gives it, line end and all.
std::string system_table_text(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    return utf8_by_hand(w);
}

// text is the table's text but for what ends it (line ends, blanks, a full stop).
::testing::AssertionResult is_table_text(const std::string& text, const std::string& table) {
    const std::string ends = "\r\n .";
    if (text.empty() || ends.find(text.back()) != std::string::npos ||
        table.compare(0, text.size(), text) != 0 ||
        table.find_first_not_of(ends, text.size()) != std::string::npos)
        return ::testing::AssertionFailure()
               << "\"" << text << "\" is not the table's \"" << table << "\"";
    return ::testing::AssertionSuccess();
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
        const std::string table = system_table_text(c.code);
        ASSERT_FALSE(table.empty());
        const int v = static_cast<int>(c.code);
        // Boost.Asio's errors (sockets, name look-ups) and the standard
        // library's (the logger's files, through the platform layer).
        const std::string asio_text =
            boost::system::error_code(v, boost::system::system_category()).message();
        const std::string platform_text =
            platform::error_text(std::error_code(v, std::system_category()));
        EXPECT_TRUE(is_table_text(asio_text, table));
        EXPECT_EQ(platform_text, asio_text);
        if (c.french) {
            EXPECT_EQ(platform_text, c.french);
        }
    }
    // Errors of other kinds keep their own words.
    EXPECT_EQ(platform::error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
              std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace k418
