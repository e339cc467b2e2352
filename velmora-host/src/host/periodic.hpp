#pragma once
// A task that runs one step at once and then on a fixed period until the runtime stops.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>

namespace velmora {

/// Spawns the task on `executor`; `step` returns false to end the task.
void spawn_periodic(const boost::asio::any_io_executor& executor, std::chrono::milliseconds period,
                    std::function<bool()> step);

}  // namespace velmora
