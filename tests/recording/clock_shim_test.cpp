// The real wall clock of a running logger stepped an hour back, then forward
// again, through an LD_PRELOAD shim over clock_gettime: a row for every
// reading, each complete, and one message per step.
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace k418::test {
namespace {

TEST(LoggerClockShim, StepsOfTheSystemWallClockLoseNoRow) {
    TempDir dir;
    const fs::path offset = dir / "offset";
    write_text(offset, "0");
    const fs::path file = dir / "log" / "data_inclinos_real.csv";
    auto rows = [&] {
        std::string text = read_text(file);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n')) - 1;
    };
    constexpr int kReadings = 40;
    Process driver(K418_CLOCK_DRIVER, {(dir / "log").string(), std::to_string(kReadings)}, dir.path,
                   {{"LD_PRELOAD", K418_CLOCK_SHIM},
                    {"K418_CLOCK_SHIM_FILE", offset.string()},
                    {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_TRUE(wait_until([&] { return rows() >= 10; }, std::chrono::seconds(20)));
    write_text(offset, "-3600");
    ASSERT_TRUE(wait_until([&] { return rows() >= 20; }, std::chrono::seconds(20))) << driver.out();
    write_text(offset, "0");
    ASSERT_EQ(driver.wait(std::chrono::seconds(30)), 0) << driver.err();

    std::string text = read_text(file);
    EXPECT_EQ(rows(), kReadings) << text;
    EXPECT_EQ(text.find("-999"), std::string::npos) << text;
    std::string out = driver.out();
    EXPECT_NE(out.find("[tablog] wall clock stepped back by 3600.0 s"), std::string::npos) << out;
    EXPECT_NE(out.find("[tablog] wall clock stepped forward by 3600.0 s"), std::string::npos)
        << out;
}

}  // namespace
}  // namespace k418::test
