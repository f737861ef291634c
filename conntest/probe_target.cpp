/*
 * Keeps one process-wide ProbeTarget behind a mutex; readers get a whole copy, so a concurrent
 * SetProbeTarget cannot be seen half-written.
 */
#include "conntest/probe_target.h"

#include <mutex>

namespace {
std::mutex target_mutex;
ProbeTarget target;
}  // namespace

ProbeTarget GetProbeTarget() {
  std::lock_guard<std::mutex> lock(target_mutex);
  return target;
}

void SetProbeTarget(const ProbeTarget& value) {
  std::lock_guard<std::mutex> lock(target_mutex);
  target = value;
}
