// The reply parser on arbitrary bytes: no crash, no read outside the input, and
// a found reply always ends inside the input with its fields where they belong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "serial/reply_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that any read past the end is caught.
    std::vector<unsigned char> bytes(data, data + size);
    ReplyFields fields;
    if (!FindReply(bytes.empty() ? nullptr : bytes.data(), bytes.size(), fields)) return 0;
    if (fields.end == 0 || fields.end > size || bytes[fields.end - 1] != 'C') std::abort();
    if (!fields.present[kFieldCount - 1]) std::abort();
    for (int i = 0; i < kFieldCount; ++i) {
        if (!fields.present[i]) continue;
        const std::string& t = fields.text[i];
        const std::size_t tagLength = std::strlen(kFieldTags[i]);
        // A field starts with its own tag; only the trailing separator may eat into it.
        if (t.size() >= tagLength && t.compare(0, tagLength, kFieldTags[i]) != 0) std::abort();
        if (t.size() > size) std::abort();
    }
    return 0;
}
