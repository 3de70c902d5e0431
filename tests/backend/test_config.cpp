/*
 * Exercises the configuration layer from YAML text to a saved file, then compares the JSON number
 * writer with nlohmann's conversion. Text becomes an ordered document through parse_yaml; the
 * typed readers take periods, profiles, hosts and directories from it, and either throw, fall
 * back, or give a reason. The file tests pass one FileRecords object through resolve_path,
 * read_file, edit_blocked_reason and write_file, in that order where an edit follows a load,
 * because whether a write is allowed depends on how the path was chosen and read. They work in
 * temporary folders, and two of them change the process's working directory and put it back at the
 * end.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>

#include "ground/config.hpp"
#include "ground/json_writer.hpp"
#include "tests/support/support.hpp"
#include "text/text.hpp"

namespace k418 {
namespace {

using config::Doc;
namespace fs = std::filesystem;

// Lists one folder level, bare names only. Comparing the whole set lets a test notice a stray
// temporary or backup file as well as a missing one, and a set makes the order of directory
// iteration irrelevant.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(ConfigRead, ResolvesPlainScalarsToTheirKinds) {
    Doc d = config::parse_yaml(
        "a: 5\nb: '5'\nc: 5.0\nd: true\ne: ~\nf:\ng: text\nh: .inf\ni: -0.5\nj: 1e3\n"
        "k: \"x\"\nl: [1, two]\nm: {n: 1}\n");
    EXPECT_TRUE(d["a"].is_number_integer());
    EXPECT_TRUE(d["b"].is_string());
    EXPECT_TRUE(d["c"].is_number_float());
    EXPECT_TRUE(d["d"].is_boolean());
    EXPECT_TRUE(d["e"].is_null());
    // A key with nothing after its colon is present and null, the same as an explicit tilde.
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
    // The s suffix on the last entry matters: it keeps the literal's full length, where a plain
    // literal would be cut at the first NUL and the test would parse just "a".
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
        // Tags, duplicate keys, syntax errors and bad encoding all surface as std::runtime_error,
        // so a caller needs one handler for unusable text.
        EXPECT_THROW(config::parse_yaml(text), std::runtime_error);
    }
    // Text without content gives an empty mapping, not null, so a blank configuration reads like
    // one with no keys set.
    EXPECT_EQ(config::parse_yaml(""), Doc::object());
    EXPECT_EQ(config::parse_yaml("# only a comment\n"), Doc::object());
}

TEST(ConfigRead, MissingFileGivesAnErrorAndAnEmptyDocument) {
    config::FileRecords records;
    test::TempDir dir;
    // read_file reports failure in its result instead of throwing. The document is then an empty
    // mapping, which an empty file gives too, so error has to be checked to tell the two apart.
    auto r = config::read_file(records, (dir / "nope.yaml").string());
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.missing);
    EXPECT_EQ(r.doc, Doc::object());
    // Saved under the name an editor completed: not missing, and says so.
    test::write_text(dir / "config.yaml.txt", "mode: sim\n");
    // The path comes from the third argument, the environment's value. It does not exist, but the
    // .txt twin beside it is enough for resolve_path to settle on it, and the error from read_file
    // can then point at the misnamed file.
    const std::string path =
        config::resolve_path(records, {}, (dir / "config.yaml").string().c_str(), {});
    EXPECT_EQ(path, (dir / "config.yaml").string());
    auto t = config::read_file(records, path);
    ASSERT_TRUE(t.error.has_value());
    EXPECT_FALSE(t.missing);
    EXPECT_NE(t.error->find("config.yaml.txt exists beside it"), std::string::npos) << *t.error;
    // Editing is blocked here because a new config.yaml would sit beside the operator's real
    // settings in the .txt file.
    EXPECT_TRUE(config::edit_blocked_reason(records, path).has_value());
    // Named by --config: its twin comes before a file found in a later place.
    fs::create_directory(dir / "app");
    test::write_text(dir / "app" / "config.yaml", "mode: real\n");
    // app/config.yaml exists and would be found by the search, yet the path named on the command
    // line wins because of its twin. Otherwise the program would start in the other file's mode,
    // real instead of sim.
    EXPECT_EQ(config::resolve_path(records, {"--config", (dir / "config.yaml").string()}, nullptr,
                                   dir / "app"),
              (dir / "config.yaml").string());
    test::write_text(dir / "empty.yaml", "");
    auto e = config::read_file(records, (dir / "empty.yaml").string());
    EXPECT_FALSE(e.error.has_value());
    EXPECT_EQ(e.doc, Doc::object());
}

// A period must be a finite number above zero, given as a number or as text with optional
// surrounding blanks: " 7 " gives 7.0. Booleans and lists are refused rather than converted, and
// "1e400" fails because it exceeds the range of a double.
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
    // A null pointer stands for an absent key, whereas the nullptr entry in the table builds a
    // document holding null. Both must give no period.
    EXPECT_EQ(config::usable_period(nullptr), std::nullopt);
}

// One reading of numbers for start-up and the edit routes, each key with its
// range. Hex floats are no numbers: YAML 1.1 does not read 0x1p3 as one.
TEST(ConfigNumbers, EachKeyHasOneRule) {
    const config::NumberKey& period = config::kPeriodKey;
    const config::NumberKey& skew = config::kSkewTolKey;
    const config::NumberKey& margin = config::kFlushMarginKey;
    // Each row pairs a key with a value because the limits differ: zero is accepted for the skew
    // tolerance but not for the period, 3600 is the last value accepted for the margin, and 1e9
    // still passes as a period while 1.5e9 does not.
    struct Case {
        const config::NumberKey* key;
        Doc value;
        std::optional<double> expected;
    } cases[] = {
        {&period, "0x1p3", std::nullopt},
        {&skew, "0x1p3", std::nullopt},
        {&skew, config::parse_yaml("v: 0x1p3")["v"], std::nullopt},
        {&skew, " +0.5 ", 0.5},
        {&skew, 0, 0.0},
        {&skew, -0.1, std::nullopt},
        {&skew, NAN, std::nullopt},
        {&skew, config::parse_yaml("v: .nan")["v"], std::nullopt},
        {&margin, "-1", std::nullopt},
        {&margin, INFINITY, std::nullopt},
        {&margin, "1e999", std::nullopt},
        {&margin, true, std::nullopt},
        {&margin, 3600, 3600.0},
        {&margin, 3601, std::nullopt},
        {&period, 0, std::nullopt},
        {&period, "2.5", 2.5},
        {&period, 1e9, 1e9},
        {&period, 1.5e9, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.key->key) + "=" + c.value.dump());
        std::string why;
        EXPECT_EQ(config::number_in_range(*c.key, &c.value, &why), c.expected);
        if (!c.expected) {
            // rfind with position 0 tests for a prefix. A refusal opens with the key and an equals
            // sign and also quotes the allowed range, so an operator can correct the value from
            // the message alone.
            EXPECT_EQ(why.rfind(std::string(c.key->key) + "=", 0), 0u) << why;
            EXPECT_NE(why.find(c.key->range), std::string::npos) << why;
        }
    }
    // Absent or null: nothing to refuse, the fallback applies.
    std::string why;
    // No result with an empty reason means the key was absent; no result with a reason means the
    // value was refused. Callers need both outputs to tell these cases apart.
    EXPECT_EQ(config::number_in_range(skew, nullptr, &why), std::nullopt);
    EXPECT_EQ(why, "");
    // logging_number returns 1.2 for this key both when it is null and when its value is refused.
    // The reason is what differs: it stays empty for null, and for -2 it names the key with its
    // logging prefix.
    EXPECT_EQ(config::logging_number(config::parse_yaml("logging: {skew_tol_s: ~}"), skew, &why),
              1.2);
    EXPECT_EQ(why, "");
    EXPECT_EQ(config::logging_number(config::parse_yaml("logging: {skew_tol_s: -2}"), skew, &why),
              1.2);
    EXPECT_EQ(why,
              "logging.skew_tol_s=-2 refusé : un nombre fini de secondes, de 0 à 3600 attendu");
}

TEST(ConfigProfiles, ResolvesBothForms) {
    Doc profiles = config::parse_yaml(
        "profiles:\n  sim:\n    sampling: {period_s: 1}\n    serial: {mode: raw_tcp}\n  real: ~\n"
        "serial: {mode: sim}\n");
    // When a profiles mapping exists, the name selects one entry. A null entry and an unknown name
    // both resolve to an empty mapping, not to an error.
    EXPECT_EQ(config::resolve_profile(profiles, "sim")["sampling"]["period_s"], 1);
    EXPECT_EQ(config::resolve_profile(profiles, "real"), Doc::object());
    EXPECT_EQ(config::resolve_profile(profiles, "other"), Doc::object());
    // The top-level serial mode is the fallback of a profile without one.
    EXPECT_EQ(config::configured_serial_mode(profiles, config::resolve_profile(profiles, "real")),
              "sim");
    EXPECT_EQ(config::configured_serial_mode(profiles, config::resolve_profile(profiles, "sim")),
              "raw_tcp");

    // Without a profiles key the document itself acts as the profile, so the name makes no
    // difference. The absent serial section is filled with an empty mapping; had it been left out,
    // indexing it here would give null and the comparison would fail. With no mode set anywhere,
    // raw_tcp applies.
    Doc flat = config::parse_yaml("sampling: {period_s: 3}\n");
    Doc p = config::resolve_profile(flat, "real");
    EXPECT_EQ(p["sampling"]["period_s"], 3);
    EXPECT_EQ(p["serial"], Doc::object());
    EXPECT_EQ(p, config::resolve_profile(flat, "sim"));
    EXPECT_EQ(config::configured_serial_mode(flat, p), "raw_tcp");

    EXPECT_THROW(config::resolve_profile(config::parse_yaml("profiles: [1]\n"), "sim"),
                 config::ShapeError);
}

// The two readings of logging.directory: start-up's (a wrong shape is an
// error, a list or mapping its JSON text) and the file routes' (their default).
TEST(ConfigReaders, LoggingDirectoryStrictAndLenient) {
    // One YAML text, two expected readings. The rows where they part are the interesting ones: an
    // absent or null directory gives "./log" to the strict reader and nothing to the lenient one,
    // and a list gives its JSON text to the first and nothing to the second.
    struct Case {
        const char* yaml;
        const char* strict;   // nullptr: ShapeError
        const char* lenient;  // nullptr: nothing (the route's default)
    };
    const Case cases[] = {
        {"a: 1\n", "./log", nullptr},
        {"logging: ~\n", "./log", nullptr},
        {"logging: {directory: ~}\n", "./log", nullptr},
        {"logging: {directory: data/logs}\n", "data/logs", "data/logs"},
        {"logging: {directory: 2.0}\n", "2.0", "2.0"},
        {"logging: {directory: [a]}\n", "[\"a\"]", nullptr},
        {"logging: [1]\n", nullptr, nullptr},
        {"[1]\n", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        Doc d = config::parse_yaml(c.yaml);
        if (c.strict)
            EXPECT_EQ(config::logging_directory(d), c.strict);
        else
            EXPECT_THROW(config::logging_directory(d), config::ShapeError);
        auto lenient = config::readable_logging_directory(d);
        EXPECT_EQ(lenient.has_value(), c.lenient != nullptr);
        // Both sides are tested because the expectation above does not stop the test on a
        // mismatch, and either one could then be empty.
        if (lenient && c.lenient) {
            EXPECT_EQ(*lenient, c.lenient);
        }
    }
}

TEST(ConfigReaders, TraceReadingsAndAllowedHosts) {
    // Both readers run on each text and a single flag covers their reasons, so a row also shows
    // that the setting it does not mention raises no complaint. An unquoted on is a YAML 1.1
    // boolean. Host names are lower-cased and lose a trailing dot, so "Poste-3.Usine.local."
    // becomes "poste-3.usine.local".
    struct Case {
        const char* yaml;
        bool trace;
        std::vector<std::string> hosts;
        bool refused;  // a reason is given
    } cases[] = {
        {"{}", false, {}, false},
        {"logging: {trace_readings: on}\nhttp: {allowed_hosts: ~}", true, {}, false},
        {"logging: {trace_readings: false}", false, {}, false},
        {"logging: {trace_readings: 'yes'}", false, {}, true},  // a text, not a boolean
        {"http: {allowed_hosts: [Poste-3.Usine.local., k418]}",
         false,
         {"poste-3.usine.local", "k418"},
         false},
        // Bad entries are left out; the good ones stay.
        {"http: {allowed_hosts: [ok.example, 'a b', 7, '', 'x/y']}", false, {"ok.example"}, true},
        {"http: {allowed_hosts: ws.example}", false, {}, true},  // not a list
        {"http: [1]", false, {}, true},
    };
    for (const auto& c : cases) {
        Doc d = config::parse_yaml(c.yaml);
        std::string why_trace, why_hosts;
        EXPECT_EQ(config::trace_readings(d, &why_trace), c.trace) << c.yaml;
        EXPECT_EQ(config::allowed_hosts(d, &why_hosts), c.hosts) << c.yaml;
        EXPECT_EQ(!why_trace.empty() || !why_hosts.empty(), c.refused)
            << c.yaml << ": " << why_trace << why_hosts;
    }
}

TEST(ConfigReaders, EntryNamesAndTheirListText) {
    Doc list = config::parse_yaml("- {name: s1}\n- {name: 2.5}\n- {address: x}\n- {name: ~}\n");
    auto names = config::entry_names(list);
    // Text is quoted and numbers are not, as in a Python list. An entry without a name and one
    // whose name is null both appear as None, so the list keeps one item per entry.
    EXPECT_EQ(config::names_text(names), "['s1', 2.5, None, None]");
    EXPECT_THROW(config::entry_names(config::parse_yaml("- s1\n")), config::ShapeError);
    // The serial mode that applies: the profile's, even null, else the top level's.
    Doc doc = config::parse_yaml("serial: {mode: sim}\n");
    // The result is a pointer so that three outcomes stay distinct: a mode, a mode explicitly set
    // to null, and no mode at either level, which is a null pointer. An explicit null in the
    // profile hides the top level's "sim".
    EXPECT_EQ(*config::applied_serial_mode(doc, nullptr), "sim");
    Doc own = config::parse_yaml("mode: ~\n");
    EXPECT_TRUE(config::applied_serial_mode(doc, &own)->is_null());
    EXPECT_EQ(config::applied_serial_mode(Doc::object(), nullptr), nullptr);
}

// The search order is the command-line option, the environment's path, config.yaml in the working
// folder, then config.yaml in the backend folder. A named file that does not exist is passed over
// when it has no twin beside it.
TEST(ConfigPath, FirstExistingCandidateWins) {
    config::FileRecords records;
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
    EXPECT_EQ(config::resolve_path(records, {"-c", a}, env.c_str(), backend), a);
    EXPECT_EQ(config::resolve_path(records, {"--config", missing}, env.c_str(), backend), env);
    // Only the first option counts, and an attached value is not seen.
    EXPECT_EQ(config::resolve_path(records, {"--config", missing, "-c", a}, nullptr, backend),
              (backend / "config.yaml").string());
    EXPECT_EQ(config::resolve_path(records, {"--config=" + a}, "", backend),
              (backend / "config.yaml").string());
    // With no candidate present the relative name is returned anyway, so there is still a path to
    // report as missing or to create on a first edit.
    EXPECT_EQ(config::resolve_path(records, {}, nullptr, dir / "none"), "config.yaml");
    test::write_text(dir / "config.yaml", "");
    EXPECT_EQ(config::resolve_path(records, {}, nullptr, backend), "config.yaml");
    // The working directory belongs to the whole process; later tests would otherwise run inside
    // this temporary folder.
    fs::current_path(old_cwd);
}

TEST(ConfigWrite, RoundTripKeepsOrderAccentsAndKinds) {
    // Most of these values would change kind or meaning if written carelessly: '2' and '5' would
    // turn into integers, 'yes' into a boolean, 'a: b # c' would break at its colon or lose its
    // end as a comment, and the control character needs an escape.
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
    // The kinds are checked separately because nlohmann's equality treats 5 and 5.0 as the same
    // number.
    EXPECT_TRUE(back["profiles"]["sim"]["sampling"]["period_s"].is_number_float());
    EXPECT_TRUE(back["version"].is_string());
    EXPECT_TRUE(back["alpha"].is_string());
}

// Found by fuzzing: a key over 1024 characters must use the explicit form.
TEST(ConfigWrite, LongKeysReadBack) {
    Doc d = Doc::object();
    // The control character forces an escaped key, and the nested value checks that a mapping and
    // a list can hang under the explicit form. The short key after it shows that the parser
    // returns to the right level.
    d[std::string(1500, 'k') + "\x13"] = Doc::object({{"a", Doc::array({1, "two"})}});
    d["short"] = 1;
    Doc back = config::parse_yaml(config::emit_yaml(d));
    EXPECT_EQ(back.dump(), d.dump());
}

TEST(ConfigWrite, ReplacesTheFileWholeOrNotAtAll) {
    config::FileRecords records;
    test::TempDir dir;
    auto path = dir / "config.yaml";
    test::write_text(path, "old: 1\n");
    Doc d = Doc::object();
    d["new"] = 2;
    // write_file returns nothing on success and an error text otherwise. A path that was never
    // read through these records may be written.
    ASSERT_EQ(config::write_file(records, path.string(), d), std::nullopt);
    EXPECT_EQ(test::read_text(path), "new: 2\n");
    // The previous file is kept beside it, and no temporary file is left.
    EXPECT_EQ(test::read_text(dir / "config.yaml.bak"), "old: 1\n");
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"config.yaml", "config.yaml.bak"}));
    d["new"] = 3;
    ASSERT_EQ(config::write_file(records, path.string(), d), std::nullopt);
    // Only one generation is kept: the second write replaces the backup, so "old: 1" is gone and
    // "new: 2" takes its place.
    EXPECT_EQ(test::read_text(dir / "config.yaml.bak"), "new: 2\n");

    // A target that cannot be written: an error, and nothing else changes.
    fs::create_directories(dir / "asdir.yaml");
    // Two targets that must fail: a path occupied by a folder, and one whose parent folders do not
    // exist and are not created for it.
    EXPECT_TRUE(config::write_file(records, (dir / "asdir.yaml").string(), d).has_value());
    EXPECT_TRUE(
        config::write_file(records, (dir / "no" / "such" / "c.yaml").string(), d).has_value());
    EXPECT_EQ(test::read_text(path), "new: 3\n");
}

// A document read from a file that was refused is not the file's: writing
// it would replace the operator's file with next to nothing.
TEST(ConfigWrite, AFileThatCouldNotBeReadIsNeverRewritten) {
    config::FileRecords records;
    // The Latin-1 literal is split after \xe9 because a hex escape takes every hex digit that
    // follows, so the 1 would become part of it.
    const std::pair<const char*, std::string> cases[] = {
        {"Latin-1 byte",
         "# 44 lines\nserial:\n  sensors:\n  - name: capteur_\xe9"
         "1\n"},
        {"duplicate key", "mode: sim\nmode: real\n"},
        {"tab indent", "serial:\n\tmode: sim\n"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        test::TempDir dir;
        auto path = (dir / "config.yaml").string();
        test::write_text(path, text);
        auto r = config::read_file(records, path);
        ASSERT_TRUE(r.error.has_value());
        auto why = config::edit_blocked_reason(records, path);
        ASSERT_TRUE(why.has_value());
        EXPECT_NE(why->find("could not be read"), std::string::npos) << *why;
        EXPECT_NE(why->find(*r.error), std::string::npos) << *why;
        Doc edited = r.doc;
        edited["sampling"] = Doc::object({{"period_s", 5.0}});
        // write_file gives the same reason as edit_blocked_reason, so the refusal holds even for a
        // caller that did not ask first. It comes before anything touches the disk: the bytes are
        // unchanged and the folder has no backup or temporary file.
        EXPECT_EQ(config::write_file(records, path, edited), why);
        EXPECT_EQ(test::read_text(path), text);
        EXPECT_EQ(entries(dir.path), std::set<std::string>{"config.yaml"});
    }
}

// With no file at all, the first edit creates "config.yaml" in the working
// folder, unless the operator named another file, which was not found.
TEST(ConfigWrite, AMissingFileIsCreatedOnlyWhenNoOtherWasMeant) {
    config::FileRecords records;
    test::TempDir dir;
    auto old_cwd = fs::current_path();
    fs::current_path(dir.path);
    const std::string same = (dir / "config.yaml").string();
    // In the blocked rows the operator named site.yaml, so creating config.yaml would put the edit
    // in a file nobody asked for. The last row names the fallback by its absolute path; it counts
    // as the same file although the resolved path is relative.
    struct Case {
        std::vector<std::string> args;
        const char* env;
        bool blocked;
    } cases[] = {
        {{"--config", "site.yaml"}, nullptr, true},
        {{}, "other/site.yaml", true},
        {{}, nullptr, false},
        {{"-c", same}, same.c_str(), false},  // the launcher names the fallback itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        // Rows that are not blocked create the file, and a leftover would make the next row find
        // an existing configuration instead of a missing one.
        fs::remove(dir / "config.yaml");
        std::string path = config::resolve_path(records, c.args, c.env, dir / "none");
        ASSERT_EQ(path, "config.yaml");
        // Reading fails in each row, so a read error alone does not block editing. A file that is
        // merely absent may be created, unlike one that exists and could not be parsed.
        ASSERT_TRUE(config::read_file(records, path).error.has_value());
        auto why = config::edit_blocked_reason(records, path);
        EXPECT_EQ(why.has_value(), c.blocked);
        EXPECT_EQ(config::write_file(records, path, Doc::object({{"a", 1}})).has_value(),
                  c.blocked);
        EXPECT_EQ(fs::exists(dir / "config.yaml"), !c.blocked);
        if (why) {
            EXPECT_NE(why->find("site.yaml"), std::string::npos) << *why;
        }
    }
    fs::current_path(old_cwd);
}

TEST(ConfigWrite, ALinkStaysALinkAndItsTargetIsRewritten) {
    config::FileRecords records;
    test::TempDir dir;
    fs::create_directories(dir / "sites");
    test::write_text(dir / "sites" / "a.yaml", "old: 1\n");
    std::error_code ec;
    // The link is relative, so its target must be resolved from the link's folder and not from the
    // working directory. Creating links can be refused by the platform or for lack of rights, in
    // which case the test is skipped.
    fs::create_symlink(fs::path("sites") / "a.yaml", dir / "config.yaml", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    auto path = (dir / "config.yaml").string();
    ASSERT_FALSE(config::read_file(records, path).error.has_value());
    ASSERT_EQ(config::write_file(records, path, Doc::object({{"new", 2}})), std::nullopt);
    // Renaming a new file over the link's own path would leave a regular file there and the real
    // configuration unchanged. The write has to go to the target, and the backup is placed beside
    // the target too.
    EXPECT_TRUE(fs::is_symlink(dir / "config.yaml"));
    EXPECT_EQ(test::read_text(dir / "sites" / "a.yaml"), "new: 2\n");
    EXPECT_EQ(test::read_text(dir / "sites" / "a.yaml.bak"), "old: 1\n");
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"config.yaml", "sites"}));
    EXPECT_EQ(entries(dir / "sites"), (std::set<std::string>{"a.yaml", "a.yaml.bak"}));
}

// A kill during write-back leaves its temporary file; the next load removes
// it, and only what has that form.
TEST(ConfigRead, TemporaryFilesOfAnInterruptedWriteGoAtLoad) {
    config::FileRecords records;
    test::TempDir dir;
    test::write_text(dir / "config.yaml", "a: 1\n");
    // The first two names are the ones to be removed: six letters or digits end them, with or
    // without a dash after tmp. The "-notes" name has just five after its dash, and the last one
    // belongs to another configuration file, so both stay.
    for (const char* name : {".config.yaml.tmp-Ab12Cd", ".config.yaml.tmpXy34Zw",
                             ".config.yaml.tmp-notes", "config.yaml.bak", ".other.yaml.tmp-Ab12Cd"})
        test::write_text(dir / name, "half: wri");
    ASSERT_FALSE(config::read_file(records, (dir / "config.yaml").string()).error.has_value());
    EXPECT_EQ(entries(dir.path),
              (std::set<std::string>{"config.yaml", ".config.yaml.tmp-notes", "config.yaml.bak",
                                     ".other.yaml.tmp-Ab12Cd"}));
}

// What the document cannot hold (non-text keys, integers beyond 64 bits)
// comes back from the file as it was; values an edit replaced do not.
TEST(ConfigWrite, EditsKeepKindsTheDocumentCannotHold) {
    config::FileRecords records;
    test::TempDir dir;
    auto path = (dir / "config.yaml").string();
    test::write_text(
        path,
        "7: seven\non: yes\nbig: 123456789012345678901234567890\nzip: '01234'\n"
        "period_s: 123456789012345678901234567890\nlist: [1, 98765432109876543210987654321]\n");
    auto r = config::read_file(records, path);
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    Doc d = r.doc;
    // The file held an integer too large for the document under this key. The edit must win here,
    // while the untouched big value and the second list item come back digit for digit.
    d["period_s"] = 5.0;
    // This text has to be quoted on output, since a plain 1:20 would read back as the integer 80.
    // The same goes for '01234', which would be taken as octal 668.
    d["added"] = "1:20";
    ASSERT_EQ(config::write_file(records, path, d), std::nullopt);
    // Keys and values keep their meaning but not their spelling: "on: yes" is written as "true:
    // true", and the inline list becomes a block list.
    EXPECT_EQ(test::read_text(path),
              "7: seven\ntrue: true\nbig: 123456789012345678901234567890\nzip: \"01234\"\n"
              "period_s: 5.0\nlist:\n  - 1\n  - 98765432109876543210987654321\nadded: \"1:20\"\n");
}

TEST(ConfigRead, PlainScalarsResolveAsYaml11) {
    // Base 60 and octal follow YAML 1.1: 1:20 is 1 * 60 + 20 = 80 and 017 is 15, while 08 is not
    // valid octal and stays text. An exponent needs its sign, so 1.0e+5 is a number and 1.0e5 is
    // text.
    struct Case {
        const char* plain;
        Doc expected;
    } cases[] = {
        {"017", 15},
        {"0o17", "0o17"},
        {"0x1F", 31},
        {"0b101", 5},
        {"1:20", 80},
        {"1:20.5", 80.5},
        {"+1", 1},
        {".5", 0.5},
        {"-.5", "-.5"},
        {"1.0e5", "1.0e5"},
        {"1.0e+5", 100000.0},
        {"1_000", 1000},
        {"08", "08"},
        {"2024-01-01", "2024-01-01"},
        {"Off", false},
        {"y", "y"},
        {"18446744073709551615", 18446744073709551615ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        Doc v = config::parse_yaml(std::string("v: ") + c.plain + "\n")["v"];
        EXPECT_EQ(v, c.expected);
        // Equality alone would let 15 match 15.0. The type check also separates signed from
        // unsigned: small integers must be held as signed, and only the 64-bit maximum in the last
        // row needs the unsigned kind.
        EXPECT_EQ(v.type(), c.expected.type());
    }
}

// The JSON writer's numbers against the tree's, over millions of values of
// every kind the program writes: the same bytes, or, where the tree's
// conversion misses the shortest or the nearest digits, the same value in
// the same layout and never longer.
TEST(JsonWriterNumbers, TheTreesTextOrOneAsShortOfTheSameValue) {
    // The fixed seed gives the same draws for each run of a given library, so a failure can be
    // repeated.
    std::mt19937_64 rng(418);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<std::uint64_t> bits;
    // The exponents reach past both ends of the double range on purpose: the lowest underflow to
    // zero, and the highest may overflow to infinity, which the check skips.
    std::uniform_int_distribution<int> expo(-330, 310);
    struct Kind {
        const char* name;
        std::function<double()> draw;
    };
    // The kinds mix arbitrary bit patterns with the shapes that real readings take, rounded or
    // not. The last one keeps the pattern below 2^53, so the exponent field is 0 or 1: subnormal
    // values and the smallest normal ones.
    const Kind kinds[] = {
        {"any bits", [&] { return std::bit_cast<double>(bits(rng)); }},
        {"any magnitude", [&] { return unit(rng) * std::pow(10.0, expo(rng)); }},
        {"inclination", [&] { return 30.0 * unit(rng); }},
        {"inclination to 1e-6", [&] { return std::round(3e7 * unit(rng)) / 1e6; }},
        {"temperature to 1e-3", [&] { return std::round(6e4 * unit(rng)) / 1e3 + 20.0; }},
        {"epoch seconds", [&] { return 1.8e9 + 1e8 * unit(rng); }},
        {"epoch to 1e-6", [&] { return std::round(1.8e15 + 1e14 * unit(rng)) / 1e6; }},
        {"integer", [&] { return std::round(1e6 * unit(rng)); }},
        {"near 1e15", [&] { return std::round(1e15 + 1e12 * unit(rng)); }},
        {"tiny", [&] { return std::bit_cast<double>(bits(rng) % (1ULL << 53)); }},
    };
    // These must match byte for byte, with no allowance for different digits: both zeros, powers
    // of ten where the layout may change, the smallest subnormal, the smallest normal and the
    // largest double, and a sum that needs 17 digits.
    const double fixed_values[] = {0.0,
                                   -0.0,
                                   1.0,
                                   -1.0,
                                   1e-5,
                                   0.0001,
                                   1e14,
                                   1e15,
                                   1e16,
                                   5e-324,
                                   2.2250738585072014e-308,
                                   1.7976931348623157e308,
                                   0.1 + 0.2};
    auto texts = [](double v) {
        std::string mine;
        json::Writer(mine).value(v);
        char buf[64];
        // The writer's own digits are the standard library's, byte for byte.
        EXPECT_EQ(mine, std::string(buf, put_shortest(buf, v, 14)));
        // nlohmann's to_chars writes no terminator and returns the end of its output, hence the
        // string built from a pair of pointers.
        return std::pair{mine, std::string(buf, nlohmann::detail::to_chars(buf, buf + 64, v))};
    };
    for (double v : fixed_values) {
        auto [mine, tree] = texts(v);
        EXPECT_EQ(mine, tree);
    }
    std::size_t same = 0, other = 0;
    auto check = [&](double v) {
        // JSON has no infinity or NaN, and nlohmann's conversion requires a finite value.
        if (!std::isfinite(v)) return true;
        auto [mine, tree] = texts(v);
        if (mine == tree) return ++same, true;
        ++other;
        auto has = [](const std::string& t, char c) { return t.find(c) != std::string::npos; };
        // A differing text passes only if it parses back to exactly the same double, is no longer
        // than the tree's, and agrees with it on having an exponent and a decimal point. The last
        // two keep a value from changing between integer and float form for a reader.
        const bool ok = std::strtod(mine.c_str(), nullptr) == v && mine.size() <= tree.size() &&
                        has(mine, 'e') == has(tree, 'e') && has(mine, '.') == has(tree, '.');
        EXPECT_TRUE(ok) << mine << " against the tree's " << tree;
        return ok;
    };
    // Ten kinds with 300000 draws each make three million values. The loop leaves at the first bad
    // one, so a systematic error does not flood the log.
    for (const Kind& k : kinds)
        for (int i = 0; i < 300000; ++i)
            if (!check(k.draw())) return ADD_FAILURE() << k.name;
    // The misses stay rare: a change of layout or digits would show here.
    EXPECT_LT(other * 500, same) << other << " other, " << same << " the same";
}

}  // namespace
}  // namespace k418
