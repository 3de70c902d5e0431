// The temperature correction of one sensor fitted over a range of the
// recording: X and Y each regressed on the temperature by least squares,
// answered with R² and the residual spread; nothing is applied. Applying
// is a separate write of the sensor's `temp_coeff` (POST
// /sensor/{name}/temp_coeff), so the operator judges the fit first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/csv_scan.hpp"
#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418::api {

struct AxisFit {
    double per_c = 0;        // degrees per °C
    double r2 = 0;           // share of the axis' variance the temperature explains
    double residual_sd = 0;  // degrees, of the residuals around the line
};
struct TempFit {
    std::uint64_t n = 0;
    double t0 = 0;  // the mean temperature: the correction is zero there
    double temp_min = 0, temp_max = 0;
    AxisFit x, y;
};
// Fewer readings than this, or a temperature that hardly varies, give no fit.
inline constexpr std::uint64_t kMinFitReadings = 10;
inline constexpr double kMinFitTempSpanC = 0.5;

// Least squares over the readings of `name` written on days [from, to];
// the error text when the files cannot be read or the fit cannot be made.
struct TempFitAnswer {
    std::optional<TempFit> fit;
    std::string error;
    unsigned status = 200;  // of the error
};
TempFitAnswer temp_fit_of_files(const std::vector<std::filesystem::path>& files,
                                const std::string& name, Date from, Date to,
                                const Workers& workers = {});

// POST /sensor/{name}/temp_fit?from=&to=  (worker, heavy)
http::Response sensor_temp_fit(Runtime& rt, http::Request& req);
// POST /sensor/{name}/temp_coeff {x, y, t0} or {clear: true}: writes the
// entry's temp_coeff back to the configuration (loop).
asio::awaitable<http::Response> sensor_temp_coeff(Runtime& rt, http::Request& req);

}  // namespace k418::api
