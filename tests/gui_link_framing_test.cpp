// The live link with a damaged line and in its corners: each reply's fields
// come from that reply alone, a probe answer never duplicates a reading, and
// the receive thread runs at normal priority. Real window, simulator on a
// pseudo-terminal.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <wx/grid.h>
#include <wx/textctrl.h>

#include "app/shared_state.h"
#include "gui_harness.h"
#include "data/reading_order.h"
#include "serial/field_tags.h"
#include "app/reading_into_table.h"
#include "serial/link.h"
#include "serial/rx_thread.h"
#include "support/link_test_util.h"
#include "support/sim_process.h"

namespace {

// Nice value of one thread of this process (field 19 of its stat line).
long ThreadNice(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && rest >> field; ++i) {
    }
    return std::strtol(field.c_str(), nullptr, 10);
}

class LinkFaultTest : public FrameTest {
protected:
    bool Search() {
        ClickTool(kSearchToolId);
        return PumpUntil([] { return g_statusText->GetValue() == "COM1  OK"; }, 20000);
    }
};

}  // namespace

// A damaged reply stays inside its own row or is dropped; every reply around
// it is a row exactly as sent. Every third reading is damaged.
TEST_F(LinkFaultTest, DamagedReplyNeverRunsIntoTheNext) {
    struct Case {
        const char* option;
        bool damagedIsRow;           // the damaged reply still makes a row
        std::vector<int> emptyCells;  // of that row
    };
    const std::vector<Case> cases = {
        {"--lose-end-mark", false, {}},
        {"--drop-tag", true, {3, 4}},  // T2 has no next tag, T3 no tag
        {"--drop-byte", true, {}},     // which cells suffer depends on the byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        SimProcess sim({"--com", "1", "--auto-ms", "120", c.option, "3"});
        ASSERT_TRUE(sim.Ok()) << sim.Error();
        sim.UseAsComDir();
        ASSERT_TRUE(Search());
        ASSERT_TRUE(PumpUntil([] { return g_measureCount >= 8; }, 20000));
        WindowEngine().EndLink();  // the rows stay as they are while they are read
        ASSERT_TRUE(WindowLink().WaitForThreads(3000));

        // Every reading sent, damaged ones as they went out; the answer to the
        // probe is a reading too, and reaches the table when a reply sent by
        // itself ended the search.
        std::map<long, std::string> sent = ByNumber(EventTexts(sim, "reply"));
        for (const auto& answer : ByNumber(EventTexts(sim, "probe-reply"))) sent.insert(answer);
        std::set<long> damaged;
        for (const std::string& e : sim.Events())
            if (e.compare(0, 6, "fault ") == 0) damaged.insert(std::strtol(e.c_str() + e.rfind(' '), nullptr, 10));
        ASSERT_GE(damaged.size(), 2u);

        std::set<long> rows;
        for (int r = 0; r < g_measureCount; ++r) {
            SCOPED_TRACE(r);
            const std::vector<std::string> cells = RowCells(r);
            // No cell holds a second tag's text.
            for (int i = 0; i < kFieldCount; ++i)
                for (int j = 0; j < kFieldCount; ++j) {
                    const std::size_t at = cells[i].find(kFieldTags[j]);
                    EXPECT_TRUE(at == std::string::npos || (i == j && at == 0)) << cells[i];
                }
            const long n = ReadingNumber(cells[0]);
            ASSERT_GE(n, 1) << cells[0];
            rows.insert(n);
            if (damaged.count(n) == 0) {
                EXPECT_EQ(cells, FieldsOf(sent[n]));
                continue;
            }
            EXPECT_TRUE(c.damagedIsRow) << "reading " << n;
            for (int i : c.emptyCells) EXPECT_TRUE(cells[i].empty()) << i;
        }
        // Every reading sent intact after the first row is a row.
        for (long n = *rows.begin(); n <= *rows.rbegin(); ++n)
            if (damaged.count(n) == 0) {
                EXPECT_EQ(rows.count(n), 1u) << "reading " << n;
            }
        TearDown();
        SetUp();
    }
}

