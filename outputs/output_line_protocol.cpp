/*
 * Turns readings and link changes into line protocol text and queues it for a worker that writes
 * it to a descriptor. Each line is built in three steps: measurement and device tag, fields, then
 * timestamp and newline. OnReading and Link share the buffer line_, clearing it before each use,
 * and the blocking write happens only in the function handed to the worker.
 */
#include "outputs/output_line_protocol.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "outputs/reading_text.h"

void AppendLineProtocolEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        if (c == ',' || c == '=' || c == ' ') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n' || c == '\r') {
            // The space is escaped too, since a bare one would end the tag set.
            out.append("\\ ");
        } else {
            out.push_back(c);
        }
    }
}

namespace {

void AppendHead(std::string& out, const char* measurement, std::string_view device) {
    out.append(measurement);
    out.append(",device=");
    AppendLineProtocolEscaped(out, device);
    out.push_back(' ');
}

void AppendTail(std::string& out, std::int64_t unixNs, TimePrecision precision) {
    out.push_back(' ');
    out.append(std::to_string(LineProtocolTimestamp(unixNs, precision)));
    out.push_back('\n');
}

}  // namespace

// Integer division truncates toward zero, so negative times are negated, rounded up and negated
// back: with kUs, 1500 gives 1, but -1500 gives -((1500 + 999) / 1000) = -2.
std::int64_t LineProtocolTimestamp(std::int64_t unixNs, TimePrecision precision) {
    std::int64_t unit = 1;
    switch (precision) {
    case TimePrecision::kNs: return unixNs;
    case TimePrecision::kUs: unit = 1000; break;
    case TimePrecision::kMs: unit = 1000000; break;
    case TimePrecision::kS: unit = 1000000000; break;
    }
    // Down also before 1970, as the database reads it.
    return unixNs >= 0 ? unixNs / unit : -((-unixNs + unit - 1) / unit);
}

void AppendLineProtocol(std::string& out, const Reading& reading, std::string_view device, TimePrecision precision) {
    const Temperatures& t = reading.temperatures;
    std::int64_t number = 0;
    const bool hasNumber = ReadingNumber(reading, &number);
    if (t.present == 0 && !hasNumber) return;
    AppendHead(out, "celsiva", device);
    bool first = true;
    for (int k = 1; k <= kSensorCount; ++k) {
        if (!t.Has(k)) continue;
        // The comma goes before every field but the first, so gaps leave no stray one: sensors 1
        // and 3 alone give t1=...,t3=...
        if (!first) out.push_back(',');
        first = false;
        out.push_back('t');
        out.push_back(static_cast<char>('0' + k));
        out.push_back('=');
        AppendNumber(out, t.celsius[static_cast<std::size_t>(k - 1)]);
    }
    if (hasNumber) {
        if (!first) out.push_back(',');
        out.append("number=");
        out.append(std::to_string(number));
        // The suffix makes the field an integer; without it the database would store a float.
        out.push_back('i');
    }
    AppendTail(out, reading.receivedNs, precision);
}

void AppendLinkLine(std::string& out, bool up, std::int64_t unixNs, std::string_view device, TimePrecision precision) {
    AppendHead(out, "celsiva_link", device);
    out.append(up ? "up=true" : "up=false");
    AppendTail(out, unixNs, precision);
}

namespace {

// write may take only part of the text, so the loop goes on from where it stopped, and a signal's
// interruption is retried. On failure, part of the text may already be out.
bool WriteAll(int fd, const std::string& text, std::string& reason) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = std::strerror(errno);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// The wall clock, because timestamps count from the Unix epoch; a steady clock has no such origin.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The base is initialised before settings_, so it reads the limit and the log before settings is
// moved from.
LineProtocolOutput::LineProtocolOutput(int fd, LineProtocolSettings settings)
    : WorkerOutput("line protocol", OutputWorker::Kind::EveryText, settings.maxQueuedBytes,
                   [fd](const std::string& text, std::string& reason) { return WriteAll(fd, text, reason); },
                   settings.log),
      settings_(std::move(settings)) {}

void LineProtocolOutput::OnReading(const Reading& reading, const RecordPosition&) {
    line_.clear();
    AppendLineProtocol(line_, reading, settings_.device, settings_.precision);
    // A reading without any field leaves line_ empty, and nothing is queued.
    if (!line_.empty()) worker_.Push(line_);
}

void LineProtocolOutput::Link(bool up) {
    line_.clear();
    AppendLinkLine(line_, up, NowNs(), settings_.device, settings_.precision);
    worker_.Push(line_);
}
