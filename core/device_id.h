// A stable name for the thermometer's adapter, for topics and tags: the name
// udev gives it under /dev/serial/by-id (it holds the USB serial number and
// survives a replug under another node).
#pragma once

#include <string>

#include "core/config.h"

// The by-id name (without its directory) of the port: the configured path
// itself when it is such a link, else the by-id link that resolves to the
// same node as devicePath. "celsiva" when there is none (an on-board port, a
// pseudo-terminal). byIdDir is for tests.
std::string AdapterName(const std::string& devicePath, const PortSetting& configured,
                        const std::string& byIdDir = "/dev/serial/by-id");
