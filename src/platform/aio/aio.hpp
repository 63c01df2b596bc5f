#pragma once

// The event-loop layer: tasks, cancellation, synchronisation, time limits,
// worker threads and task-local values, with asyncio's semantics.

#include "platform/aio/combinators.hpp"
#include "platform/aio/core.hpp"
#include "platform/aio/sync.hpp"
