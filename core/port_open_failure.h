// Why a serial port could not be opened, in the user's words: the one place
// both front ends (the window and the logger) take these texts from. The
// engine hands the front end the port, its device and the system's error;
// the front end says it.
#pragma once

#include <string>
#include <vector>

struct PortOpenFailure {
    int comNumber = 0;   // 0: a port named by its path, without a COM number
    std::string device;  // the node (or link) behind it: "/dev/ttyUSB7"; empty: none for that number
    int error = 0;       // errno of the open; 0: it opened, but the receive thread could not start
};

// What kind of fault the errno of a failed open is.
enum class PortOpenProblem { kMissing, kPermission, kBusy, kNotSerial, kOther };
PortOpenProblem ClassifyPortOpenError(int err);

// "COM40 (/dev/ttyUSB7)"; "COM200" when no device stands for the number; the
// device alone for a port without a COM number.
std::string PortOpenFailureName(const PortOpenFailure& failure);

// The reason in Polish: for the common faults what to do about them (is the
// adapter plugged in, the group dialout and how to join it, which program may
// hold the port); for the rare ones the system's own text.
std::string PortOpenReason(const PortOpenFailure& failure);

// "COM40 (/dev/ttyUSB7): <reason>"
std::string PortOpenFailureText(const PortOpenFailure& failure);

// The ports of a search that could not be opened, one entry per reason:
// "COM33 (/dev/ttyUSB0), COM35 (/dev/ttyUSB2): <reason>", in the order the
// reasons first came.
std::vector<std::string> PortsUnopenedByReason(const std::vector<PortOpenFailure>& ports);
