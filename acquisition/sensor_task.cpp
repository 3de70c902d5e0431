// Placeholder: replaced by the real sensor task.
#include "acquisition/sensor_task.hpp"

namespace k418 {
struct SensorTask::Impl {};
SensorTask::SensorTask(Runtime& rt, std::string name_, const Doc&, std::string fmt_, double period_,
                       std::string mode_, TimeZone tz_, OutputHook hook)
    : name(std::move(name_)), fmt(std::move(fmt_)), period(period_),
      buffer(std::make_shared<RingBuffer>(RingBuffer::capacity_for(period_))),
      mode(std::move(mode_)), tz(tz_), rt_(rt), hook_(std::move(hook)) {}
SensorTask::~SensorTask() = default;
asio::awaitable<void> SensorTask::poll_loop() { co_return; }
void SensorTask::close() {}
bool SensorTask::uses_generator() const { return true; }
asio::awaitable<void> noop_modbus_writer(const std::string&, double, double, double) { co_return; }
}  // namespace k418
