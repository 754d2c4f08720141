// Soak run of the live link, in the real window against the simulator: replies
// back to back at 19200 baud with line noise and random splits, for minutes
// (10 by default), with the device unplugged and plugged in again twice on
// the way. Afterwards:
//   - every reply the device completed while the program had the line open
//     is a row, in order, with the text it was sent with;
//   - memory stays flat apart from what the growing table itself needs;
//   - closing the window leaves no receive thread and no descriptor on any of
//     the device's pseudo-terminals;
//   - the recording files hold every reading the table got, in order, none
//     merged or invented, across the table's wrap (an hour at line rate is
//     more readings than the table holds) and across the recording's own
//     new file after 65 535 readings, and the table holds the newest of them.
// Not part of the test suite (it runs for minutes); tests/soak/soak.sh builds and
// runs it under Xvfb. Duration: --minutes M or CELSIVA_SOAK_MINUTES; seed of
// the simulator: CELSIVA_SOAK_SEED (printed, for a rerun of the same line);
// --plain or CELSIVA_SOAK_PLAIN=1: no noise and no splits (more readings).
//
// Telling the program's losses from the line's: the simulator logs every
// reply it wrote completely, and, in order with them,
//   "flush"      the program discarded its unread input (its port was opened
//                or closed; opening starts empty on purpose),
//   "hangup U R" the line was cut with U bytes written but not yet read by
//                the program, the last R replies among them,
//   "replug"     a new line.
// A reply that is not a row is the line's loss when it was completed before
// the program's last open of that line (before the flush that came with it,
// or partly before it: "flush mid-reply"), or when it is among the last R
// replies before a cut. Any other missing reply, any row that is no reply
// and any row out of order is the program's fault.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/textctrl.h>

#include "app/shared_state.h"
#include "core/engine.h"
#include "data/measurement_file.h"
#include "data/reading_order.h"
#include "app/recording_ui.h"
#include "platform/big_block_allocator.h"
#include "data/results_grid_table.h"
#include "gui_harness.h"
#include "app/reading_into_table.h"
#include "serial/link.h"
#include "platform/os_layer.h"
#include "serial/rx_thread.h"
#include "support/sim_process.h"
#include "support/table_rows.h"
#include "support/wait.h"
#include "support/files.h"

namespace {

// More than this beyond what the table's own rows need counts as a leak.
constexpr double kHeapLeakLimitMb = 4.0;
constexpr double kRssLeakLimitMb = 8.0;
constexpr int kSampleEveryMs = 10000;
constexpr int kReplugMs = 1500;

double SoakMinutes() {
    double minutes = 10;
    if (const char* env = std::getenv("CELSIVA_SOAK_MINUTES")) minutes = std::atof(env);
    const std::vector<std::string> args = ::testing::internal::GetArgvs();
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--minutes") minutes = std::atof(args[i + 1].c_str());
    return minutes > 0 ? minutes : 10;
}

bool PlainLine() {
    if (const char* env = std::getenv("CELSIVA_SOAK_PLAIN")) return std::atoi(env) != 0;
    for (const std::string& a : ::testing::internal::GetArgvs())
        if (a == "--plain") return true;
    return false;
}

long VmRssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Bytes the allocator has handed out and not got back, all arenas.
double HeapInUseMb() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

std::vector<std::string> DirEntries(const char* path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path)) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(dir);
    }
    return names;
}

