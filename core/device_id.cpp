/*
 * Names the port's adapter: a configured by-id path answers from its own text, otherwise the
 * directory's links are resolved one by one until one meets the port's node.
 */
#include "core/device_id.h"

#include <dirent.h>

#include <memory>

#include "serial/os_layer.h"

namespace {

std::string Resolved(const std::string& path) { return RealDevicePath(path); }

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string AdapterName(const std::string& devicePath, const PortSetting& configured, const std::string& byIdDir) {
    const std::string prefix = byIdDir + "/";
    // The slash ending prefix keeps a sibling directory such as "by-id-old" from matching.
    if (configured.kind == PortSetting::Kind::kPath && configured.path.compare(0, prefix.size(), prefix) == 0)
        return BaseName(configured.path);
    const std::string node = Resolved(devicePath);
    if (!node.empty()) {
        // The unique_ptr closes the directory on the return inside the loop too.
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(byIdDir.c_str()), ::closedir);
        if (dir) {
            while (const dirent* entry = ::readdir(dir.get())) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                if (Resolved(prefix + name) == node) return name;
            }
        }
    }
    return "celsiva";
}
