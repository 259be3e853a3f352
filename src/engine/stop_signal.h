#pragma once

#include "core/event_flag.h"

namespace kuv::engine {

// A flag that threads can wait on, set once and never cleared. Every wait of the engine is one of its timed
// waits, so a stop request ends it at once.
using StopSignal = EventFlag;

}  // namespace kuv::engine
