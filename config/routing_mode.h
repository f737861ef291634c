#pragma once

#include <cstdint>

// How new connections are routed. Only these two values are ever stored.
enum class RoutingMode : std::int32_t {
  Direct = 0,  // straight to the target
  Global = 3,  // through the entry at ConfigHolder::selected_index
};
