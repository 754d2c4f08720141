/*
 * Turns raw line bytes into readings: FindReply locates one reply at a time, ReadingOf copies its
 * fields into cells, and the caller's take receives the result. FrameFirstReply stops after one
 * reply, while FrameReplies walks the buffer and returns how far it got, so that the caller can
 * offer the tail again with newer bytes. Both set the wall-clock receive time before take sees the
 * reading.
 */
#include "core/framing.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/sensor_value.h"
#include "serial/reply_parser.h"

void AppendRecordBytes(const Reading& reading, std::string& out) {
    for (const std::string& cell : reading.cells) {
        out += cell;
        out += ';';
    }
}

namespace {

// The reading of a found reply: its cells, its temperatures decoded once.
// False when the reply has no field at all.
bool ReadingOf(const ReplyFields& fields, Reading& reading) {
    if (std::none_of(fields.present.begin(), fields.present.end(), [](bool p) { return p; })) return false;
    for (int i = 0; i < kFieldCount; ++i) {
        // FrameReplies reuses one Reading, so an absent field must be cleared or the previous
        // reply's text would show through.
        if (fields.present[i]) reading.cells[i] = fields.text[i];
        else reading.cells[i].clear();
    }
    // The temperatures once, here: every consumer reads them.
    DecodeTemperatures(reading);
    return true;
}

}  // namespace

bool FrameFirstReply(const unsigned char* bytes, std::size_t count, std::size_t* end,
                     const std::function<void(Reading&)>& take) {
    ReplyFields fields;
    if (!FindReply(bytes, static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX)), fields)) return false;
    Reading reading;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    reading.receivedNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (ReadingOf(fields, reading)) take(reading);
    if (end != nullptr) *end = fields.end;
    return true;
}

std::size_t FrameReplies(const unsigned char* bytes, std::size_t count,
                         const std::function<void(Reading&)>& take) {
    // One time stamp serves every reply of this call.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    Reading reading;
    reading.receivedNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    std::size_t used = 0;
    while (used < count) {
        const unsigned char* const rest = bytes + used;
        const std::size_t left = count - used;
        ReplyFields fields;
        if (FindReply(rest, static_cast<std::uint32_t>(std::min<std::size_t>(left, UINT32_MAX)), fields)) {
            if (ReadingOf(fields, reading)) take(reading);
            // An end of 0 or past the buffer takes all that is left, so the loop must advance and
            // used never passes count.
            used += (fields.end == 0 || fields.end > left) ? left : fields.end;
            continue;
        }
        const void* zero = std::memchr(rest, 0, left);
        if (zero == nullptr) break;  // an unfinished reply: keep it for the next tick
        used = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - bytes) + 1;
    }
    return used;
}
