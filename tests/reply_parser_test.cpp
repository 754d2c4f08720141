#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial/reply_parser.h"

namespace {

const char* const kReply =
    "N:5 Time:12:00:01 T1=+20.5C T2=+20.6C T3=+20.7C T4=+20.8C T5=+20.9C T6=+21.0C T7=+21.1C T8=+21.2C";
const std::array<std::string, kFieldCount> kCells = {
    "N:5", "Time:12:00:01", "T1=+20.5C", "T2=+20.6C", "T3=+20.7C",
    "T4=+20.8C", "T5=+20.9C", "T6=+21.0C", "T7=+21.1C", "T8=+21.2C"};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

bool Find(const std::string& s, ReplyFields& out) {
    return FindReply(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
}

// Expected cells: "" means the column must not be present.
struct Case {
    const char* name;
    std::string input;
    bool found;
    std::array<std::string, kFieldCount> cells;
    std::size_t end;
};

std::array<std::string, kFieldCount> Without(std::array<std::string, kFieldCount> c, std::vector<int> cols) {
    for (int i : cols) c[i].clear();
    return c;
}

}  // namespace

TEST(FindReply, Cases) {
    const std::string reply = kReply;
    const std::string crlf = Replace(reply, " T", "\r\nT");
    const std::string fromT1 = reply.substr(reply.find("T1="));
    const std::string noT5 = Replace(reply, "T5=+20.9C ", "");
    const std::string longField = Replace(reply, "T3=+20.7C", "T3=+20.7C (sensor three, long comment)");
    const std::string latin1 = Replace(Replace(reply, "T1=+20.5C", "T1=+20.5\xB0" "C"), "T2=+20.6C", "T2=\xB9\xEA\xE6 20.6C");
    const std::array<std::string, kFieldCount> latin1Cells = [&] {
        auto c = kCells;
        c[2] = "T1=+20.5\xB0" "C";
        c[3] = "T2=\xB9\xEA\xE6 20.6C";
        return c;
    }();
    auto longCells = kCells;
    longCells[4] = "T3=+20.7C (sensor three, long comment)";

    const std::vector<Case> cases = {
        {"plain", reply, true, kCells, reply.size()},
        {"crlf separators", crlf, true, kCells, crlf.size()},
        {"noise before and after", "\x01\xFFxx" + reply + " CRC\r\n", true, kCells, 4 + reply.size()},
        {"cut inside the T8 value", reply.substr(0, reply.size() - 3), false, {}, 0},
        {"cut right before the end mark", reply.substr(0, reply.size() - 1), false, {}, 0},
        {"cut inside a tag", reply.substr(0, reply.find("T8=") + 2), false, {}, 0},
        {"starts with T1=", fromT1, true, Without(kCells, {0, 1}), fromT1.size()},
        {"no T5=", noT5, true, Without(kCells, {5, 6}), noT5.size()},
        {"C only before T8=", Replace(reply, "T8=+21.2C", "T8=+21.2"), false, {}, 0},
        {"field longer than 19 characters", longField, true, longCells, longField.size()},
        {"Latin-1 bytes kept", latin1, true, latin1Cells, latin1.size()},
        {"trailing white space of every kind", Replace(reply, " T", " \t\v\f\r\n T"), true, kCells,
         Replace(reply, " T", " \t\v\f\r\n T").size()},
        {"end mark is the first C after T8", Replace(reply, "T8=+21.2C", "T8=+21.2 C") + "C", true,
         [] { auto c = kCells; c[9] = "T8=+21.2 C"; return c; }(), reply.size() + 1},
        {"only T1 and T8", "T1=x T8=yC", true,
         {"", "", "", "", "", "", "", "", "", "T8=yC"}, 10},
        {"empty", "", false, {}, 0},
        {"no tag at all", std::string(1023, 'C'), false, {}, 0},
        {"tags in lower case", "n:1 time:2 t1=3 t8=4C", false, {}, 0},
        {"NUL hides the end mark", Replace(reply, "T8=+21.2C", std::string("T8=+21.2\0C", 10)), false, {}, 0},
        {"NUL before everything", std::string("\0", 1) + reply, false, {}, 0},
        {"second reply behind the first is ignored", reply + " " + Replace(reply, "N:5", "N:6"), true, kCells,
         reply.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyFields out;
        out.end = 12345;
        ASSERT_EQ(Find(c.input, out), c.found);
        if (!c.found) {
            EXPECT_EQ(out.end, 12345u);  // untouched
            continue;
        }
        EXPECT_EQ(out.end, c.end);
        for (int i = 0; i < kFieldCount; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(out.present[i], !c.cells[i].empty());
            if (out.present[i]) {
                EXPECT_EQ(out.text[i], c.cells[i]);
            }
        }
    }
}

// A field is taken from its tag's first occurrence after the reply start, up to
// the character before the next tag's first occurrence after it.
TEST(FindReply, TagsOutOfOrder) {
    const std::string text = "N:1 T1=a T2=b Time:c T3=d T4=e T5=f T6=g T7=h T8=iC";
    ReplyFields out;
    ASSERT_TRUE(Find(text, out));
    EXPECT_EQ(out.text[0], "N:1 T1=a T2=b");  // "Time:" comes only after T2
    EXPECT_FALSE(out.present[1]);  // no "T1=" after "Time:"
    EXPECT_EQ(out.text[2], "T1=a");
    EXPECT_EQ(out.text[3], "T2=b Time:c");
    EXPECT_EQ(out.text[9], "T8=iC");
}

// Every prefix of a reply is refused until the end mark arrives; then the whole
// reply is found. Each prefix lives in its own exact-size heap block, so a read
// past the end shows up under AddressSanitizer.
TEST(FindReply, EveryPrefixAndNoReadPastTheBuffer) {
    const std::string reply = kReply;
    for (std::size_t n = 0; n <= reply.size(); ++n) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> block(reply.begin(), reply.begin() + n);
        ReplyFields out;
        const bool found = FindReply(block.empty() ? nullptr : block.data(), n, out);
        EXPECT_EQ(found, n == reply.size());
    }
}

TEST(FindReply, NoiseNeverFoundAndNeverCrashes) {
    // Deterministic pseudo-random noise over the whole byte range, without
    // the letters that make up tags.
    std::uint32_t state = 12345;
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 1 + (state % 1023);
        std::vector<unsigned char> block(n);
        for (auto& b : block) {
            state = state * 1103515245u + 12345u;
            b = static_cast<unsigned char>(state >> 16);
            if (b == 'N' || b == 'T') b = '.';
        }
        ReplyFields out;
        EXPECT_FALSE(FindReply(block.data(), n, out));
    }
}

