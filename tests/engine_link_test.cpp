// The engine alone, as a console program drives it: no display, no window, no
// GUI toolkit linked, its ticks run from a plain loop, against the simulator
// on a pseudo-terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/init.h>

#include "core/engine.h"
#include "core/plain_loop.h"
#include "core/sensor_value.h"
#include "serial/link.h"
#include "serial/rx_thread.h"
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
        engine_.Attach(&told_, &loop_);
        Recording::Config config;
        config.dir = dir_ + "/recordings";
        engine_.SetRecording(config);
    }
    void TearDown() override {
        EXPECT_TRUE(engine_.Stop(200));
        engine_.FinishRecording();
        engine_.Attach(nullptr, nullptr);
        EXPECT_EQ(told_.offThread, 0);
    }

    // The recordings of the link as bytes, once all is on disk.
    std::string Recorded() {
        Recording* recording = engine_.CurrentRecording();
        if (recording == nullptr || !recording->WaitWritten(5000)) return "(not written)";
        std::string bytes;
        for (const std::string& f : recording->Files()) bytes += ReadFileText(f);
        return bytes;
    }

    wxInitializer init_;
    Told told_;
    Engine engine_;
    PlainEngineLoop loop_{engine_};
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
    Engine& engine = engine_;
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
    engine_.SetRecording(config);
    SimProcess sim({"--com", "4", "--auto-ms", "20", "--hangup-after", "10", "--replug-ms", "300"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    Engine& engine = engine_;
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
            EXPECT_FALSE(engine_.OpenPort(c.name));
            ASSERT_FALSE(told_.events.empty());
            EXPECT_EQ(told_.events.back().compare(0, 6, "failed"), 0) << told_.events.back();
            EXPECT_FALSE(engine_.Linked());
            continue;
        }
        ASSERT_TRUE(engine_.OpenPort(c.name));
        EXPECT_TRUE(told_.Saw("up COM" + std::to_string(c.com)));
        loop_.RunFor(200);  // the receive thread opens the port
        engine_.RequestMeasurement();
        received += 3;
        ASSERT_TRUE(sim.WaitReceived(received, 5000)) << sim.Received().size();
        EXPECT_TRUE(loop_.RunUntil([&] { return told_.readings.size() == before + 1; }, 5000));
    }
    EXPECT_EQ(sim.Received(), std::string(">T\0>T\0>T\0", 9));
}

}  // namespace