// The answer to the probe is a reading of its own: whether or not it reaches
// the table, no two rows carry the same reading number. Replies every 40 ms
// make the search take a reply's bytes for the answer now and then, so that
// the answer itself arrives once the link runs.
TEST_F(LinkFaultTest, ProbeAnswerNeverDuplicatesAReading) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        SimProcess sim({"--com", "1", "--auto-ms", "40"});
        ASSERT_TRUE(sim.Ok()) << sim.Error();
        sim.UseAsComDir();
        ASSERT_TRUE(Search());
        ASSERT_TRUE(PumpUntil([] { return g_measureCount >= 6; }, 20000));
        std::set<long> numbers;
        for (int r = 0; r < g_measureCount; ++r) {
            const long n = RowNumber(r);
            if (n < 0) continue;  // the tail of a reply the open cut into
            EXPECT_TRUE(numbers.insert(n).second) << "reading " << n << " twice";
        }
        std::set<long> answered;
        for (const char* word : {"reply", "probe-reply"})
            for (const std::string& text : EventTexts(sim, word)) {
                const long n = ReadingNumber(text);
                if (n >= 0) {
                    EXPECT_TRUE(answered.insert(n).second) << "the simulator sent reading " << n << " twice";
                }
            }
        TearDown();
        SetUp();
    }
}

// The receive thread is not put below the normal priority of the process.
TEST_F(LinkFaultTest, ReceiveThreadRunsAtNormalPriority) {
    SimProcess sim({"--com", "1"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    ASSERT_TRUE(Search());
    MyThread_UART_Rx* const thread = WindowLink().RxThread();
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return thread->KernelThreadId() != 0; }, 5000));
    errno = 0;
    const long processNice = getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(ThreadNice(thread->KernelThreadId()), processNice);
}

// The drain takes a damaged reply together with the good one behind it, and
// keeps a reply that may still be arriving, also behind a damaged one.
TEST_F(FrameTest, CollectedBytesAroundADamagedReply) {
    const std::string r1 = "N:1 Time:10:00:01 T1=+20.1C T2=+20.2C T3=+20.3C T4=+20.4C T5=+20.5C T6=+20.6C "
                           "T7=+20.7C T8=+20.8C";
    const std::string r2 = "N:2 Time:10:00:02 T1=+21.1C T2=+21.2C T3=+21.3C T4=+21.4C T5=+21.5C T6=+21.6C "
                           "T7=+21.7C T8=+21.8C";
    const std::string lost = r1.substr(0, r1.size() - 1) + "X";  // end mark lost
    const std::string noT3 = "N:1 Time:10:00:01 T1=+20.1C T2=+20.2C +20.3C T4=+20.4C T5=+20.5C T6=+20.6C "
                             "T7=+20.7C T8=+20.8C";
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t used;
        std::vector<std::string> numbers;
    } cases[] = {
        {"end mark lost, good reply behind", lost + "\r\n" + r2 + "\r\n", lost.size() + 2 + r2.size(), {"N:2"}},
        {"end mark lost, nothing behind yet", r2 + "\r\n" + lost, r2.size(), {"N:2"}},
        {"end mark lost, next reply begun", lost + "\r\nN:2 Time:10", 0, {}},
        {"tag lost, good reply behind", noT3 + "\r\n" + r2, noT3.size() + 2 + r2.size(), {"N:1", "N:2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_resultsTable->ClearGrid();
        SetReadings(0);
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_EQ(ParseCollectedReplies(bytes, c.bytes.size()), c.used);
        ASSERT_EQ(g_measureCount, static_cast<int>(c.numbers.size()));
        for (std::size_t i = 0; i < c.numbers.size(); ++i)
            EXPECT_EQ(g_resultsTable->GetCellValue(static_cast<int>(i), 0).utf8_string(), c.numbers[i]);
        // The good reply is stored as itself.
        if (c.numbers.empty()) continue;
        EXPECT_EQ(RowCells(g_measureCount - 1), FieldsOf(c.numbers.back() == "N:2" ? r2 : r1));
        if (c.numbers.size() == 2) {
            EXPECT_TRUE(RowCells(0)[3].empty());  // T2 without a next tag in its own reply
        }
    }
}
