// How a route changes the configuration: one edit at a time, the file
// written first, the document in memory replaced only once the file holds it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418::api {

// A turn of editing, held from the copy of rt.full_cfg an edit starts from
// to its commit; the next waiting edit gets the turn when it is dropped.
class EditTurn {
  public:
    explicit EditTurn(Runtime& rt) : rt_(&rt) {}
    EditTurn(EditTurn&& o) noexcept : rt_(o.rt_) { o.rt_ = nullptr; }
    EditTurn(const EditTurn&) = delete;
    EditTurn& operator=(const EditTurn&) = delete;
    EditTurn& operator=(EditTurn&&) = delete;
    ~EditTurn() { release(); }
    // Hands the turn on now (the edit goes on without the document).
    void release();

  private:
    Runtime* rt_;
};

// Waits for the turn (on the loop).
asio::awaitable<EditTurn> edit_turn(Runtime& rt);

// Why a commit wrote nothing; changed_outside when the file is no longer
// what the program read or wrote (edited by hand in the meantime).
struct CommitError {
    std::string text;
    bool changed_outside = false;
};

// Writes doc to the file (off the loop, in order), then makes it the
// document in memory and runs applied (state that follows the document),
// both under one hold of the guard. A refused or failed write changes
// nothing, in memory or on disk.
asio::awaitable<std::optional<CommitError>> commit_config(Runtime& rt, const EditTurn& turn,
                                                          Doc doc,
                                                          std::function<void()> applied = {});

// The answer to a write that failed or was refused.
http::Response write_failed(const std::string& error);
// 409 for a file changed outside the program, else as above.
http::Response write_failed(const CommitError& error);

}  // namespace k418::api