namespace {

// The reading numbered n, as the thermometer sends it.
std::string ReplyNumber(int n) { return Replace(kReply, "N:5", "N:" + std::to_string(n)); }

std::array<std::string, kFieldCount> CellsNumber(int n, std::vector<int> absent = {}) {
    auto c = kCells;
    c[0] = "N:" + std::to_string(n);
    return Without(c, absent);
}

// Takes reply after reply from the text, as the drain does: each search goes
// on behind the end of the last reply found.
std::vector<std::array<std::string, kFieldCount>> AllReplies(const std::string& text, std::size_t* used) {
    std::vector<std::array<std::string, kFieldCount>> rows;
    std::size_t pos = 0;
    ReplyFields out;
    while (pos < text.size() &&
           FindReply(reinterpret_cast<const unsigned char*>(text.data()) + pos, text.size() - pos, out)) {
        std::array<std::string, kFieldCount> row;
        for (int i = 0; i < kFieldCount; ++i)
            if (out.present[i]) row[i] = out.text[i];
        rows.push_back(row);
        pos += out.end;
    }
    *used = pos;
    return rows;
}

struct StreamCase {
    const char* name;
    std::string text;
    std::vector<std::array<std::string, kFieldCount>> rows;
    std::size_t used;  // bytes taken; the rest waits for more
};

}  // namespace

// Damage on the line stays inside the reply it hit: each reply's fields come
// from that reply alone, and the reply behind a damaged one is stored as itself.
TEST(FindReply, EachReplyEndsWhereTheNextBegins) {
    const std::string r5 = ReplyNumber(5) + "\r\n", r6 = ReplyNumber(6) + "\r\n", r7 = ReplyNumber(7) + "\r\n";
    const std::string noT3 = Replace(r5, "T3=+20.7C ", "");
    const std::string lostEnd = Replace(r5, "T8=+21.2C", "T8=+21.2X");
    const std::string r6LostEnd = Replace(r6, "T8=+21.2C", "T8=+21.2X");
    const std::string noEqualT5 = Replace(r5, "T5=", "T5");
    const std::string noT8Tag = Replace(r5, "T8=", "8=");
    const std::string r6NoN = Replace(r6, "N:6", ":6");
    const std::string t1a = "T1=1C T2=2C T3=3C T4=4C T5=5C T6=6C T7=7C T8=8X\r\n";
    const std::string t1b = "T1=a T2=b T3=c T4=d T5=e T6=f T7=g T8=hC\r\n";
    const std::array<std::string, kFieldCount> t1bCells = {"",     "",     "T1=a", "T2=b", "T3=c",
                                                           "T4=d", "T5=e", "T6=f", "T7=g", "T8=hC"};
    const std::size_t r6End = r6.size() - 2;  // the "\r\n" behind a reply waits with the next one

    const std::vector<StreamCase> cases = {
        {"no T3= in the first", noT3 + r6, {CellsNumber(5, {3, 4}), CellsNumber(6)}, noT3.size() + r6End},
        {"end mark of the first lost", lostEnd + r6, {CellsNumber(6)}, lostEnd.size() + r6End},
        {"end mark of the middle reply lost", r5 + r6LostEnd + r7, {CellsNumber(5), CellsNumber(7)},
         r5.size() + r6LostEnd.size() + r7.size() - 2},
        {"byte dropped inside a tag", noEqualT5 + r6, {CellsNumber(5, {5, 6}), CellsNumber(6)},
         noEqualT5.size() + r6End},
        {"T8= tag lost", noT8Tag + r6, {CellsNumber(6)}, noT8Tag.size() + r6End},
        {"N: of the middle reply lost", r5 + r6NoN + r7, {CellsNumber(5), CellsNumber(7)},
         r5.size() + r6NoN.size() + r7.size() - 2},
        // Nothing after it yet: the reply may still be arriving.
        {"end mark lost, nothing behind", lostEnd, {}, 0},
        {"end mark lost, next reply only begun", lostEnd + "N:6 Time:12", {}, 0},
        {"next reply only begun", r5 + "N:6 Time:12", {CellsNumber(5)}, r5.size() - 2},
        {"replies that start at T1=", t1a + t1b, {t1bCells}, t1a.size() + t1b.size() - 2},
        // The separator may not eat into a field's own tag.
        {"tag right behind a tag", "N:Time:1 T1=a T8=bC", {{"", "Time:1", "", "", "", "", "", "", "", "T8=bC"}}, 19},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t used = 0;
        const auto rows = AllReplies(c.text, &used);
        ASSERT_EQ(rows.size(), c.rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(rows[r], c.rows[r]);
        }
        EXPECT_EQ(used, c.used);
    }
}
