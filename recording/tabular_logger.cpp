// Placeholder: replaced by the real logger.
#include "recording/tabular_logger.hpp"

#include "backend/runtime.hpp"

namespace k418 {
struct TabularLogger::Impl {};
TabularLogger::TabularLogger(Runtime& rt, std::string base_dir_, TimeZone tz_,
                             std::vector<std::string> order, double min_period, double skew,
                             double margin, std::map<std::string, std::string> fm)
    : min_period_s(min_period), base_dir(std::move(base_dir_)), tz(tz_),
      sensors_order(std::move(order)), skew_tol_s(skew), flush_margin_s(margin),
      filemap(std::move(fm)), rt_(rt) {}
TabularLogger::~TabularLogger() = default;
asio::awaitable<void> TabularLogger::write_point(double, const std::string&, double, double, double) {
    co_return;
}
std::string csv_value_text(double v) { return decimal_text(v); }
}  // namespace k418
