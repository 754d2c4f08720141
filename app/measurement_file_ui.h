// Limits of what a measurement file may hold before the loader refuses it.
#pragma once

#include <cstdint>

// Far more than any series the program saves (65 534 readings, about 6 MB).
constexpr std::int64_t kMaxMeasurementFileBytes = 64LL * 1024 * 1024;
// Every reading takes a row in memory; four full live series at most.
constexpr int kMaxLoadedReadings = 4 * 65535;
