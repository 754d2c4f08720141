/*
 * Finds the extension of a path's last name, and swaps it for another when its lower-case form is
 * listed.
 */
#include "data/save_name.h"

#include <algorithm>

namespace {

// Where the last name in path starts and where its extension starts
// (path.size() when it has none).
std::size_t NameStart(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

std::size_t ExtensionStart(std::string_view path) {
    const std::size_t name = NameStart(path);
    const std::size_t dot = path.rfind('.');
    // A dot before the name belongs to a folder, and one at its start opens no extension: in
    // "a.b/c" the dot is at 1 and the name at 4.
    if (dot == std::string_view::npos || dot <= name) return path.size();
    return dot;
}

}  // namespace

std::string NameExtension(std::string_view path) {
    std::string ext(path.substr(ExtensionStart(path)));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return ext;
}

std::string WithTypeExtension(std::string_view path, std::string_view ext, std::initializer_list<std::string_view> replaced) {
    const std::string own = NameExtension(path);
    // An unlisted extension leaves the path as it was, letter case included.
    if (std::find(replaced.begin(), replaced.end(), own) == replaced.end()) return std::string(path);
    std::string out(path.substr(0, ExtensionStart(path)));
    out.append(ext);
    return out;
}
