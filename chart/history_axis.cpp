/*
 * Turns a time range and the store's buckets into what a history chart draws: ticks, pixel
 * positions, a value axis and texts. HistoryTimeTicks asks HistoryTickStepS for a step, then walks
 * real time for steps under a day and the local calendar for longer ones. Ticks and curve points
 * both get their x from HistoryMsToX, so they line up when given the same range and width.
 * HistoryZoom ends in HistoryPan, so one rule keeps both inside the whole range.
 */
#include "chart/history_axis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/local_time.h"
#include "platform/c_runtime.h"

namespace {

const char* const kMonthsGenitive[12] = {"stycznia", "lutego",   "marca",    "kwietnia", "maja",     "czerwca",
                                         "lipca",    "sierpnia", "września", "października", "listopada", "grudnia"};
const char* const kMonthsShort[12] = {"sty", "lut", "mar", "kwi", "maj", "cze",
                                      "lip", "sie", "wrz", "paź", "lis", "gru"};

// Rounds down to the whole second before the epoch too: plain division would turn -1 ms into
// second 0, while (-1 - 999) / 1000 gives -1.
std::tm Local(std::int64_t ms) {
    const std::time_t s = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    return LocalTime(s);
}

// Seconds local time is ahead of UTC at ms.
long UtcOffsetS(std::int64_t ms) {
    return UtcOffsetSeconds(Local(ms), static_cast<std::time_t>(ms / 1000));
}

std::string Printf(const char* format, int a, int b, int c = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a, b, c);
    return buf;
}

// Steps under a day, in seconds: the local clock's multiples.
const std::int64_t kSubDaySteps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800,
                                     3600, 2 * 3600, 3 * 3600, 6 * 3600, 12 * 3600};
constexpr std::int64_t kDayS = 86400;
// Calendar steps: days, 2 days, a week (Mondays), months, 3 months, years.
enum class Calendar { kDay, kTwoDays, kWeek, kMonth, kQuarter, kYear };
// Ordered from short to long, since HistoryTickStepS takes the first that fits. The lengths also
// act as keys: HistoryTimeTicks finds the kind again by comparing approxS with the step, so they
// must stay distinct.
const struct {
    Calendar kind;
    std::int64_t approxS;
} kCalendarSteps[] = {{Calendar::kDay, kDayS},         {Calendar::kTwoDays, 2 * kDayS},
                      {Calendar::kWeek, 7 * kDayS},    {Calendar::kMonth, 30 * kDayS},
                      {Calendar::kQuarter, 91 * kDayS}, {Calendar::kYear, 365 * kDayS}};

std::string DayLabel(const std::tm& tm) { return std::to_string(tm.tm_mday) + " " + kMonthsShort[tm.tm_mon]; }

}  // namespace

// An empty or reversed range gives 0; times outside the range are not clamped.
double HistoryMsToX(std::int64_t ms, std::int64_t fromMs, std::int64_t toMs, double widthPx) {
    if (toMs <= fromMs) return 0;
    return static_cast<double>(ms - fromMs) * widthPx / static_cast<double>(toMs - fromMs);
}

std::int64_t HistoryXToMs(double x, std::int64_t fromMs, std::int64_t toMs, double widthPx) {
    if (widthPx <= 0) return fromMs;
    return fromMs + static_cast<std::int64_t>(std::llround(x * static_cast<double>(toMs - fromMs) / widthPx));
}

// Takes the first step whose ticks stand at least minSpacingPx apart. For an hour over 600 px with
// 80 px spacing, 300 s would take 50 px and 600 s takes 100, so the step is 600.
std::int64_t HistoryTickStepS(std::int64_t fromMs, std::int64_t toMs, double widthPx, double minSpacingPx) {
    const double spanS = static_cast<double>(std::max<std::int64_t>(toMs - fromMs, 1)) / 1000.0;
    const double pxPerS = widthPx / spanS;
    for (std::int64_t s : kSubDaySteps)
        if (static_cast<double>(s) * pxPerS >= minSpacingPx) return s;
    for (const auto& c : kCalendarSteps)
        if (static_cast<double>(c.approxS) * pxPerS >= minSpacingPx) return c.approxS;
    // Years apart by more than one: every tenth, say; the year step then
    // takes a multiple of years.
    std::int64_t years = 2;
    while (static_cast<double>(years * 365 * kDayS) * pxPerS < minSpacingPx && years < 100000) years *= 2;
    // Doubled from 2 (2, 4, 8 and so on); the bound of 100000 ends the loop even when widthPx is 0
    // and no step could be wide enough.
    return years * 365 * kDayS;
}

