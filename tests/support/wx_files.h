// Whole files named by the toolkit's strings, for the window's tests: the
// name in the file-name encoding, as the program's own file code opens it.
#pragma once

#include <string>

#include <wx/string.h>

#include "support/files.h"

inline std::string ReadFileText(const wxString& path) { return ReadFileText(std::string(path.fn_str())); }
inline void WriteFileText(const wxString& path, const std::string& bytes) {
    WriteFileText(std::string(path.fn_str()), bytes);
}
// A plain literal is the narrow name, as before the toolkit's overloads.
inline std::string ReadFileText(const char* path) { return ReadFileText(std::string(path)); }
inline void WriteFileText(const char* path, const std::string& bytes) { WriteFileText(std::string(path), bytes); }
