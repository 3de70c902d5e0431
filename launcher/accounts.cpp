/*
 * Adds a login to the configuration file, either a user with a typed password or a generated
 * token. Both commands follow one path: check the role, load the document, put a hash into it with
 * with_account(), then save. One FileRecords object must serve both load() and save(), because the
 * write is checked against what was read. Each failure returns before the write or reports that it
 * was refused.
 */
#include "launcher/accounts.hpp"

#include <cstdio>
#include <iostream>

#include "access/access.hpp"
#include "ground/config.hpp"

namespace k418::launcher {

using config::Doc;

namespace {

// Returns the exit status, so callers can report and leave in one statement.
int fail(const std::string& why) {
    std::cerr << "K418Monitor: " << why << "\n";
    return 1;
}

// The document to add to: the file's, or an empty one when it is missing.
// Its read is recorded in records, which save then checks the file against.
std::optional<Doc> load(config::FileRecords& records, const std::string& path, std::string& why) {
    auto r = config::read_file(records, path);
    // A missing file is let through, so the first account can create it. Any other read error
    // stops here, which keeps an unreadable configuration from being replaced by a nearly empty
    // one.
    if (r.error && !r.missing) {
        why = path + " : " + *r.error;
        return std::nullopt;
    }
    return r.doc;
}

int save(config::FileRecords& records, const std::string& path, const Doc& doc,
         const std::string& what) {
    if (auto err = config::write_file(records, path, doc))
        return fail("écriture refusée : " + *err);
    std::cout << what << " dans " << path
              << " (ancien contenu dans .bak). Redémarrer le programme pour l'appliquer.\n";
    return 0;
}

}  // namespace

// The build, the role and the file are checked before the prompts, so nobody types a password for
// a command that cannot succeed.
int add_user(const std::string& config_path, const std::string& name, const std::string& role) {
    if (!access::available()) return fail("cette version ne peut pas vérifier les mots de passe");
    auto r = access::role_from_name(role);
    if (!r) return fail("rôle inconnu : " + role);
    std::string why;
    config::FileRecords records;
    auto doc = load(records, config_path, why);
    if (!doc) return fail(why);
    auto first = read_secret("Mot de passe pour " + name + " : ");
    // Not asked for when the first read already ended.
    auto second = first ? read_secret("Mot de passe (encore) : ") : std::nullopt;
    if (!first || !second) return fail("pas de mot de passe lu");
    if (*first != *second) return fail("les deux mots de passe diffèrent ; rien n'est changé");
    if (first->size() < 8) return fail("mot de passe trop court (8 caractères au moins)");
    const std::string hash = access::hash_password(*first);
    if (hash.empty()) return fail("le calcul du hachage a échoué");
    // The document is moved from here and must not be used afterwards; only the hash goes into it.
    Doc next = access::with_account(std::move(*doc), "users", {name, *r, hash});
    return save(records, config_path, next, "Utilisateur " + name + " (" + role + ") enregistré");
}

// Works without a prompt and stores the hash alone, so the token cannot be read back from the file
// later.
int add_token(const std::string& config_path, const std::string& name, const std::string& role) {
    if (!access::available()) return fail("cette version ne peut pas vérifier les jetons");
    auto r = access::role_from_name(role);
    if (!r) return fail("rôle inconnu : " + role);
    std::string why;
    config::FileRecords records;
    auto doc = load(records, config_path, why);
    if (!doc) return fail(why);
    const std::string token = access::new_token();
    Doc next =
        access::with_account(std::move(*doc), "tokens", {name, *r, access::token_hash(token)});
    int rc = save(records, config_path, next, "Jeton " + name + " (" + role + ") enregistré");
    // Shown only once the save has succeeded, so a printed token is one the file knows.
    if (rc == 0)
        std::cout << "Jeton (affiché cette seule fois ; en-tête Authorization: Bearer …) :\n"
                  << token << "\n";
    return rc;
}

}  // namespace k418::launcher
