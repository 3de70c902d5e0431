// Placeholder: replaced by the real acquisition manager.
#include "acquisition/manager.hpp"

namespace k418 {
asio::awaitable<double> start_acquisition_from(Runtime& rt, const Doc&, const std::string&,
                                               std::string, SensorTask::OutputHook) {
    rt.buffers.emplace();
    co_return rt.period_s;
}
}  // namespace k418
