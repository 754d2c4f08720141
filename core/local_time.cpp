#include "core/local_time.h"

#include <ctime>

namespace {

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
        if (text.size() > 16 && (text.size() != 19 || text[16] != ':' || !Digits(text, 17, 2, &se)))
            return LocalTimeParse::kBadFormat;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return LocalTimeParse::kBadFormat;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime carries 30 February over into March; that day does not exist.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != d || tm.tm_mon != mo - 1)
        return LocalTimeParse::kNoSuchDay;
    *ms = static_cast<std::int64_t>(t) * 1000;
    return LocalTimeParse::kOk;
}

bool ParseHistoryTime(const std::string& text, std::int64_t nowMs, std::int64_t* ms, std::string* why) {
    *why = "nieprawidłowy czas '" + text +
           "' (przykłady: 2026-12-01, 2026-12-01T08:00, now, -7d, -24h)";
    if (text == "now") {
        *ms = nowMs;
        return true;
    }
    if (text.size() >= 3 && text[0] == '-') {
        const char unit = text.back();
        const std::string digits = text.substr(1, text.size() - 2);
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const std::int64_t n = std::stoll(digits);
        std::int64_t per = 0;
        switch (unit) {
            case 'd': per = 86400000; break;
            case 'h': per = 3600000; break;
            case 'm': per = 60000; break;
            case 's': per = 1000; break;
            default: return false;
        }
        *ms = nowMs - n * per;
        return true;
    }
    switch (ParseLocalDateTime(text, ms)) {
        case LocalTimeParse::kOk: return true;
        case LocalTimeParse::kNoSuchDay: *why = "nie ma takiego dnia: '" + text + "'"; return false;
        case LocalTimeParse::kBadFormat: break;
    }
    return false;
}
