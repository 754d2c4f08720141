// Whole files, byte for byte, for tests and benchmarks.
#pragma once

#include <string>

// The file's bytes; "" when it cannot be read.
std::string ReadFileText(const std::string& path);

// Replaces the file with these bytes (no line-end translation).
void WriteFileText(const std::string& path, const std::string& bytes);

#ifndef _WIN32
// The same, then the file's mode set (a configuration file the logger must
// find private, or one it must refuse).
void WriteFileText(const std::string& path, const std::string& bytes, unsigned mode);
#endif
