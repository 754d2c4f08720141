// Where the program keeps its files, one file per platform: the XDG
// directories on Linux, the known folders on Windows. Paths are UTF-8.
#pragma once

#include <string>

// The user's configuration directory: $XDG_CONFIG_HOME or ~/.config;
// %APPDATA% on Windows.
std::string UserConfigHome();
// The machine-wide configuration directory: /etc; %PROGRAMDATA% on Windows.
std::string SystemConfigHome();
// The user's data directory: $XDG_DATA_HOME or ~/.local/share;
// %LOCALAPPDATA% on Windows.
std::string UserDataHome();
// A path that does not depend on the working directory ("/..." here,
// "C:\..." or "\\server\..." on Windows).
bool IsAbsolutePath(const std::string& path);
// A character that separates a path's parts: '/', and also '\\' on Windows.
bool IsPathSeparator(char c);