std::vector<HistoryTick> HistoryTimeTicks(std::int64_t fromMs, std::int64_t toMs, double widthPx,
                                          double minSpacingPx) {
    std::vector<HistoryTick> ticks;
    if (toMs <= fromMs || widthPx <= 0) return ticks;
    const std::int64_t step = HistoryTickStepS(fromMs, toMs, widthPx, minSpacingPx);
    const auto add = [&](std::int64_t ms, std::string label, bool major) {
        if (ms < fromMs || ms >= toMs) return;
        ticks.push_back({ms, HistoryMsToX(ms, fromMs, toMs, widthPx), std::move(label), major});
    };
    if (step < kDayS) {
        // Ticks at instants whose local time is a multiple of the step (its
        // offset from UTC is whole minutes), walked in real time: a day of 23
        // hours has 23 hourly ticks, one of 25 has 25 (the hour that repeats
        // twice).
        const std::int64_t unitS = step >= 3600 ? 3600 : step;
        const std::int64_t unitMs = unitS * 1000;
        std::int64_t t = (fromMs / unitMs) * unitMs;
        if (t < fromMs) t += unitMs;
        for (std::size_t guard = 0; t < toMs && guard < 100000; t += unitMs, ++guard) {
            const std::tm tm = Local(t);
            const long secOfDay = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
            // Steps of several hours are walked hour by hour and filtered here by local time;
            // stepping 6 real hours at once would miss 00, 06, 12 and 18 after a clock change.
            if (secOfDay % step != 0) continue;
            // Each sub-day step divides 86400, so midnight passes the filter whatever the step and
            // carries the day's name.
            if (secOfDay == 0)
                add(t, DayLabel(tm), true);
            else if (step < 60)
                add(t, Printf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec), false);
            else
                add(t, Printf("%02d:%02d", tm.tm_hour, tm.tm_min), false);
        }
        return ticks;
    }
    // Calendar steps: local midnights found by the calendar (mktime), so
    // a day is as long as it was.
    Calendar kind = Calendar::kYear;
    for (const auto& c : kCalendarSteps)
        if (c.approxS == step) kind = c.kind;
    const std::int64_t years = kind == Calendar::kYear ? std::max<std::int64_t>(1, step / (365 * kDayS)) : 1;
    // Moves back to the start of the calendar step holding fromMs. Fields may leave their range
    // here (day 0 or below); mktime normalises them in the loop, and add drops ticks before
    // fromMs.
    std::tm tm = Local(fromMs);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    if (kind == Calendar::kWeek) tm.tm_mday -= (tm.tm_wday + 6) % 7;  // back to Monday
    if (kind == Calendar::kTwoDays) tm.tm_mday -= (tm.tm_mday - 1) % 2;
    if (kind >= Calendar::kMonth) tm.tm_mday = 1;
    if (kind == Calendar::kQuarter) tm.tm_mon -= tm.tm_mon % 3;
    if (kind == Calendar::kYear) {
        tm.tm_mon = 0;
        // Aligns to multiples of the step, so the ticks stay on the same years while the view
        // moves: 2027 with 8-year steps starts at 2024.
        tm.tm_year -= static_cast<int>((tm.tm_year + 1900) % years);
    }
    for (std::size_t guard = 0; guard < 100000; ++guard) {
        std::tm norm = tm;
        // Each date needs its own summer-time decision; keeping the flag of the previous tick
        // would shift midnight by an hour across a change.
        norm.tm_isdst = -1;
        const std::int64_t t = static_cast<std::int64_t>(std::mktime(&norm)) * 1000;
        if (t >= toMs) break;
        if (kind == Calendar::kYear)
            add(t, std::to_string(norm.tm_year + 1900), true);
        else if (kind >= Calendar::kMonth)
            add(t, std::string(kMonthsShort[norm.tm_mon]) + " " + std::to_string(norm.tm_year + 1900),
                norm.tm_mon == 0);
        else
            add(t, DayLabel(norm), norm.tm_mday == 1);
        tm = norm;
        switch (kind) {
        case Calendar::kDay: tm.tm_mday += 1; break;
        case Calendar::kTwoDays:
            // Odd days of the month: the 1st begins each month anew.
            tm.tm_mday += 2;
            {
                // Two days after the 31st is the 2nd, which is pulled back to the 1st; in a 30-day
                // month the 29th already leads to the 1st. A copy is normalised to find this out.
                std::tm next = tm;
                next.tm_isdst = -1;
                std::mktime(&next);
                if (next.tm_mon != norm.tm_mon && next.tm_mday == 2) tm.tm_mday -= 1;
            }
            break;
        case Calendar::kWeek: tm.tm_mday += 7; break;
        case Calendar::kMonth: tm.tm_mon += 1; break;
        case Calendar::kQuarter: tm.tm_mon += 3; break;
        case Calendar::kYear: tm.tm_year += static_cast<int>(years); break;
        }
    }
    return ticks;
}

