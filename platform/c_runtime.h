// The few C library calls whose form differs between Linux and Windows:
// local time, and numbers read and written in the "C" locale whatever the
// user's locale is.
#pragma once

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <locale.h>
#include <string>

// The local time of t.
inline std::tm LocalTime(std::time_t t) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    return local;
}

// Seconds east of UTC of a local time that LocalTime(t) gave.
inline long UtcOffsetSeconds(const std::tm& local, std::time_t t) {
#ifdef _WIN32
    std::tm copy = local;
    return static_cast<long>(_mkgmtime(&copy) - t);
#else
    (void)t;
    return local.tm_gmtoff;
#endif
}

// strtod in the "C" locale, whatever the process or thread locale is.
inline double StrtodC(const char* text, char** end) {
#ifdef _WIN32
    static const _locale_t c = _create_locale(LC_ALL, "C");
    return _strtod_l(text, end, c);
#else
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return strtod_l(text, end, c);
#endif
}

// Formats in the "C" locale for the calling thread only, while it lives.
class CNumericLocale {
public:
#ifdef _WIN32
    CNumericLocale() : perThread_(_configthreadlocale(_ENABLE_PER_THREAD_LOCALE)) {
        const char* old = std::setlocale(LC_NUMERIC, nullptr);
        if (old != nullptr) old_ = old;
        std::setlocale(LC_NUMERIC, "C");
    }
    ~CNumericLocale() {
        std::setlocale(LC_NUMERIC, old_.c_str());
        _configthreadlocale(perThread_);
    }

private:
    int perThread_;
    std::string old_ = "C";
#else
    CNumericLocale() {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        old_ = uselocale(c);
    }
    ~CNumericLocale() { uselocale(old_); }

private:
    locale_t old_;
#endif
};
