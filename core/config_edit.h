// Changing the alarms in a configuration file's text (core/config.h) without
// touching anything else in it: the window's alarm dialog writes the file the
// logger reads, and the user's comments, other sections and the order of the
// lines must survive that.
#pragma once

#include <string>

#include "core/config.h"

// The alarm part of a configuration: [alarms] and [alarm.t1] ... [alarm.t8].
struct AlarmConfigPart {
    AlarmsConfig alarms;
    SensorAlarmConfig sensors[8];
};

AlarmConfigPart AlarmPartOf(const CelsivaConfig& config);
bool SameAlarmPart(const AlarmConfigPart& a, const AlarmConfigPart& b);

// text with its alarm keys set to part: a key whose value already equals the
// wanted one stays as written; a changed one is rewritten in place; one that
// is no longer wanted (a limit removed, an empty command) goes; a key that is
// needed and missing is added at the end of its section, a missing section at
// the end of the text. Keys at their defaults are not added. Every other
// line stays byte for byte; an alarm section left with nothing in it goes.
// text should parse (ParseConfigText); the result parses to part.
std::string WithAlarmPart(const std::string& text, const AlarmConfigPart& part);

// The permission bits a new configuration file may have at most when it is
// made from the text of another (sourceMode: that file's mode; -1 when none):
// at least the other's restrictions, and owner-only with a password in it.
unsigned NewConfigFileModeAtMost(const CelsivaConfig& parsed, int sourceMode);

// A number as the configuration writes it: the shortest decimal that reads
// back as the same double, no exponent ("20", "-12.5", "0.25").
std::string ConfigDecimal(double value);
