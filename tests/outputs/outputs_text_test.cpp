// What each output writes for a reading, and the recordings read back as the
// MQTT outbox (files written by the real recording).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "core/recording.h"
#include "outputs/output_line_protocol.h"
#include "outputs/output_mqtt.h"
#include "outputs/output_prometheus.h"
#include "outputs/reading_text.h"
#include "outputs/recording_outbox.h"
#include "servers.h"

using namespace outputs_test;

namespace {

void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// 2026-12-16 09:30:15.123 in Warsaw (08:30:15.123 UTC).
constexpr std::int64_t kWinterNs = 1797409815123000000;

Reading Sample() {
    Reading r;
    r.cells = {"N:17",       "Time:12:00:01", "T1=+20.5C", "T2=-3.25C", "T3=----C",
               "T4=-0.0C",   "T5=+125.0C",    "",          "T7=+21.5C", "T8=+1e2C"};
    r.receivedNs = kWinterNs;
    return r;
}

}  // namespace

TEST(OutputsText, MqttStateJson) {
    SetZone("Europe/Warsaw");
    std::string out;
    AppendMqttState(out, Sample(), false);
    EXPECT_EQ(out,
              "{\"number\":\"17\",\"time\":\"12:00:01\",\"received\":\"2026-12-16T09:30:15.123+01:00\","
              "\"t1\":20.5,\"t2\":-3.25,\"t3\":null,\"t4\":0,\"t5\":125,\"t6\":null,\"t7\":21.5,\"t8\":100}");

    // Bytes are one character each (ISO 8859-1), quotes and control bytes escaped.
    Reading odd = Sample();
    odd.cells[0] = "N: 7\"\\ ";
    odd.cells[1] = std::string("Time:12\xB0") + "00\x01";
    odd.cells[2] = "";
    out.clear();
    AppendMqttState(out, odd, true);
    const std::string want =
        "{\"number\":\"7\\\"\\\\\",\"time\":\"12\xC2\xB0"
        "00\\u0001\",\"received\":\"2026-12-16T09:30:15.123+01:00\",\"received_estimated\":true,\"t1\":null,";
    EXPECT_EQ(out.substr(0, want.size()), want);
}

TEST(OutputsText, IsoTimeOffsets) {
    const struct {
        const char* zone;
        std::int64_t ns;
        const char* text;
    } cases[] = {
        {"Europe/Warsaw", kWinterNs, "2026-12-16T09:30:15.123+01:00"},
        {"Europe/Warsaw", 1782900000000000000, "2026-07-01T12:00:00.000+02:00"},
        {"UTC", 1782900000999999999, "2026-07-01T10:00:00.999+00:00"},
        {"America/New_York", kWinterNs, "2026-12-16T03:30:15.123-05:00"},
        {"Asia/Kolkata", kWinterNs, "2026-12-16T14:00:15.123+05:30"},
    };
    for (const auto& c : cases) {
        SetZone(c.zone);
        EXPECT_EQ(IsoTime(c.ns), c.text) << c.zone;
    }
}

