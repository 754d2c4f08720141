/*
 * Converts alarm settings to field texts and back, and words the notifications and the title.
 * AlarmFormFrom and AlarmPartFromForm are the two directions; the second trims each text, reads it
 * with strict helpers and gathers the errors instead of stopping at the first. Numbers shown to
 * the user go through PolishDecimal for the comma.
 */
#include "app/alarm_form.h"

#include <charconv>
#include <cmath>

namespace {

// The ranges the configuration file takes (core/config.cpp).
constexpr double kLimitMin = -1000, kLimitMax = 10000;
// The messages in AlarmPartFromForm spell these bounds out as text, so a bound and its message
// must change together.
constexpr double kHysteresisMax = 1000;
constexpr long kMissingMax = 1000000;
// 31 days in seconds: 31 * 86400 = 2678400.
constexpr long kQuietMax = 31L * 86400;

// Strips spaces and tabs only; line breaks stay. A blank text becomes empty, which the callers
// treat as not filled in.
std::string Trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Checks the characters from `from` up to but not including `to`. An empty range fails, which is
// how ReadDecimal refuses "-", ",5" and "5,".
bool Digits(const std::string& s, std::size_t from, std::size_t to) {
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// [+-]digits[(,|.)digits], as typed in Polish or not.
bool ReadDecimal(const std::string& text, double& value) {
    std::string s = text;
    const std::size_t sign = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    const std::size_t sep = s.find_first_of(",.");
    // For "-12,5" sign is 1 and sep is 3, so "12" and "5" are checked. A second separator falls
    // into the fraction and fails, so "1.234,5" is refused.
    if (sep == std::string::npos ? !Digits(s, sign, s.size()) : !(Digits(s, sign, sep) && Digits(s, sep + 1, s.size())))
        return false;
    if (sep != std::string::npos) s[sep] = '.';
    // std::from_chars takes a minus but no plus, and only a point as the separator whatever the
    // locale. The check above has ensured that s is not empty.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    return std::from_chars(first, s.data() + s.size(), value).ec == std::errc();
}

bool ReadWhole(const std::string& s, long max, long& value) {
    // Nine digits at most, 999999999, fit even a 32-bit long, so std::stol cannot overflow.
    // Leading zeros count towards the nine.
    if (!Digits(s, 0, s.size()) || s.size() > 9) return false;
    value = std::stol(s);
    return value <= max;
}

std::string Quote(const std::string& s) { return "„" + s + "”"; }

std::string Sensor(int sensor) { return "T" + std::to_string(sensor); }

}  // namespace

std::string PolishDecimal(double value) {
    std::string s = ConfigDecimal(value);
    const std::size_t dot = s.find('.');
    if (dot != std::string::npos) s[dot] = ',';
    return s;
}

// A limit that is not set leaves its text empty, which AlarmPartFromForm reads back as no limit.
AlarmForm AlarmFormFrom(const AlarmConfigPart& part) {
    AlarmForm form;
    for (int i = 0; i < 8; ++i) {
        const SensorAlarmConfig& a = part.sensors[i];
        AlarmFormRow& row = form.sensors[i];
        if (a.low) row.low = PolishDecimal(*a.low);
        if (a.high) row.high = PolishDecimal(*a.high);
        row.hysteresis = PolishDecimal(a.hysteresis);
        row.missing = std::to_string(a.missingReadings);
    }
    form.quietSeconds = std::to_string(part.alarms.quietSeconds);
    form.command = part.alarms.command;
    return form;
}

std::vector<AlarmFormError> AlarmPartFromForm(const AlarmForm& form, AlarmConfigPart& part) {
    std::vector<AlarmFormError> errors;
    // Settings are gathered here and copied to part only at the end, so the caller never gets a
    // half-read set.
    AlarmConfigPart read;
    for (int i = 0; i < 8; ++i) {
        const int sensor = i + 1;
        const AlarmFormRow& row = form.sensors[i];
        SensorAlarmConfig& a = read.sensors[i];
        // An empty or refused text leaves out without a value, so a refused limit takes no part in
        // the comparison of the two limits below.
        auto limit = [&](const std::string& typed, AlarmField field, const char* name, std::optional<double>& out) {
            const std::string t = Trim(typed);
            if (t.empty()) return;
            double v = 0;
            if (!ReadDecimal(t, v))
                errors.push_back({sensor, field, Sensor(sensor) + ", " + name + ": " + Quote(t) +
                                                     " nie jest liczbą (np. -12,5)."});
            else if (v < kLimitMin || v > kLimitMax)
                errors.push_back({sensor, field, Sensor(sensor) + ", " + name + ": " + Quote(t) +
                                                     " jest poza zakresem od -1000 do 10000 °C."});
            else
                out = v;
        };
        limit(row.low, AlarmField::kLow, "dolna granica", a.low);
        limit(row.high, AlarmField::kHigh, "górna granica", a.high);
        // Equal limits are refused too: 20 and 20 give an error, placed on the lower field.
        if (a.low && a.high && *a.low >= *a.high)
            errors.push_back({sensor, AlarmField::kLow,
                              Sensor(sensor) + ": dolna granica (" + PolishDecimal(*a.low) +
                                  " °C) musi być niższa od górnej (" + PolishDecimal(*a.high) + " °C)."});
        const std::string h = Trim(row.hysteresis);
        double hysteresis = 0;
        // The default comes from a freshly built SensorAlarmConfig, so it is not repeated here.
        if (h.empty())
            a.hysteresis = SensorAlarmConfig().hysteresis;
        else if (ReadDecimal(h, hysteresis) && hysteresis >= 0 && hysteresis <= kHysteresisMax)
            a.hysteresis = hysteresis;
        else
            errors.push_back({sensor, AlarmField::kHysteresis,
                              Sensor(sensor) + ", histereza: " + Quote(h) + " nie jest liczbą od 0 do 1000 (np. 0,5)."});
        const std::string m = Trim(row.missing);
        long missing = 0;
        // An empty text skips the reading and leaves 0, which means off.
        if (!m.empty() && !ReadWhole(m, kMissingMax, missing))
            errors.push_back({sensor, AlarmField::kMissing,
                              Sensor(sensor) + ", brak temperatury: " + Quote(m) +
                                  " nie jest liczbą całkowitą od 0 do 1000000."});
        a.missingReadings = static_cast<int>(missing);
    }
    const std::string q = Trim(form.quietSeconds);
    long quiet = 0;
    if (!q.empty() && !ReadWhole(q, kQuietMax, quiet))
        errors.push_back({0, AlarmField::kQuietSeconds,
                          "Cisza na łączu: " + Quote(q) + " nie jest liczbą całkowitą sekund od 0 do 2678400."});
    read.alarms.quietSeconds = static_cast<int>(quiet);
    // The untrimmed text is searched, so a line break at the very end is refused as well.
    if (form.command.find_first_of("\r\n") != std::string::npos)
        errors.push_back({0, AlarmField::kCommand, "Polecenie: musi mieścić się w jednym wierszu."});
    read.alarms.command = Trim(form.command);
    if (errors.empty()) part = read;
    return errors;
}

// The meaning of e.limit depends on the kind: degrees for high and low, a count of readings for
// missing, seconds for quiet. A start of kHigh on T3 with 31.2 against 30.5 reads "T3: 31,2 °C,
// górna granica 30,5 °C".
AlarmNotice AlarmNoticeFor(const AlarmEvent& e) {
    AlarmNotice n;
    const std::string what = e.active ? "Alarm " : "Koniec alarmu ";
    // NaN stands for no temperature; the end of a missing alarm then leaves out the value in
    // brackets.
    const std::string value = std::isnan(e.value) ? std::string() : PolishDecimal(e.value) + " °C";
    switch (e.kind) {
    case AlarmKind::kHigh:
        n.title = what + Sensor(e.sensor) + ": za wysoka temperatura";
        n.text = Sensor(e.sensor) + ": " + value + ", górna granica " + PolishDecimal(e.limit) + " °C";
        break;
    case AlarmKind::kLow:
        n.title = what + Sensor(e.sensor) + ": za niska temperatura";
        n.text = Sensor(e.sensor) + ": " + value + ", dolna granica " + PolishDecimal(e.limit) + " °C";
        break;
    case AlarmKind::kMissing:
        n.title = what + Sensor(e.sensor) + ": brak temperatury";
        n.text = e.active ? Sensor(e.sensor) + ": odczyty bez temperatury: " + PolishDecimal(e.limit)
                          : Sensor(e.sensor) + ": czujnik znowu podaje temperaturę" +
                                (value.empty() ? std::string() : " (" + value + ")");
        break;
    case AlarmKind::kQuiet:
        n.title = what + "łącza: brak odczytów";
        n.text = e.active ? "Brak odczytów od " + PolishDecimal(e.limit) + " s: termometr milczy lub jest odłączony"
                          : "Odczyty znowu napływają";
        break;
    }
    return n;
}

// Does not look for a mark already there, so base must be the bare title.
std::string WindowTitle(const std::string& base, bool alarmActive) { return alarmActive ? "ALARM – " + base : base; }
