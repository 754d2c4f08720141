#include "serial/reply_parser.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool IsTrailingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void AssignTrimmed(std::string& dst, std::string_view field) {
    std::size_t n = field.size();
    while (n > 0 && IsTrailingSpace(field[n - 1])) --n;
    dst.assign(field.data(), n);
}

// Stores the fields of one reply; reply runs from its start tag up to and
// including its end mark, t8 is where its "T8=" stands. Every search stays
// inside the reply.
void StoreFields(std::string_view reply, std::size_t t8, ReplyFields& out) {
    ReplyFields fields;
    for (int i = 0; i < kFieldCount; ++i) {
        const std::size_t pos = i == kFieldCount - 1 ? t8 : reply.find(kFieldTags[i]);
        if (pos == npos) continue;
        std::size_t stop;
        if (i == kFieldCount - 1) {
            stop = reply.size();
        } else {
            const std::size_t next = reply.find(kFieldTags[i + 1], pos);
            if (next == npos) continue;
            // The one character in front of the next tag is the separator.
            stop = next > pos ? next - 1 : pos;
        }
        // A field that would lose part of its own tag to the separator is
        // left alone: its cell could no longer tell which column it is.
        if (stop - pos < std::strlen(kFieldTags[i])) continue;
        AssignTrimmed(fields.text[i], reply.substr(pos, stop - pos));
        fields.present[i] = true;
    }
    out = std::move(fields);
}

}  // namespace

bool FindReply(const unsigned char* bytes, std::size_t count, ReplyFields& out) {
    if (bytes == nullptr || count == 0) return false;
    // A zero byte ends the text; nothing after it is seen.
    const void* nul = std::memchr(bytes, 0, count);
    const std::size_t length =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes) : count;
    const std::string_view text(reinterpret_cast<const char*>(bytes), length);

    // A reply starts at "N:"; a device that sends no reading numbers starts
    // its replies at "T1=".
    std::string_view startTag = kFieldTags[0];
    std::size_t start = text.find(startTag);
    if (start == npos) {
        startTag = kFieldTags[2];
        start = text.find(startTag);
    }
    while (start != npos) {
        // A reply ends at its end mark, or where the next reply begins if that
        // comes first: a byte lost on the line must not join two readings.
        const std::size_t next = text.find(startTag, start + startTag.size());
        const std::string_view rest = text.substr(start, next == npos ? npos : next - start);
        const std::size_t t8 = rest.find(kFieldTags[kFieldCount - 1]);
        const std::size_t endMark = t8 == npos ? npos : rest.find('C', t8);
        if (endMark != npos) {
            StoreFields(rest.substr(0, endMark + 1), t8, out);
            out.end = start + endMark + 1;
            return true;
        }
        // No end mark before the next reply: the line lost part of this one.
        // It is dropped rather than stored without its T8 field, since the
        // measurement file ends a reading at that field and a row without one
        // would run into the next reading when the file is loaded again. A
        // reply with nothing after it may still be arriving.
        start = next;
    }
    return false;
}