std::string LinkTarget(const std::string& path) {
    char buf[512];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Thread name by kernel id.
std::map<std::string, std::string> Tasks() {
    std::map<std::string, std::string> tasks;
    for (const std::string& tid : DirEntries("/proc/self/task")) {
        std::ifstream in("/proc/self/task/" + tid + "/comm");
        std::string name;
        std::getline(in, name);
        tasks[tid] = name;
    }
    return tasks;
}

// What each open descriptor refers to.
std::map<std::string, std::string> OpenFds() {
    std::map<std::string, std::string> fds;
    for (const std::string& fd : DirEntries("/proc/self/fd")) fds[fd] = LinkTarget("/proc/self/fd/" + fd);
    return fds;
}

std::string Status() { return g_statusText->GetValue().utf8_string(); }

long NumberIn(const std::string& reply) {
    return reply.compare(0, 2, "N:") == 0 ? std::strtol(reply.c_str() + 2, nullptr, 10) : -1;
}

void ClickTool(wxFrame* frame, int id) {
    wxCommandEvent ev(wxEVT_COMMAND_TOOL_CLICKED, id);
    ev.SetEventObject(static_cast<CelsivaFrame*>(frame)->MainToolbar());
    frame->GetEventHandler()->ProcessEvent(ev);
}

std::size_t CountLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

struct Sample {
    double seconds;
    long rssKb;
    double heapMb;
    int rows;
    std::size_t sent;
};

// The event log, cut into what the comparison needs.
struct Reply {
    std::string text;
    int period;        // 0 until the first replug, then 1, ...
    std::size_t event;  // position in the log
};
struct Flush {
    int period;
    std::size_t event;
    bool midReply;
};
struct Cut {
    long unread = -1;
    long replies = 0;
};

struct LineLog {
    std::vector<Reply> replies;
    std::vector<Flush> flushes;
    std::vector<Cut> cuts;  // by period; unread -1: the period did not end in a cut
    std::vector<std::string> ptys;
    int periods = 1;
};

LineLog ParseLog(const std::vector<std::string>& events) {
    LineLog log;
    log.cuts.emplace_back();
    int period = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::string& e = events[i];
        if (e.compare(0, 6, "reply ") == 0) {
            log.replies.push_back({e.substr(6), period, i});
        } else if (e == "flush" || e == "flush mid-reply") {
            log.flushes.push_back({period, i, e != "flush"});
        } else if (e.compare(0, 7, "hangup ") == 0) {
            Cut& c = log.cuts[static_cast<std::size_t>(period)];
            std::sscanf(e.c_str() + 7, "%ld %ld", &c.unread, &c.replies);
        } else if (e.compare(0, 7, "replug ") == 0) {
            ++period;
            log.cuts.emplace_back();
            log.ptys.push_back(e.substr(7));
        }
    }
    log.periods = period + 1;
    return log;
}

struct Verdict {
    long matched = 0;
    long lostBeforeOpen = 0;
    long lostAtCut = 0;
    long lostByProgram = 0;
    long strayRows = 0;     // rows that are no reply sent, or out of order
    long stopRace = 0;      // the reply whose log line the freeze came before
    std::vector<std::string> notes;
};

Verdict Compare(const std::vector<std::string>& rows, const LineLog& log) {
    Verdict v;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < log.replies.size(); ++i) index[log.replies[i].text] = i;
    std::vector<bool> delivered(log.replies.size(), false);
    std::size_t next = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto it = index.find(rows[r]);
        if (it != index.end() && it->second >= next) {
            delivered[it->second] = true;
            next = it->second + 1;
            ++v.matched;
            continue;
        }
        // The device was frozen between writing a reply's last byte and
        // logging it: that row is the reply after the last one logged.
        if (r + 1 == rows.size() && it == index.end() && !log.replies.empty() &&
            NumberIn(rows[r]) == ((NumberIn(log.replies.back().text) + 1) & 0xFFFF)) {
            ++v.stopRace;
            continue;
        }
        ++v.strayRows;
        if (v.notes.size() < 6)
            v.notes.push_back("row " + std::to_string(r) + (it == index.end() ? " is no reply sent: " : " out of order: ") +
                              rows[r]);
    }

    for (int p = 0; p < log.periods; ++p) {
        std::vector<std::size_t> mine;
        for (std::size_t i = 0; i < log.replies.size(); ++i)
            if (log.replies[i].period == p) mine.push_back(i);
        if (mine.empty()) continue;
        std::size_t first = mine.size(), last = 0;
        for (std::size_t k = 0; k < mine.size(); ++k) {
            if (!delivered[mine[k]]) continue;
            if (first == mine.size()) first = k;
            last = k;
        }
        if (first == mine.size()) {
            v.lostByProgram += static_cast<long>(mine.size());
            v.notes.push_back("line " + std::to_string(p) + ": none of its " + std::to_string(mine.size()) +
                              " replies became a row");
            continue;
        }
        // The program's last open of this line before its first row.
        const std::size_t firstEvent = log.replies[mine[first]].event;
        const Flush* open = nullptr;
        for (const Flush& f : log.flushes)
            if (f.period == p && f.event < firstEvent) open = &f;
        bool firstAfterOpen = true;
        for (std::size_t k = 0; k < first; ++k) {
            const Reply& reply = log.replies[mine[k]];
            const bool beforeOpen = open != nullptr && reply.event < open->event;
            const bool cutByOpen = open != nullptr && open->midReply && !beforeOpen && firstAfterOpen;
            if (!beforeOpen) firstAfterOpen = false;
            if (beforeOpen || cutByOpen) {
                ++v.lostBeforeOpen;
            } else {
                ++v.lostByProgram;
                if (v.notes.size() < 12) v.notes.push_back("lost after the open: " + reply.text);
            }
        }
        for (std::size_t k = first; k <= last; ++k) {
            if (delivered[mine[k]]) continue;
            ++v.lostByProgram;
            if (v.notes.size() < 12) v.notes.push_back("lost while the line was up: " + log.replies[mine[k]].text);
        }
        const long tail = static_cast<long>(mine.size() - 1 - last);
        const Cut& cut = log.cuts[static_cast<std::size_t>(p)];
        const long excused = cut.unread >= 0 ? std::min(tail, cut.replies) : 0;
        v.lostAtCut += excused;
        if (tail > excused) {
            v.lostByProgram += tail - excused;
            v.notes.push_back("line " + std::to_string(p) + ": the last " + std::to_string(tail) +
                              " replies are no rows" +
                              (cut.unread >= 0 ? ", the cut took " + std::to_string(cut.replies) : std::string()) +
                              "; first missing: " + log.replies[mine[last + 1]].text);
        }
    }
    return v;
}

