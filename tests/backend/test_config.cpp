#include <gtest/gtest.h>

#include <cmath>

#include "backend/config.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

using config::Doc;
namespace fs = std::filesystem;

TEST(ConfigRead, ResolvesPlainScalarsToTheirKinds) {
    Doc d = config::parse_yaml(
        "a: 5\nb: '5'\nc: 5.0\nd: true\ne: ~\nf:\ng: text\nh: .inf\ni: -0.5\nj: 1e3\n"
        "k: \"x\"\nl: [1, two]\nm: {n: 1}\n");
    EXPECT_TRUE(d["a"].is_number_integer());
    EXPECT_TRUE(d["b"].is_string());
    EXPECT_TRUE(d["c"].is_number_float());
    EXPECT_TRUE(d["d"].is_boolean());
    EXPECT_TRUE(d["e"].is_null());
    EXPECT_TRUE(d["f"].is_null());
    EXPECT_EQ(d["g"], "text");
    EXPECT_TRUE(std::isinf(d["h"].get<double>()));
    EXPECT_EQ(d["i"].get<double>(), -0.5);
    EXPECT_EQ(d["j"], "1e3");  // YAML 1.1 floats need a point
    EXPECT_EQ(d["l"][1], "two");
    EXPECT_EQ(d["m"]["n"], 1);
    // Key order is the file's.
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.front(), "a");
    EXPECT_EQ(keys.back(), "m");
}

TEST(ConfigRead, RefusesWhatIsNotPlainData) {
    using namespace std::string_literals;
    const std::string bad[] = {
        "a: !!python/object:os.system x\n",  // a tag that asks for more than data
        "a: !custom 1\n",
        "a: 1\na: 2\n",   // duplicate key
        "a: [1, 2\n",     // syntax
        "a: \xff\xfe\n",  // not UTF-8
        // Found by fuzzing: NUL bytes in the text.
        "a\0\0}]\nc: 1\"two {\n"s,
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(config::parse_yaml(text), std::runtime_error);
    }
    EXPECT_EQ(config::parse_yaml(""), Doc::object());
    EXPECT_EQ(config::parse_yaml("# only a comment\n"), Doc::object());
}

TEST(ConfigRead, MissingFileGivesAnErrorAndAnEmptyDocument) {
    test::TempDir dir;
    auto r = config::read_file((dir / "nope.yaml").string());
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.doc, Doc::object());
    test::write_text(dir / "empty.yaml", "");
    auto e = config::read_file((dir / "empty.yaml").string());
    EXPECT_FALSE(e.error.has_value());
    EXPECT_EQ(e.doc, Doc::object());
}

