#include "api/config_edit.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "ground/config.hpp"

namespace k418::api {

void EditTurn::release() {
    Runtime* rt = std::exchange(rt_, nullptr);
    if (!rt) return;
    if (rt->cfg_edit_waiters.empty()) {
        rt->cfg_edit_in_progress = false;
        return;
    }
    auto next = rt->cfg_edit_waiters.front();
    rt->cfg_edit_waiters.erase(rt->cfg_edit_waiters.begin());
    next->cancel();
}

LOOP_ONLY asio::awaitable<EditTurn> edit_turn(Runtime& rt) {
    if (!rt.cfg_edit_in_progress) {
        rt.cfg_edit_in_progress = true;
        co_return EditTurn(rt);
    }
    auto t = std::make_shared<asio::steady_timer>(rt.loop, asio::steady_timer::time_point::max());
    rt.cfg_edit_waiters.push_back(t);
    co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled by the turn's end, which took it off the list; still listed
    // means this wait was cancelled from outside.
    auto it = std::find(rt.cfg_edit_waiters.begin(), rt.cfg_edit_waiters.end(), t);
    if (it != rt.cfg_edit_waiters.end()) {
        rt.cfg_edit_waiters.erase(it);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return EditTurn(rt);
}

LOOP_ONLY asio::awaitable<std::optional<CommitError>> commit_config(Runtime& rt, const EditTurn&,
                                                                    Doc doc,
                                                                    std::function<void()> applied) {
    // A named local, not a temporary in the co_await expression: GCC 12
    // destroys such temporaries wrongly across the suspension.
    auto shared = std::make_shared<const Doc>(std::move(doc));
    // The comparison runs in the writer's turn, right before the write.
    auto write = [path = rt.full_cfg_path, &records = rt.cfg_records,
                  shared]() -> std::optional<CommitError> {
        if (auto changed = config::changed_outside(records, path))
            return CommitError{*changed, true};
        if (auto err = config::write_file(records, path, *shared)) return CommitError{*err};
        return std::nullopt;
    };
    auto result = co_await off_loop_in_order(std::move(write));
    if (!result) {
        rt.cfg_presence.set(true);
        WriteLock lk(rt.guard);
        rt.full_cfg = *shared;
        if (applied) applied();
    }
    co_return result;
}

http::Response write_failed(const std::string& error) {
    Doc d = Doc::object();
    d["ok"] = false;
    d["error"] = "write config: " + error;
    return http::json_response(d);
}

http::Response write_failed(const CommitError& error) {
    if (error.changed_outside) return http::refuse(409, error.text);
    return write_failed(error.text);
}

}  // namespace k418::api
