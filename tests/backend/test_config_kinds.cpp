// Write-back read by two readers that are not ours: PyYAML's safe loader
// (YAML 1.1) and the same loader with the YAML 1.2 core schema's implicit
// types (tests/backend/yaml_views.py). Both must read the written file as a
// YAML 1.1 reader reads the original.
#include <gtest/gtest.h>

#include "ground/config.hpp"
#include "ground/platform.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

using config::Doc;
namespace fs = std::filesystem;

// Texts that read as other kinds, quoted in the source; the same forms
// plain; keys of each kind; escapes; texts that start with a YAML indicator.
const char* const kSource = R"(zip: "01234"
words: ["yes", "on", "off", "no", "y", "n", "~", "null", "true", "True", "NULL", "=", "<<", ""]
looks_like_numbers:
- "1e3"
- "0x1F"
- ".inf"
- "-.inf"
- ".nan"
- "1:20"
- "0o17"
- "+1"
- ".5"
- "1_000"
- "2024-01-01"
- "2024-01-01 10:00:00"
- "12:30"
- "0b11"
- "1.0e5"
- "08"
- "-"
numbers:
- 017
- 0x1F
- 1:20
- 190:20:30.15
- +1
- .5
- 1_000
- 0b101
- 1.0e+5
- -0.0
- 1.5e+300
- 0.00001
- .inf
- -.inf
- .nan
- 123456789012345678901234567890
- -98765432109876543210987654321
- 18446744073709551615
- 9223372036854775807
- 0x1_0000_0000_0000_0000_0000
- true
- off
- ~
7: seven
on: key true
~: key null
1.5: key float
123456789012345678901234567890: key big
"8": text key
"yes": text key
escapes: "nel\x85 ls\u2028 ps\u2029 bom\uFEFF c1\x9B bell\x07 nul\x00 del\x7F tab\t cr\r lf\n end"
plain:
- sensor1
- capteur_é1
- /var/log
- ./log
- 'a: b'
- 'a #b'
- ' lead'
- 'trail '
- 'x:'
- "- dash"
- "? q"
- "@at"
- "`tick"
- "!bang"
- "&amp"
- "*star"
- "%pct"
- "|pipe"
- ">gt"
- "'sq"
- '"dq'
- "#hash"
- "[br"
- "{cu"
- ",comma"
- "--- doc"
- "... end"
- "a, b [c] {d}"
nested: {list: [{name: a, address: '127.0.0.1:4001', format: SIM}, []], empty: {}}
)";

nlohmann::json views(const std::vector<fs::path>& files) {
    std::vector<std::string> argv{"python3",
                                  std::string(K418_SOURCE_DIR) + "/tests/backend/yaml_views.py"};
    for (const auto& f : files) argv.push_back(f.string());
    auto r = platform::run_capture(argv);
    EXPECT_EQ(r.exit_code, 0) << r.error << "\n(python3 with its yaml module: python3-yaml)";
    return nlohmann::json::parse(r.out, nullptr, false);
}

// Entry by entry, so that a failure names the key.
void expect_same_map(const nlohmann::json& got, const nlohmann::json& want, const char* reader) {
    ASSERT_EQ(got[0], "map") << reader;
    ASSERT_EQ(got[1].size(), want[1].size()) << reader << ": " << got.dump();
    for (std::size_t i = 0; i < want[1].size(); ++i) {
        SCOPED_TRACE(std::string(reader) + ", key " + want[1][i][0].dump());
        EXPECT_EQ(got[1][i][0], want[1][i][0]);
        EXPECT_EQ(got[1][i][1], want[1][i][1]);
    }
}

TEST(ConfigKinds, WriteBackReadsTheSameUnderYaml11And12) {
    test::TempDir dir;
    auto source = dir / "source.yaml", written = dir / "written.yaml";
    test::write_text(source, kSource);
    config::Notes notes;
    Doc doc = config::parse_yaml(kSource, &notes);
    const std::string out = config::emit_yaml(doc, &notes);
    test::write_text(written, out);
    SCOPED_TRACE(out);
    EXPECT_EQ(out.find("\xc2\x85"), std::string::npos) << "U+0085 written raw";
    EXPECT_EQ(out.find("\xe2\x80\xa8"), std::string::npos) << "U+2028 written raw";
    EXPECT_NE(out.find("capteur_é1"), std::string::npos) << "accents written as they are";

    auto v = views({source, written});
    const auto& want = v[source.string()]["1.1"];
    expect_same_map(v[written.string()]["1.1"], want, "YAML 1.1");
    expect_same_map(v[written.string()]["1.2"], want, "YAML 1.2");

    // Our own reader: the same document, the same notes.
    config::Notes back_notes;
    Doc back = config::parse_yaml(out, &back_notes);
    EXPECT_EQ(back.dump(), doc.dump());
    EXPECT_EQ(back_notes.keys, notes.keys);
    EXPECT_EQ(back_notes.big_ints, notes.big_ints);
}

}  // namespace
}  // namespace k418
