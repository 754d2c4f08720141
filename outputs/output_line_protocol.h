// InfluxDB line protocol, one line per reading, for Telegraf's execd input or
// a plain pipe into the database's /write:
//   celsiva,device=<id> t1=20.5,...,t8=21.2,number=17i 1765877415123456789
// Fields t1..t8 are floats in degrees Celsius, a sensor without a temperature
// left out; number is the reading number when its text is an integer. The
// timestamp is the host time of receipt in nanoseconds (or, with another
// precision, in microseconds, milliseconds or seconds). A change of the
// thermometer's link is one line of its own: celsiva_link,device=<id> up=true <ns>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "outputs/output.h"
#include "outputs/output_worker.h"

// A tag key, tag value or field key with ',', '=' and ' ' escaped (a '\'
// before anything else is itself, as the database reads it); a line break,
// which no line may hold, becomes a space.
void AppendLineProtocolEscaped(std::string& out, std::string_view text);

// The reading's line with its '\n'; nothing appended when it has neither a
// temperature nor a number (a line needs a field).
void AppendLineProtocol(std::string& out, const Reading& reading, std::string_view device,
                        TimePrecision precision = TimePrecision::kNs);
void AppendLinkLine(std::string& out, bool up, std::int64_t unixNs, std::string_view device,
                    TimePrecision precision = TimePrecision::kNs);
// unixNs in the precision's unit, rounded down (the database's reading of a
// coarser timestamp).
std::int64_t LineProtocolTimestamp(std::int64_t unixNs, TimePrecision precision);

struct LineProtocolSettings {
    std::string device = "celsiva";  // the tag's value (SanitizeDeviceId, or as configured)
    TimePrecision precision = TimePrecision::kNs;
    // Lines the reader has not taken yet wait up to this much; beyond it the
    // oldest are given up (said once in the log).
    std::size_t maxQueuedBytes = 4u << 20;
    std::function<void(const std::string&)> log;
};

// Writes to fd (not closed; e.g. standard output) with write(2), each line
// whole and at once, from a thread of its own: a reader that stalls never
// holds up the engine.
class LineProtocolOutput : public WorkerOutput {
public:
    LineProtocolOutput(int fd, LineProtocolSettings settings);
    using Output::OnReading;
    void OnReading(const Reading& reading, const RecordPosition& position) override;

private:
    void Link(bool up) override;

    const LineProtocolSettings settings_;
    std::string line_;
};