std::string HistoryDateTimeText(std::int64_t ms) {
    const std::tm tm = Local(ms);
    return std::to_string(tm.tm_mday) + " " + kMonthsGenitive[tm.tm_mon] + " " + std::to_string(tm.tm_year + 1900) +
           ", " + Printf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string HistoryRangeText(std::int64_t fromMs, std::int64_t toMs) {
    return HistoryDateTimeText(fromMs) + " – " + HistoryDateTimeText(toMs);
}

std::string HistoryIsoText(std::int64_t ms) {
    const std::tm tm = Local(ms);
    char buf[64];
    const long off = UtcOffsetS(ms);
    const long a = off < 0 ? -off : off;
    // The sign is written apart from the magnitude, because an offset such as -00:30 has zero
    // hours and would lose it. An offset of -12600 s gives -03:30.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return buf;
}

std::string HistoryValueText(double celsius) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2f", celsius);
    std::string s = buf;
    // Two decimals at most, trailing zeros dropped, one kept.
    while (s.size() > 3 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
    // The dot may become a comma only now, as the trimming above stops at '.': 21.50 becomes 21.5
    // and 21.00 becomes 21.0.
    for (char& c : s)
        if (c == '.') c = ',';
    // Small negative values such as -0.004 round to minus zero.
    if (s == "-0,0") s = "0,0";
    return s + " °C";
}

std::string HistoryFieldText(std::int64_t ms) {
    const std::tm tm = Local(ms);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min);
    return buf;
}

bool HistoryParseLocalTime(const std::string& text, std::int64_t* ms) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return false;
    const std::size_t last = text.find_last_not_of(' ');
    return ParseLocalDateTime(text.substr(first, last - first + 1), ms) == LocalTimeParse::kOk;
}

const char* HistoryPresetName(HistoryPreset preset) {
    switch (preset) {
    case HistoryPreset::kHour: return "ostatnia godzina";
    case HistoryPreset::kDay: return "24 godziny";
    case HistoryPreset::kWeek: return "7 dni";
    case HistoryPreset::kMonth: return "30 dni";
    case HistoryPreset::kAll: return "wszystko";
    }
    return "";
}

// Days are 24-hour spans back from nowMs, not calendar days. kAll covers at least an hour, even
// when the first reading is ten minutes old.
HistoryView HistoryPresetView(HistoryPreset preset, std::int64_t nowMs, std::int64_t firstMs) {
    constexpr std::int64_t h = 3600 * 1000;
    switch (preset) {
    case HistoryPreset::kHour: return {nowMs - h, nowMs};
    case HistoryPreset::kDay: return {nowMs - 24 * h, nowMs};
    case HistoryPreset::kWeek: return {nowMs - 7 * 24 * h, nowMs};
    case HistoryPreset::kMonth: return {nowMs - 30 * 24 * h, nowMs};
    case HistoryPreset::kAll: break;
    }
    return {std::min(firstMs, nowMs - h), nowMs};
}

