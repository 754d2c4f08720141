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

}  // namespace

bool FindReply(const unsigned char* bytes, std::size_t count, ReplyFields& out) {
    if (bytes == nullptr || count == 0) return false;
    // A zero byte ends the text; nothing after it is seen.
    const void* nul = std::memchr(bytes, 0, count);
    const std::size_t length =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes) : count;
    const std::string_view text(reinterpret_cast<const char*>(bytes), length);

    std::size_t start = text.find(kFieldTags[0]);
    if (start == npos) start = text.find(kFieldTags[2]);
    if (start == npos) return false;
    const std::size_t t8 = text.find(kFieldTags[kFieldCount - 1], start);
    if (t8 == npos) return false;
    const std::size_t endMark = text.find('C', t8);
    if (endMark == npos) return false;

    ReplyFields fields;
    for (int i = 0; i < kFieldCount; ++i) {
        const std::size_t pos = text.find(kFieldTags[i], start);
        if (pos == npos) continue;
        std::size_t stop;
        if (i == kFieldCount - 1) {
            stop = endMark + 1;
        } else {
            const std::size_t next = text.find(kFieldTags[i + 1], pos);
            if (next == npos) continue;
            // The one character in front of the next tag is the separator.
            stop = next > pos ? next - 1 : pos;
        }
        AssignTrimmed(fields.text[i], text.substr(pos, stop - pos));
        fields.present[i] = true;
    }
    fields.end = endMark + 1;
    out = std::move(fields);
    return true;
}
