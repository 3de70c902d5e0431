#include "text/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "text/sensor_name.hpp"

namespace k418 {
namespace {

// Drop, validity and replacement all follow from utf8_sequence: each case
// gives the text with broken sequences dropped, and whether it was valid.
TEST(Utf8, BrokenSequencesDropMaximalSubparts) {
    struct Case {
        const char* label;
        std::string in, out;
    };
    const Case cases[] = {
        {"ASCII", "abc\r\n", "abc\r\n"},
        {"valid multibyte kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"stray bytes",
         "a\xff"
         "b\x80",
         "ab"},
        {"truncated sequence before ASCII", "\xe2\x82x", "x"},
        {"truncated at the end", "x\xf0\x9f\x98", "x"},
        {"broken second byte resumes there", "\xe2(\xa1", "("},
        {"broken, then a whole sequence", "\xe2\x82\xe2\x82\xac", "\xe2\x82\xac"},
        {"overlong forms", "\xc0\xaf\xe0\x80\xaf", ""},
        {"surrogate", "\xed\xa0\x80z", "z"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", ""},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(utf8_drop_invalid(c.in), c.out);
        EXPECT_EQ(utf8_valid(c.in), c.in == c.out);
    }
    // The length of a broken sequence is what a replacing reader skips.
    EXPECT_EQ(utf8_sequence("\xe2\x82x", 0).length, 2u);
    EXPECT_FALSE(utf8_sequence("\xe2\x82x", 0).valid);
    EXPECT_EQ(utf8_sequence("\xf0\x9f\x98", 0).length, 3u);
    EXPECT_EQ(utf8_code_point("\xe2\x82\xac", 0, 3), U'\u20ac');
}

TEST(Space, StripsAsciiAndUnicodeBlanks) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {" \t SIM \r\n", "SIM"},
        {" \t\r\n$1 2\r\n\v\f", "$1 2"},
        {"\xc2\xa0sim\xe3\x80\x80", "sim"},
        {"\xc2\xa0\xe2\x80\x83x\xe2\x80\xa8\xe3\x80\x80", "x"},
        {"\x1f real\x0b", "real"},
        {"\xc2\x85\xe1\x9a\x80\xe2\x80\x8a"
         "a b"
         "\xe2\x80\xaf\xe2\x81\x9f\xe2\x80\xa9",
         "a b"},
        {"   ", ""},
        {" \r\n ", ""},
        // A zero-width space is no white space; a broken byte stops the strip.
        {"\xe2\x80\x8bx ", "\xe2\x80\x8bx"},
        {" x\x80 ", "x\x80"},
        {"\xa0x\xc2", "\xa0x\xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_space(c.in), c.out) << c.in;
}

// The two layouts in use: Python's repr (positional up to 1e15) and the JSON
// writer's (up to 1e14). Both read back exactly.
TEST(Numbers, ShortestTextInBothLayouts) {
    struct Case {
        double v;
        const char* repr;  // max_exponent 15
        const char* json;  // max_exponent 14
    };
    const Case cases[] = {
        {1.0, "1.0", "1.0"},
        {2, "2.0", "2.0"},
        {0.25, "0.25", "0.25"},
        {10.0, "10.0", "10.0"},
        {-3.5, "-3.5", "-3.5"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {0.0001, "0.0001", "0.0001"},
        {-0.00012345, "-0.00012345", "-0.00012345"},
        {1e-05, "1e-05", "1e-05"},
        {1.5e-7, "1.5e-07", "1.5e-07"},
        {123456.789, "123456.789", "123456.789"},
        {1e14, "100000000000000.0", "100000000000000.0"},
        {1e15, "1000000000000000.0", "1e+15"},
        {1.5e15, "1500000000000000.0", "1.5e+15"},
        {1e16, "1e+16", "1e+16"},
        {-1.25e100, "-1.25e+100", "-1.25e+100"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308", "-2.2250738585072014e-308"},
        {5e-324, "5e-324", "5e-324"},
        {0.0, "0.0", "0.0"},
        {-0.0, "-0.0", "-0.0"},
    };
    for (const auto& c : cases) {
        char buf[32];
        EXPECT_EQ(std::string(buf, put_shortest(buf, c.v, 15)), c.repr);
        EXPECT_EQ(std::string(buf, put_shortest(buf, c.v, 14)), c.json);
        EXPECT_EQ(decimal_text(c.v), c.repr);
    }
    EXPECT_EQ(decimal_text(INFINITY), "inf");
    EXPECT_EQ(decimal_text(-INFINITY), "-inf");
    EXPECT_EQ(decimal_text(NAN), "nan");
    std::string row = "x=";
    append_decimal(row, 0.5);
    EXPECT_EQ(row, "x=0.5");
}

// Random doubles of every magnitude: the text reads back as the same value,
// stays within kShortestMax, and has a decimal point in positional form.
TEST(Numbers, RandomValuesReadBackExactly) {
    std::mt19937_64 rng(418);
    std::uniform_int_distribution<int> exp(-12, 20);
    std::uniform_real_distribution<double> mant(-10, 10);
    for (int i = 0; i < 20000; ++i) {
        const double v = mant(rng) * std::pow(10.0, exp(rng));
        for (int max_exponent : {14, 15}) {
            char buf[32];
            std::string t(buf, put_shortest(buf, v, max_exponent));
            ASSERT_LE(t.size(), kShortestMax) << t;
            ASSERT_EQ(std::strtod(t.c_str(), nullptr), v) << t;
            if (t.find('e') == std::string::npos) {
                ASSERT_NE(t.find('.'), std::string::npos) << t;
            }
        }
    }
}

TEST(Lists, NamesQuotedItemsAsGiven) {
    EXPECT_EQ(names_list({}), "[]");
    EXPECT_EQ(names_list({"sensor1", "b c"}), "['sensor1', 'b c']");
    EXPECT_EQ(list_text({"'a'", "1.0", "None"}), "['a', 1.0, None]");
}

// Beyond what the sensor route's refusals show: letters of any script with
// their combining marks, lengths counted in characters, broken UTF-8.
TEST(SensorNames, LettersOfAnyScriptAndNothingElse) {
    const std::pair<std::string, const char*> cases[] = {
        {"Capteur_e\xcc\x81.1", nullptr},                   // e + combining acute
        {"\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7", nullptr},  // Devanagari with its virama
        {"\xd0\x94\xd0\xb0\xd1\x82\xd1\x87\xd0\xb8\xd0\xba 7", nullptr},  // Cyrillic
        {"\xd9\xa3", nullptr},                                            // an Arabic-Indic digit
        {"\xcc\x81"
         "a",
         "caractère U+0301 non permis"},                   // a mark begins nothing
        {"a\xe2\x80\x8b", "caractère U+200B non permis"},  // zero-width space
        {"a\xc2\xa0"
         "b",
         "caractère U+00A0 non permis"},  // no-break space
        {"a\tb", "caractère U+0009 non permis"},
        {"a;b", "caractère « ; » non permis"},
        {"a\xff", "texte qui n'est pas de l'UTF-8"},
        {" a", "commence par une espace"},
        {"", "nom vide"},
    };
    for (const auto& [name, wrong] : cases) {
        SCOPED_TRACE(name);
        auto got = sensor_name_problem(name);
        if (!wrong) {
            EXPECT_FALSE(got) << *got;
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, std::string("nom de capteur refusé (") + wrong + ") : " + kSensorNameRule);
    }
    // 64 characters of two bytes each pass; one more does not.
    std::string e64;
    for (int i = 0; i < 64; ++i) e64 += "\xc3\xa9";
    EXPECT_FALSE(sensor_name_problem(e64));
    EXPECT_EQ(*sensor_name_problem(e64 + "e"),
              std::string("nom de capteur refusé (nom de 65 caractères) : ") + kSensorNameRule);
}

}  // namespace
}  // namespace k418
