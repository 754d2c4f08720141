// The window and the configuration file it shares with the logger: with a
// broker named there, its readings reach a real mosquitto broker on
// 127.0.0.1 as the logger's do; without one, it opens no socket at all.
#include <dirent.h>
#include <sys/stat.h>
#include <utime.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <wx/textctrl.h>

#include "app/shared_state.h"
#include "app/window_feeds.h"
#include "app/recording_ui.h"
#include "gui_harness.h"
#include "link_test_util.h"
#include "outputs/servers.h"
#include "sim_process.h"

namespace {

using outputs_test::Broker;
using outputs_test::Received;
using outputs_test::Subscriber;

// Sockets this process holds (the X connection among them).
int OpenSockets() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const dirent* e = readdir(dir))
        if (LinkTarget(std::string("/proc/self/fd/") + e->d_name).compare(0, 7, "socket:") == 0) ++n;
    closedir(dir);
    return n;
}

class FeedsTest : public FrameTest {
protected:
    // The search tool finds the simulator on COM1 and at least n readings come.
    bool SearchAndRead(SimProcess& sim, int n) {
        sim.UseAsComDir();
        ClickTool(kSearchToolId);
        return PumpUntil([] { return g_statusText->GetValue() == "COM1  OK"; }, 10000) &&
               PumpUntil([n] { return g_measureCount >= n; }, 10000);
    }
};

TEST_F(FeedsTest, ReadingsGoToTheBrokerTheConfigurationNames) {
    Broker broker;
    Subscriber subscriber(broker.Port(), {"celsiva/#"});
    // Recordings of its own: what earlier runs recorded and never published
    // would rightly be sent first from a shared directory.
    char tmpl[] = "/tmp/celsiva-window-feeds-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    CelsivaConfig config;
    config.mqtt.host = "127.0.0.1";
    config.mqtt.port = broker.Port();
    config.mqtt.device = "okno";
    config.recordings.directory = dir;
    WindowFeeds::Get().Use(config);

    SimProcess sim({"--com", "1", "--auto-ms", "100"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    ASSERT_TRUE(SearchAndRead(sim, 6)) << Status();
    ASSERT_TRUE(PumpUntil([&] { return subscriber.On("celsiva/okno/state").size() >= 6; }, 10000));
    EXPECT_TRUE(WindowFeeds::Get().Publishing());

    // Every message is a row of the table, by reading number, in order.
    long last = -1;
    for (const Received& m : subscriber.On("celsiva/okno/state")) {
        const std::size_t at = m.payload.find("\"number\":\"");
        ASSERT_NE(at, std::string::npos) << m.payload;
        const long n = std::strtol(m.payload.c_str() + at + 10, nullptr, 10);
        EXPECT_GT(n, last) << m.payload;
        last = n;
        bool inTable = false;
        for (int row = 0; row < g_measureCount && !inTable; ++row) inTable = RowNumber(row) == n;
        EXPECT_TRUE(inTable) << n;
    }
    ASSERT_TRUE(PumpUntil([&] { return !subscriber.On("celsiva/okno/availability").empty(); }, 5000));
    EXPECT_EQ(subscriber.On("celsiva/okno/availability").back().payload, "online");
    WindowFeeds::Get().Close(2000);
    ASSERT_TRUE(PumpUntil([&] { return subscriber.On("celsiva/okno/availability").back().payload == "offline"; },
                          5000));
    WindowFeeds::Get().Use(CelsivaConfig{});
    ConfigureProcessRecording(DefaultRecordingConfig());
    std::filesystem::remove_all(dir);
}

TEST_F(FeedsTest, WithoutABrokerTheWindowOpensNoSocket) {
    WindowFeeds::Get().Use(CelsivaConfig{});
    const int before = OpenSockets();
    SimProcess sim({"--com", "1", "--auto-ms", "100"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    ASSERT_TRUE(SearchAndRead(sim, 3)) << Status();
    EXPECT_FALSE(WindowFeeds::Get().Publishing());
    EXPECT_EQ(OpenSockets(), before);
}

// The configuration's recordings directory and retention hold for the window
// too: a link starts its recording there and old recordings beyond keep_days
// go, never a file that is not a recording.
TEST_F(FeedsTest, RecordingsGoWhereTheConfigurationSaysAndOldOnesGo) {
    char tmpl[] = "/tmp/celsiva-window-feeds-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string old = dir + "/celsiva-20200101-000000.txt";
    const std::string other = dir + "/notatki.txt";
    for (const std::string& f : {old, other}) {
        std::ofstream(f) << "N:1;";
        utimbuf longAgo{std::time(nullptr) - 40 * 86400, std::time(nullptr) - 40 * 86400};
        ASSERT_EQ(utime(f.c_str(), &longAgo), 0);
    }
    CelsivaConfig config;
    config.recordings.directory = dir;
    config.recordings.keepDays = 30;
    WindowFeeds::Get().Use(config);

    SimProcess sim({"--com", "1", "--auto-ms", "100"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    ASSERT_TRUE(SearchAndRead(sim, 3)) << Status();
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(other));
    int recordings = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        recordings += e.path().filename().string().compare(0, 8, "celsiva-") == 0;
    EXPECT_EQ(recordings, 1);
    WindowFeeds::Get().Use(CelsivaConfig{});
    ConfigureProcessRecording(DefaultRecordingConfig());
    std::filesystem::remove_all(dir);
}

}  // namespace
