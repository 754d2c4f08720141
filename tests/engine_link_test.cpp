// The engine alone, as a console program drives it: no display, no window, no
// GUI toolkit linked, its ticks run from a plain loop, against the simulator
// on a pseudo-terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/init.h>

#include "core/engine.h"
#include "core/plain_loop.h"
#include "recorded_readings.h"
#include "support/sim_process.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

// What the engine told, and whether it told it on the driving thread.
class Told : public EngineObserver {
public:
    void OnReading(const Reading& reading, const RecordPosition& recorded) override {
        Note();
        readings.push_back(reading);
        positions.push_back(recorded);
    }
    void OnSearchProbe(int com) override { Event("probe COM" + std::to_string(com)); }
    void OnLinkUp(int com, const std::string&) override { Event("up COM" + std::to_string(com)); }
    void OnNotFound() override { Event("not found"); }
    void OnLinkFailed(const PortOpenFailure& f) override { Event("failed " + PortOpenFailureText(f)); }
    void OnLineDown() override { Event("down"); }
    void OnLineUp() override { Event("up again"); }
    void OnLinkEnded() override { Event("ended"); }
    void OnRecordingFile(const std::string& path) override {
        Note();
        files.push_back(path);
    }

    bool Saw(const std::string& event) const {
        for (const std::string& e : events)
            if (e == event) return true;
        return false;
    }

    std::vector<Reading> readings;
    std::vector<RecordPosition> positions;
    std::vector<std::string> events;
    std::vector<std::string> files;
    int offThread = 0;

private:
    void Note() {
        if (std::this_thread::get_id() != driver_) ++offThread;
    }
    void Event(const std::string& e) {
        Note();
        events.push_back(e);
    }
    std::thread::id driver_ = std::this_thread::get_id();
};

std::string LinkTarget(const std::string& path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

// The ten cells a reply sent with single spaces between its fields becomes.
std::vector<std::string> FieldsOf(const std::string& sent) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (pos < sent.size()) {
        const std::size_t space = sent.find(' ', pos);
        const std::size_t end = space == std::string::npos ? sent.size() : space;
        if (end > pos) fields.push_back(sent.substr(pos, end - pos));
        pos = end + 1;
    }
    return fields;
}

class EngineConsole : public ::testing::Test {
protected:
    void SetUp() override {
        // A console program: no display to fall back on.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        ASSERT_TRUE(init_.IsOk());
        ASSERT_TRUE(scratch_.Ok());
        dir_ = scratch_.Path();
        Engine::Instance().Attach(&told_, &loop_);
        Recording::Config config;
        config.dir = dir_ + "/recordings";
        Engine::Instance().SetRecording(config);
    }
    void TearDown() override {
        EXPECT_TRUE(Engine::Instance().Stop(200));
        Engine::Instance().FinishRecording();
        Engine::Instance().Attach(nullptr, nullptr);
        EXPECT_EQ(told_.offThread, 0);
    }

    // The recordings of the link as bytes, once all is on disk.
    std::string Recorded() {
        Recording* recording = Engine::Instance().CurrentRecording();
        if (recording == nullptr || !recording->WaitWritten(5000)) return "(not written)";
        std::string bytes;
        for (const std::string& f : recording->Files()) bytes += ReadFileText(f);
        return bytes;
    }

    wxInitializer init_;
    Told told_;
    PlainEngineLoop loop_;
    ScratchDir scratch_{"celsiva-engine"};
    std::string dir_;
};

// The search finds the device, readings come in order, each as the device
// sent it, and the recording holds them exactly as the window records them:
// each reading's ten cells, each followed by ";".
TEST_F(EngineConsole, SearchFindsTheDeviceAndEveryReadingIsToldAndRecorded) {
    SimProcess sim({"--com", "3", "--auto-ms", "80"});  // COM1 and COM2 do not exist
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    Engine& engine = Engine::Instance();
    engine.StartSearch();
    EXPECT_TRUE(engine.Searching());
    ASSERT_TRUE(loop_.RunUntil([&] { return told_.Saw("up COM3"); }, 10000));
    EXPECT_TRUE(told_.Saw("probe COM3"));
    EXPECT_FALSE(told_.Saw("probe COM1"));
    EXPECT_TRUE(engine.Linked());
    ASSERT_TRUE(loop_.RunUntil([&] { return told_.readings.size() >= 8; }, 10000));
    ASSERT_TRUE(engine.Stop(200));
    EXPECT_TRUE(told_.Saw("ended"));

    // Every reading is a reply the simulator sent (or its answer to the
    // probe), by number, in order.
    std::map<long, std::string> sent;
    for (const std::string& e : sim.Events()) {
        if (e.compare(0, 6, "reply ") == 0) sent[std::strtol(e.c_str() + 8, nullptr, 10)] = e.substr(6);
        if (e.compare(0, 12, "probe-reply ") == 0) sent[std::strtol(e.c_str() + 14, nullptr, 10)] = e.substr(12);
    }
    std::string expected;
    long previous = -1;
    for (const Reading& r : told_.readings) {
        SCOPED_TRACE(r.cells[0]);
        ASSERT_EQ(r.cells[0].compare(0, 2, "N:"), 0);
        const long n = std::strtol(r.cells[0].c_str() + 2, nullptr, 10);
        ASSERT_EQ(sent.count(n), 1u);
        EXPECT_EQ(std::vector<std::string>(r.cells.begin(), r.cells.end()), FieldsOf(sent[n]));
        if (previous >= 0) { EXPECT_EQ(n, previous + 1); }
        previous = n;
        EXPECT_GT(r.receivedNs, 0);
        for (const std::string& cell : r.cells) expected += cell + ";";
    }
    const std::string recorded = Recorded();
    EXPECT_EQ(recorded, expected);
    ASSERT_EQ(told_.files.size(), 1u);
    EXPECT_EQ(told_.files[0].rfind(dir_ + "/recordings/celsiva-", 0), 0u) << told_.files[0];
}