TEST(OutputsText, DeviceIds) {
    const std::pair<const char*, const char*> cases[] = {
        {"usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
        {"/dev/ttyUSB0", "dev_ttyUSB0"},
        {"a+b#c d//e", "a_b_c_d_e"},
        {"Zażółć", "Za"},
        {"", "celsiva"},
        {"///", "celsiva"},
    };
    for (const auto& c : cases) EXPECT_EQ(SanitizeDeviceId(c.first), c.second) << c.first;
}

TEST(OutputsText, LineProtocol) {
    std::string out;
    AppendLineProtocol(out, Sample(), "lab 1,a=b");
    EXPECT_EQ(out, "celsiva,device=lab\\ 1\\,a\\=b t1=20.5,t2=-3.25,t4=0,t5=125,t7=21.5,t8=100,number=17i "
                   "1797409815123000000\n");

    // Nothing but a number, nothing at all, a number that is no integer.
    Reading r = Sample();
    for (int k = 2; k < 10; ++k) r.cells[static_cast<std::size_t>(k)] = "";
    out.clear();
    AppendLineProtocol(out, r, "d");
    EXPECT_EQ(out, "celsiva,device=d number=17i 1797409815123000000\n");
    r.cells[0] = "N:x";
    out.clear();
    AppendLineProtocol(out, r, "d");
    EXPECT_EQ(out, "");
    r.cells[0] = "N:12a";
    r.cells[3] = "T2=5";
    out.clear();
    AppendLineProtocol(out, r, "d");
    EXPECT_EQ(out, "celsiva,device=d t2=5 1797409815123000000\n");

    out.clear();
    AppendLinkLine(out, false, 5, "d");
    EXPECT_EQ(out, "celsiva_link,device=d up=false 5\n");
}

TEST(OutputsText, PrometheusText) {
    PrometheusState st;
    st.linkUp = true;
    st.readings = 3;
    st.lastReceivedNs = kWinterNs;
    st.last = ReadingTemperatures(Sample());
    EXPECT_EQ(FormatPrometheus(st, "lab\"1"),
              "# HELP celsiva_temperature_celsius Temperatura każdego czujnika w ostatnim odczycie.\n"
              "# TYPE celsiva_temperature_celsius gauge\n"
              "celsiva_temperature_celsius{device=\"lab\\\"1\",sensor=\"t1\"} 20.5\n"
              "celsiva_temperature_celsius{device=\"lab\\\"1\",sensor=\"t2\"} -3.25\n"
              "celsiva_temperature_celsius{device=\"lab\\\"1\",sensor=\"t4\"} 0\n"
              "celsiva_temperature_celsius{device=\"lab\\\"1\",sensor=\"t5\"} 125\n"
              "celsiva_temperature_celsius{device=\"lab\\\"1\",sensor=\"t7\"} 21.5\n"
              "celsiva_temperature_celsius{device=\"lab\\\"1\",sensor=\"t8\"} 100\n"
              "# HELP celsiva_last_reading_timestamp_seconds Czas hosta, w którym odebrano ostatni odczyt, "
              "w sekundach od epoki Uniksa.\n"
              "# TYPE celsiva_last_reading_timestamp_seconds gauge\n"
              "celsiva_last_reading_timestamp_seconds{device=\"lab\\\"1\"} 1797409815.123\n"
              "# HELP celsiva_readings_total Odczyty odebrane od uruchomienia programu.\n"
              "# TYPE celsiva_readings_total counter\n"
              "celsiva_readings_total{device=\"lab\\\"1\"} 3\n"
              "# HELP celsiva_link_up 1, gdy łącze z termometrem działa, inaczej 0.\n"
              "# TYPE celsiva_link_up gauge\n"
              "celsiva_link_up{device=\"lab\\\"1\"} 1\n");
}

TEST(OutputsText, DiscoveryIsWellFormedJson) {
    MqttSettings s;
    s.device = "lab1";
    const MqttTopics t = MakeMqttTopics(s);
    EXPECT_EQ(MqttDiscoveryTopic(t, 3), "homeassistant/sensor/lab1/t3/config");
    EXPECT_EQ(MqttDiscoveryPayload(t, 3),
              "{\"name\":\"czujnik3\",\"unique_id\":\"celsiva_lab1_t3\",\"object_id\":\"celsiva_lab1_t3\","
              "\"state_topic\":\"celsiva/lab1/state\",\"value_template\":\"{{ value_json.t3 }}\","
              "\"device_class\":\"temperature\",\"unit_of_measurement\":\"\xC2\xB0"
              "C\",\"state_class\":\"measurement\",\"availability_mode\":\"all\",\"availability\":["
              "{\"topic\":\"celsiva/lab1/availability\"},{\"topic\":\"celsiva/lab1/link\","
              "\"payload_available\":\"up\",\"payload_not_available\":\"down\"}],"
              "\"device\":{\"identifiers\":[\"celsiva_lab1\"],\"name\":\"Celsiva lab1\"}}");
    // Every payload through a real JSON parser.
    TempDir dir;
    std::string all;
    for (int k = 1; k <= 8; ++k) all += MqttDiscoveryPayload(t, k) + "\n";
    AppendMqttState(all, Sample(), true);
    all += "\n";
    WriteText(dir / "payloads", all);
    const std::string cmd = "python3 -c 'import json,sys\nfor l in open(sys.argv[1]): json.loads(l)' " + dir / "payloads";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(RecordingOutbox, FileOrder) {
    std::vector<std::string> names = {"celsiva-20270101-000000.txt", "celsiva-20261216-093015-10.txt",
                                      "notes.txt", "celsiva-20261216-093016.txt", "celsiva-20261216-093015-2.txt",
                                      "celsiva-20261216-093015.txt"};
    std::sort(names.begin(), names.end(), RecordingFileBefore);
    const std::vector<std::string> want = {"celsiva-20261216-093015.txt",    "celsiva-20261216-093015-2.txt",
                                           "celsiva-20261216-093015-10.txt", "celsiva-20261216-093016.txt",
                                           "celsiva-20270101-000000.txt",    "notes.txt"};
    EXPECT_EQ(names, want);
    EXPECT_LT(ComparePositions({"celsiva-20261216-093015.txt", 65534}, {"celsiva-20261216-093015-2.txt", 0}), 0);
    EXPECT_GT(ComparePositions({"celsiva-20261216-093015.txt", 5}, {"celsiva-20261216-093015.txt", 4}), 0);
}

TEST(RecordingOutbox, MarkerRoundTrip) {
    TempDir dir;
    RecordPosition p;
    EXPECT_FALSE(LoadAckMarker(dir / "m.state", &p));
    std::string reason;
    ASSERT_TRUE(SaveAckMarker(dir / "m.state", {"celsiva-20261216-093015-2.txt", 65534}, reason)) << reason;
    ASSERT_TRUE(LoadAckMarker(dir / "m.state", &p));
    EXPECT_EQ(p.file, "celsiva-20261216-093015-2.txt");
    EXPECT_EQ(p.index, 65534u);
    EXPECT_FALSE(SaveAckMarker(dir / "missing/m.state", p, reason));
    EXPECT_NE(reason.find("missing"), std::string::npos);
}

namespace {

struct Recorded {
    std::vector<Reading> readings;
    std::vector<RecordPosition> positions;
    std::vector<std::string> files;
};

// Two links through the real recording, seven readings to a file: 20 + 5 readings in five files.
Recorded Record(const std::string& dir) {
    Recording::Config c;
    c.dir = dir;
    c.readingsPerFile = 7;
    c.log = [](const std::string&) {};
    Recording rec(c);
    Recorded out;
    rec.StartLink();
    for (int n = 0; n < 25; ++n) {
        if (n == 20) rec.StartLink();
        out.readings.push_back(MakeReading(n, 0));
        const std::string bytes = RecordedBytes(out.readings.back());
        rec.Append(bytes.data(), bytes.size());
    }
    rec.WaitWritten(5000);
    for (const std::string& f : rec.Files()) out.files.push_back(f.substr(f.rfind('/') + 1));
    for (int n = 0; n < 25; ++n) {
        const int file = n < 20 ? n / 7 : 3;
        const std::uint32_t index = static_cast<std::uint32_t>(n < 20 ? n % 7 : n - 20);
        out.positions.push_back({out.files.at(static_cast<std::size_t>(file)), index});
    }
    return out;
}

std::vector<ReplayedReading> ReplayAll(const std::string& dir, RecordPosition from, const RecordPosition& limit,
                                       std::size_t chunk) {
    RecordingReplay replay(dir, std::move(from));
    std::vector<ReplayedReading> got;
    for (int i = 0; i < 100; ++i) {
        const RecordingReplay::Result r = replay.Next(chunk, limit, got, nullptr);
        if (r.atEnd) break;
    }
    return got;
}

}  // namespace

TEST(RecordingOutbox, ReplaysRecordedReadingsInOrder) {
    TempDir dir;
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr)) * 1000000000;
    const Recorded rec = Record(dir.Path());
    ASSERT_EQ(rec.files.size(), 4u);
    EXPECT_EQ(ListRecordingFiles(dir.Path()), rec.files);

    // From the middle of the first file, in chunks of 4, over every file boundary.
    std::vector<ReplayedReading> got = ReplayAll(dir.Path(), rec.positions[3], {}, 4);
    ASSERT_EQ(got.size(), 22u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].reading.cells, rec.readings[i + 3].cells) << i;
        EXPECT_EQ(got[i].position.file, rec.positions[i + 3].file) << i;
        EXPECT_EQ(got[i].position.index, rec.positions[i + 3].index) << i;
        EXPECT_GE(got[i].reading.receivedNs, before - 1000000000);
        EXPECT_LE(got[i].reading.receivedNs, static_cast<std::int64_t>(std::time(nullptr) + 1) * 1000000000);
        if (i > 0) {
            EXPECT_GE(got[i].reading.receivedNs, got[i - 1].reading.receivedNs);
        }
    }

    // Up to a limit; from a marker whose file was removed (the next file on).
    got = ReplayAll(dir.Path(), rec.positions[0], rec.positions[16], 100);
    EXPECT_EQ(got.size(), 16u);
    ASSERT_EQ(unlink((dir / rec.files[1]).c_str()), 0);
    got = ReplayAll(dir.Path(), rec.positions[9], {}, 100);
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got.front().reading.cells, rec.readings[14].cells);
}

