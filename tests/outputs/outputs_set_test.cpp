// The output set with real outputs (the line protocol on a pipe, the
// Prometheus textfile in a scratch directory): what the configuration asks
// for is made, every event reaches each output, a changed setting restarts
// that output alone, a new one hears the link's state, and Close is bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/sensor_value.h"
#include "outputs/output_set.h"

namespace {

Reading Sample(int n) {
    Reading r;
    r.cells = {"N:" + std::to_string(n), "Time:12:00:01", "T1=+20.5C", "T2=-3.25C", "", "", "", "", "", ""};
    r.receivedNs = 1797409815123000000 + static_cast<std::int64_t>(n) * 1000000000;
    DecodeTemperatures(r);  // as the engine does
    return r;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <typename F>
bool WaitUntil(F f, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class OutputSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/celsiva-set-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(pipe(pipe_), 0);
        fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
        context_.kinds = {OutputKind::kLineProtocol, OutputKind::kPrometheus};
        context_.lineProtocolFd = pipe_[1];
        context_.info = [this](const std::string& line) { info_ += line + "\n"; };
        config_.lineProtocol.enabled = true;
        config_.prometheus.textfile = dir_ + "/a.prom";
    }
    void TearDown() override {
        if (pipe_[0] >= 0) close(pipe_[0]);
        close(pipe_[1]);
        std::filesystem::remove_all(dir_);
    }
    // What the line protocol wrote so far, gathered.
    const std::string& Lines() {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe_[0], buf, sizeof buf)) > 0) lines_.append(buf, static_cast<std::size_t>(n));
        return lines_;
    }
    bool LinesHave(const std::string& text) {
        return WaitUntil([&] { return Lines().find(text) != std::string::npos; }, 10000);
    }
    bool FileHas(const std::string& path, const std::string& text) {
        return WaitUntil([&] { return ReadAll(path).find(text) != std::string::npos; }, 10000);
    }

    std::string dir_;
    int pipe_[2] = {-1, -1};
    OutputContext context_;
    CelsivaConfig config_;
    std::string lines_;
    std::string info_;
};

TEST_F(OutputSetTest, MakesWhatIsAskedForAndHandsEveryoneEveryEvent) {
    OutputSet set(context_);
    EXPECT_TRUE(set.Empty());
    const std::vector<OutputKind> started = set.Apply(config_, "lab", "");
    EXPECT_EQ(started, (std::vector<OutputKind>{OutputKind::kLineProtocol, OutputKind::kPrometheus}));
    EXPECT_TRUE(set.Runs(OutputKind::kLineProtocol));
    EXPECT_TRUE(set.Runs(OutputKind::kPrometheus));
    EXPECT_FALSE(set.Runs(OutputKind::kMqtt));
    set.OnLinkUp();
    set.OnReading(Sample(1));
    EXPECT_TRUE(LinesHave("celsiva,device=lab t1=20.5,t2=-3.25"));
    EXPECT_TRUE(FileHas(dir_ + "/a.prom", "celsiva_readings_total{device=\"lab\"} 1\n"));
    EXPECT_TRUE(FileHas(dir_ + "/a.prom", "celsiva_link_up{device=\"lab\"} 1\n"));
    set.OnLinkSilent();
    EXPECT_TRUE(FileHas(dir_ + "/a.prom", "celsiva_link_up{device=\"lab\"} 0\n"));
    EXPECT_TRUE(set.Close(2000));
}

TEST_F(OutputSetTest, AChangedSettingRestartsThatOutputAlone) {
    OutputSet set(context_);
    set.Apply(config_, "lab", "");
    set.OnLinkUp();
    // The same settings: nothing restarts.
    EXPECT_TRUE(set.Apply(config_, "lab", "/dev/pts/9").empty());
    CelsivaConfig changed = config_;
    changed.prometheus.textfile = dir_ + "/b.prom";
    EXPECT_EQ(set.Apply(changed, "lab", ""), std::vector<OutputKind>{OutputKind::kPrometheus});
    // The new one hears the link as the others have it, before any reading.
    EXPECT_TRUE(FileHas(dir_ + "/b.prom", "celsiva_link_up{device=\"lab\"} 1\n"));
    changed.lineProtocol.precision = TimePrecision::kS;
    EXPECT_EQ(set.Apply(changed, "lab", ""), std::vector<OutputKind>{OutputKind::kLineProtocol});
    set.OnReading(Sample(2));
    EXPECT_TRUE(LinesHave(" 1797409817\n"));  // seconds now
    // Another device id: every output again, under it.
    EXPECT_EQ(set.Apply(changed, "cellar", ""),
              (std::vector<OutputKind>{OutputKind::kLineProtocol, OutputKind::kPrometheus}));
    EXPECT_NE(info_.find("wyjścia: urządzenie cellar zamiast lab\n"), std::string::npos) << info_;
    set.OnReading(Sample(3));
    EXPECT_TRUE(LinesHave("celsiva,device=cellar "));
    EXPECT_TRUE(FileHas(dir_ + "/b.prom", "celsiva_readings_total{device=\"cellar\"} 1\n"));
    // Switched off: stopped, and said so.
    changed.lineProtocol.enabled = false;
    EXPECT_EQ(set.Apply(changed, "cellar", ""), std::vector<OutputKind>{OutputKind::kLineProtocol});
    EXPECT_FALSE(set.Runs(OutputKind::kLineProtocol));
    EXPECT_TRUE(set.Close(2000));
}

// Close hands every output the time that is left and returns: a writer
// that cannot get rid of its lines (a reader that stopped reading) does not
// hold it, and the prometheus file behind it is still closed.
TEST_F(OutputSetTest, CloseDoesNotWaitForAStuckReader) {
    std::signal(SIGPIPE, SIG_IGN);
    OutputSet set(context_);
    set.Apply(config_, "lab", "");
    set.OnLinkUp();
    for (int n = 0; n < 3000; ++n) set.OnReading(Sample(n));  // far more than the pipe holds
    EXPECT_FALSE(set.Close(300));
    // The textfile, after the stuck writer, was written to its end.
    EXPECT_TRUE(FileHas(dir_ + "/a.prom", "celsiva_readings_total{device=\"lab\"} 3000\n"));
    // The reader goes away: the writer's EPIPE ends it, and the set with it.
    close(pipe_[0]);
    pipe_[0] = -1;
}

}  // namespace
