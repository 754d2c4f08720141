// A stable name for the thermometer, for topics, tags and labels, when none
// is configured: the USB serial number of its adapter, else the host's name
// and the port ("pi-ttys0"), so that two thermometers (on one host or on
// two) never share one by default.
#pragma once

#include <string>

// The host's name up to its first dot; "host" when it has none.
std::string HostName();

// The adapter's USB serial number behind devicePath (the linked port), or
// "" (an on-board port, a pseudo-terminal, an adapter without one). The
// roots are for tests; empty: SysfsRoot() and DevRoot().
std::string AdapterSerial(const std::string& devicePath, const std::string& sysRoot = "",
                          const std::string& devRoot = "");

// The default name, lower case: AdapterSerial, else "<host>-<port>" where
// the port is the device node under /dev ("ttyUSB0", "pts/3").
std::string DefaultDeviceName(const std::string& devicePath, const std::string& host,
                              const std::string& sysRoot = "", const std::string& devRoot = "");
