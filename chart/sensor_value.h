// The one rule by which a results-table cell yields a temperature for a
// sensor tag ("T1=" .. "T8="). Pure text work, independent of the process
// locale: "+20.5C" reads 20.5 whatever LC_NUMERIC says.
#pragma once

#include <cstddef>
#include <wx/string.h>

constexpr int kSensorCount = 8;

// True and *value when the cell holds a temperature for sensor (1..8).
// Rule: the cell must contain the sensor's tag; the value text follows its
// first occurrence, leading white space dropped. A leading sign keeps the
// sign and drops everything up to the next decimal digit ("- 5" and "-.5"
// both read -5); a sign without any digit after it is no temperature. The
// number is the longest decimal prefix, as strtod reads it in the C locale.
// A 0 counts only when the value text starts with a digit or a sign (so "+0"
// and "-0.0" are a real 0, reported as +0). Infinite and NaN results are no
// temperature: they would turn the scales into garbage.
bool SensorValue(const wxString& cell, int sensor, double* value);
bool SensorValue(const char* text, std::size_t len, int sensor, double* value);
bool SensorValue(const wchar_t* text, std::size_t len, int sensor, double* value);

// Value text -> temperature (the part of the rule after the tag).
bool SensorNumber(const char* p, const char* end, double* value);
bool SensorNumber(const wchar_t* p, const wchar_t* end, double* value);

// One scan of a cell for all eight tags. Returns a mask with bit k-1 set when
// the tag of sensor k occurs; valueStart[k-1] is then the offset just past
// its first occurrence.
unsigned FindSensorTags(const char* text, std::size_t len, std::size_t valueStart[kSensorCount]);
unsigned FindSensorTags(const wchar_t* text, std::size_t len, std::size_t valueStart[kSensorCount]);