// A cursor past what a file holds: in a file this process still writes (the
// recording writes behind the positions it hands out) the reading is waited
// for; in an older one (cut short by a crash) the rest is passed over.
TEST(RecordingOutbox, CursorPastTheEndOfAFile) {
    for (const bool live : {true, false}) {
        SCOPED_TRACE(live ? "a file still being written" : "a file cut short");
        TempDir dir;
        const std::string a = "celsiva-20261216-093015.txt", b = "celsiva-20261216-093016.txt";
        const auto append = [&](const std::string& name, int from, int to) {
            std::ofstream f(dir / name, std::ios::app | std::ios::binary);
            for (int n = from; n < to; ++n) f << RecordedBytes(MakeReading(n, 0));
        };
        append(a, 0, 3);
        append(b, 100, 102);
        RecordingReplay replay(dir.Path(), {a, 10});
        if (live) replay.SetLiveFrom(a);
        std::vector<ReplayedReading> got;
        EXPECT_TRUE(replay.Next(100, {}, got, nullptr).atEnd);
        if (live) {
            EXPECT_TRUE(got.empty());
            append(a, 3, 13);
            replay.Next(100, {}, got, nullptr);
            ASSERT_EQ(got.size(), 5u);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(got[static_cast<std::size_t>(i)].reading.cells, MakeReading(10 + i, 0).cells) << i;
                EXPECT_EQ(got[static_cast<std::size_t>(i)].position.file, a);
                EXPECT_EQ(got[static_cast<std::size_t>(i)].position.index, static_cast<std::uint32_t>(10 + i));
            }
            EXPECT_EQ(got[3].reading.cells, MakeReading(100, 0).cells);
            EXPECT_EQ(got[3].position.file, b);
        } else {
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[0].reading.cells, MakeReading(100, 0).cells);
            EXPECT_EQ(got[0].position.file, b);
            EXPECT_EQ(got[0].position.index, 0u);
        }
    }
}

TEST(RecordingOutbox, UnfinishedReadingWaits) {
    TempDir dir;
    const Recorded rec = Record(dir.Path());
    const std::string last = dir / rec.files.back();
    const Reading extra = MakeReading(99, 0);
    const std::string bytes = RecordedBytes(extra);
    // Half a reading at the end of the newest file: not yet a reading.
    {
        std::ofstream f(last, std::ios::app | std::ios::binary);
        f << bytes.substr(0, 30);
    }
    RecordingReplay replay(dir.Path(), rec.positions[22]);
    std::vector<ReplayedReading> got;
    EXPECT_TRUE(replay.Next(100, {}, got, nullptr).atEnd);
    ASSERT_EQ(got.size(), 3u);
    // Its rest arrives: the next call hands it out.
    {
        std::ofstream f(last, std::ios::app | std::ios::binary);
        f << bytes.substr(30);
    }
    got.clear();
    replay.Next(100, {}, got, nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reading.cells, extra.cells);
    EXPECT_EQ(got[0].position.index, 5u);
}
