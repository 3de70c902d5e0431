#include "launcher/messages.hpp"

#include <boost/asio/error.hpp>

#include "ground/platform.hpp"

namespace k418::launcher {

namespace {

namespace errc = boost::system::errc;

std::string listen_advice(const StartFailure& f) {
    const std::string port = std::to_string(f.port);
    const auto& ec = f.error;
    if (ec == boost::asio::error::address_in_use || ec == errc::address_in_use)
        return "Le port " + port +
               " est déjà utilisé par un autre programme (peut-être "
               "K418Monitor lancé par un autre utilisateur de ce poste, ou un autre "
               "serveur web) : fermez-le ou redémarrez l'ordinateur, puis relancez "
               "K418Monitor.";
    if (ec == boost::asio::error::access_denied || ec == errc::permission_denied)
        return "Le port " + port +
               " est réservé ou bloqué sur ce poste (pare-feu, antivirus ou "
               "réglage du système) : demandez à l'administrateur de le "
               "libérer pour K418Monitor, puis relancez-le.";
    if (ec == errc::address_not_available)
        return "L'adresse d'écoute du serveur local n'existe pas sur ce poste : "
               "vérifiez sa carte réseau, puis relancez K418Monitor.";
    return "Le serveur local ne peut pas écouter sur le port " + port +
           " : vérifiez qu'aucun autre programme ne l'utilise et que le pare-feu le "
           "permet, puis relancez K418Monitor.";
}

}  // namespace

std::string start_failure_text(const StartFailure& f) {
    std::string what;
    switch (f.kind) {
        case StartFailure::Kind::listen:
            what = listen_advice(f);
            break;
        case StartFailure::Kind::crashed:
            what =
                "Le serveur local s'est arrêté sur une erreur au démarrage : "
                "vérifiez le fichier de configuration (config.yaml), puis relancez "
                "K418Monitor.";
            break;
        case StartFailure::Kind::timed_out:
            what =
                "Le serveur local n'a pas répondu à temps : relancez K418Monitor ; "
                "si cela se reproduit, redémarrez l'ordinateur.";
            break;
    }
    if (!f.log_dir.empty())
        what += "\n\nLe journal K418Monitor.log donne le détail, dans le dossier " +
                platform::path_to_utf8(f.log_dir) + ".";
    if (!f.technical.empty()) what += "\n\nDétail technique : " + f.technical;
    return what;
}

}  // namespace k418::launcher
