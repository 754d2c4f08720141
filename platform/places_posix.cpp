#include "platform/places.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace {

std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    const passwd* pw = getpwuid(getuid());
    return (pw != nullptr && pw->pw_dir != nullptr) ? pw->pw_dir : "/";
}

// An XDG variable counts only when it holds an absolute path.
std::string XdgHome(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    std::string base = (v != nullptr && v[0] == '/') ? v : HomeDirectory() + fallback;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

std::string UserConfigHome() { return XdgHome("XDG_CONFIG_HOME", "/.config"); }
std::string SystemConfigHome() { return "/etc"; }
std::string UserDataHome() { return XdgHome("XDG_DATA_HOME", "/.local/share"); }
bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }
bool IsPathSeparator(char c) { return c == '/'; }
