/*
 * Turns the text of a configuration file into a CelsivaConfig, and that into one complete
 * configuration per thermometer. LoadConfig picks a file, LoadConfigFile reads it into memory, and
 * ParseConfigText walks its lines and hands each value to a setter found in the table kKeys. Keys
 * under a [thermometer.NAME] header are tried on a scratch config and kept as assignments, so
 * ResolveThermometers must run afterwards to lay them over the global values, apply the command
 * line and compare the thermometers with each other. Failures come back as false with a Polish
 * message in why or error, mostly with the file and line in front.
 */
#include "core/config.h"

#include <strings.h>

#include "platform/os_layer.h"
#include "platform/places.h"
#include "platform/posix_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

// Strips spaces, tabs and carriage returns from both ends, so a file with CRLF line ends reads
// like one with LF. A string of nothing but these gives an empty one. A newline is not stripped;
// ParseConfigText has already cut the text at newlines.
std::string ConfigTrim(const std::string& s) {
    const char* const spaces = " \t\r";
    const std::size_t b = s.find_first_not_of(spaces);
    if (b == std::string::npos) return std::string();
    const std::size_t e = s.find_last_not_of(spaces);
    return s.substr(b, e - b + 1);
}

namespace {

std::string Trim(const std::string& s) { return ConfigTrim(s); }

// True when s holds at least one character from index from on and they are all ASCII digits. An
// empty rest is false, which is what makes "12.", ".5" and a bare sign fail in the parsers below.
bool AllDigits(const std::string& s, std::size_t from = 0) {
    if (from >= s.size()) return false;
    for (std::size_t i = from; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// A value as a message shows it: a long one cut, at a character's start.
std::string Shown(const std::string& v) {
    constexpr std::size_t kMax = 40;
    if (v.size() <= kMax) return v;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back until it stands
    // on a start byte. If byte 40 is the second half of a two-byte letter, 39 bytes are kept and
    // the letter is dropped whole.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
    return v.substr(0, cut) + "… (" + std::to_string(v.size()) + " bajtów)";
}

// Reads an unsigned decimal number with min and max both allowed. out is written on success alone.
// Signs and inner spaces fail as "not a whole number", because from_chars for an unsigned type
// takes no sign and AllDigits wants digits throughout.
bool ParseWhole(const std::string& v, std::uint64_t min, std::uint64_t max, std::uint64_t& out,
                std::string& why) {
    std::uint64_t n = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (!AllDigits(v) || r.ptr != v.data() + v.size()) {
        why = "'" + Shown(v) + "' nie jest liczbą całkowitą";
        return false;
    }
    // For a number too big for 64 bits from_chars still moves ptr past all the digits but leaves n
    // at 0. The error code therefore has to be tested next to the limits: where min is 0, the zero
    // in n would pass as a valid value.
    if (r.ec == std::errc::result_out_of_range || n < min || n > max) {
        why = "'" + Shown(v) + "' jest poza zakresem (od " + std::to_string(min) + " do " + std::to_string(max) + ")";
        return false;
    }
    out = n;
    return true;
}

// Parses into 64 bits first and narrows afterwards. The cast does not check anything, so a caller
// must pass a max that fits T. The field keeps its old value when the parse fails.
template <typename T>
bool SetWhole(const std::string& v, std::uint64_t min, std::uint64_t max, T& field, std::string& why) {
    std::uint64_t n = 0;
    if (!ParseWhole(v, min, max, n, why)) return false;
    field = static_cast<T>(n);
    return true;
}

// [+-]digits[(.|,)digits]: a decimal point or comma (the window writes
// commas); no exponents, no "inf" or "nan", no locale.
bool ParseDecimal(const std::string& v, double& out, std::string& why) {
    // i is where the digits start, after an optional sign. Both sides of the separator need a
    // digit, so "-12.5" and "3" pass while ".5", "5." and "1.2.3" fail. An empty string fails here
    // too, which is why v[0] can be read further down.
    std::size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
    const std::size_t dot = v.find_first_of(".,");
    const bool shapeOk = dot == std::string::npos
                             ? AllDigits(v, i)
                             : (dot > i && AllDigits(v.substr(i, dot - i)) && AllDigits(v, dot + 1));
    if (!shapeOk) {
        why = "'" + Shown(v) + "' nie jest liczbą (np. -12.5)";
        return false;
    }
    // from_chars accepts no leading '+' and knows only the point as separator, so the sign is
    // dropped and the comma replaced, with the index moved by one if a sign went. For "+21,5" the
    // separator is at 3, text becomes "21,5", and position 2 is overwritten to give "21.5".
    std::string text = v.substr(v[0] == '+' ? 1 : 0);
    if (dot != std::string::npos) text[dot - (v[0] == '+' ? 1 : 0)] = '.';
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    if (r.ec == std::errc::result_out_of_range) {
        why = "'" + Shown(v) + "' jest poza zakresem";
        return false;
    }
    return true;
}

// Both limits are allowed values. The number is parsed into a local first, so field changes only
// when the shape and the range are right.
bool SetDecimal(const std::string& v, double min, double max, double& field, std::string& why) {
    double d = 0;
    if (!ParseDecimal(v, d, why)) return false;
    if (d < min || d > max) {
        why = "'" + Shown(v) + "' jest poza zakresem";
        return false;
    }
    field = d;
    return true;
}

// Fills an alarm limit that may be absent. No text clears it again: an empty value fails in
// ParseDecimal, so a thermometer can replace a global limit with another number but cannot remove
// it through its own section.
bool SetOptionalDecimal(const std::string& v, std::optional<double>& field, std::string& why) {
    double d = 0;
    if (!SetDecimal(v, -1000.0, 10000.0, d, why)) return false;
    field = d;
    return true;
}

// An empty value is accepted and stored. ResolveThermometers takes an empty textfile or TLS path
// as not set, so a thermometer's section can use an empty value to switch off a path given
// globally.
bool SetPath(const std::string& v, std::string& field, std::string& why) {
    if (!v.empty() && !IsAbsolutePath(v)) {
        why = "'" + v + "' nie jest ścieżką bezwzględną";
        return false;
    }
    field = v;
    return true;
}

// Takes any text, the empty one included, and cannot fail. The unnamed last parameter keeps the
// call in the same shape as the other setters.
bool SetText(const std::string& v, std::string& field, std::string&) {
    field = v;
    return true;
}

bool SetHost(const std::string& v, std::string& field, std::string& why) {
    if (v.find_first_of(" \t/") != std::string::npos) {
        why = "'" + v + "' nie jest nazwą ani adresem hosta";
        return false;
    }
    field = v;
    return true;
}

// Where s stops being UTF-8 (a byte that starts no character, a character cut
// short, an overlong form, a surrogate, beyond U+10FFFF); npos when it is.
std::size_t FirstNonUtf8(const std::string& s) {
    // Each turn decodes one character, and i moves on only after that character has passed, so a
    // returned index is the start of the bad character even when a later byte of it is at fault.
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0, min = 0;
        // The first byte gives the length n, the top bits of the code point and the smallest code
        // point that needs this length. 0xC0 and 0xC1 are left out since they could only begin
        // overlong forms, and bytes above 0xF4 would go past U+10FFFF.
        if (c < 0x80) n = 1, cp = c;
        else if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
        else return i;
        // Must come before the inner loop, which reads s[i + 1] to s[i + n - 1] without a test of
        // its own.
        if (i + n > s.size()) return i;
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return i;
            // Each continuation byte adds six bits. For the bytes C3 B3, cp starts as 3 and
            // becomes 3 * 64 + 0x33 = 0xF3.
            cp = (cp << 6) | (d & 0x3F);
        }
        // The bytes E0 80 80 have the right shape but decode to 0, below the 0x800 that three
        // bytes need: an overlong form. The other two tests catch what the first byte alone does
        // not rule out, such as F4 90 80 80 and the surrogates from ED A0 80 on.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += n;
    }
    return std::string::npos;
}

// Text the broker takes as an MQTT string (client id, user name): at most
// 65 535 bytes of UTF-8, else it drops the connection and the session would
// reconnect for ever.
bool SetMqttText(const std::string& v, std::string& field, std::string& why) {
    if (v.size() > 65535) {
        why = "'" + Shown(v) + "' jest za długi: MQTT przyjmuje najwyżej 65535 bajtów";
        return false;
    }
    const std::size_t bad = FirstNonUtf8(v);
    if (bad != std::string::npos) {
        // The position is told counting from 1, while FirstNonUtf8 counts from 0. The value itself
        // is left out of the message, as it is not valid text to print.
        why = "wartość nie jest poprawnym tekstem UTF-8 (bajt " + std::to_string(bad + 1) + ")";
        return false;
    }
    field = v;
    return true;
}

// The start of every topic the program publishes: no wildcard, no control
// character, UTF-8; a broker disconnects a client that publishes otherwise.
bool SetTopicPart(const std::string& v, std::string& field, std::string& why) {
    // Runs the length and UTF-8 checks first, so the loop below may go byte by byte: in valid
    // UTF-8 the bytes of a longer character are all 0x80 or above and cannot be mistaken for '#',
    // '+' or a control character.
    if (!SetMqttText(v, field, why)) return false;
    for (const char c : v) {
        if (c == '#' || c == '+') {
            why = "'" + v + "' zawiera znak '" + std::string(1, c) +
                  "', który w MQTT jest symbolem wieloznacznym i nie może stać w nazwie tematu";
            return false;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            why = "wartość zawiera znak sterujący, który nie może stać w nazwie tematu MQTT";
            return false;
        }
    }
    // Slashes inside are fine, so a prefix may have several levels. The test for an empty value
    // has to come first, because front() and back() need at least one character.
    if (!v.empty() && (v.front() == '/' || v.back() == '/')) {
        why = "'" + v + "' zaczyna się lub kończy znakiem '/' (pusty poziom tematu)";
        return false;
    }
    field = v;
    return true;
}

// Accepts the English and the Polish words in lower case only. Anything else, "1", "true" and an
// empty value among them, is refused and leaves field as it was.
bool SetYesNo(const std::string& v, bool& field, std::string& why) {
    if (v == "yes" || v == "tak") field = true;
    else if (v == "no" || v == "nie") field = false;
    else {
        why = "'" + v + "' nie jest wartością yes ani no";
        return false;
    }
    return true;
}

// Parses the address just to check it; the config keeps the text, and the parsed parts in a are
// dropped. An empty value skips the check and is stored.
bool SetListen(const std::string& v, std::string& field, std::string& why) {
    ListenAddress a;
    if (!v.empty() && !ParseListenAddress(v, a, why)) return false;
    field = v;
    return true;
}

using Setter = bool (*)(CelsivaConfig& c, SensorAlarmConfig& a, const std::string& v, std::string& why);

// One table for the file and the command line: a key with an option is set
// by that option too, with the same checks and words.
struct Key {
    const char* section;  // "alarm.t" stands for alarm.t1 ... alarm.t8
    const char* name;
    Setter set;
    const char* option = nullptr;  // its command-line option, when it has one
};

// Each setter gets the whole config and the alarm limits of the sensor chosen by the section; only
// the "alarm.t" rows use the latter. ThermometerSection::Assignment stores an index into this
// table, so the index means something only together with the same table. A section and name pair
// should appear once: ParseConfigText would take the last match and SetConfigKey the first.
const Key kKeys[] = {
    {"link", "port", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return ParsePortSetting(v, c.link.port, w);
     }},
    {"link", "interval", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return ParseIntervalMs(v, c.link.intervalMs, w);
     }, "--interval"},
    {"link", "name", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetText(v, c.link.name, w);
     }},
    {"link", "silent_after", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetWhole(v, 1, 31 * 86400, c.link.silentAfterSeconds, w);
     }},
    {"line_protocol", "precision", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return ParseTimePrecision(v, c.lineProtocol.precision, w);
     }, "--precision"},
    {"line_protocol", "enabled", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetYesNo(v, c.lineProtocol.enabled, w);
     }},
    {"prometheus", "textfile", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetPath(v, c.prometheus.textfile, w);
     }, "--prometheus-textfile"},
    {"recordings", "directory", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetPath(v, c.recordings.directory, w);
     }},
    {"recordings", "keep_days", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetWhole(v, 0, 36500, c.recordings.keepDays, w);
     }},
    {"recordings", "keep_mb", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetWhole(v, 0, std::uint64_t(1) << 40, c.recordings.keepMb, w);
     }},
    {"history", "keep_days", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetWhole(v, 0, 36500, c.history.keepDays, w);
     }},
    {"mqtt", "host", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetHost(v, c.mqtt.host, w);
     }},
    {"mqtt", "port", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetWhole(v, 1, 65535, c.mqtt.port, w);
     }},
    {"mqtt", "client_id", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetMqttText(v, c.mqtt.clientId, w);
     }},
    {"mqtt", "device", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetMqttText(v, c.mqtt.device, w);
     }},
    {"mqtt", "discovery_prefix", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetTopicPart(v, c.mqtt.discoveryPrefix, w);
     }},
    {"mqtt", "tls_ca", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetPath(v, c.mqtt.tlsCa, w);
     }},
    {"mqtt", "tls_cert", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetPath(v, c.mqtt.tlsCert, w);
     }},
    {"mqtt", "tls_key", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetPath(v, c.mqtt.tlsKey, w);
     }},
    {"mqtt", "username", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetMqttText(v, c.mqtt.username, w);
     }},
    {"mqtt", "password", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         if (v.size() > 65535) {  // the password itself is never shown
             w = "hasło ma " + std::to_string(v.size()) + " bajtów, a MQTT przyjmuje najwyżej 65535";
             return false;
         }
         // Unlike the user name, the password is not checked for UTF-8: MQTT carries it as binary
         // data with a two-byte length, so only the size is limited.
         c.mqtt.password = v;
         return true;
     }},
    {"http", "listen", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetListen(v, c.http.listen, w);
     }, "--http"},
    {"http", "token_file", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetPath(v, c.http.tokenFile, w);
     }},
    {"http", "allow_anonymous", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetYesNo(v, c.http.allowAnonymous, w);
     }},
    {"http", "tls_cert", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetPath(v, c.http.tlsCert, w);
     }},
    {"http", "tls_key", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetPath(v, c.http.tlsKey, w);
     }},
    {"alarms", "quiet_seconds", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetWhole(v, 0, 31 * 86400, c.alarms.quietSeconds, w);
     }},
    {"alarms", "command", [](CelsivaConfig& c, SensorAlarmConfig&, const std::string& v, std::string& w) {
         return SetText(v, c.alarms.command, w);
     }},
    {"alarm.t", "low", [](CelsivaConfig&, SensorAlarmConfig& a, const std::string& v, std::string& w) {
         return SetOptionalDecimal(v, a.low, w);
     }},
    {"alarm.t", "high", [](CelsivaConfig&, SensorAlarmConfig& a, const std::string& v, std::string& w) {
         return SetOptionalDecimal(v, a.high, w);
     }},
    {"alarm.t", "hysteresis", [](CelsivaConfig&, SensorAlarmConfig& a, const std::string& v, std::string& w) {
         return SetDecimal(v, 0.0, 1000.0, a.hysteresis, w);
     }},
    {"alarm.t", "missing_readings", [](CelsivaConfig&, SensorAlarmConfig& a, const std::string& v, std::string& w) {
         return SetWhole(v, 0, 1000000, a.missingReadings, w);
     }},
};