namespace {

// Readings carry their eight temperatures, decoded once by the engine by the
// sensor value rule, and the sensors in alarm once each was evaluated: a low
// limit above anything the device measures puts sensor 3 in alarm from the
// first reading with a temperature on; sensor 5, without limits, never is.
TEST_F(EngineConsole, ReadingsCarryTheirTemperaturesAndSensorsInAlarm) {
    AlarmSettings alarms;
    alarms.sensors[2].low = 1000.0;
    engine_.SetAlarms(alarms, std::string());
    SimProcess sim({"--com", "6", "--auto-ms", "20"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    sim.UseAsComDir();
    ASSERT_TRUE(engine_.OpenPort("COM6"));
    ASSERT_TRUE(loop_.RunUntil([&] { return told_.readings.size() >= 6; }, 10000));
    ASSERT_TRUE(engine_.Stop(200));
    engine_.SetAlarms(AlarmSettings{}, std::string());
    bool inAlarm = false;
    for (const Reading& r : told_.readings) {
        SCOPED_TRACE(r.cells[0]);
        for (int k = 1; k <= kSensorCount; ++k) {
            const std::string& cell = r.cells[static_cast<std::size_t>(k + 1)];
            double v = 0;
            const bool has = SensorValue(cell.data(), cell.size(), k, &v);
            EXPECT_EQ(r.temperatures.Has(k), has) << k;
            if (has) {
                EXPECT_EQ(r.temperatures.celsius[static_cast<std::size_t>(k - 1)], v) << k;
            }
        }
        if (r.temperatures.Has(3)) inAlarm = true;
        EXPECT_EQ((r.alarmSensors >> 2) & 1u, inAlarm ? 1u : 0u);
        EXPECT_EQ((r.alarmSensors >> 4) & 1u, 0u);
    }
    EXPECT_TRUE(inAlarm);
}

// What one side of the two-engine test keeps: its simulator, its engine with
// its own loop, what it was told.
struct Side {
    explicit Side(std::vector<std::string> options) : sim(std::move(options)) {}
    SimProcess sim;
    Told told;
    Engine engine;
    PlainEngineLoop loop{engine};
};

// Two engines in one process, each on a simulator of its own: each runs its
// own receive thread, tells and records exactly its own device's replies, and
// one stopped leaves the other going.
TEST(EngineObjects, TwoEnginesRunSideBySide) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    wxInitializer init;
    ASSERT_TRUE(init.IsOk());
    const ScratchDir scratch("celsiva-engines");
    ASSERT_TRUE(scratch.Ok());
    const std::string dir = scratch.Path();
    Side a({"--com", "11", "--auto-ms", "20", "--start-counter", "100"});
    Side b({"--com", "12", "--auto-ms", "20", "--start-counter", "5000"});
    Side* const sides[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        Side& s = *sides[i];
        ASSERT_TRUE(s.sim.Ok()) << s.sim.Error();
        s.engine.Attach(&s.told, &s.loop);
        Recording::Config config;
        config.dir = dir + "/" + std::to_string(i);
        s.engine.SetRecording(config);
        // By its device node: neither uses the COM directory of the other.
        ASSERT_TRUE(s.engine.OpenPort(LinkTarget(s.sim.LinkPath())));
    }
    // Both engines' loops on this one thread, until each has what is counted.
    ASSERT_TRUE(RunEngineLoops({&a.loop, &b.loop}, [&] {
        return a.told.readings.size() >= 10 && b.told.readings.size() >= 10 &&
               a.engine.GetLink().RxThread()->KernelThreadId() != 0 &&
               b.engine.GetLink().RxThread()->KernelThreadId() != 0;
    }, 20000));
    EXPECT_NE(a.engine.GetLink().RxThread(), b.engine.GetLink().RxThread());
    EXPECT_NE(a.engine.GetLink().RxThread()->KernelThreadId(), b.engine.GetLink().RxThread()->KernelThreadId());
    EXPECT_EQ(a.engine.GetLink().ThreadsAlive(), 1);
    EXPECT_EQ(b.engine.GetLink().ThreadsAlive(), 1);

    ASSERT_TRUE(a.engine.Stop(200));
    EXPECT_FALSE(a.engine.Linked());
    EXPECT_TRUE(b.engine.Linked());
    const std::size_t bBefore = b.told.readings.size();
    ASSERT_TRUE(b.loop.RunUntil([&] { return b.told.readings.size() >= bBefore + 5; }, 10000));
    ASSERT_TRUE(b.engine.Stop(200));

    const long firsts[2] = {100, 5000};
    for (int i = 0; i < 2; ++i) {
        Side& s = *sides[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.told.offThread, 0);
        std::map<long, std::string> sent;
        for (const std::string& e : s.sim.Events())
            if (e.compare(0, 6, "reply ") == 0) sent[std::strtol(e.c_str() + 8, nullptr, 10)] = e.substr(6);
        std::string expected;
        long previous = firsts[i] - 1;
        for (const Reading& r : s.told.readings) {
            const long n = std::strtol(r.cells[0].c_str() + 2, nullptr, 10);
            ASSERT_EQ(n, previous + 1) << r.cells[0];
            previous = n;
            ASSERT_EQ(sent.count(n), 1u) << n;
            EXPECT_EQ(std::vector<std::string>(r.cells.begin(), r.cells.end()), FieldsOf(sent[n]));
            for (const std::string& cell : r.cells) expected += cell + ";";
        }
        Recording* recording = s.engine.CurrentRecording();
        ASSERT_NE(recording, nullptr);
        ASSERT_TRUE(recording->WaitWritten(5000));
        std::string recorded;
        for (const std::string& f : recording->Files()) {
            EXPECT_EQ(f.rfind(dir + "/" + std::to_string(i) + "/", 0), 0u) << f;
            recorded += ReadFileText(f);
        }
        EXPECT_EQ(recorded, expected);
        s.engine.FinishRecording();
        s.engine.Attach(nullptr, nullptr);
    }
}

}  // namespace