// Keeps atMs at the same fraction of the view. For 0 to 100000 ms, atMs 25000 and factor 0.5, the
// new span is 50000 and the fraction 0.25, giving 12500 to 62500.
HistoryView HistoryZoom(const HistoryView& view, std::int64_t atMs, double factor, const HistoryView& whole) {
    const double span = static_cast<double>(view.toMs - view.fromMs);
    // std::clamp needs a lower bound not above the upper one, so a whole range shorter than the
    // minimum view counts as that minimum.
    const double wholeSpan = static_cast<double>(std::max(whole.toMs - whole.fromMs, kHistoryMinViewMs));
    const double next = std::clamp(span * factor, static_cast<double>(kHistoryMinViewMs), wholeSpan);
    const double before = static_cast<double>(atMs - view.fromMs) / std::max(span, 1.0);
    HistoryView v;
    v.fromMs = atMs - static_cast<std::int64_t>(std::llround(before * next));
    v.toMs = v.fromMs + static_cast<std::int64_t>(std::llround(next));
    return HistoryPan(v, 0, whole);
}

HistoryView HistoryPan(const HistoryView& view, std::int64_t deltaMs, const HistoryView& whole) {
    HistoryView v{view.fromMs + deltaMs, view.toMs + deltaMs};
    const std::int64_t span = v.toMs - v.fromMs;
    // A view as wide as whole or wider ends at whole.toMs, whatever the delta. Past this test it
    // is narrower, so correcting one end cannot push it over the other.
    if (span >= whole.toMs - whole.fromMs) return {whole.toMs - span, whole.toMs};
    if (v.fromMs < whole.fromMs) v = {whole.fromMs, whole.fromMs + span};
    if (v.toMs > whole.toMs) v = {whole.toMs - span, whole.toMs};
    return v;
}

HistoryLayout LayoutHistory(const HistoryResult& result, std::int64_t fromMs, std::int64_t toMs, double widthPx,
                            double heightPx) {
    HistoryLayout layout;
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const HistorySeries& s : result.series)
        for (const HistoryBucket& b : s.buckets) {
            if (b.count == 0) continue;
            // Follows the same rule as the bands: a bucket drawn with a band widens the axis by
            // its extremes, a lone reading by its mean.
            low = std::min(low, b.count >= kHistoryBandCount ? b.min : b.mean);
            high = std::max(high, b.count >= kHistoryBandCount ? b.max : b.mean);
            layout.any = true;
        }
    if (!layout.any) {
        low = 0;
        high = 30;
    }
    // A flat curve gets a 1-degree axis around its value, which also keeps zero out of the log10
    // below.
    if (high - low < 1.0) {
        const double mid = (high + low) / 2;
        low = mid - 0.5;
        high = mid + 0.5;
    }
    // Nice steps of 1, 2 and 5 times a power of ten, about six of them.
    const double raw = (high - low) / 6.0;
    // For 18 to 25 degrees raw is about 1.17, p is 1 and the step 2, so the axis runs from 18 to
    // 26. The factor 10 is there for raw above 5 * p.
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    double step = p;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) {
            step = m * p;
            break;
        }
    layout.lowC = std::floor(low / step) * step;
    layout.highC = std::ceil(high / step) * step;
    if (layout.highC <= layout.lowC) layout.highC = layout.lowC + step;
    // Half a step of slack keeps the top tick when repeated addition overshoots slightly.
    for (double v = layout.lowC; v <= layout.highC + step / 2; v += step) layout.valueTicks.push_back(v);
    const double span = layout.highC - layout.lowC;
    const auto y = [&](double c) { return heightPx - (c - layout.lowC) / span * heightPx; };
    for (const HistorySeries& s : result.series) {
        HistoryCurve curve;
        curve.sensor = s.sensor;
        for (const HistoryBucket& b : s.buckets) {
            if (b.count == 0) continue;
            if (curve.runs.empty() || b.gapBefore) curve.runs.emplace_back();
            const std::int64_t mid = b.startMs + result.bucketMs / 2;
            HistoryPoint pt;
            pt.x = HistoryMsToX(std::clamp(mid, fromMs, toMs), fromMs, toMs, widthPx);
            pt.yMean = y(b.mean);
            // Pixels grow downwards, so yMin, from the lowest value, is the larger coordinate.
            pt.yMin = y(b.min);
            pt.yMax = y(b.max);
            pt.band = b.count >= kHistoryBandCount && b.max > b.min;
            curve.runs.back().push_back(pt);
        }
        // A series without readings still gets a curve, with no runs, so curves and result.series
        // share their indices.
        layout.curves.push_back(std::move(curve));
    }
    return layout;
}
