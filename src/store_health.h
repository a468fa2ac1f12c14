// The store's health check for /healthz: whether readings can be stored now,
// checked on a connection of its own. Any thread; concurrent callers share
// one check.
#pragma once

#include <chrono>

#include "status.h"

// Whether readings can be stored now, checked on a connection of its own
// (never one of the pool's, so a busy pool does not delay it): log in if
// needed and read zero rows of sensor_data's columns, each step bounded by
// `timeout` (whole seconds, at least one). Concurrent callers share one
// check; a result younger than a second is reused. Any thread.
Status CheckStore(std::chrono::milliseconds timeout);
