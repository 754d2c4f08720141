// The search for the thermometer over COM1 to COM254, one probe per step.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <wx/textctrl.h>

#include "app/shared_state.h"
#include "app/timery.h"
#include "serial/ccomm.h"
#include "serial/link.h"
#include "serial/obsluga_uart.h"
#include "serial/os_layer.h"

namespace {

constexpr int kHighestPort = 254;
constexpr std::uint32_t kSearchBaud = 19200;
constexpr std::uint32_t kProbeTimeoutMs = 2000;
constexpr int kRetryAfterNoAnswerMs = 110;
constexpr int kRetryAfterReopenFailMs = 100;
constexpr int kLinkBaudIndex = 4;  // 19200 bit/s

// Any one of these in the answer to the probe identifies the device.
constexpr const char* kDeviceTokens[] = {"T1=", "T2=", "T3=", "T4=", "T5=", "T6=", "T7=", "T8=", "N:", "TIME"};

// Ports of the current search that exist but could not be opened, with the
// reason, for the line on standard error when the search ends. GUI thread only.
std::string s_unopenedPorts;

const char* OpenFailureReason(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
            return "permission denied";
        case EBUSY:
#if EWOULDBLOCK != EBUSY
        case EWOULDBLOCK:
#endif
            return "busy";
        default:
            return std::strerror(err);
    }
}

// Remembers a port whose open failed for any reason other than not existing.
void NoteOpenFailure(int port) {
    const int err = LastOpenErrno();
    if (err == 0 || err == ENOENT || err == ENODEV) return;
    if (!s_unopenedPorts.empty()) s_unopenedPorts += ", ";
    s_unopenedPorts += "COM" + std::to_string(port) + " (" + OpenFailureReason(err) + ")";
}

// Tells a Linux user why a port they expected was passed over (wrong group,
// another program holding it); the status text keeps its usual words.
void ReportUnopenedPorts() {
    if (s_unopenedPorts.empty()) return;
    std::fprintf(stderr, "celsiva: serial ports that exist but could not be opened: %s\n", s_unopenedPorts.c_str());
    if (s_unopenedPorts.find("permission denied") != std::string::npos)
        std::fprintf(stderr, "celsiva: to use a serial port, add your user to the 'dialout' group and log in again\n");
    std::fflush(stderr);
    s_unopenedPorts.clear();
}

bool HasDeviceToken(const char* reply) {
    for (const char* token : kDeviceTokens)
        if (std::strstr(reply, token) != nullptr) return true;
    return false;
}

void ShowStatus(const wxString& text) {
    g_statusText->Clear();
    g_statusText->WriteText(text);
}

}  // namespace

void ObslugaUART::SearchStep() {
    Timery timers;
    if (g_portNumber == 1) {
        // A new search ends the running link first; its thread must have given
        // the port back before the probe may open it.
        timers.StopDrainTimer();
        EndLinkAndWait(200);
        s_unopenedPorts.clear();
    }

    CComm comm;
    while (g_portNumber <= kHighestPort) {
        const auto port = static_cast<std::uint8_t>(g_portNumber & 0xFF);
        if (!comm.Open(port, kSearchBaud, 8, 0, 0, 0)) {
            NoteOpenFailure(g_portNumber);
            ++g_portNumber;
            continue;
        }
        ShowStatus(wxString::Format("COM%i", g_portNumber));
        comm.Close();

        if (!comm.Open(port, kSearchBaud, 8, 0, 0, 0)) {
            NoteOpenFailure(g_portNumber);
            timers.StopSearchTimer();
            timers.StartSearchTimer(kRetryAfterReopenFailMs);
            ++g_portNumber;
            return;
        }

        g_writePos = g_ringStart.load();  // whatever an earlier link left is dropped
        comm.Write(kMeasureRequest, kProbeLength);  // the probe is ">T" without the zero byte

        char reply[100] = {};
        const std::uint16_t received = comm.ReadWithTimeout(reply, 20, kProbeTimeoutMs);
        if (received > 0 && HasDeviceToken(reply)) {
            comm.Close();  // the receive thread opens it again itself
            g_baudIndex = kLinkBaudIndex;
            if (StartLink(port, g_baudIndex)) {
                g_statusText->WriteText("  OK");
            } else {
                ShowStatus(wxString::Format(wxString::FromUTF8("COM%i: błąd – nie można uruchomić odbioru danych"),
                                            g_portNumber));
            }
            ReportUnopenedPorts();
            return;
        }

        comm.Close();
        ++g_portNumber;
        timers.StopSearchTimer();
        timers.StartSearchTimer(kRetryAfterNoAnswerMs);
        return;
    }

    ShowStatus(wxString::FromUTF8("COM nie podłączony"));
    ReportUnopenedPorts();
}
