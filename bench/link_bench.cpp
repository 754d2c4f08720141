// The live link under load, in the real window against the simulator:
//   IdleLink      CPU of a link on which nothing arrives (10 s), the receive
//                 thread alone and the whole process with its event loop;
//   LineRate      replies sent back to back at 19200 baud for 60 s: rows
//                 against replies sent (lost, merged, out of order), and the
//                 time from a reply's end on the line to its row in the table,
//                 and the longest the receive thread waited for the ring lock;
//   UnpluggedAdapter  CPU while the adapter is out (the link tries to open it
//                 again, looking for it among the system's ttys) and the time
//                 from its return to the link being up again.
// Needs a display: run under xvfb-run. CELSIVA_BENCH_SECONDS shortens both.
#include <pthread.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/grid.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "bench_util.h"
#include "support/sim_process.h"
#include "support/table_rows.h"
#include "support/link_test_util.h"
#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "core/engine.h"
#include "data/reading_order.h"
#include "serial/link.h"
#include "platform/os_layer.h"
#include "serial/rx_thread.h"
#include "support/scratch_dir.h"

namespace {

// Handles events one at a time for ms milliseconds and calls after() after
// each, so the moment a handler added a row can be taken.
template <class After>
void PumpFor(int ms, After after) {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    const double end = NowMs() + ms;
    while (NowMs() < end) {
        while (loop->Pending()) {
            loop->Dispatch();
            after();
        }
        wxTheApp->ProcessPendingEvents();
        after();
        SleepMs(1);
    }
}

// A fresh main window with its timers, and the search run to its end.
CelsivaFrame* StartWindowAndLink(benchmark::State& state) {
    for (wxTimer** t : {&g_searchTimer, &g_chartTimer, &g_drainTimer}) {
        delete *t;
        *t = nullptr;
    }
    SetReadings(0);
    auto* frame = new CelsivaFrame(nullptr);
    frame->Show(true);
    frame->DoStartupWork();
    wxCommandEvent search(wxEVT_COMMAND_TOOL_CLICKED, kSearchToolId);
    search.SetEventObject(frame->MainToolbar());
    frame->GetEventHandler()->ProcessEvent(search);
    // The probe's answer is taken on the search timer's ticks.
    for (int waited = 0; waited < 10000 && g_searchTimer->IsRunning(); waited += 20) RunEventLoop(20);
    if (!g_statusText->GetValue().EndsWith("  OK")) {
        state.SkipWithError(("search failed: " + g_statusText->GetValue().utf8_string()).c_str());
        return frame;
    }
    return frame;
}

// Points the port mapping at a started simulator; false, with the run marked
// skipped, when it did not start.
bool SimReady(SimProcess& sim, benchmark::State& state) {
    if (!sim.Ok()) {
        state.SkipWithError(sim.Error().c_str());
        return false;
    }
    sim.UseAsComDir();
    return true;
}

void CloseWindow(CelsivaFrame* frame) {
    frame->Close(true);
    wxTheApp->ProcessIdle();
}

// The CPU clock of the link's receive thread; false, with the run marked
// skipped and the window closed, when there is none.
bool ReceiveThreadClock(benchmark::State& state, CelsivaFrame* frame, clockid_t& clock) {
    MyThread_UART_Rx* const thread = Engine::Instance().GetLink().RxThread();
    if (thread != nullptr && pthread_getcpuclockid(static_cast<pthread_t>(thread->GetId()), &clock) == 0) return true;
    state.SkipWithError("no receive thread");
    CloseWindow(frame);
    return false;
}

void BM_IdleLink(benchmark::State& state) {
    const int seconds = Seconds(10);
    for (auto _ : state) {
        SimProcess sim({"--com", "1"});  // answers the probe, then stays quiet
        if (!SimReady(sim, state)) return;
        CelsivaFrame* frame = StartWindowAndLink(state);
        RunEventLoop(300);  // the thread's first passes, the port open
        clockid_t threadClock{};
        if (!ReceiveThreadClock(state, frame, threadClock)) return;
        const double wall0 = NowMs();
        const double thread0 = CpuMs(threadClock);
        const double process0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
        RunEventLoop(seconds * 1000);
        const double thread1 = CpuMs(threadClock);
        const double process1 = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
        const double wall = NowMs() - wall0;
        state.SetIterationTime(wall / 1e3);
        state.counters["rx_thread_cpu_pct"] = 100.0 * (thread1 - thread0) / wall;
        state.counters["process_cpu_pct"] = 100.0 * (process1 - process0) / wall;
        CloseWindow(frame);
    }
}
BENCHMARK(BM_IdleLink)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The moment the simulator wrote each reply completely (its event log gets
// the line right after the last byte went out) and recognised each
// measurement request.
class ReplyClock {
public:
    explicit ReplyClock(const std::string& logPath) : log_(logPath) {}
    std::vector<double> Requests() {
        std::vector<double> out;
        for (const LogClock::Line& line : log_.Lines())
            if (line.text == "request") out.push_back(line.seenMs);
        return out;
    }
    // When each reply, by its reading number, ended on the line.
    std::map<long, double> Ends() {
        std::map<long, double> out;
        for (const LogClock::Line& line : log_.Lines())
            if (line.text.compare(0, 6, "reply ") == 0) out[ReadingNumber(line.text.substr(6))] = line.seenMs;
        return out;
    }

private:
    LogClock log_;
};

void BM_LineRate(benchmark::State& state) {
    const int seconds = Seconds(60);
    for (auto _ : state) {
        SimProcess sim({"--com", "1", "--line-rate"});
        if (!SimReady(sim, state)) return;
        ReplyClock clock(sim.Dir() + "/sim.log");
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        CelsivaFrame* frame = StartWindowAndLink(state);

        std::vector<double> rowAt;  // moment each row appeared
        auto noteRows = [&] {
            while (static_cast<int>(rowAt.size()) < g_measureCount) rowAt.push_back(NowMs());
        };
        MyThread_UART_Rx* thread = Engine::Instance().GetLink().RxThread();
        clockid_t threadClock{};
        const bool haveThreadClock =
            thread != nullptr && pthread_getcpuclockid(static_cast<pthread_t>(thread->GetId()), &threadClock) == 0;
        const double thread0 = haveThreadClock ? CpuMs(threadClock) : 0;
        const double wall0 = NowMs();
        Engine::Instance().GetLink().Buffers().longestLockWaitUs = 0;
        PumpFor(seconds * 1000, noteRows);
        const double wall = NowMs() - wall0;
        state.counters["rx_lock_wait_max_us"] = static_cast<double>(Engine::Instance().GetLink().Buffers().longestLockWaitUs.load());
        if (haveThreadClock) state.counters["rx_thread_cpu_pct"] = 100.0 * (CpuMs(threadClock) - thread0) / wall;
        // The replies sent within the time are the ones counted; the link
        // gets a moment to drain them before the device goes away.
        // (Readings are numbered from 1; the answer to the probe took one.)
        const std::vector<std::string> sentSoFar = sim.SentReplies();
        const long lastN = sentSoFar.empty() ? 0 : std::strtol(sentSoFar.back().c_str() + 2, nullptr, 10);
        PumpFor(300, noteRows);
        sim.Stop();

        // Every reply sent from the first row's on must be a row, in order,
        // with the text it was sent with. The probe is answered on this line
        // with a full reply too, a reading with its own number but not one of
        // the replies counted here; it is left out.
        std::map<long, std::string> sent = ByNumber(sim.SentReplies());
        const std::vector<std::string> probeAnswers = EventTexts(sim, "probe-reply");
        const std::map<long, double> ends = clock.Ends();
        long rows = 0, wrong = 0, outOfOrder = 0, previous = -1, firstN = -1;
        std::vector<double> latency;
        for (int r = 0; r < g_measureCount; ++r) {
            const std::string text = RowText(r);
            if (std::find(probeAnswers.begin(), probeAnswers.end(), text) != probeAnswers.end()) {
                previous = RowNumber(r);  // the next reply carries the next number
                continue;
            }
            const long n = RowNumber(r);
            if (n > lastN) break;
            ++rows;
            if (sent.count(n) == 0 || sent[n] != text) ++wrong;
            if (previous >= 0 && n != previous + 1) ++outOfOrder;
            if (firstN < 0) firstN = n;
            previous = n;
            const auto end = ends.find(n);
            if (end != ends.end() && r < static_cast<int>(rowAt.size())) latency.push_back(rowAt[r] - end->second);
        }
        const long expected = firstN > 0 ? static_cast<long>(std::distance(sent.lower_bound(firstN), sent.upper_bound(lastN)))
                                         : static_cast<long>(sent.size());
        std::sort(latency.begin(), latency.end());

        state.SetIterationTime(wall / 1e3);
        state.counters["replies_sent"] = static_cast<double>(expected);
        state.counters["rows"] = static_cast<double>(rows);
        state.counters["lost"] = static_cast<double>(expected - rows);
        state.counters["wrong_text"] = static_cast<double>(wrong);
        state.counters["out_of_order"] = static_cast<double>(outOfOrder);
        if (!latency.empty()) {
            state.counters["latency_median_ms"] = latency[latency.size() / 2];
            state.counters["latency_p99_ms"] = latency[latency.size() * 99 / 100];
            state.counters["latency_max_ms"] = latency.back();
        }
        CloseWindow(frame);
    }
}
// Time from the measurement tool to the request's arrival at the device, on
// an idle link (the receive thread sits in its wait when the press comes).
void BM_RequestLatency(benchmark::State& state) {
    const int requests = 40;
    for (auto _ : state) {
        SimProcess sim({"--com", "1"});
        if (!SimReady(sim, state)) return;
        ReplyClock clock(sim.Dir() + "/sim.log");
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        CelsivaFrame* frame = StartWindowAndLink(state);
        auto nothing = [] {};
        PumpFor(300, nothing);

        std::vector<double> pressedAt;
        std::vector<double> latency;
        for (int i = 0; i < requests; ++i) {
            PumpFor(20 + (i * 7) % 23, nothing);  // land at varying points of the wait
            pressedAt.push_back(NowMs());
            wxCommandEvent measure(wxEVT_COMMAND_TOOL_CLICKED, kMeasureToolId);
            measure.SetEventObject(frame->MainToolbar());
            frame->GetEventHandler()->ProcessEvent(measure);
            const double deadline = NowMs() + 2000;
            while (clock.Requests().size() < pressedAt.size() && NowMs() < deadline) SleepMs(1);
            PumpFor(80, nothing);  // the reply comes and is drained
        }
        const std::vector<double> arrived = clock.Requests();
        for (std::size_t i = 0; i < pressedAt.size() && i < arrived.size(); ++i)
            latency.push_back(arrived[i] - pressedAt[i]);
        std::sort(latency.begin(), latency.end());
        state.SetIterationTime(1);
        state.counters["requests"] = static_cast<double>(requests);
        state.counters["arrived"] = static_cast<double>(arrived.size());
        if (!latency.empty()) {
            state.counters["latency_median_ms"] = latency[latency.size() / 2];
            state.counters["latency_max_ms"] = latency.back();
        }
        CloseWindow(frame);
    }
}
BENCHMARK(BM_RequestLatency)->Iterations(1)->UseManualTime();

BENCHMARK(BM_LineRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Directories laid out like sysfs and /dev, in which the simulator's line is
// a USB adapter (so the link looks for it among the ttys once it is gone)
// beside the ttys of an ordinary PC: 32 on-board UARTs and 63 virtual ones.
class FakeSystem {
public:
    explicit FakeSystem(const std::string& ptyPath) {
        namespace fs = std::filesystem;
        const std::string sys = root_ + "/sys", dev = root_ + "/dev";
        fs::create_directories(sys + "/class/tty");
        fs::create_directories(dev);
        for (int i = 0; i < 32; ++i) {
            const std::string tty = "ttyS" + std::to_string(i);
            const std::string node = sys + "/devices/pnp0/00:0" + std::to_string(i) + "/tty/" + tty;
            fs::create_directories(node);
            fs::create_directory_symlink("../../..", node + "/device");
            fs::create_directory_symlink(node, sys + "/class/tty/" + tty);
            std::ofstream(dev + "/" + tty);
        }
        for (int i = 0; i < 63; ++i) {
            const std::string tty = "tty" + std::to_string(i);
            fs::create_directories(sys + "/devices/virtual/tty/" + tty);
            fs::create_directory_symlink(sys + "/devices/virtual/tty/" + tty, sys + "/class/tty/" + tty);
        }
        const std::string usb = sys + "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
        std::filesystem::create_directories(usb + "/1-1:1.0/ttyUSB0/tty/ttyUSB0");
        std::ofstream(usb + "/idVendor") << "0403\n";
        std::ofstream(usb + "/idProduct") << "6001\n";
        std::ofstream(usb + "/serial") << "A1B2\n";
        fs::create_directory_symlink("../../../ttyUSB0", usb + "/1-1:1.0/ttyUSB0/tty/ttyUSB0/device");
        fs::create_directory_symlink(usb + "/1-1:1.0/ttyUSB0/tty/ttyUSB0", sys + "/class/tty/ttyUSB0");
        fs::create_symlink(ptyPath, dev + "/ttyUSB0");
        setenv("CELSIVA_SYSFS_ROOT", sys.c_str(), 1);
        setenv("CELSIVA_DEV_ROOT", dev.c_str(), 1);
    }
    ~FakeSystem() {
        unsetenv("CELSIVA_SYSFS_ROOT");
        unsetenv("CELSIVA_DEV_ROOT");
    }

private:
    ScratchDir scratch_{"celsiva-bench-sys"};
    std::string root_ = scratch_.Path();
};

void BM_UnpluggedAdapter(benchmark::State& state) {
    const int outMs = Seconds(10) * 1000;
    for (auto _ : state) {
        SimProcess sim({"--com", "1", "--auto-ms", "200", "--hangup-after", "15", "--replug-ms", std::to_string(outMs)});
        if (!SimReady(sim, state)) return;
        FakeSystem system(LinkTarget(sim.LinkPath()));
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        CelsivaFrame* frame = StartWindowAndLink(state);
        auto nothing = [] {};
        clockid_t threadClock{};
        if (!ReceiveThreadClock(state, frame, threadClock)) return;
        // The simulator's log is watched from a thread that sleeps until it
        // changes, so the watching costs the process next to nothing.
        LogClock log(sim.Dir() + "/sim.log");
        const auto seen = [&log](const char* event) {
            for (const LogClock::Line& line : log.Lines())
                if (line.text.compare(0, std::strlen(event), event) == 0) return line.seenMs;
            return -1.0;
        };
        const double deadline = NowMs() + 10000;
        while (seen("hangup") < 0 && NowMs() < deadline) RunEventLoop(20);
        RunEventLoop(300);  // the line is seen gone
        const double wall0 = NowMs();
        const double thread0 = CpuMs(threadClock);
        const double process0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
        while (seen("replug") < 0 && NowMs() < wall0 + outMs + 5000) RunEventLoop(100);
        const double wall = NowMs() - wall0;
        state.counters["rx_thread_cpu_pct"] = 100.0 * (CpuMs(threadClock) - thread0) / wall;
        state.counters["process_cpu_pct"] = 100.0 * (CpuMs(CLOCK_PROCESS_CPUTIME_ID) - process0) / wall;
        const double back = seen("replug");
        while (g_statusText->GetValue() != "COM1  OK" && NowMs() < back + 5000) PumpFor(1, nothing);
        state.counters["found_again_ms"] = NowMs() - back;
        state.SetIterationTime(wall / 1e3);
        CloseWindow(frame);
    }
}
BENCHMARK(BM_UnpluggedAdapter)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return RunBenchmarksInToolkit(argc, argv); }
