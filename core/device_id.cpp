/*
 * Derives a device's fallback name by trying the adapter's serial first and joining host and
 * resolved device node only when that is empty; nothing is cached, so each call looks again.
 */
#include "core/device_id.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "platform/os_layer.h"

namespace {

std::string Lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string HostName() {
    std::string name;
#ifdef _WIN32
    if (const char* n = std::getenv("COMPUTERNAME")) name = n;
#else
    char buf[256] = {};
    // One byte less than the buffer keeps a final zero even if the name is cut.
    if (gethostname(buf, sizeof buf - 1) == 0) name = buf;
#endif
    // Without a dot, find gives npos and the whole name stays; ".local" becomes empty, hence
    // "host".
    name = name.substr(0, name.find('.'));
    return name.empty() ? "host" : name;
}

std::string AdapterSerial(const std::string& devicePath, const std::string& sysRoot, const std::string& devRoot) {
    if (devicePath.empty()) return std::string();
    return IdentifyPort(devicePath, sysRoot.empty() ? SysfsRoot() : sysRoot, devRoot.empty() ? DevRoot() : devRoot)
        .serial;
}

std::string DefaultDeviceName(const std::string& devicePath, const std::string& host, const std::string& sysRoot,
                              const std::string& devRoot) {
    const std::string serial = AdapterSerial(devicePath, sysRoot, devRoot);
    if (!serial.empty()) return Lower(serial);
    std::string node = RealDevicePath(devicePath);
    if (node.empty()) node = devicePath;
    const std::string dev = (devRoot.empty() ? DevRoot() : devRoot) + "/";
    // The slash in dev keeps "/dev2/x" from matching root "/dev".
    if (node.compare(0, dev.size(), dev) == 0) node = node.substr(dev.size());
    else if (node.compare(0, 5, "/dev/") == 0) node = node.substr(5);
    return Lower(host + "-" + (node.empty() ? std::string("port") : node));
}
