// One reading as the engine hands it to every front end and output: the
// table row's ten cells, when the host received it, its eight temperatures
// and the sensors in alarm, all filled once by the engine: consumers format,
// none reads the cells for a temperature again.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "serial/field_tags.h"

constexpr int kSensorCount = 8;

// The eight temperatures of a reading (°C), by the sensor value rule applied
// to each sensor's own cell (core/sensor_value.h).
struct Temperatures {
    std::array<double, kSensorCount> celsius{};
    unsigned present = 0;  // bit k-1: sensor k has a temperature

    bool Has(int sensor) const { return (present >> (sensor - 1)) & 1u; }
};

struct Reading {
    // The cells in column order ("N:", "Time:", "T1=" .. "T8="), tag
    // included, bytes as they came from the line; empty where the reply had
    // no such field. A recording holds each cell followed by ";".
    std::array<std::string, kFieldCount> cells;
    // Host wall-clock time of receipt, nanoseconds since the Unix epoch.
    std::int64_t receivedNs = 0;
    // Decoded from the cells (DecodeTemperatures).
    Temperatures temperatures;
    // Bit k-1: sensor k's cell has the device's plain shape, its own tag
    // alone with one number (core/sensor_value.h, SingleTagCell): its only
    // temperature is the one above. Other cells may name other sensors too.
    unsigned plainCells = 0;
    // Bit k-1: sensor k is in alarm once this reading has been evaluated
    // (a low, high or missing alarm runs); 0 where no alarms are set.
    unsigned alarmSensors = 0;
};

// Where the recording holds a reading: the file's name (no directory, e.g.
// "celsiva-20261216-093015.txt" or "celsiva-20261216-093015-2.txt") and the
// reading's index in that file, counted from 0 (the readings the tag rule
// finds in it, core/measurement_fields.h), and the file's place in the order
// the recording began its files (core/recording_order.h; 0: not known, or a
// file from before the numbering). An empty file name: the reading was not
// recorded (no replay possible).
struct RecordPosition {
    std::string file;
    std::uint32_t index = 0;
    std::uint64_t order = 0;

    bool Known() const { return !file.empty(); }
};