// Heap the results table needs for the readings it gained between two row
// counts: the same replies fed through the same parsing into a fresh table of
// the same kind.
// What the table's rows add to the heap (*heapMb) and to the large blocks the
// results model maps outside the heap (*mappedMb), measured on a fresh table.
void TableGrowthMb(const std::vector<std::string>& rows, int fromRows, int toRows, double* heapMb, double* mappedMb) {
    SetProcessRecordingEnabled(false);  // these are no readings from the line
    auto* frame = new wxFrame(nullptr, wxID_ANY, "calibration");
    auto* grid = new wxGrid(frame, wxID_ANY);
    grid->SetTable(new ResultsGridTable(20, 10), true, wxGrid::wxGridSelectCells);
    g_resultsTable = grid;
    SetReadings(0);
    double atFrom = 0, atTo = 0, mappedFrom = 0, mappedTo = 0;
    const auto mapped = [] { return static_cast<double>(big_block::MappedTotal().load()) / (1024.0 * 1024.0); };
    for (int r = 0; r <= toRows && r <= static_cast<int>(rows.size()); ++r) {
        if (r == fromRows) {
            atFrom = HeapInUseMb();
            mappedFrom = mapped();
        }
        if (r == toRows || r == static_cast<int>(rows.size())) {
            atTo = HeapInUseMb();
            mappedTo = mapped();
            break;
        }
        const std::string bytes = rows[static_cast<std::size_t>(r)] + "\r\n";
        ParseCollectedReplies(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    g_resultsTable = nullptr;
    frame->Destroy();
    PumpFor(50);
    SetProcessRecordingEnabled(true);
    *heapMb = atTo - atFrom;
    *mappedMb = mappedTo - mappedFrom;
}

TEST(LinkSoak, LineRateWithNoiseSplitsAndTwoReplugs) {
    const double minutes = SoakMinutes();
    const int totalMs = static_cast<int>(minutes * 60000);
    const char* seedEnv = std::getenv("CELSIVA_SOAK_SEED");
    const unsigned long seed = seedEnv ? std::strtoul(seedEnv, nullptr, 10) : static_cast<unsigned long>(std::time(nullptr));
    std::printf("soak: %.1f min, simulator seed %lu\n", minutes, seed);
    std::fflush(stdout);

    ResetSharedState();
    auto* frame = new CelsivaFrame(nullptr);
    frame->Show(true);
    frame->DoStartupWork();
    PumpFor(1000);  // the toolkit's own start-up threads and files are there by now

    const std::map<std::string, std::string> tasksBefore = Tasks();
    const std::map<std::string, std::string> fdsBefore = OpenFds();

    // --plain: replies back to back without noise or splits, the most readings
    // an hour can bring (enough to wrap the table).
    std::vector<std::string> options = {"--com", "1", "--line-rate", "--probe-reply", "TIME", "--hangup-mid-reply",
                                        "--replug-ms", std::to_string(kReplugMs), "--seed", std::to_string(seed)};
    if (!PlainLine()) options.insert(options.begin() + 3, {"--noise", "--split"});
    SimProcess sim(options);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    const std::string firstPty = LinkTarget(sim.LinkPath());

    // The answer to the probe is whatever the streaming device sends; 20
    // bytes of noise without a tag are rare, but possible: search again then.
    bool linked = false;
    for (int attempt = 0; attempt < 5 && !linked; ++attempt) {
        ClickTool(frame, kSearchToolId);
        PumpUntil([] { return Status() == "COM1  OK" || Status() == "COM nie podłączony"; }, 30000);
        linked = Status() == "COM1  OK";
    }
    ASSERT_TRUE(linked) << "search: " << Status();

    std::vector<Sample> samples;
    const std::uint32_t start = TickCount();
    auto elapsed = [&] { return static_cast<int>(TickCount() - start); };
    auto takeSample = [&] {
        samples.push_back({elapsed() / 1000.0, VmRssKb(), HeapInUseMb(), HeldReadings(),
                           CountLines(sim.Dir() + "/sent.log")});
    };
    takeSample();
    int unplugs = 0;
    int nextSampleMs = kSampleEveryMs;
    while (elapsed() < totalMs) {
        PumpFor(100);
        if (elapsed() >= nextSampleMs) {
            takeSample();
            nextSampleMs += kSampleEveryMs;
            const Sample& s = samples.back();
            if (samples.size() % 6 == 1) {
                std::printf("  %5.0f s  held %6d  replies %6zu  RSS %6ld kB  heap %7.2f MB\n", s.seconds, s.rows,
                            s.sent, s.rssKb, s.heapMb);
                std::fflush(stdout);
            }
        }
        if (unplugs < 2 && elapsed() >= totalMs * (unplugs + 1) / 3) {
            kill(sim.Pid(), SIGUSR1);
            ++unplugs;
            std::printf("  %5.0f s  unplug %d\n", elapsed() / 1000.0, unplugs);
            std::fflush(stdout);
        }
    }
    takeSample();

    // The device stops; whatever it completed must reach the table.
    kill(sim.Pid(), SIGSTOP);
    PumpFor(2000);
    std::vector<std::string> rows;  // what the table holds, oldest first
    for (int i = 0; i < HeldReadings(); ++i) rows.push_back(RowText(HeldReadingRow(i)));
    const int counterAtStop = g_measureCount;
    const bool tableWrapped = HeldReadings() > g_measureCount;
    const std::uint64_t recordedAtStop = ProcessRecording() != nullptr ? ProcessRecording()->Stats().readingsAppended : 0;
    const std::vector<std::string> events = sim.Events();
    const std::size_t sentCount = sim.SentReplies().size();
    const LineLog log = ParseLog(events);
    std::set<std::string> ptys = {firstPty};
    ptys.insert(log.ptys.begin(), log.ptys.end());
    const std::string currentPty = log.ptys.empty() ? firstPty : log.ptys.back();
    const bool heldBeforeClose = [&] {
        for (const auto& fd : OpenFds())
            if (fd.second == currentPty) return true;
        return false;
    }();
    kill(sim.Pid(), SIGCONT);
    PumpFor(500);  // the window closes on a busy line

    const std::map<std::string, std::string> tasksDuring = Tasks();
    MyThread_UART_Rx* const thread = Engine::Instance().GetLink().RxThread();
    const long rxTid = thread != nullptr ? thread->KernelThreadId() : 0;
    frame->Close(true);  // the window's own close handler ends the link
    const int aliveAfterClose = Engine::Instance().GetLink().ThreadsAlive();
    // What the end of the process does: the recording's queue written and synced.
    const bool recordingClosed = ProcessRecording() != nullptr && ProcessRecording()->Close(5000);
    PumpFor(300);
    const std::string rxTask = "/proc/self/task/" + std::to_string(rxTid);
    const bool rxTaskGone = WaitUntil([&] { return access(rxTask.c_str(), F_OK) != 0; }, 5000);
    WaitUntil([&] { return Tasks().size() <= tasksBefore.size(); }, 5000);
    const std::map<std::string, std::string> tasksAfter = Tasks();
    const std::map<std::string, std::string> fdsAfter = OpenFds();
    sim.Stop();

    // The recordings against the replies: they hold every reading the table
    // got (the table itself only the newest 65 535).
    const Recording::Config& rc = ProcessRecording()->Settings();
    const std::vector<std::string> files = ProcessRecording()->Files();
    std::vector<std::string> recorded;
    std::vector<int> perFile;
    for (const std::string& f : files) {
        const std::string bytes = ReadFileText(f);
        int complete = 0;
        const std::vector<LoadedCell> cells = ReadMeasurementText(bytes.data(), bytes.size(), &complete);
        std::vector<std::vector<std::string>> fileRows(static_cast<std::size_t>(complete), std::vector<std::string>(10));
        for (const LoadedCell& c : cells)
            if (c.row < complete) fileRows[static_cast<std::size_t>(c.row)][static_cast<std::size_t>(c.column)] = c.text;
        for (const auto& cellsOfRow : fileRows) {
            std::string text;
            for (std::size_t k = 0; k < cellsOfRow.size(); ++k) text += (k > 0 ? " " : "") + cellsOfRow[k];
            recorded.push_back(text);
        }
        perFile.push_back(complete);
    }
    const std::size_t recordedTotal = recorded.size();
    if (recorded.size() > recordedAtStop) recorded.resize(recordedAtStop);  // rows that came after the snapshot
    const Verdict v = Compare(recorded, log);
    const bool tableIsNewestRecorded =
        rows.size() <= recorded.size() && std::equal(rows.begin(), rows.end(), recorded.end() - static_cast<std::ptrdiff_t>(rows.size()));
    bool filesWithinLimit = true;
    for (std::size_t i = 0; i < perFile.size(); ++i) {
        if (perFile[i] > static_cast<int>(rc.readingsPerFile)) filesWithinLimit = false;
        if (i + 1 < perFile.size() && perFile[i] != static_cast<int>(rc.readingsPerFile)) filesWithinLimit = false;
    }
    long cutsUnread[2] = {-1, -1}, cutsReplies[2] = {0, 0};
    int cuts = 0;
    for (const Cut& c : log.cuts)
        if (c.unread >= 0 && cuts < 2) cutsUnread[cuts] = c.unread, cutsReplies[cuts] = c.replies, ++cuts;

    // Memory, from the first minute on.
    const Sample& first = samples.front();
    const Sample& last = samples.back();
    const Sample* minute = &samples.front();
    for (const Sample& s : samples)
        if (s.seconds <= 60.5) minute = &s;
    long rssMax = 0;
    for (const Sample& s : samples) rssMax = std::max(rssMax, s.rssKb);
    const double rssGrowthMb = (last.rssKb - minute->rssKb) / 1024.0;
    const double heapGrowthMb = last.heapMb - minute->heapMb;
    double tableMb = 0, tableMappedMb = 0;
    TableGrowthMb(rows, minute->rows, last.rows, &tableMb, &tableMappedMb);

    // Threads and descriptors.
    std::vector<std::string> newTasks, ptyFds, newFds;
    for (const auto& t : tasksAfter)
        if (!tasksBefore.count(t.first)) newTasks.push_back(t.first + " (" + t.second + ")");
    for (const auto& fd : fdsAfter) {
        if (ptys.count(fd.second)) ptyFds.push_back(fd.first + " -> " + fd.second);
        const auto before = fdsBefore.find(fd.first);
        if (before == fdsBefore.end() || before->second != fd.second) newFds.push_back(fd.first + " -> " + fd.second);
    }

    std::printf("\n=== link soak: %.1f min at line rate, %s, %d unplug/replug cycles (seed %lu) ===\n", minutes,
                PlainLine() ? "no noise or splits" : "noise, splits", unplugs, seed);
    std::printf("replies sent (completed)      %zu\n", sentCount);
    std::printf("rows in the table             %zu (counter %d, table %s)\n", rows.size(), counterAtStop,
                tableWrapped ? "wrapped" : "not wrapped");
    std::printf("readings recorded             %llu at the stop, %zu in the files after close\n",
                static_cast<unsigned long long>(recordedAtStop), recordedTotal);
    for (std::size_t i = 0; i < files.size(); ++i) std::printf("  %s  %d readings\n", files[i].c_str(), perFile[i]);
    std::printf("table == newest recorded rows %s\n", tableIsNewestRecorded ? "yes" : "NO");
    std::printf("recorded readings against the replies sent:\n");
    std::printf("  equal to a reply, in order  %ld\n", v.matched);
    std::printf("  no reply / out of order     %ld\n", v.strayRows);
    std::printf("lost before the program opened the line   %ld\n", v.lostBeforeOpen);
    std::printf("lost at the unplugs (unread when cut)     %ld   (cut 1: %ld bytes unread, %ld replies; cut 2: %ld "
                "bytes, %ld replies)\n",
                v.lostAtCut, cutsUnread[0], cutsReplies[0], cutsUnread[1], cutsReplies[1]);
    std::printf("lost by the program                       %ld\n", v.lostByProgram);
    if (v.stopRace > 0) std::printf("row of the reply being logged when the device froze: %ld\n", v.stopRace);
    for (const std::string& n : v.notes) std::printf("  ! %s\n", n.c_str());
    std::printf("lines (plugged-in spells)                 %d\n", log.periods);
    std::printf("RSS kB first/last/max                     %ld / %ld / %ld\n", first.rssKb, last.rssKb, rssMax);
    std::printf("after the first minute (%d -> %d rows):\n", minute->rows, last.rows);
    std::printf("  RSS growth                              %+.2f MB\n", rssGrowthMb);
    std::printf("  heap in use growth                      %+.2f MB\n", heapGrowthMb);
    std::printf("  of which the table's rows need          %+.2f MB\n", tableMb);
    std::printf("  heap beyond the table                   %+.2f MB (limit %.0f)\n", heapGrowthMb - tableMb,
                kHeapLeakLimitMb);
    std::printf("  the table's large blocks (outside the heap) %+.2f MB\n", tableMappedMb);
    std::printf("  RSS beyond the table                    %+.2f MB (limit %.0f)\n", rssGrowthMb - tableMb - tableMappedMb,
                kRssLeakLimitMb);
    std::printf("threads before link / during / after close   %zu / %zu / %zu\n", tasksBefore.size(),
                tasksDuring.size(), tasksAfter.size());
    std::printf("receive threads alive after close            %d (thread %ld %s)\n", aliveAfterClose, rxTid,
                rxTaskGone ? "gone" : "STILL THERE");
    std::printf("descriptors before link / after close        %zu / %zu; on the device's ptys after close: %zu\n",
                fdsBefore.size(), fdsAfter.size(), ptyFds.size());
    auto names = [](const std::map<std::string, std::string>& tasks) {
        std::string list;
        for (const auto& t : tasks) list += " " + t.first + ":" + t.second;
        return list;
    };
    std::printf("  before:%s\n  during:%s\n  after: %s\n", names(tasksBefore).c_str(), names(tasksDuring).c_str(),
                names(tasksAfter).c_str());
    for (const std::string& t : newTasks) std::printf("  new thread %s\n", t.c_str());
    for (const std::string& f : newFds) std::printf("  new descriptor %s\n", f.c_str());
    std::fflush(stdout);

    EXPECT_EQ(unplugs, 2);
    EXPECT_EQ(log.periods, 3) << "replugs seen";
    EXPECT_EQ(cuts, 2) << "hang-ups seen";
    EXPECT_GT(sentCount, 0u);
    EXPECT_EQ(v.strayRows, 0);
    EXPECT_EQ(v.lostByProgram, 0);
    EXPECT_TRUE(recordingClosed);
    EXPECT_EQ(recordedAtStop, static_cast<std::uint64_t>(v.matched + v.stopRace));
    EXPECT_TRUE(tableIsNewestRecorded);
    EXPECT_TRUE(filesWithinLimit);
    EXPECT_TRUE(heldBeforeClose) << "the link did not hold the replugged line " << currentPty;
    EXPECT_LE(heapGrowthMb - tableMb, kHeapLeakLimitMb);
    EXPECT_LE(rssGrowthMb - tableMb - tableMappedMb, kRssLeakLimitMb);
    EXPECT_EQ(aliveAfterClose, 0);
    EXPECT_TRUE(rxTaskGone);
    // The toolkit may end an idle worker of its own meanwhile, never start one
    // that stays: no thread is left that was not there before the link.
    EXPECT_LE(tasksAfter.size(), tasksBefore.size());
    EXPECT_TRUE(newTasks.empty());
    EXPECT_TRUE(ptyFds.empty());
    EXPECT_TRUE(newFds.empty());
    ResetSharedState();
}

}  // namespace
