/*
 * Validates account requests and turns each into a small function that changes a copy of the
 * configuration document. The add and remove routes share one path, which takes the edit turn,
 * applies that function to the copy, checks that an admin user remains, commits the file and then
 * refreshes the gate. Because the work is done on a copy, a refusal at any step leaves the
 * document in memory and the gate as they were. Listing takes no turn, only a read lock.
 */
#include "api/accounts.hpp"

#include <algorithm>

#include "api/config_edit.hpp"
#include "ground/config.hpp"

namespace k418::api {

namespace {

// A missing member and one of another kind both read as empty text, so the callers' checks for
// empty or short values cover them too. Nothing is trimmed: spaces stay part of a name or
// password.
std::string text_member(const Doc& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A name the file and the audit trail keep on one line.
std::optional<std::string> bad_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return "name must be a text of 1 to 64 characters";
    // Read as unsigned char: where char is signed, a UTF-8 byte such as 0xC3 would be negative,
    // fall below 0x20 and get accented names refused.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return "name must not hold control characters";
    return std::nullopt;
}

Doc listing(const std::vector<access::Account>& list) {
    Doc out = Doc::array();
    for (const auto& a : list)
        out.push_back(Doc{{"name", a.name}, {"role", std::string(access::role_name(a.role))}});
    return out;
}

// Counts users only; a token with the admin role does not count.
std::size_t admins(const access::Settings& s) {
    return static_cast<std::size_t>(std::count_if(
        s.users.begin(), s.users.end(), [](const auto& a) { return a.role == http::Role::admin; }));
}

// Problems found while reading are dropped here; callers use only the resulting settings.
access::Settings settings_of(const Doc& doc) {
    std::vector<std::string> problems;
    return access::read_settings(doc, problems);
}

// One edit of the access section: edit changes the document (or gives the
// refusal); removing the last admin user is refused; the file is written,
// then the gate takes the new lists.
template <class Edit>
asio::awaitable<http::Response> edit_accounts(Runtime& rt, access::Gate& gate, Edit edit,
                                              Doc answer) {
    rt.guard.on_loop();
    if (!gate.enabled())
        co_return http::refuse(409,
                               "Aucune identification n'est configurée : ajouter d'abord un "
                               "administrateur avec K418Monitor --add-user NOM --role admin.");
    // The turn is taken before the copy below and held until the commit ends. Without it, two
    // edits could start from the same document and the later write would lose the earlier change.
    EditTurn turn = co_await edit_turn(rt);
    if (auto why = config::edit_blocked_reason(rt.cfg_records, rt.full_cfg_path))
        co_return write_failed(*why);
    Doc doc = rt.full_cfg;
    if (!doc.is_object()) co_return http::refuse(409, "configuration illisible");
    const std::size_t before = admins(settings_of(doc));
    if (auto refusal = edit(doc)) co_return std::move(*refusal);
    // Compares the counts around the edit: going from 2 admins to 1 passes, from 1 to 0 is
    // refused. A document that had none to begin with can still be edited.
    if (before > 0 && admins(settings_of(doc)) == 0)
        co_return http::refuse(409,
                               "Le dernier administrateur ne peut pas être retiré ni changer de "
                               "rôle.");
    // The callback runs after rt.full_cfg is replaced, with the write lock already held, so it
    // reads the document without locking. It is not called when the write fails, and the gate then
    // keeps its old lists.
    if (auto err = co_await commit_config(rt, turn, std::move(doc), [&rt, &gate] {
            rt.guard.on_loop();
            gate.replace(settings_of(rt.full_cfg));
        }))
        co_return write_failed(*err);
    answer["ok"] = true;
    co_return http::json_response(answer);
}

// Removes the entry of that name from the list; a refusal when none is there.
std::optional<http::Response> remove_entry(Doc& doc, const char* list, const std::string& name) {
    // Indexing may create an empty section, but only in the caller's copy, which the 404 below
    // discards.
    Doc& section = doc["access"];
    auto entries = section.is_object() ? section.find(list) : section.end();
    if (section.is_object() && entries != section.end() && entries->is_array()) {
        for (auto it = entries->begin(); it != entries->end(); ++it) {
            if (it->is_object() && text_member(*it, "name") == name) {
                // Erasing invalidates the loop's iterator, so the function returns at once.
                entries->erase(it);
                return std::nullopt;
            }
        }
    }
    return http::refuse(404, "« " + name + " » n'existe pas.");
}

}  // namespace

http::Response access_accounts(Runtime& rt, http::Request&) {
    access::Settings s;
    {
        // The lock covers only the reading of the settings; the answer is built from that local
        // result.
        ReadLock lk(rt.guard);
        s = settings_of(rt.full_cfg);
    }
    return http::json_response(
        Doc{{"enabled", s.enabled}, {"users", listing(s.users)}, {"tokens", listing(s.tokens)}});
}

LOOP_ONLY asio::awaitable<http::Response> access_add_user(Runtime& rt, access::Gate& gate,
                                                          http::Request& req) {
    const std::string name = text_member(req.body, "name");
    if (auto why = bad_name(name)) co_return http::refuse(422, *why);
    auto role = access::role_from_name(text_member(req.body, "role"));
    if (!role) co_return http::refuse(422, "role must be viewer, operator or admin");
    const std::string password = text_member(req.body, "password");
    if (password != text_member(req.body, "password2"))
        co_return http::refuse(422, "Les deux mots de passe diffèrent.");
    // Also catches a body with neither password: both read as empty, so they match above, and the
    // length 0 is refused here.
    if (password.size() < 8)
        co_return http::refuse(422, "Mot de passe trop court (8 caractères au moins).");
    if (!access::available())
        co_return http::refuse(409, "Ce programme ne peut pas vérifier les mots de passe.");
    // Argon2id takes tens of milliseconds on purpose: never on the loop.
    auto hash_it = [password] { return access::hash_password(password); };
    // Hashing comes before the edit turn is requested, so other edits do not wait for it.
    const std::string hash = co_await off_loop(std::move(hash_it));
    if (hash.empty()) co_return http::refuse(500, "le calcul du hachage a échoué");
    // Capturing by reference is sound because this coroutine's frame, which holds name, role and
    // hash, stays alive while edit_accounts is awaited.
    auto edit = [&](Doc& doc) -> std::optional<http::Response> {
        doc = access::with_account(std::move(doc), "users", {name, *role, hash});
        return std::nullopt;
    };
    Doc answer{{"name", name}, {"role", std::string(access::role_name(*role))}};
    co_return co_await edit_accounts(rt, gate, edit, std::move(answer));
}

LOOP_ONLY asio::awaitable<http::Response> access_remove_user(Runtime& rt, access::Gate& gate,
                                                             http::Request& req) {
    const std::string name = text_member(req.body, "name");
    // Looser than the check for adding, so an entry written by hand under a name that adding would
    // refuse can still be removed.
    if (name.empty()) co_return http::refuse(422, "name must be a text");
    auto edit = [&](Doc& doc) { return remove_entry(doc, "users", name); };
    Doc answer{{"removed", name}};
    co_return co_await edit_accounts(rt, gate, edit, std::move(answer));
}

LOOP_ONLY asio::awaitable<http::Response> access_add_token(Runtime& rt, access::Gate& gate,
                                                           http::Request& req) {
    const std::string name = text_member(req.body, "name");
    if (auto why = bad_name(name)) co_return http::refuse(422, *why);
    auto role = access::role_from_name(text_member(req.body, "role"));
    if (!role) co_return http::refuse(422, "role must be viewer, operator or admin");
    if (!access::available())
        co_return http::refuse(409, "Ce programme ne peut pas vérifier les jetons.");
    const std::string token = access::new_token();
    // Only the token's hash goes into the document.
    auto edit = [&](Doc& doc) -> std::optional<http::Response> {
        doc = access::with_account(std::move(doc), "tokens",
                                   {name, *role, access::token_hash(token)});
        return std::nullopt;
    };
    // The plain token sits in the prepared answer, which edit_accounts returns only after a
    // successful commit; a refusal drops it.
    Doc answer{{"name", name}, {"role", std::string(access::role_name(*role))}, {"token", token}};
    co_return co_await edit_accounts(rt, gate, edit, std::move(answer));
}

LOOP_ONLY asio::awaitable<http::Response> access_remove_token(Runtime& rt, access::Gate& gate,
                                                              http::Request& req) {
    const std::string name = text_member(req.body, "name");
    if (name.empty()) co_return http::refuse(422, "name must be a text");
    // Removing a token leaves the count of admin users unchanged, so the last-admin check does not
    // stop it, even for an admin token.
    auto edit = [&](Doc& doc) { return remove_entry(doc, "tokens", name); };
    Doc answer{{"removed", name}};
    co_return co_await edit_accounts(rt, gate, edit, std::move(answer));
}

}  // namespace k418::api
