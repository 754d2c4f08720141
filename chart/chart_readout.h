// The reading under the pointer and the box that shows it over the chart:
// its values from the results table and the lines of text, as plain
// functions; the chart page's handlers only place and draw them.
#pragma once

#include <string>
#include <vector>

#include "chart/chart_geometry.h"
#include "core/sensor_value.h"

struct ChartReadout {
    int reading = -1;    // held reading, oldest first
    int row = -1;        // its table row
    std::string number;  // after "N:", UTF-8
    std::string time;    // after "Time:", UTF-8
    bool has[kSensorCount] = {};
    double value[kSensorCount] = {};  // the curve's value of the reading
};

// Values of held reading i (0 <= i < HeldReadings()).
ChartReadout ReadoutOf(int reading);

// One line of the box: its text and the sensor whose colour it takes (-1: white).
struct ReadoutLine {
    std::string text;
    int sensor;
    bool dimmed;  // a hidden sensor
};

// "numer: …  czas: …", then one line per sensor: its value ("brak" when the
// reading has none) and, for a shown sensor with values in view, their
// minimum, maximum and mean over the readings in view.
std::vector<ReadoutLine> ReadoutLines(const ChartReadout& r, unsigned shownMask, const ChartSensorStats& stats);

// A value with up to two decimals, at least one, a point whatever the locale.
std::string FormatReadoutValue(double v);
