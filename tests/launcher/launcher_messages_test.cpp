// The start failure's message box: what happened and what to do in French,
// above the technical record; never a bare system code.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "ground/platform.hpp"
#include "launcher/messages.hpp"

namespace k418::launcher {
namespace {

// Checks the text start_failure_text builds from a StartFailure, for a failed listen with several
// system errors, a crash and a timeout. Each table row gives the cause, the words the text must
// open with and the advice expected in the same paragraph. The loop checks the text from top to
// bottom: headline, log folder, then the technical record unchanged at the very end.
TEST(StartFailureText, SaysWhatHappenedAndWhatToDoAboveTheRecord) {
    using K = StartFailure::Kind;
    namespace ae = boost::asio::error;
    const struct {
        K kind;
        boost::system::error_code error;
        const char* opening;
        const char* advice;
    } cases[] = {
        {K::listen, ae::address_in_use, "Le port 8000 est déjà utilisé par un autre programme (",
         ": fermez-le ou "},
        {K::listen, ae::access_denied, "Le port 8000 est réservé ou bloqué sur ce poste",
         "demandez à l'administrateur"},
        {K::listen, ae::no_buffer_space, "Le serveur local ne peut pas écouter sur le port 8000",
         "vérifiez qu'aucun autre programme ne l'utilise"},
        {K::crashed,
         {},
         "Le serveur local s'est arrêté sur une erreur au démarrage",
         "vérifiez le fichier de configuration (config.yaml)"},
        {K::timed_out, {}, "Le serveur local n'a pas répondu à temps", "relancez K418Monitor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opening);
        StartFailure f;
        f.kind = c.kind;
        f.error = c.error;
        // The same record serves every case, so a headline that copied its "Unknown error" would
        // be caught below.
        f.technical =
            "The server could not start: cannot listen on 0.0.0.0:8000: Unknown error (10048)";
        // Accented letters, so that the folder must come back as UTF-8.
        f.log_dir = platform::path_from_utf8("journaux été");
        const std::string text = start_failure_text(f);
        // rfind from position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(text.rfind(c.opening, 0), 0u) << text;
        const std::string headline = text.substr(0, text.find("\n\n"));
        EXPECT_NE(headline.find(c.advice), std::string::npos) << text;
        EXPECT_EQ(headline.find("Unknown error"), std::string::npos) << text;
        EXPECT_NE(text.find("\n\nLe journal K418Monitor.log donne le détail, dans le dossier "
                            "journaux été."),
                  std::string::npos)
            << text;
        const std::string tail = "\n\nDétail technique : " + f.technical;
        // A shorter text would make the subtraction below wrap round and substr throw.
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    }
}

}  // namespace
}  // namespace k418::launcher
