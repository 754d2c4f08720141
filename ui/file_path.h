// A path from the toolkit as the program's file calls take it: the file
// system's own bytes on Linux, UTF-8 on Windows (the program runs with UTF-8
// as its code page there, and its Windows calls convert from UTF-8).
#pragma once

#include <string>

#include <wx/string.h>

inline std::string FilePathBytes(const wxString& path) {
#ifdef __WINDOWS__
    return path.utf8_string();
#else
    return std::string(path.fn_str());
#endif
}
