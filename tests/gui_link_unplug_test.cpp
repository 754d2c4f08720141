// A device unplugged in the middle of a reply: the part that came before the
// cut must not be run together with the first reply of the new line.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <wx/grid.h>
#include <wx/textctrl.h>

#include "app/shared_state.h"
#include "gui_harness.h"
#include "link_test_util.h"
#include "platform/os_layer.h"
#include "sim_process.h"
#include "table_rows.h"

namespace {

// Whether row text (cells joined by spaces, number and time empty) is a sent
// reply from its "T1=" field on.
bool IsTailOfSentReply(const std::string& row, const std::vector<std::string>& sent) {
    const std::size_t t1 = row.find("T1=");
    if (t1 == std::string::npos) return false;
    const std::string tail = row.substr(t1);
    for (const std::string& reply : sent) {
        const std::size_t at = reply.find("T1=");
        if (at != std::string::npos && reply.compare(at, std::string::npos, tail) == 0) return true;
    }
    return false;
}

TEST_F(FrameTest, ReplyCutByUnplugIsNotMergedWithTheNextLine) {
    SimProcess sim({"--com", "1", "--auto-ms", "60", "--split", "--hangup-after", "6", "--hangup-count", "3",
                    "--hangup-mid-reply", "--replug-ms", "300", "--seed", "7"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    // The simulator unplugs itself from its start on; a search that falls
    // into one of those moments finds no port and is simply made again.
    for (int attempt = 0; attempt < 5 && g_statusText->GetValue() != "COM1  OK"; ++attempt) {
        ClickTool(kSearchToolId);
        PumpUntil([] { return g_statusText->GetValue() == "COM1  OK" ||
                              g_statusText->GetValue() == wxString::FromUTF8("COM nie podłączony"); },
                  20000);
    }
    ASSERT_EQ(g_statusText->GetValue(), "COM1  OK") << g_statusText->GetValue().utf8_string();

    ASSERT_TRUE(PumpUntil([&] { return sim.CountEvents("replug") == 3; }, 30000));
    const std::size_t sentBefore = sim.SentReplies().size();
    ASSERT_TRUE(sim.WaitReplies(sentBefore + 4, 10000));
    PumpFor(500);
    ASSERT_EQ(sim.CountEvents("cut-reply"), 3u);

    // Every row is a reply sent completely, in the order sent; readings of
    // every line arrive.
    std::unordered_map<std::string, std::size_t> index;
    const std::vector<std::string> sent = sim.SentReplies();
    for (std::size_t i = 0; i < sent.size(); ++i) index[sent[i]] = i;
    // The answer to the probe is a reading of its own, and arrives on the link
    // when a reply sent by itself came first and ended the search.
    std::unordered_map<std::string, int> probeAnswers;
    for (const std::string& answer : EventTexts(sim, "probe-reply")) ++probeAnswers[answer];
    long previous = -1;
    for (int r = 0; r < g_measureCount; ++r) {
        if (probeAnswers[RowText(r)] > 0) {
            --probeAnswers[RowText(r)];
            continue;
        }
        // The line is opened (its queue emptied), first and after each replug,
        // while the device may be in the middle of a reply: what is left of it
        // from "T1=" on is a row without number and time, the end of a reply
        // that was sent.
        if (g_resultsTable->GetCellValue(r, 0).empty() && IsTailOfSentReply(RowText(r), sent)) continue;
        const auto it = index.find(RowText(r));
        ASSERT_NE(it, index.end()) << "row " << r << ": " << RowText(r);
        EXPECT_GT(static_cast<long>(it->second), previous) << "row " << r;
        previous = static_cast<long>(it->second);
    }
    EXPECT_GE(previous, static_cast<long>(sentBefore)) << "no reading from the last line";
}

// Opens of the simulator's COMn link, counted from the opening thread.
std::atomic<int> s_linkOpens{0};
std::atomic<const char*> s_countedPath{nullptr};
void CountLinkOpens(const char* path) {
    const char* counted = s_countedPath.load();
    if (counted != nullptr && std::strcmp(path, counted) == 0) s_linkOpens.fetch_add(1);
}

// While the adapter stays out, the link tries to open it again only now and
// then (each attempt may walk every tty the system has); once it is back the
// link finds it by itself and readings go on.
TEST_F(FrameTest, AnAdapterLeftOutIsTriedSeldomAndFoundWhenItReturns) {
    SimProcess sim({"--com", "1", "--auto-ms", "100", "--hangup-after", "20", "--replug-ms", "4000"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    ClickTool(kSearchToolId);
    ASSERT_TRUE(PumpUntil([] { return g_statusText->GetValue() == "COM1  OK"; }, 10000))
        << g_statusText->GetValue().utf8_string();
    const std::string link = sim.LinkPath();
    s_countedPath = link.c_str();
    SetTtyOpenHook(CountLinkOpens);

    ASSERT_TRUE(PumpUntil([&] { return sim.CountEvents("hangup") == 1; }, 10000));
    const int opensAtUnplug = s_linkOpens.load();
    ASSERT_TRUE(PumpUntil([] { return g_statusText->GetValue() == wxString::FromUTF8("COM1  rozłączony"); }, 5000));
    ASSERT_TRUE(PumpUntil([&] { return sim.CountEvents("replug") == 1; }, 10000));
    const int opensWhileOut = s_linkOpens.load() - opensAtUnplug;
    // Four seconds out: 50 ms, then twice as long each time up to a second,
    // is eight attempts; one every 50 ms would be eighty.
    EXPECT_LE(opensWhileOut, 12);
    EXPECT_GE(opensWhileOut, 3);

    const int rowsBefore = g_measureCount;
    EXPECT_TRUE(PumpUntil([] { return g_statusText->GetValue() == "COM1  OK"; }, 5000))
        << g_statusText->GetValue().utf8_string();
    EXPECT_TRUE(PumpUntil([&] { return g_measureCount >= rowsBefore + 2; }, 5000));
    SetTtyOpenHook(nullptr);
    s_countedPath = nullptr;
}

}  // namespace