// Shown in the message about an unknown section. It is written by hand and not built from kKeys,
// so a new section in the table has to be added here as well.
const char kSections[] =
    "link, recordings, history, mqtt, line_protocol, prometheus, http, alarms, alarm.t1 ... alarm.t8, "
    "thermometer.NAZWA";
// What [thermometer.NAME.<this>] may set of its own.
const char kThermometerSubsections[] = "alarms, alarm.t1 ... alarm.t8, mqtt, line_protocol, prometheus";

// "thermometer.NAME" or "thermometer.NAME.SUB": NAME and SUB ("" for the
// thermometer's own section); false when section is not one.
bool SplitThermometerSection(const std::string& section, std::string& name, std::string& sub) {
    // The first dot after the prefix ends NAME, which works because CheckThermometerName allows no
    // dot in a name. "thermometer.kitchen.alarm.t1" gives "kitchen" and "alarm.t1". NAME is
    // returned unchecked and may be empty.
    static const std::string kPrefix = "thermometer.";
    if (section.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    const std::string rest = section.substr(kPrefix.size());
    const std::size_t dot = rest.find('.');
    name = rest.substr(0, dot);
    sub = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
    return true;
}

// Names that differ only in case or in runs of '_' are one name to a
// case-blind file system and to SanitizeDeviceId.
std::string NameKey(const std::string& name) {
    // "Boiler__1" and "boiler_1" both become "boiler_1". The key serves for comparison in
    // ResolveThermometers alone; the name keeps its own spelling in the configuration.
    std::string out;
    for (const char c : name) {
        if (c == '_' && !out.empty() && out.back() == '_') continue;
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

// The key table's name for a section ("alarm.t" for the eight alarm
// sections, with sensor set to 0..7), or nullptr when there is no such section.
const char* SectionKind(const std::string& name, int& sensor) {
    // Set for every section, so a section without a sensor leaves 0 behind and
    // sensorAlarms[sensor] is a valid element for the setters that ignore it. "alarm.t8" gives '8'
    // - '1' = 7.
    sensor = 0;
    if (name.size() == 8 && name.compare(0, 7, "alarm.t") == 0 && name[7] >= '1' && name[7] <= '8') {
        sensor = name[7] - '1';
        return "alarm.t";
    }
    // The returned pointer is the table's own string, so it outlives the name passed in. A header
    // written literally as [alarm.t] is kept out here, since that spelling stands for the eight
    // sections and names no sensor.
    for (const Key& k : kKeys)
        if (name == k.section && std::strcmp(k.section, "alarm.t") != 0) return k.section;
    return nullptr;
}

// Lists the keys in table order, separated by ", ". ParseConfigText relies on that separator when
// it takes "device, " out of the MQTT list.
std::string KnownKeys(const char* section) {
    std::string out;
    for (const Key& k : kKeys) {
        if (std::strcmp(k.section, section) != 0) continue;
        if (!out.empty()) out += ", ";
        out += k.name;
    }
    return out;
}


}  // namespace

// Reads ADDRESS:PORT, with an IPv6 address in brackets. host and port in out are written last,
// after all checks, but ipv6 may already have changed when the function returns false, so out is
// to be used only after true.
bool ParseListenAddress(const std::string& text, ListenAddress& out, std::string& why) {
    // Set before anything is checked, so that the plain return false below already carries this
    // message. The port range replaces it with a more exact one, and success clears it.
    why = "'" + text + "' nie ma postaci ADRES:PORT (np. 127.0.0.1:8080, 0.0.0.0:8080, [::1]:8080)";
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        // The bracket must be followed directly by a colon and there must be text up to that
        // point. In "[::1]:8080" close is 4, the host is the three characters from 1 and the port
        // starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out.ipv6 = true;
    } else {
        const std::size_t colon = text.rfind(':');
        // Exactly one colon is allowed without brackets. Otherwise "::1:8080" would be ambiguous,
        // as the last group of an IPv6 address looks just like a port.
        if (colon == std::string::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        out.ipv6 = false;
    }
    // The five-digit limit keeps the number far inside the range of int, so atoi on the next line
    // cannot overflow; 99999 still reaches the range check and gets its own message.
    if (host.empty() || !AllDigits(port) || port.size() > 5) return false;
    const int n = std::atoi(port.c_str());
    if (n < 1 || n > 65535) {
        why = "'" + port + "' nie jest numerem portu (od 1 do 65535)";
        return false;
    }
    if (host.find_first_of(" \t/[]") != std::string::npos) return false;
    out.host = host;
    out.port = n;
    why.clear();
    return true;
}

// Tries the forms from the plainest on: empty or "auto", an absolute path, then a COM number. port
// is assigned only when one of them fits. Whether the device exists is not tested, so a path to an
// adapter that is not plugged in yet is accepted.
bool ParsePortSetting(const std::string& text, PortSetting& port, std::string& why) {
    const std::string v = Trim(text);
    if (v.empty() || v == "auto") {
        port = PortSetting{};
        return true;
    }
    if (IsAbsolutePath(v)) {
        port = PortSetting{PortSetting::Kind::kPath, 0, v};
        return true;
    }
    // The prefix may be in either case, and at most three digits follow, so atoi stays small.
    // "com7" is stored as the number 7 and PortSettingText writes it back as "COM7". COM0 and
    // COM255 fall through to the error below.
    if (v.size() > 3 && strncasecmp(v.c_str(), "COM", 3) == 0 && AllDigits(v, 3) && v.size() <= 6) {
        const int n = std::atoi(v.c_str() + 3);
        if (n >= 1 && n <= 254) {
            port = PortSetting{PortSetting::Kind::kCom, n, std::string()};
            return true;
        }
    }
    why = "'" + v + "' nie jest portem: podaj COM1 do COM254, ścieżkę urządzenia, np. /dev/ttyUSB0 lub "
          "/dev/serial/by-id/..., albo auto";
    return false;
}

// Converts seconds with up to three decimals to whole milliseconds using integers alone, so no
// rounding comes in. ms is written on success only. A fourth decimal is refused rather than
// rounded.
bool ParseIntervalMs(const std::string& text, int& ms, std::string& why) {
    const std::string v = Trim(text);
    const std::size_t dot = v.find_first_of(".,");
    const std::string whole = v.substr(0, dot);
    const std::string frac = dot == std::string::npos ? std::string() : v.substr(dot + 1);
    why = "'" + Shown(v) + "' nie jest odstępem: podaj sekundy, 0 (bez zapytań) lub od 0.1 do 86400, np. 2 albo 0.5";
    if (!AllDigits(whole) || whole.size() > 5 || (dot != std::string::npos && !AllDigits(frac)) ||
        frac.size() > 3)
        return false;
    // At most five digits passed the check, so the product is at most 99,999,000 and fits an int.
    // For "2,25" the whole part gives 2000, then 2 * 100 and 5 * 10 are added: 2250 ms.
    int result = std::atoi(whole.c_str()) * 1000;
    int place = 100;
    for (char digit : frac) {
        result += (digit - '0') * place;
        place /= 10;
    }
    // Zero is a value of its own, no requests, and is let through apart from the range. "0.05"
    // gives 50 ms and is refused, "0.1" gives exactly 100 and passes.
    if (result != 0 && (result < 100 || result > 86400 * 1000)) return false;
    why.clear();
    ms = result;
    return true;
}

int SilentAfterMs(const LinkConfig& link) {
    if (link.silentAfterSeconds > 0) return link.silentAfterSeconds * 1000;
    if (link.intervalMs <= 0) return 0;  // the device's own pace is not known
    // Three intervals without a reading count as silence, but never less than five seconds: an
    // interval of 1000 ms gives 5000 and one of 2000 ms gives 6000.
    return std::max(3 * link.intervalMs, 5000);
}

// Several spellings mean microseconds, yet TimePrecisionName gives back "us" for them all, so the
// text written out can differ from the text read. precision is untouched on failure.
bool ParseTimePrecision(const std::string& text, TimePrecision& precision, std::string& why) {
    const std::string v = Trim(text);
    if (v == "ns") precision = TimePrecision::kNs;
    else if (v == "us" || v == "\xC2\xB5s" || v == "\xCE\xBCs") precision = TimePrecision::kUs;
    else if (v == "ms") precision = TimePrecision::kMs;
    else if (v == "s") precision = TimePrecision::kS;
    else {
        why = "'" + v + "' nie jest dokładnością czasu (znane: ns, us, ms, s)";
        return false;
    }
    return true;
}

const char* TimePrecisionName(TimePrecision precision) {
    switch (precision) {
    case TimePrecision::kUs: return "us";
    case TimePrecision::kMs: return "ms";
    case TimePrecision::kS: return "s";
    case TimePrecision::kNs: break;
    }
    return "ns";
}

// The counterpart of ParsePortSetting: the text it returns can be parsed to the same setting
// again. PortKey also uses it to compare ports that are not paths.
std::string PortSettingText(const PortSetting& port) {
    switch (port.kind) {
    case PortSetting::Kind::kCom: return "COM" + std::to_string(port.com);
    case PortSetting::Kind::kPath: return port.path;
    case PortSetting::Kind::kSearch: break;
    }
    return "auto";
}

// Writes into config while it reads, so after a failure config holds whatever came before the bad
// line; LoadConfigFile therefore passes a copy. The first error ends the parse. name is only used
// for messages and for the places noted in setAt and where.
bool ParseConfigText(const std::string& text, const std::string& name, CelsivaConfig& config,
                     std::string& error, std::map<std::string, int>* keyLines) {
    std::string section;   // as written
    const char* kind = nullptr;
    int sensor = 0;
    int sectionLine = 0;
    ThermometerSection* thermometer = nullptr;  // the keys go to it, not to config
    // The key holds the section as written, so the same header may appear twice in a file as long
    // as the two parts set different keys.
    std::map<std::string, int> seen;  // "section/key" -> line
    auto fail = [&](int line, const std::string& what) {
        error = name + ":" + std::to_string(line) + ": " + what;
        return false;
    };
    // low below high, checked when a section ends (its keys may come in any order).
    auto checkSection = [&]() {
        // A thermometer's limits are checked laid over the global ones.
        if (kind == nullptr || thermometer != nullptr || std::strcmp(kind, "alarm.t") != 0) return true;
        // Runs on the config as it stands, so limits that were there before this text count as
        // well. Equal limits are refused too: low = 30 with high = 30 is an error, told at the
        // line of the section's header.
        const SensorAlarmConfig& a = config.sensorAlarms[sensor];
        if (a.low && a.high && *a.low >= *a.high)
            return fail(sectionLine, "[" + section + "]: low musi być mniejsze niż high");
        return true;
    };

    std::size_t pos = 0;
    int lineNo = 0;
    // Skips a UTF-8 byte order mark, which some editors put at the start. Left in, it would become
    // part of the first line and a header there would not begin with '['.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
    while (pos < text.size()) {
        // A last line without a newline runs to the end of the text. pos then becomes size + 1,
        // which ends the loop.
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        ++lineNo;
        // Everything after a NUL byte would be lost on its way to a library
        // (a password cut short, say): refused rather than cut.
        const std::size_t nul = line.find('\0');
        if (nul != std::string::npos) {
            const std::size_t eqAt = line.find('=');
            // When the NUL byte stands after the '=', the message names the key and leaves out the
            // value.
            const std::string what = eqAt != std::string::npos && eqAt < nul
                                         ? "'" + Trim(line.substr(0, eqAt)) + "': wartość zawiera bajt NUL"
                                         : std::string("wiersz zawiera bajt NUL");
            return fail(lineNo, what + " (znak o kodzie 0); usuń go z pliku");
        }
        // A comment has to start its line. A '#' further on belongs to the value, so a password
        // may contain one, and a remark after a value would become part of it.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']') return fail(lineNo, "nagłówek sekcji musi kończyć się znakiem ']'");
            // Has to run before section, kind and sensor are overwritten, because it checks the
            // section that ends here. The last section of the file has no header after it and is
            // checked after the loop.
            if (!checkSection()) return false;
            section = Trim(line.substr(1, line.size() - 2));
            thermometer = nullptr;
            std::string thermometerName, sub;
            if (SplitThermometerSection(section, thermometerName, sub)) {
                std::string why;
                if (!CheckThermometerName(thermometerName, why)) return fail(lineNo, "[" + section + "]: " + why);
                // A thermometer's own section takes its keys from the "link" rows of the table, so
                // port, interval and silent_after need no rows of their own.
                kind = sub.empty() ? "link" : SectionKind(sub, sensor);
                bool own = sub.empty();
                // The sections a thermometer may override. The list has to agree with
                // kThermometerSubsections, which is what the message shows. A name unknown to
                // SectionKind leaves kind null and is refused by the same test.
                for (const char* k : {"alarms", "alarm.t", "mqtt", "line_protocol", "prometheus"})
                    own = own || (kind != nullptr && std::strcmp(kind, k) == 0);
                if (!own)
                    return fail(lineNo, "nieznana sekcja [" + section + "] (termometr ma własne: [thermometer." +
                                            thermometerName + "] oraz [thermometer." + thermometerName + ".X], gdzie X to " +
                                            kThermometerSubsections + ")");
                // All sections of one thermometer gather in a single entry, whatever their order
                // in the file. Names are matched exactly here; two that differ only in case become
                // two entries and are refused in ResolveThermometers.
                for (ThermometerSection& t : config.thermometers)
                    if (t.name == thermometerName) thermometer = &t;
                if (thermometer == nullptr) {
                    // Growing the vector may move its elements, which would leave an older pointer
                    // dangling. The pointer is therefore taken afresh after the insertion, and
                    // each header looks it up again. where keeps the line of the first header seen
                    // for this thermometer.
                    config.thermometers.emplace_back();
                    thermometer = &config.thermometers.back();
                    thermometer->name = thermometerName;
                    thermometer->where = name + ":" + std::to_string(lineNo);
                }
            } else {
                kind = SectionKind(section, sensor);
                if (kind == nullptr)
                    return fail(lineNo, "nieznana sekcja [" + section + "] (znane: " + kSections + ")");
            }
            sectionLine = lineNo;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            return fail(lineNo, "oczekiwano '[sekcja]', 'klucz = wartość' lub komentarza, jest '" + line + "'");
        const std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        if (key.empty()) return fail(lineNo, "'= " + value + "' nie ma klucza przed '='");
        if (kind == nullptr) return fail(lineNo, "'" + key + "' występuje przed pierwszą [sekcją]");
        // Takes off one pair of quotes, which is the way to keep spaces at the ends of a value.
        // There are no escapes, and quotes further inside stay. A lone quote character is left as
        // the value.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        const Key* def = nullptr;
        for (const Key& k : kKeys)
            if (std::strcmp(k.section, kind) == 0 && key == k.name) def = &k;
        // A thermometer's name in every output is its NAME.
        if (thermometer != nullptr && def != nullptr && (std::strcmp(def->name, "name") == 0 ||
                                                         std::strcmp(def->name, "device") == 0))
            return fail(lineNo, "'" + key + "' w [" + section + "]: nazwą termometru we wszystkich wyjściach jest " +
                                    thermometer->name + " z nagłówka [thermometer." + thermometer->name + "]");
        if (def == nullptr) {
            std::string known = KnownKeys(kind);
            // name and device were refused above with a message of their own, so they must not be
            // offered in the list of known keys either. The 8 below is the length of "device, ".
            if (thermometer != nullptr && std::strcmp(kind, "link") == 0) known = "port, interval, silent_after";
            if (thermometer != nullptr && std::strcmp(kind, "mqtt") == 0) {
                const std::size_t d = known.find("device, ");
                if (d != std::string::npos) known.erase(d, 8);
            }
            return fail(lineNo, "nieznany klucz '" + key + "' w [" + section + "] (znane: " + known + ")");
        }
        // emplace inserts nothing when the key is already there and returns the existing entry, so
        // the message can give the line of the first setting.
        const auto [it, fresh] = seen.emplace(section + "/" + key, lineNo);
        if (!fresh)
            return fail(lineNo, "'" + key + "' w [" + section + "] jest już ustawiony w wierszu " +
                                    std::to_string(it->second));
        std::string why;
        if (thermometer != nullptr) {
            // Checked now, for its line; laid over the global settings later.
            CelsivaConfig scratch;
            if (!def->set(scratch, scratch.sensorAlarms[sensor], value, why)) return fail(lineNo, key + ": " + why);
            // Keeps the value as text with its row in kKeys, found by pointer difference, and the
            // line it came from. Replay later runs the same setter on a copy of the global config,
            // so a global key set further down the file still takes effect beneath it.
            thermometer->assignments.push_back(ThermometerSection::Assignment{
                section, static_cast<int>(def - kKeys), sensor, value, name + ":" + std::to_string(lineNo)});
            continue;
        }
        if (!def->set(config, config.sensorAlarms[sensor], value, why))
            return fail(lineNo, key + ": " + why);
        // The place is kept under "section/key" so that ResolveThermometers can point to the line
        // of a global key that clashes with thermometer sections.
        config.setAt[section + "/" + key] = name + ":" + std::to_string(lineNo);
    }
    if (!checkSection()) return false;
    // A client certificate and its key go together: one without the other
    // would leave TLS half set up.
    const auto lineOf = [&](const char* k) {
        // Gives 0 when this text did not set the key, as can happen if the config passed in
        // already held a value.
        const auto it = seen.find(k);
        return it == seen.end() ? 0 : it->second;
    };
    // Covers the global values only. A thermometer may supply one half of the pair itself, and
    // ResolveThermometers checks the combined result.
    if (!config.mqtt.tlsCert.empty() && config.mqtt.tlsKey.empty())
        return fail(lineOf("mqtt/tls_cert"), "tls_cert wymaga też tls_key (klucza prywatnego tego certyfikatu)");
    if (!config.mqtt.tlsKey.empty() && config.mqtt.tlsCert.empty())
        return fail(lineOf("mqtt/tls_key"), "tls_key wymaga też tls_cert (certyfikatu klienta do tego klucza)");
    // Filled on success only; after an error the caller's map stays as it was.
    if (keyLines != nullptr) *keyLines = seen;
    return true;
}

// In order of preference: LoadConfig stops at the first path it can use, so a user's own file
// replaces the system one entirely and the two are not merged.
std::vector<std::string> DefaultConfigPaths() {
    return {UserConfigHome() + "/celsiva/celsiva.conf", SystemConfigHome() + "/celsiva/celsiva.conf"};
}

// config is replaced in one step at the end, so a file that cannot be read or parsed leaves it as
// it was. The values in it beforehand act as defaults for keys the file does not set.
ConfigLoad LoadConfigFile(const std::string& path, CelsivaConfig& config) {
    ConfigLoad load;
    load.path = path;
    auto fail = [&](const std::string& why) {
        load.ok = false;
        load.error = "nie można odczytać " + path + ": " + why;
        return load;
    };
    // O_NONBLOCK: a FIFO under that name must not hang the start.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat st {};
    const char* wrong = nullptr;
    // Asks about the open descriptor and not the path, so the file checked is the one read below,
    // even if the path is pointed elsewhere meanwhile. A file of exactly 1,048,576 bytes still
    // passes.
    if (fstat(fd, &st) != 0) wrong = std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) wrong = "to nie jest zwykły plik";
    else if (st.st_size > (1 << 20)) wrong = "plik jest większy niż 1 MiB";
    if (wrong != nullptr) {
        close(fd);
        return fail(wrong);
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal can interrupt read before it delivers anything; that is no error and the read
        // is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so the reason for the failed read is saved first.
            const int err = errno;
            close(fd);
            return fail(std::strerror(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    CelsivaConfig parsed = config;
    if (!ParseConfigText(text, path, parsed, load.error, &load.keyLines)) {
        load.ok = false;
        return load;
    }
    // The thermometers' values are still unapplied assignments at this point, so a password in
    // [thermometer.NAME.mqtt] has to be looked for separately. An empty one does not count.
    bool password = !parsed.mqtt.password.empty();
    for (const ThermometerSection& t : parsed.thermometers)
        for (const ThermometerSection::Assignment& a : t.assignments)
            password = password || (std::strcmp(kKeys[a.key].name, "password") == 0 && !a.value.empty());
    // 044 is the read bit for the group and for others. Mode 0640 leaves 040 and gives the
    // warning, 0600 leaves 0. It is a warning only, and the file is loaded all the same.
    if (password && (st.st_mode & 044) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        load.warnings.push_back(path + " zawiera hasło, a mogą go czytać inni (tryb " + mode +
                                "); niech czyta go tylko właściciel: chmod 600 " + path);
    }
    config = parsed;
    return load;
}

// A path given explicitly must be readable, and its absence is an error. Of the default paths, one
// that is absent or out of reach is passed over, but any other failure of stat goes on to
// LoadConfigFile so that it is reported. With no file found, config stays unchanged.
ConfigLoad LoadConfig(const std::string& explicitPath, CelsivaConfig& config) {
    if (!explicitPath.empty()) return LoadConfigFile(explicitPath, config);
    for (const std::string& path : DefaultConfigPaths()) {
        struct stat st {};
        // A directory on the way that cannot be searched (a home hidden from a
        // service) hides the file as much as its absence does.
        if (stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR && errno != EACCES))
            return LoadConfigFile(path, config);
    }
    return ConfigLoad{};
}

bool CheckThermometerName(const std::string& name, std::string& why) {
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The length test comes first because front() and back() need a character. With dots and
    // slashes excluded, the name can be split off a section header and serve as a single path
    // component in recordingsSubdir.
    bool ok = !name.empty() && name.size() <= 64 && alnum(name.front()) && alnum(name.back());
    for (const char c : name) ok = ok && (alnum(c) || c == '-' || c == '_');
    if (!ok)
        why = "'" + Shown(name) + "' nie może być nazwą termometru: od 1 do 64 liter a-z, A-Z, cyfr, '-' i '_', "
              "na początku i na końcu litera lub cyfra";
    return ok;
}

namespace {

// The port as the file system sees it, so that two names of one adapter
// (a /dev/serial/by-id/ link and its node) count as one port.
std::string PortKey(const PortSetting& port) {
    // Falls back to the path as written when it cannot be resolved, so two thermometers with the
    // same unresolved path still count as sharing a port.
    if (port.kind != PortSetting::Kind::kPath) return PortSettingText(port);
    const std::string real = RealDevicePath(port.path);
    return real.empty() ? port.path : real;
}

// Applies the assignments in the order of the file. Each value already passed the same setter on a
// scratch config while parsing, so a failure is not expected here, but it would be reported with
// the line noted then.
bool Replay(const ThermometerSection& t, CelsivaConfig& c, std::string& error) {
    for (const ThermometerSection::Assignment& a : t.assignments) {
        std::string why;
        if (!kKeys[a.key].set(c, c.sensorAlarms[a.sensor], a.value, why)) {
            error = a.where + ": " + kKeys[a.key].name + ": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace

// Builds each thermometer's configuration in layers: the global config, its own assignments, its
// port and name, and last the command line, which thus wins over the file. out is emptied at the
// start and filled only when all checks have passed, so it is empty after false.
bool ResolveThermometers(const CelsivaConfig& config, const std::function<void(CelsivaConfig&)>& commandLine,
                         std::vector<ThermometerConfig>& out, std::string& error) {
    out.clear();
    // Without thermometer sections there is one entry with no name, subdirectory or log prefix set
    // here, and the checks between thermometers are not needed.
    if (config.thermometers.empty()) {
        ThermometerConfig one;
        one.config = config;
        if (commandLine) commandLine(one.config);
        out.push_back(std::move(one));
        return true;
    }
    // A global name or device would be every thermometer's.
    for (const char* key : {"link/name", "mqtt/device"}) {
        // A value may have come from somewhere other than the file. setAt then has no entry for it
        // and the message starts without a place.
        const std::string& value = std::strcmp(key, "link/name") == 0 ? config.link.name : config.mqtt.device;
        if (value.empty()) continue;
        const auto at = config.setAt.find(key);
        // The part before the slash. Skipping its length and the slash within key leaves the bare
        // key name: "link/name" plus 5 characters is "name".
        const std::string section = std::string(key).substr(0, std::string(key).find('/'));
        error = (at != config.setAt.end() ? at->second + ": " : std::string()) + "[" + section + "] " +
                (key + section.size() + 1) +
                ": przy sekcjach [thermometer.NAZWA] (albo kilku --port) każdy termometr ma własną nazwę; usuń "
                "ten klucz";
        return false;
    }
    const bool several = config.thermometers.size() > 1;
    const auto fail = [&](const std::string& what) {
        error = what;
        return false;
    };
    std::vector<ThermometerConfig> list;
    for (const ThermometerSection& t : config.thermometers) {
        ThermometerConfig th;
        th.name = t.name;
        th.where = t.where;
        th.recordingsSubdir = t.name;
        th.logPrefix = t.name + ": ";
        CelsivaConfig& c = th.config;
        c = config;
        // The copy is one thermometer's finished configuration, so the list of sections it was
        // built from is taken out. t still refers to the original list in config.
        c.thermometers.clear();
        if (!Replay(t, c, error)) return false;
        if (t.port) c.link.port = *t.port;
        // A thermometer from a bare --port keeps its adapter's id, as the one thermometer does.
        if (!t.portOnly) c.link.name = t.name;
        if (commandLine) commandLine(c);
        const std::string head = t.where + ": [thermometer." + t.name + "]: ";
        // Repeated here because the two limits can come from different places. A global high of 30
        // with a thermometer's own low of 35 is wrong only once they are laid together.
        for (int k = 0; k < 8; ++k) {
            const SensorAlarmConfig& a = c.sensorAlarms[k];
            if (a.low && a.high && *a.low >= *a.high)
                return fail(head + "alarm.t" + std::to_string(k + 1) + ": low musi być mniejsze niż high");
        }
        // True when exactly one of the two is set. The thermometer may have added one half or
        // emptied the other, which the check in ParseConfigText cannot see.
        if (c.mqtt.tlsCert.empty() != c.mqtt.tlsKey.empty())
            return fail(head + (c.mqtt.tlsKey.empty() ? "tls_cert wymaga też tls_key (klucza prywatnego tego certyfikatu)"
                                                         : "tls_key wymaga też tls_cert (certyfikatu klienta do tego klucza)"));
        if (several && c.link.port.kind == PortSetting::Kind::kSearch)
            return fail(head + "port = auto (wyszukiwanie) działa tylko przy jednym termometrze; przy kilku każdy "
                                  "podaje swój port");
        // Compares with the thermometers already accepted, which covers each pair once. The
        // message stands at the later one and names the place of the earlier.
        for (const ThermometerConfig& o : list) {
            const std::string other = "termometr " + o.name + " (" + o.where + ")";
            if (NameKey(o.name) == NameKey(th.name))
                return fail(head + "nazwa " + th.name + " powtarza nazwę " + o.name + " (" + o.where +
                                      "); nazwy muszą się różnić nie tylko wielkością liter i liczbą znaków '_'");
            if (c.link.port.kind != PortSetting::Kind::kSearch && PortKey(o.config.link.port) == PortKey(c.link.port))
                return fail(head + "port " + PortSettingText(c.link.port) + " ma już " + other);
            // An MQTT broker drops a connected client when another connects with the same id. The
            // same id is fine on different brokers, so host and port must match as well. An empty
            // host or id is left out of the comparison.
            if (!c.mqtt.host.empty() && !c.mqtt.clientId.empty() && c.mqtt.clientId == o.config.mqtt.clientId &&
                c.mqtt.host == o.config.mqtt.host && c.mqtt.port == o.config.mqtt.port)
                return fail(head + "client_id '" + c.mqtt.clientId + "' ma też " + other +
                                      " na tym samym brokerze, który rozłączałby ich na zmianę; ustaw client_id w "
                                      "[thermometer.NAZWA.mqtt] albo usuń go z [mqtt]");
        }
        list.push_back(std::move(th));
    }
    // One textfile for several would hold only the last one's readings: each
    // gets its own beside it (node_exporter reads every *.prom there).
    for (ThermometerConfig& t : list) {
        // Has to be a copy: the loop below rewrites the paths, this thermometer's own among them,
        // and a reference would change in the middle of the comparisons.
        const std::string shared = t.config.prometheus.textfile;
        if (shared.empty() || !several) continue;
        int users = 0;
        for (const ThermometerConfig& o : list) users += o.config.prometheus.textfile == shared ? 1 : 0;
        // A path that one thermometer alone uses is kept as written. Those renamed for an earlier
        // entry no longer match the shared path either, so a group is handled once.
        if (users < 2) continue;
        for (ThermometerConfig& o : list) {
            std::string& path = o.config.prometheus.textfile;
            if (path != shared) continue;
            const std::size_t slash = path.rfind('/');
            const std::size_t dot = path.rfind('.');
            // The name goes before the extension: "/var/lib/celsiva.prom" has its last slash at 8
            // and its dot at 16, giving "/var/lib/celsiva-kitchen.prom". A dot in a directory's
            // name, or one that starts the file name, is not an extension, and the name is then
            // added at the end.
            const std::size_t at = dot != std::string::npos && dot > slash + 1 ? dot : path.size();
            path.insert(at, "-" + o.name);
        }
    }
    out = std::move(list);
    return true;
}

// Built from the rows of kKeys that carry an option, so giving a row an option there is enough for
// it to appear here.
std::vector<CommandLineKey> CommandLineKeys() {
    std::vector<CommandLineKey> out;
    for (const Key& k : kKeys)
        if (k.option != nullptr) out.push_back(CommandLineKey{k.option, k.section, k.name});
    return out;
}

// Sets one key through the same setter as the file does, so the checks and messages are the same.
// section is the table's own spelling, without the sensor digit: "alarm.t3" is not found here.
// Setters outside "alarm.t" ignore the sensor limits passed along.
bool SetConfigKey(CelsivaConfig& config, const std::string& section, const std::string& key, const std::string& value,
                  std::string& why) {
    for (const Key& k : kKeys)
        if (section == k.section && key == k.name) return k.set(config, config.sensorAlarms[0], value, why);
    why = "nieznany klucz '" + key + "' w [" + section + "]";
    return false;
}