TEST(ConfigPeriod, UsablePeriodRule) {
    struct Case {
        Doc value;
        std::optional<double> expected;
    } cases[] = {
        {2, 2.0},
        {2.5, 2.5},
        {"2.5", 2.5},
        {" 7 ", 7.0},
        {0, std::nullopt},
        {-5, std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {INFINITY, std::nullopt},
        {NAN, std::nullopt},
        {nullptr, std::nullopt},
        {true, std::nullopt},
        {Doc::array(), std::nullopt},
        {"1e400", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(config::usable_period(&c.value), c.expected);
    }
    EXPECT_EQ(config::usable_period(nullptr), std::nullopt);
}

TEST(ConfigProfiles, ResolvesBothForms) {
    Doc profiles = config::parse_yaml(
        "profiles:\n  sim:\n    sampling: {period_s: 1}\n    serial: {mode: raw_tcp}\n  real: ~\n"
        "serial: {mode: sim}\n");
    EXPECT_EQ(config::resolve_profile(profiles, "sim")["sampling"]["period_s"], 1);
    EXPECT_EQ(config::resolve_profile(profiles, "real"), Doc::object());
    EXPECT_EQ(config::resolve_profile(profiles, "other"), Doc::object());
    // The top-level serial mode is the fallback of a profile without one.
    EXPECT_EQ(config::configured_serial_mode(profiles, config::resolve_profile(profiles, "real")),
              "sim");
    EXPECT_EQ(config::configured_serial_mode(profiles, config::resolve_profile(profiles, "sim")),
              "raw_tcp");

    Doc flat = config::parse_yaml("sampling: {period_s: 3}\n");
    Doc p = config::resolve_profile(flat, "real");
    EXPECT_EQ(p["sampling"]["period_s"], 3);
    EXPECT_EQ(p["serial"], Doc::object());
    EXPECT_EQ(p, config::resolve_profile(flat, "sim"));
    EXPECT_EQ(config::configured_serial_mode(flat, p), "raw_tcp");

    EXPECT_THROW(config::resolve_profile(config::parse_yaml("profiles: [1]\n"), "sim"),
                 config::ShapeError);
}

TEST(ConfigPath, FirstExistingCandidateWins) {
    test::TempDir dir;
    test::write_text(dir / "a.yaml", "");
    test::write_text(dir / "env.yaml", "");
    fs::create_directories(dir / "backend");
    test::write_text(dir / "backend" / "config.yaml", "");
    std::string a = (dir / "a.yaml").string(), env = (dir / "env.yaml").string();
    std::string missing = (dir / "missing.yaml").string();
    auto backend = dir / "backend";
    // The third candidate is ./config.yaml: work from a folder without one.
    auto old_cwd = fs::current_path();
    fs::current_path(dir.path);
    EXPECT_EQ(config::resolve_path({"-c", a}, env.c_str(), backend), a);
    EXPECT_EQ(config::resolve_path({"--config", missing}, env.c_str(), backend), env);
    // Only the first option counts, and an attached value is not seen.
    EXPECT_EQ(config::resolve_path({"--config", missing, "-c", a}, nullptr, backend),
              (backend / "config.yaml").string());
    EXPECT_EQ(config::resolve_path({"--config=" + a}, "", backend),
              (backend / "config.yaml").string());
    EXPECT_EQ(config::resolve_path({}, nullptr, dir / "none"), "config.yaml");
    test::write_text(dir / "config.yaml", "");
    EXPECT_EQ(config::resolve_path({}, nullptr, backend), "config.yaml");
    fs::current_path(old_cwd);
}

TEST(ConfigWrite, RoundTripKeepsOrderAccentsAndKinds) {
    const char* text =
        "version: '2'\nmode: sim\nprofiles:\n  sim:\n    sampling:\n      period_s: 5.0\n"
        "    serial:\n      sensors:\n      - name: capteur_é1\n        address: '127.0.0.1:4001'\n"
        "        format: SIM\n        extra: {k: [1, 'two', null, true]}\n      - {name: '5', "
        "address: ''}\n"
        "zeta: 1\nalpha: 'yes'\nquote: 'a: b # c'\nctl: \"tab\\there\\x01\"\nempty_map: {}\n"
        "empty_list: []\nsmall: 0.00001\nbig: 1.5e+16\n";
    Doc d = config::parse_yaml(text);
    std::string out = config::emit_yaml(d);
    EXPECT_NE(out.find("capteur_é1"), std::string::npos) << "non-ASCII is written as is";
    Doc back = config::parse_yaml(out);
    EXPECT_EQ(back, d) << out;
    EXPECT_EQ(back.dump(), d.dump()) << "same key order";
    EXPECT_TRUE(back["profiles"]["sim"]["sampling"]["period_s"].is_number_float());
    EXPECT_TRUE(back["version"].is_string());
    EXPECT_TRUE(back["alpha"].is_string());
}

// Found by fuzzing: a key over 1024 characters must use the explicit form.
TEST(ConfigWrite, LongKeysReadBack) {
    Doc d = Doc::object();
    d[std::string(1500, 'k') + "\x13"] = Doc::object({{"a", Doc::array({1, "two"})}});
    d["short"] = 1;
    Doc back = config::parse_yaml(config::emit_yaml(d));
    EXPECT_EQ(back.dump(), d.dump());
}

TEST(ConfigWrite, ReplacesTheFileWholeOrNotAtAll) {
    test::TempDir dir;
    auto path = dir / "config.yaml";
    test::write_text(path, "old: 1\n");
    Doc d = Doc::object();
    d["new"] = 2;
    ASSERT_EQ(config::write_file(path.string(), d), std::nullopt);
    EXPECT_EQ(test::read_text(path), "new: 2\n");
    // No temporary file is left behind.
    int entries = 0;
    for (auto& e : fs::directory_iterator(dir.path)) (void)e, ++entries;
    EXPECT_EQ(entries, 1);

    // A target that cannot be written: an error, and nothing else changes.
    fs::create_directories(dir / "asdir.yaml");
    EXPECT_TRUE(config::write_file((dir / "asdir.yaml").string(), d).has_value());
    EXPECT_TRUE(config::write_file((dir / "no" / "such" / "c.yaml").string(), d).has_value());
    EXPECT_EQ(test::read_text(path), "new: 2\n");
}

}  // namespace
}  // namespace k418
