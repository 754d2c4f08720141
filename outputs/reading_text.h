// The pieces of a reading every output writes, taken from its cells the same
// way everywhere: the texts after "N:" and "Time:" (the eight temperatures
// come decoded with the reading, Reading::temperatures), numbers in their shortest exact form, the host
// time in ISO 8601, and the device id made safe for topics, tags and labels.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sensor_value.h"
#include "core/reading.h"
#include "core/value_text.h"  // AppendNumber, IsoTime

// The text after the column's tag in its cell, white space at both ends
// dropped ("N: 17 " gives "17"); empty when the cell lacks its tag.
std::string_view CellValue(const Reading& reading, int column);


// The reading number as an integer, when its text is one (optional sign, digits).
bool ReadingNumber(const Reading& reading, std::int64_t* number);

// A JSON string (quotes included) of bytes that are one character each (ISO
// 8859-1, as the cells hold them), written as UTF-8.
void AppendJsonString(std::string& out, std::string_view latin1);

// A device id usable as an MQTT topic level, a Home Assistant unique id, a
// tag and a label: ASCII letters, digits, '-' and '_' are kept, every other
// byte becomes '_', '_' runs are folded and '_' is trimmed at both ends
// ("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0" stays as it is,
// "/dev/ttyUSB0" gives "dev_ttyUSB0"); "celsiva" when nothing is left.
std::string SanitizeDeviceId(std::string_view raw);
