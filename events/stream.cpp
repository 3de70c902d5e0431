// Placeholder: replaced by the real stream.
#include "events/stream.hpp"

namespace k418 {
asio::awaitable<void> stream(Runtime&, http::Request&, http::beast::tcp_stream&) { co_return; }
}  // namespace k418
