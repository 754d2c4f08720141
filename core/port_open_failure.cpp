/*
 * Turns a failed port open into Polish text of the form name, colon, reason. The errno is first
 * reduced to a kind of problem, and the kind picks the sentence. PortsUnopenedByReason builds on
 * the same name and reason, so a port reads alike alone or in a list.
 */
#include "core/port_open_failure.h"

#include <cerrno>
#include <cstring>

PortOpenProblem ClassifyPortOpenError(int err) {
    switch (err) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return PortOpenProblem::kMissing;
        case EACCES:
        case EPERM:
            return PortOpenProblem::kPermission;
        case EBUSY:
#if EWOULDBLOCK != EBUSY
        // Compiled only where the two values differ, since a switch cannot hold the same case
        // twice.
        case EWOULDBLOCK:
#endif
            return PortOpenProblem::kBusy;
        case ENOTTY:
            return PortOpenProblem::kNotSerial;
        default:
            return PortOpenProblem::kOther;
    }
}

std::string PortOpenFailureName(const PortOpenFailure& failure) {
    if (failure.comNumber <= 0) return failure.device;
    const std::string com = "COM" + std::to_string(failure.comNumber);
    return failure.device.empty() ? com : com + " (" + failure.device + ")";
}

std::string PortOpenReason(const PortOpenFailure& failure) {
    // Tested first: strerror(0) would describe a success.
    if (failure.error == 0) return "nie można uruchomić odbioru danych";
    // Comes before the errno, so a number without a device gets this text whatever the error was.
    if (failure.device.empty() && failure.comNumber > 0)
        return "temu numerowi portu nie odpowiada żadne urządzenie";
    switch (ClassifyPortOpenError(failure.error)) {
        case PortOpenProblem::kMissing:
            return "nie ma takiego urządzenia – czy adapter jest podłączony?";
        case PortOpenProblem::kPermission:
            return "brak uprawnień – użytkownik musi należeć do grupy dialout: sudo usermod -aG dialout $USER, "
                   "potem wylogować się i zalogować ponownie";
        case PortOpenProblem::kBusy:
            return "port jest zajęty – używa go inny program (np. okno Celsiva lub celsiva-logger)";
        case PortOpenProblem::kNotSerial:
            return "to nie jest port szeregowy";
        case PortOpenProblem::kOther:
            break;
    }
    return std::strerror(failure.error);
}

std::string PortOpenFailureText(const PortOpenFailure& failure) {
    return PortOpenFailureName(failure) + ": " + PortOpenReason(failure);
}

// Groups by the finished text, not the errno: EACCES and EPERM share an entry. With COM33 busy,
// COM34 missing and COM35 busy, the result is two entries, COM33 with COM35 first. No ports give
// an empty list.
std::vector<std::string> PortsUnopenedByReason(const std::vector<PortOpenFailure>& ports) {
    std::vector<std::string> reasons;
    std::vector<std::string> names;
    for (const PortOpenFailure& p : ports) {
        const std::string reason = PortOpenReason(p);
        std::size_t i = 0;
        while (i < reasons.size() && reasons[i] != reason) ++i;
        if (i == reasons.size()) {
            reasons.push_back(reason);
            // Keeps names in step with reasons, so that index i means the same group in both.
            names.emplace_back();
        }
        names[i] += (names[i].empty() ? "" : ", ") + PortOpenFailureName(p);
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < reasons.size(); ++i) out.push_back(names[i] + ": " + reasons[i]);
    return out;
}
