// The synthetic year the history benchmarks share: one reading a second from
// 2026-01-01 (tools/celsiva_synth_year.cpp), made once under
// $CELSIVA_HISTORY_BENCH_DIR (default ./history-bench-data), and its history
// store; $CELSIVA_HISTORY_BENCH_DAYS shortens the year.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/history_store.h"

inline std::string BenchEnv(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}
inline std::string HistoryBenchRoot() { return BenchEnv("CELSIVA_HISTORY_BENCH_DIR", "history-bench-data"); }
inline int HistoryBenchDays() { return std::atoi(BenchEnv("CELSIVA_HISTORY_BENCH_DAYS", "365").c_str()); }
// The year's recordings and its store: <root>/year-<days>.
inline std::string SyntheticYearDir() { return HistoryBenchRoot() + "/year-" + std::to_string(HistoryBenchDays()); }

// Makes `days` days of recordings in dir unless it holds recordings already
// (--plain: no unplugs, no noise); ends the program when that fails.
void SynthesizeRecordings(const std::string& dir, int days, bool plain);

// The year, its store built from its recordings once and opened read-only,
// the span of its readings, and the store's file opened raw for the baseline
// queries (SQLite GROUP BY over the rows).
struct SyntheticYear {
    SyntheticYear();
    std::string path;
    HistoryStore store;
    sqlite3* raw = nullptr;
    std::int64_t first = 0, last = 0;
};
SyntheticYear& TheYear();
