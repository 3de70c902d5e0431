/*
 * Answers with the tail of the diagnostic log, each line ended by LF, so an empty log gives an
 * empty body with status 200.
 */
#include "api/debug_log.hpp"

#include <algorithm>

#include "ground/diag_log.hpp"

namespace k418::api {

http::Response debug_log(http::Request& req) {
    long long n = 300;
    if (req.query_value("n")) n = req.query_int("n");
    if (n < 0)
        return http::text_response(400, "n must be zero or more", "text/plain; charset=utf-8");
    std::string body;
    // The cap comes before the cast, so a huge n cannot wrap.
    for (const auto& line : diag_log_tail(static_cast<std::size_t>(std::min<long long>(n, 5000)))) {
        body += line;
        body += '\n';
    }
    return http::text_response(200, std::move(body), "text/plain; charset=utf-8");
}

}  // namespace k418::api