// Each reading is told with where the recording puts it (the file's name and
// the reading's index in it) through the per-file limit, an unplug and replug,
// and a new link, which begins a new file: every place told holds that
// reading, and every recorded reading was told.
TEST_F(EngineConsole, EveryReadingIsToldWhereItIsRecorded) {
    Recording::Config config;
    config.dir = dir_ + "/recordings";
    config.readingsPerFile = 4;
    Engine::Instance().SetRecording(config);
    SimProcess sim({"--com", "4", "--auto-ms", "20", "--hangup-after", "10", "--replug-ms", "300"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    Engine& engine = Engine::Instance();
    ASSERT_TRUE(engine.OpenPort("COM4"));
    ASSERT_TRUE(loop_.RunUntil([&] { return told_.Saw("up again") && told_.readings.size() >= 14; }, 10000));
    const std::size_t firstLink = told_.readings.size();
    ASSERT_TRUE(engine.OpenPort("COM4"));
    ASSERT_TRUE(loop_.RunUntil([&] { return told_.readings.size() >= firstLink + 5; }, 10000));
    ASSERT_TRUE(engine.Stop(200));
    ASSERT_TRUE(engine.CurrentRecording()->WaitWritten(5000));

    ASSERT_EQ(told_.positions.size(), told_.readings.size());
    std::map<std::string, std::vector<std::string>> files;
    for (const std::string& path : engine.CurrentRecording()->Files())
        files[path.substr(path.rfind('/') + 1)] = RecordedReadings(ReadFileText(path));
    std::size_t recorded = 0;
    for (const auto& f : files) recorded += f.second.size();
    EXPECT_EQ(recorded, told_.readings.size());
    for (std::size_t i = 0; i < told_.readings.size(); ++i) {
        const RecordPosition& at = told_.positions[i];
        SCOPED_TRACE(told_.readings[i].cells[0] + " told at " + at.file + " " + std::to_string(at.index));
        ASSERT_EQ(files.count(at.file), 1u);
        ASSERT_LT(at.index, files[at.file].size());
        std::string cells;
        for (const std::string& c : told_.readings[i].cells) cells += c + ";";
        EXPECT_EQ(files[at.file][at.index], cells);
    }
    EXPECT_NE(told_.positions[firstLink].file, told_.positions[firstLink - 1].file);
    EXPECT_EQ(told_.positions[firstLink].index, 0u);
    EXPECT_GE(files.size(), 5u);
}

// A port given by name opens without a search: by its COM name, by its
// device node, and by a link to the node (as /dev/serial/by-id has them);
// a measurement asked for then is answered.
TEST_F(EngineConsole, NamedPortOpensAndAnswersAMeasurement) {
    SimProcess sim({"--com", "5"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    const std::string node = LinkTarget(sim.LinkPath());
    ASSERT_FALSE(node.empty());
    const std::string byId = dir_ + "/usb-Celsiva_Sim_0001-if00-port0";
    std::filesystem::create_symlink(node, byId);
    const struct {
        std::string name;
        int com;
    } cases[] = {{"COM5", 5}, {node, 5}, {byId, 5}, {"COM9", 0}, {dir_ + "/none", 0}};
    std::size_t received = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        told_.events.clear();
        const std::size_t before = told_.readings.size();
        if (c.com == 0) {
            EXPECT_FALSE(Engine::Instance().OpenPort(c.name));
            ASSERT_FALSE(told_.events.empty());
            EXPECT_EQ(told_.events.back().compare(0, 6, "failed"), 0) << told_.events.back();
            EXPECT_FALSE(Engine::Instance().Linked());
            continue;
        }
        ASSERT_TRUE(Engine::Instance().OpenPort(c.name));
        EXPECT_TRUE(told_.Saw("up COM" + std::to_string(c.com)));
        loop_.RunFor(200);  // the receive thread opens the port
        Engine::Instance().RequestMeasurement();
        received += 3;
        ASSERT_TRUE(sim.WaitReceived(received, 5000)) << sim.Received().size();
        EXPECT_TRUE(loop_.RunUntil([&] { return told_.readings.size() == before + 1; }, 5000));
    }
    EXPECT_EQ(sim.Received(), std::string(">T\0>T\0>T\0", 9));
}

}  // namespace
