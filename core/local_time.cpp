/*
 * Turns typed local text into epoch milliseconds: digits are read at fixed positions, each field
 * is range-checked, then mktime applies the zone and exposes impossible days; *ms is written only
 * on kOk.
 */
#include "core/local_time.h"

#include <ctime>

namespace {

// The bounds test comes first, so a position past the end fails instead of being read; signs and
// spaces fail too.
bool Digits(const std::string& s, std::size_t at, std::size_t n, int* out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

}  // namespace

LocalTimeParse ParseLocalDateTime(const std::string& text, std::int64_t* ms) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    if (text.size() < 10 || !Digits(text, 0, 4, &y) || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
        text[7] != '-' || !Digits(text, 8, 2, &d))
        return LocalTimeParse::kBadFormat;
    if (text.size() > 10) {
        if ((text[10] != 'T' && text[10] != ' ') || text.size() < 16 || !Digits(text, 11, 2, &h) ||
            text[13] != ':' || !Digits(text, 14, 2, &mi))
            return LocalTimeParse::kBadFormat;
        // Lengths 17, 18 and above 19 are refused, so trailing text is never ignored.
        if (text.size() > 16 && (text.size() != 19 || text[16] != ':' || !Digits(text, 17, 2, &se)))
            return LocalTimeParse::kBadFormat;
    }
    // Day 31 passes for every month here; 2026-04-31 is caught below, when mktime turns it into 1
    // May.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return LocalTimeParse::kBadFormat;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // Negative makes mktime work out whether summer time applies; 0 would put summer times an hour
    // off.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime carries 30 February over into March; that day does not exist.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != d || tm.tm_mon != mo - 1)
        return LocalTimeParse::kNoSuchDay;
    *ms = static_cast<std::int64_t>(t) * 1000;
    return LocalTimeParse::kOk;
}
