// The history window's logic, with no toolkit: the calendar time axis (ticks
// on the local clock, Polish labels that follow the zoom), the view's range
// (presets, zoom, pan, the whole range), the mapping of the store's buckets to
// pixels, and the texts of a time or a value. Times are UTC milliseconds;
// everything shown is local time (the process's TZ), so a day of 23 or 25
// hours at a change of summer time is drawn as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/history_store.h"

struct HistoryTick {
    std::int64_t ms = 0;
    double x = 0;
    std::string label;
    bool major = false;  // a day (or month, year) begins here: drawn stronger
};

// Ticks of [fromMs, toMs) drawn over widthPx, at least minSpacingPx apart:
// seconds, minutes, hours on the local clock's multiples ("14:05", "14:05:30",
// a day's start as "2 sty"), days ("2 sty"), months ("sty 2027"), years.
std::vector<HistoryTick> HistoryTimeTicks(std::int64_t fromMs, std::int64_t toMs, double widthPx,
                                          double minSpacingPx);
// The step the ticks above take, in seconds (months: 30 days, years: 365).
std::int64_t HistoryTickStepS(std::int64_t fromMs, std::int64_t toMs, double widthPx, double minSpacingPx);

double HistoryMsToX(std::int64_t ms, std::int64_t fromMs, std::int64_t toMs, double widthPx);
std::int64_t HistoryXToMs(double x, std::int64_t fromMs, std::int64_t toMs, double widthPx);

// "2 stycznia 2027, 14:05:30" in local time.
std::string HistoryDateTimeText(std::int64_t ms);
// "2 stycznia 2027, 14:05:30 – 3 stycznia 2027, 08:00:00".
std::string HistoryRangeText(std::int64_t fromMs, std::int64_t toMs);
// "2027-01-02T14:05:30+01:00": local time with its offset (the CSV files).
std::string HistoryIsoText(std::int64_t ms);
// "21,5 °C" (two decimals at most, Polish decimal comma).
std::string HistoryValueText(double celsius);

// "2026-12-01 08:00": local time as the from–to fields take it (seconds dropped).
std::string HistoryFieldText(std::int64_t ms);
// "2026-12-01", "2026-12-01 08:00" or "2026-12-01 08:00:30" (also with "T"), in local
// time, to UTC milliseconds; false for anything else.
bool HistoryParseLocalTime(const std::string& text, std::int64_t* ms);

struct HistoryView {
    std::int64_t fromMs = 0;
    std::int64_t toMs = 0;
};

enum class HistoryPreset { kHour, kDay, kWeek, kMonth, kAll };
// Their names as the window shows them.
const char* HistoryPresetName(HistoryPreset preset);
// The range of a preset: ending now (all: from the first reading to now).
HistoryView HistoryPresetView(HistoryPreset preset, std::int64_t nowMs, std::int64_t firstMs);

// The narrowest view zoom allows.
constexpr std::int64_t kHistoryMinViewMs = 10 * 1000;
// factor < 1 zooms in around atMs (which stays under the pointer), > 1 out;
// never narrower than kHistoryMinViewMs nor wider than whole.
HistoryView HistoryZoom(const HistoryView& view, std::int64_t atMs, double factor, const HistoryView& whole);
// Moved by deltaMs, kept inside whole where it fits.
HistoryView HistoryPan(const HistoryView& view, std::int64_t deltaMs, const HistoryView& whole);

// One sensor's curve in pixels: runs of mean points broken at gaps, and the
// min–max band of the buckets that hold many readings.
struct HistoryPoint {
    double x = 0, yMean = 0, yMin = 0, yMax = 0;
    bool band = false;
};
struct HistoryCurve {
    int sensor = 0;  // 1..8
    std::vector<std::vector<HistoryPoint>> runs;
};
struct HistoryLayout {
    double lowC = 0, highC = 1;  // the value axis's range
    std::vector<double> valueTicks;
    std::vector<HistoryCurve> curves;
    bool any = false;  // a bucket in view
};
// A bucket holding at least this many readings shows its min–max band.
constexpr std::uint32_t kHistoryBandCount = 2;
// The buckets of result laid out over widthPx x heightPx (y grows down), the
// value axis fitted to what is shown.
HistoryLayout LayoutHistory(const HistoryResult& result, std::int64_t fromMs, std::int64_t toMs, double widthPx,
                            double heightPx);
