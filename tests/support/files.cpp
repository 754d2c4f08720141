/*
 * Moves whole files between disk and strings through binary streams.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>

#ifndef _WIN32
#include <sys/stat.h>
#endif

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream that failed to open equals the end iterator at once, which gives "".
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileText(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

#ifndef _WIN32
void WriteFileText(const std::string& path, const std::string& bytes, unsigned mode) {
    // Written and closed before chmod, so a new mode of 0400 does not stop this write.
    WriteFileText(path, bytes);
    chmod(path.c_str(), static_cast<mode_t>(mode));
}
#endif
