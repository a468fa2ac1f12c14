// The database's state for monitoring without traffic: a thread of its own
// runs the store's health check every few seconds and keeps
// vantrel_database_up (metrics.h) at 1 or 0. Started once on the main thread.
#pragma once

#include <chrono>

// Runs one check at once (so the gauge is right before the ports are
// announced), then one every `every` on a thread of its own, for the life of
// the process.
void StartDatabaseProbe(std::chrono::milliseconds every = std::chrono::seconds(5));

// True when the last check reached the database.
bool DatabaseUp();
