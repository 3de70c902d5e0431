#include "simulator/options.hpp"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/protocol.hpp"
#include "text/text.hpp"

namespace k418::sim {

namespace {

Settings environment_defaults() {
    Settings s;
    if (const char* mode = std::getenv("K418_SIM_DELAY_MODE")) s.delay_mode = mode;
    if (const char* delay = std::getenv("K418_SIM_DELAY_S")) {
        // Infinity and not-a-number read as no number: they would give
        // replies never sent and values of no moment.
        auto v = parse_decimal(delay);
        s.delay_s = v && std::isfinite(*v) ? *v : 1.0;
    }
    return s;
}

// An empty text would read as 0, and infinity or not-a-number would make
// readings of no moment (and replies that never go out): all refused.
std::string finite_seconds(std::string& text) {
    auto v = parse_decimal(text);
    if (text.empty() || !v || !std::isfinite(*v))
        return "a finite number of seconds is needed, not '" + text + "'";
    return {};
}

}  // namespace

ParsedOptions parse_options(int argc, const char* const* argv) {
    Settings s = environment_defaults();
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "--delay-mode" || word == "--delay-s") s.env_backed = false;
    }

    CLI::App app{"Simulateur d'inclinomètres sur TCP", "tiltbench"};
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--ports", s.ports, "Ports TCP pour les 3 capteurs")
        ->expected(1, -1)
        ->trigger_on_parse()  // a repeated --ports replaces the list, not extends it
        ->default_str("4001 4002 4003");
    app.add_option("--format", s.format, "Format de sortie initial")
        ->check(CLI::IsMember(std::vector<std::string>(kFormats.begin(), kFormats.end())))
        ->default_str("SIM");
    // The environment's mode is taken as it is; only the command line is held
    // to the four names.
    app.add_option("--delay-mode", s.delay_mode,
                   "Type de décalage simulé pour les capteurs 2 et 3 (value/network/both/none)")
        ->check(CLI::IsMember({"value", "network", "both", "none"}))
        ->default_str(s.delay_mode);
    app.add_option("--delay-s", s.delay_s,
                   "Amplitude du décalage (secondes) pour les capteurs 2 et 3")
        ->check(CLI::Validator(finite_seconds, ""))
        ->default_str(decimal_text(s.delay_s));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        app.exit(e);
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return {std::nullopt, 2};
    }
    return {std::move(s), 0};
}

std::string defaults_message(const Settings& s) {
    return "[SIM] Using env-backed defaults: mode=" + s.delay_mode +
           " delay_s=" + decimal_text(s.delay_s);
}

std::string port_message(const Settings& s, std::size_t index, int port) {
    std::string msg = "[SIM] Sensor" + std::to_string(index) + " écoute sur TCP " +
                      std::to_string(port) + " (format " + s.format + ")";
    if ((index == 2 || index == 3) && s.delay_mode != "none" && s.delay_s > 0)
        msg += " (" + s.delay_mode + "+" + decimal_text(s.delay_s) + "s)";
    return msg;
}

}  // namespace k418::sim
