// What each output writes for a reading, and the recordings read back as the
// MQTT outbox (files written by the real recording).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ctime>
#include <unistd.h>

#include "core/measurement_fields.h"
#include "core/recording.h"
#include "core/retention.h"
#include "outputs/output_line_protocol.h"
#include "outputs/mqtt_settings_from_config.h"
#include "outputs/output_mqtt.h"
#include "outputs/output_prometheus.h"
#include "outputs/reading_text.h"
#include "outputs/recording_outbox.h"
#include "support/servers.h"
#include "support/files.h"
#include "support/scratch_dir.h"

using namespace outputs_test;

namespace {

// Sets the zone for the whole process, and it stays set for the tests that follow. tzset makes the
// C library take up the new TZ, so a test that checks local times calls this first.
void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// 2026-12-16 09:30:15.123 in Warsaw (08:30:15.123 UTC).
constexpr std::int64_t kWinterNs = 1797409815123000000;

// A cell for the number, one for the time, then eight sensors, with sensor k in cells[k + 1]. T3
// (dashes) and the empty T6 have no value; T4=-0.0C has to come out as 0 without a sign, and
// T8=+1e2C as 100.
Reading Sample() {
    Reading r;
    r.cells = {"N:17",       "Time:12:00:01", "T1=+20.5C", "T2=-3.25C", "T3=----C",
               "T4=-0.0C",   "T5=+125.0C",    "",          "T7=+21.5C", "T8=+1e2C"};
    r.receivedNs = kWinterNs;
    // The temperatures are derived from the cells here and do not follow later changes, so a test
    // that edits a sensor's cell decodes again before it formats the reading.
    DecodeTemperatures(r);
    return r;
}

}  // namespace

TEST(OutputsText, MqttStateJson) {
    SetZone("Europe/Warsaw");
    std::string out;
    AppendMqttState(out, Sample(), false);
    // The JSON names all eight sensors, with null for those without a value, while the line
    // protocol and the textfile leave such sensors out.
    EXPECT_EQ(out,
              "{\"number\":\"17\",\"time\":\"12:00:01\",\"received\":\"2026-12-16T09:30:15.123+01:00\","
              "\"t1\":20.5,\"t2\":-3.25,\"t3\":null,\"t4\":0,\"t5\":125,\"t6\":null,\"t7\":21.5,\"t8\":100}");

    // Bytes are one character each (ISO 8859-1), quotes and control bytes escaped.
    Reading odd = Sample();
    // The spaces at both ends go, and the quote and the backslash that remain are escaped.
    odd.cells[0] = "N: 7\"\\ ";
    odd.cells[1] = std::string("Time:12\xB0") + "00\x01";
    odd.cells[2] = "";
    DecodeTemperatures(odd);
    out.clear();
    AppendMqttState(out, odd, true);
    const std::string want =
        "{\"number\":\"7\\\"\\\\\",\"time\":\"12\xC2\xB0"
        "00\\u0001\",\"received\":\"2026-12-16T09:30:15.123+01:00\",\"received_estimated\":true,\"t1\":null,";
    // Only the beginning is compared, up to T1, which is null now that its cell is empty; the rest
    // is as in the first case.
    EXPECT_EQ(out.substr(0, want.size()), want);
}

TEST(OutputsText, IsoTimeOffsets) {
    // Winter and summer in one zone give different offsets, New York a negative one and Kolkata
    // one with half an hour. The UTC case ends in 999999999 ns and has to give .999: the
    // milliseconds are cut, not rounded up into the next second.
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
    // Letters, digits, '-' and '_' stay. A run of other bytes becomes one '_', so "d//e" gives
    // d_e, and at either end it is dropped: "/dev/ttyUSB0" loses its first slash and "Zażółć"
    // everything after "Za". When nothing is left, the id is "celsiva".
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

// Each of several thermometers is a device of its own in every output; the
// one thermometer of a file without [thermometer.*] keeps today's id.
TEST(OutputsText, ThermometersHaveDeviceIdsOfTheirOwn) {
    CelsivaConfig config;
    std::string error;
    ASSERT_TRUE(ParseConfigText("[mqtt]\nhost = b\n[thermometer.Greenhouse-1]\nport = /dev/pts/3\n"
                                "[thermometer.cellar]\nport = /dev/pts/4\n",
                                "t.conf", config, error))
        << error;
    std::vector<ThermometerConfig> list;
    ASSERT_TRUE(ResolveThermometers(config, nullptr, list, error)) << error;
    ASSERT_EQ(list.size(), 2u);
    // The section's name is the device id, with its case kept, and the port has no say in it.
    EXPECT_EQ(DeviceIdFor(list[0].config, "/dev/pts/3"), "Greenhouse-1");
    EXPECT_EQ(DeviceIdFor(list[1].config, "/dev/pts/4"), "cellar");
    // An MQTT broker drops a client when another connects with the same client id, so two
    // thermometers sharing one would keep throwing each other off.
    EXPECT_NE(MqttSettingsFrom(list[0].config.mqtt, "Greenhouse-1").clientId,
              MqttSettingsFrom(list[1].config.mqtt, "cellar").clientId);

    CelsivaConfig one;
    ASSERT_TRUE(ParseConfigText("[mqtt]\ndevice = lab\n", "t.conf", one, error)) << error;
    ASSERT_TRUE(ResolveThermometers(one, nullptr, list, error)) << error;
    // The list still held two entries from the first configuration; a size of 1 shows that
    // ResolveThermometers replaces what is there instead of adding to it.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(DeviceIdFor(list[0].config, "/dev/pts/3"), "lab");
    ASSERT_TRUE(ResolveThermometers(CelsivaConfig{}, nullptr, list, error)) << error;
    // With no device configured, the id has to be the same whether the configuration went through
    // ResolveThermometers or not.
    EXPECT_EQ(DeviceIdFor(list[0].config, "/dev/pts/3"), DeviceIdFor(CelsivaConfig{}, "/dev/pts/3"));
}

TEST(OutputsText, LineProtocol) {
    std::string out;
    // A space, a comma or an equals sign would end or split the tag, so each gets a backslash. T3
    // and T6 have no value and are left out, and the number is an integer field, hence the 17i.
    AppendLineProtocol(out, Sample(), "lab 1,a=b");
    EXPECT_EQ(out, "celsiva,device=lab\\ 1\\,a\\=b t1=20.5,t2=-3.25,t4=0,t5=125,t7=21.5,t8=100,number=17i "
                   "1797409815123000000\n");

    // Nothing but a number, nothing at all, a number that is no integer.
    Reading r = Sample();
    // Cells 2 to 9 are the eight sensors; the number in cell 0 stays and is enough for a line.
    for (int k = 2; k < 10; ++k) r.cells[static_cast<std::size_t>(k)] = "";
    DecodeTemperatures(r);
    out.clear();
    AppendLineProtocol(out, r, "d");
    EXPECT_EQ(out, "celsiva,device=d number=17i 1797409815123000000\n");
    r.cells[0] = "N:x";
    out.clear();
    AppendLineProtocol(out, r, "d");
    // A line needs at least one field. With no temperature and no usable number nothing is
    // appended, not even a line end.
    EXPECT_EQ(out, "");
    // "12a" starts with digits but is no integer, so the number is dropped as a whole and not cut
    // to 12. The temperature, here without its C, still makes a line.
    r.cells[0] = "N:12a";
    r.cells[3] = "T2=5";
    DecodeTemperatures(r);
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
    st.last = Sample().temperatures;
    // The quote in the device id is escaped in each label, and t3 and t6 have no sample at all.
    // The timestamp is in seconds with three decimals: 1797409815123000000 ns gives
    // 1797409815.123. The text is compared whole, so the order of the metrics and their HELP texts
    // are fixed here too.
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
    EXPECT_EQ(MqttAlarmDiscoveryTopic(t, 3), "homeassistant/binary_sensor/lab1/alarm_t3/config");
    // Index 0 stands for the link's alarm, 1 to 8 for those of the sensors.
    EXPECT_EQ(MqttAlarmDiscoveryTopic(t, 0), "homeassistant/binary_sensor/lab1/alarm_link/config");
    MqttDiscoveryInfo info;
    info.expireAfterSeconds = 5;
    info.serialNumber = "A50285BI";
    info.swVersion = "1.2.3";
    info.originName = "celsiva-logger";
    // With availability_mode "all", a sensor counts as available only while both topics say so.
    // The link's template turns every value but "up" into "down", so no other link state can leave
    // it undecided. The unit's literal is split before the C, which would otherwise be read as
    // part of the hex escape.
    EXPECT_EQ(MqttDiscoveryPayload(t, 3, info),
              "{\"name\":\"czujnik3\",\"unique_id\":\"celsiva_lab1_t3\",\"object_id\":\"celsiva_lab1_t3\","
              "\"default_entity_id\":\"sensor.celsiva_lab1_t3\","
              "\"state_topic\":\"celsiva/lab1/state\",\"value_template\":\"{{ value_json.t3 }}\","
              "\"device_class\":\"temperature\",\"unit_of_measurement\":\"\xC2\xB0"
              "C\",\"state_class\":\"measurement\",\"expire_after\":5,\"availability_mode\":\"all\",\"availability\":["
              "{\"topic\":\"celsiva/lab1/availability\"},{\"topic\":\"celsiva/lab1/link\","
              "\"payload_available\":\"up\",\"payload_not_available\":\"down\","
              "\"value_template\":\"{{ 'up' if value == 'up' else 'down' }}\"}],"
              "\"device\":{\"identifiers\":[\"celsiva_lab1\"],\"name\":\"Celsiva lab1\",\"manufacturer\":\"Celsiva\","
              "\"model\":\"8-kana\xC5\x82owy termometr PC\",\"sw_version\":\"1.2.3\",\"serial_number\":\"A50285BI\"},"
              "\"origin\":{\"name\":\"celsiva-logger\",\"sw_version\":\"1.2.3\"}}");
    // Without a serial number, a version or an expiry: none of those keys.
    const std::string plain = MqttDiscoveryPayload(t, 3);
    // The info argument was left out above, and its empty defaults have to drop the keys rather
    // than write them with empty values.
    for (const char* key : {"serial_number", "sw_version", "expire_after"})
        EXPECT_EQ(plain.find(key), std::string::npos) << key;

    // Entity ids as Home Assistant takes them: lower case, a-z, 0-9 and '_' only.
    const struct {
        const char* device;
        const char* want;
    } ids[] = {{"lab1", "sensor.celsiva_lab1_t1"},
               {"Lab-1", "sensor.celsiva_lab_1_t1"},
               {"usb-FTDI_FT232R_A50285BI-if00-port0", "sensor.celsiva_usb_ftdi_ft232r_a50285bi_if00_port0_t1"},
               {"pi--ttys0", "sensor.celsiva_pi_ttys0_t1"}};
    for (const auto& c : ids) {
        // Only the entity id is changed this way: a run of other characters becomes one '_', so
        // "pi--ttys0" gives pi_ttys0. The topics and unique_id keep the device as it is written.
        MqttSettings d;
        d.device = c.device;
        EXPECT_EQ(MqttEntityId("sensor", MakeMqttTopics(d), "t1"), c.want) << c.device;
    }

    // Every payload through a real JSON parser, and what Home Assistant reads in them.
    ScratchDir dir;
    // A capital letter and a hyphen, so that the entity id (lab_1) and the unique id (Lab-1)
    // differ and the script can tell them apart.
    s.device = "Lab-1";
    const MqttTopics u = MakeMqttTopics(s);
    std::string all;
    for (int k = 1; k <= 8; ++k) all += MqttDiscoveryPayload(u, k, info) + "\n";
    for (int k = 0; k <= 8; ++k) all += MqttAlarmDiscoveryPayload(u, k, info) + "\n";
    WriteFileText(dir / "payloads", all);
    WriteFileText(dir / "check.py", R"(import json, re, sys
lines = open(sys.argv[1], encoding='utf-8').read().splitlines()
for i, l in enumerate(lines):
    d = json.loads(l)
    sensor = i < 8
    domain, obj = ('sensor', 't%d' % (i + 1)) if sensor else ('binary_sensor', 'alarm_link' if i == 8 else 'alarm_t%d' % (i - 8))
    assert d['default_entity_id'] == domain + '.celsiva_lab_1_' + obj, d['default_entity_id']
    assert re.fullmatch(r'[a-z0-9_]+\.[a-z0-9_]+', d['default_entity_id'])
    assert d['unique_id'] == d['object_id'] == 'celsiva_Lab-1_' + obj
    dev = d['device']
    assert dev['manufacturer'] and dev['model'] == '8-kanałowy termometr PC' and dev['serial_number'] == 'A50285BI'
    assert d['origin'] == {'name': 'celsiva-logger', 'sw_version': '1.2.3'}
    if sensor:
        assert d['expire_after'] == 5 and d['device_class'] == 'temperature'
    else:
        assert d['device_class'] == 'problem' and d['state_topic'] == d['json_attributes_topic']
        assert d['state_topic'] == 'celsiva/Lab-1/alarm/' + ('link' if i == 8 else 't%d' % (i - 8))
        assert 'value_json.active' in d['value_template']
)");
    const std::string cmd = "python3 " + dir / "check.py" + " " + dir / "payloads";
    // A payload that does not parse or an assertion that fails ends Python with a status other
    // than 0. The test needs python3 on the PATH.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << all;
    std::string state;
    AppendMqttState(state, Sample(), true);
    WriteFileText(dir / "state", state + "\n");
    // The line break inside the quotes is needed: Python does not take a for statement after a
    // semicolon on the same line.
    const std::string stateCmd = "python3 -c 'import json,sys\nfor l in open(sys.argv[1]): json.loads(l)' " + dir / "state";
    EXPECT_EQ(std::system(stateCmd.c_str()), 0);
}

TEST(RecordingOutbox, FileOrder) {
    std::vector<std::string> names = {"celsiva-20270101-000000.txt", "celsiva-20261216-093015-10.txt",
                                      "notes.txt", "celsiva-20261216-093016.txt", "celsiva-20261216-093015-2.txt",
                                      "celsiva-20261216-093015.txt"};
    // The suffix counts as a number, so -2 comes before -10, and a name without one comes before
    // both. Plain string order would get both wrong, as '1' sorts before '2' and '-' before '.'.
    // Names that are no recordings go last.
    std::sort(names.begin(), names.end(), RecordingFileBefore);
    const std::vector<std::string> want = {"celsiva-20261216-093015.txt",    "celsiva-20261216-093015-2.txt",
                                           "celsiva-20261216-093015-10.txt", "celsiva-20261216-093016.txt",
                                           "celsiva-20270101-000000.txt",    "notes.txt"};
    EXPECT_EQ(names, want);
    // The file decides before the index does: the last places of one file still come before index
    // 0 of the next.
    EXPECT_LT(ComparePositions({"celsiva-20261216-093015.txt", 65534}, {"celsiva-20261216-093015-2.txt", 0}), 0);
    EXPECT_GT(ComparePositions({"celsiva-20261216-093015.txt", 5}, {"celsiva-20261216-093015.txt", 4}), 0);
}

TEST(RecordingOutbox, MarkerRoundTrip) {
    ScratchDir dir;
    RecordPosition p;
    // A marker that does not exist yet is an ordinary false, as on a first start.
    EXPECT_FALSE(LoadAckMarker(dir / "m.state", &p));
    std::string reason;
    ASSERT_TRUE(SaveAckMarker(dir / "m.state", {"celsiva-20261216-093015-2.txt", 65534}, reason)) << reason;
    ASSERT_TRUE(LoadAckMarker(dir / "m.state", &p));
    EXPECT_EQ(p.file, "celsiva-20261216-093015-2.txt");
    EXPECT_EQ(p.index, 65534u);
    // The directory does not exist, so the save fails, and the reason names the path.
    EXPECT_FALSE(SaveAckMarker(dir / "missing/m.state", p, reason));
    EXPECT_NE(reason.find("missing"), std::string::npos);
}

// The marker's names are followed nowhere: a link put where its temporary
// file goes is replaced, not written through; a marker naming anything but a
// recording in the directory (a path out of it) is no marker.
TEST(RecordingOutbox, MarkerFollowsNoName) {
    ScratchDir dir;
    const std::string marker = dir / "m.state", temp = marker + ".tmp", target = dir / "target.txt";
    std::ofstream(target) << "keep\n";
    // The link stands under the name the save uses for its temporary file. Opening that name
    // plainly would write through it into target.txt.
    ASSERT_EQ(symlink(target.c_str(), temp.c_str()), 0);
    std::string reason;
    ASSERT_TRUE(SaveAckMarker(marker, {"celsiva-20261216-093015.txt", 7}, reason)) << reason;
    EXPECT_EQ(ReadFileText(target), "keep\n");
    EXPECT_EQ(ReadFileText(marker), "celsiva-20261216-093015.txt 7\n");
    struct stat st {};
    // lstat looks at the name itself, not at what a link points to, so a failure means that
    // neither the link nor a temporary file is left.
    EXPECT_NE(lstat(temp.c_str(), &st), 0);
    // A temporary file a crash left behind does not stop the next save.
    std::ofstream(temp) << "half";
    ASSERT_TRUE(SaveAckMarker(marker, {"celsiva-20261216-093015.txt", 8}, reason)) << reason;
    EXPECT_EQ(ReadFileText(marker), "celsiva-20261216-093015.txt 8\n");

    // Each text has a marker's form, a name and an index, and is refused for the name alone. The
    // third names a valid recording but in the parent directory, the fourth a file in the
    // directory that is no recording, and the last only begins like one.
    const char* const refused[] = {"../secretdir/data.txt 0\n", "/etc/passwd 0\n",
                                   "../celsiva-20261216-093015.txt 0\n", "notes.txt 3\n",
                                   "celsiva-20261216-093015.txt/../../x 0\n"};
    for (const char* text : refused) {
        std::ofstream(marker, std::ios::trunc) << text;
        RecordPosition p;
        EXPECT_FALSE(LoadAckMarker(marker, &p)) << text;
        EXPECT_FALSE(p.Known()) << text;
    }
    // Nor is a link in the marker's place read.
    const std::string elsewhere = dir / "elsewhere.state";
    // The content is a valid marker, so the refusal below can only be due to the link.
    std::ofstream(elsewhere) << "celsiva-20261216-093015.txt 5\n";
    std::remove(marker.c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), marker.c_str()), 0);
    RecordPosition p;
    EXPECT_FALSE(LoadAckMarker(marker, &p));
}

namespace {

// readings and positions run in parallel: entry n of each belongs to the nth reading appended.
// files holds bare names, as positions do.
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
        // A new link starts a new file even though the one before it has room for a seventh
        // reading.
        if (n == 20) rec.StartLink();
        out.readings.push_back(MakeReading(n, 0));
        const std::string bytes = RecordedBytes(out.readings.back());
        // The entry has to exist before Append gets its address, and that address holds only until
        // the vector grows again in the next round.
        out.positions.emplace_back();
        rec.Append(bytes.data(), bytes.size(), &out.positions.back());
    }
    rec.WaitWritten(5000);
    // Files gives paths; the part after the last slash is kept, so that the names can be compared
    // with those in the positions.
    for (const std::string& f : rec.Files()) out.files.push_back(f.substr(f.rfind('/') + 1));
    for (int n = 0; n < 25; ++n) {
        // Readings 0-6, 7-13 and 14-19 fill files 0 to 2, and 20-24 go to file 3. So reading 16 is
        // in file 2 at index 2, and reading 22 in file 3 at index 2. The order number counts the
        // files from 1.
        const int file = n < 20 ? n / 7 : 3;
        const std::uint32_t index = static_cast<std::uint32_t>(n < 20 ? n % 7 : n - 20);
        EXPECT_EQ(out.positions[static_cast<std::size_t>(n)].file, out.files.at(static_cast<std::size_t>(file)));
        EXPECT_EQ(out.positions[static_cast<std::size_t>(n)].index, index);
        EXPECT_EQ(out.positions[static_cast<std::size_t>(n)].order, static_cast<std::uint64_t>(file + 1));
    }
    return out;
}

// Collects the readings from the place given up to limit, which is itself left out; a default
// limit sets no end. Next adds to got, so the chunks join up by themselves.
std::vector<ReplayedReading> ReplayAll(const std::string& dir, RecordPosition from, const RecordPosition& limit,
                                       std::size_t chunk) {
    RecordingReplay replay(dir, std::move(from));
    std::vector<ReplayedReading> got;
    // The bound keeps a replay that never reports its end from hanging the test; 100 calls are far
    // more than the small recordings here need.
    for (int i = 0; i < 100; ++i) {
        const RecordingReplay::Result r = replay.Next(chunk, limit, got, nullptr);
        if (r.atEnd) break;
    }
    return got;
}

}  // namespace

TEST(RecordingOutbox, ReplaysRecordedReadingsInOrder) {
    ScratchDir dir;
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr)) * 1000000000;
    const Recorded rec = Record(dir.Path());
    ASSERT_EQ(rec.files.size(), 4u);
    EXPECT_EQ(ListRecordingFiles(dir.Path()), rec.files);

    // From the middle of the first file, in chunks of 4, over every file boundary.
    std::vector<ReplayedReading> got = ReplayAll(dir.Path(), rec.positions[3], {}, 4);
    // Readings 3 to 24. A chunk of 4 does not line up with files of 7, 7, 6 and 5 readings, so
    // chunks also end in the middle of a file.
    ASSERT_EQ(got.size(), 22u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].reading.cells, rec.readings[i + 3].cells) << i;
        EXPECT_EQ(got[i].position.file, rec.positions[i + 3].file) << i;
        EXPECT_EQ(got[i].position.index, rec.positions[i + 3].index) << i;
        // A second of slack on either side, because the clock is read here in whole seconds only.
        EXPECT_GE(got[i].reading.receivedNs, before - 1000000000);
        EXPECT_LE(got[i].reading.receivedNs, static_cast<std::int64_t>(std::time(nullptr) + 1) * 1000000000);
        if (i > 0) {
            EXPECT_GE(got[i].reading.receivedNs, got[i - 1].reading.receivedNs);
        }
    }

    // Up to a limit; from a marker whose file was removed (the next file on).
    got = ReplayAll(dir.Path(), rec.positions[0], rec.positions[16], 100);
    // Readings 0 to 15: the one at the limit is not handed out.
    EXPECT_EQ(got.size(), 16u);
    // A later start in the same file from where an earlier replay stopped: the same readings.
    {
        RecordingReplay first(dir.Path(), rec.positions[14]);
        std::vector<ReplayedReading> some;
        first.Next(2, {}, some, nullptr);
        RecordingReplay::Mark mark;
        ASSERT_TRUE(first.CursorMark(&mark));
        // Reading 14 is the first of its file, so after two readings the cursor stands at index 2.
        EXPECT_EQ(mark.position.index, 2u);
        RecordingReplay later(dir.Path(), rec.positions[18]);
        // The mark lies before the place asked for, at index 2 against 4 in the same file. It may
        // change where reading begins, but not what is handed out.
        later.Hint(mark);
        some.clear();
        later.Next(100, {}, some, nullptr);
        // Readings 18 to 24: the two left in this file and the five of the next.
        ASSERT_EQ(some.size(), 7u);
        EXPECT_EQ(some[0].reading.cells, rec.readings[18].cells);
        EXPECT_EQ(some[0].position.index, 4u);
    }
    // Takes away readings 7 to 13, and with them the place of reading 9, from which the next
    // replay starts. It has to go on at reading 14, the first of the following file, which leaves
    // 11.
    ASSERT_EQ(unlink((dir / rec.files[1]).c_str()), 0);
    got = ReplayAll(dir.Path(), rec.positions[9], {}, 100);
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got.front().reading.cells, rec.readings[14].cells);
}

TEST(RecordingOutbox, UnfinishedReadingWaits) {
    ScratchDir dir;
    const Recorded rec = Record(dir.Path());
    const std::string last = dir / rec.files.back();
    const Reading extra = MakeReading(99, 0);
    const std::string bytes = RecordedBytes(extra);
    // Half a reading at the end of the newest file: not yet a reading.
    {
        std::ofstream f(last, std::ios::app | std::ios::binary);
        // The stream is closed at the end of the block, so these bytes are in the file before the
        // replay looks at it.
        f << bytes.substr(0, 30);
    }
    RecordingReplay replay(dir.Path(), rec.positions[22]);
    std::vector<ReplayedReading> got;
    EXPECT_TRUE(replay.Next(100, {}, got, nullptr).atEnd);
    // Readings 22, 23 and 24; the piece after them is not handed out.
    ASSERT_EQ(got.size(), 3u);
    // Its rest arrives: the next call hands it out.
    {
        std::ofstream f(last, std::ios::app | std::ios::binary);
        f << bytes.substr(30);
    }
    got.clear();
    // The same replay goes on after atEnd: reaching the end is no final state, and the unfinished
    // reading was not skipped.
    replay.Next(100, {}, got, nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reading.cells, extra.cells);
    // The file held five readings, 20 to 24 at index 0 to 4, so the completed one is at index 5.
    EXPECT_EQ(got[0].position.index, 5u);
}

// Bytes on the line that split a cell (a ";" for the ":" of the time, or in
// a temperature) and a stray field between readings: the outbox reads the
// recording by the tag rule, as the window's loader does, so every later
// reading comes back whole and in its place.
TEST(RecordingOutbox, ASemicolonInAReplyMovesNoLaterReading) {
    ScratchDir dir;
    Recording::Config c;
    c.dir = dir.Path();
    c.log = [](const std::string&) {};
    std::vector<Reading> readings;
    std::vector<RecordPosition> told;
    {
        Recording rec(c);
        rec.StartLink();
        for (int n = 0; n < 12; ++n) {
            readings.push_back(MakeReading(n, 0));
            // The semicolon separates cells, so this is read back as "Time:12" and a field "00:03"
            // that belongs nowhere.
            if (n == 3) readings.back().cells[1] = "Time:12;00:03";
            if (n == 6) readings.back().cells[4] = "T3=+2;3.5C";
            // No field here has a tag, so the time of this reading comes back empty while its
            // other cells keep their places.
            if (n == 8) readings.back().cells[1] = ";;garbage;";
            const std::string bytes = RecordedBytes(readings.back());
            told.emplace_back();
            rec.Append(bytes.data(), bytes.size(), &told.back());
        }
        ASSERT_TRUE(rec.WaitWritten(5000));
    }
    const std::vector<std::string> files = ListRecordingFiles(dir.Path());
    ASSERT_EQ(files.size(), 1u);
    // Twelve readings in chunks of 5, so a chunk also ends between the damaged readings.
    const std::vector<ReplayedReading> got = ReplayAll(dir.Path(), {files[0], 0}, {}, 5);
    ASSERT_EQ(got.size(), readings.size());

    // The window's loader reads the same file into the same rows and cells.
    const std::string text = ReadFileText(dir / files[0]);
    int rows = 0;
    const std::vector<LoadedCell> loaded = ReadMeasurementText(text.data(), text.size(), &rows);
    ASSERT_EQ(rows, static_cast<int>(readings.size()));
    // Cells the loader does not report stay empty here, which is how the replay gives a missing
    // cell.
    std::vector<std::array<std::string, kFieldCount>> table(readings.size());
    for (const LoadedCell& cell : loaded)
        if (cell.row < rows) table[static_cast<std::size_t>(cell.row)][static_cast<std::size_t>(cell.column)] = cell.text;

    for (std::size_t i = 0; i < readings.size(); ++i) {
        // Adds i to the message of every check in the loop.
        SCOPED_TRACE(i);
        // The replay counts the same readings as the recording did when it was written: a split
        // cell makes neither an extra reading nor a lost one.
        EXPECT_EQ(got[i].position.index, i);
        EXPECT_EQ(told[i].index, i);
        std::array<std::string, kFieldCount> want = readings[i].cells;
        if (i == 3) want[1] = "Time:12";  // "00:03" carries no tag
        if (i == 6) want[4] = "T3=+2";
        if (i == 8) want[1] = "";
        EXPECT_EQ(got[i].reading.cells, want);
        EXPECT_EQ(got[i].reading.cells, table[i]);
    }

    // From a place in the middle: the same readings, found by the same rule.
    const std::vector<ReplayedReading> tail = ReplayAll(dir.Path(), told[7], {}, 100);
    // Readings 7 to 11. The damaged reading 8 lies between the two compared below, so the last one
    // shows that nothing moved after it.
    ASSERT_EQ(tail.size(), 5u);
    EXPECT_EQ(tail[0].reading.cells, readings[7].cells);
    EXPECT_EQ(tail[4].reading.cells, readings[11].cells);
}

// The local clock goes back an hour between two runs recording into one
// directory: the second run's file has the earlier name, yet it comes after
// the first one for every reader (the outbox, retention), and a marker in the
// first file replays the first file's rest, then the second file.
TEST(RecordingOutbox, FileOrderFollowsTheRecordingNotTheClock) {
    ScratchDir dir;
    Recording::Config c;
    c.dir = dir.Path();
    c.log = [](const std::string&) {};
    std::vector<Reading> readings;
    std::vector<RecordPosition> told;
    // In a POSIX zone the sign is turned round: CET-1 is an hour ahead of UTC and CET0 is UTC
    // itself. The second run therefore names its file by a local time one hour earlier.
    for (const char* zone : {"CET-1", "CET0"}) {
        SetZone(zone);
        // A new object in each round, so the second run starts on a directory that already holds
        // the first run's file.
        Recording rec(c);
        rec.StartLink();
        for (int k = 0; k < 5; ++k) {
            readings.push_back(MakeReading(static_cast<int>(readings.size()), 0));
            const std::string bytes = RecordedBytes(readings.back());
            told.emplace_back();
            rec.Append(bytes.data(), bytes.size(), &told.back());
        }
        ASSERT_TRUE(rec.WaitWritten(5000));
    }
    // The zone is the whole process's, so it is put back for whatever runs next.
    SetZone("Europe/Warsaw");
    const std::string first = told[0].file, second = told[5].file;
    // Makes sure that the names really are the wrong way round; otherwise the checks below would
    // pass with plain name order too.
    ASSERT_TRUE(RecordingFileBefore(second, first)) << first << " " << second;
    EXPECT_EQ(ListRecordingFiles(dir.Path()), (std::vector<std::string>{first, second}));
    // These positions come from Append and carry the file's order number, which outweighs the
    // names.
    EXPECT_LT(ComparePositions(told[4], told[5]), 0);

    // From a marker in the first file (as a marker file gives it: no number).
    std::vector<ReplayedReading> got = ReplayAll(dir.Path(), {first, 2}, {}, 3);
    // Three readings are left in the first file from index 2, and five follow in the second.
    ASSERT_EQ(got.size(), 8u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].reading.cells, readings[i + 2].cells) << i;

    // A marker naming a file the recordings do not hold: everything, oldest first, and a line saying so.
    RecordingReplay lost(dir.Path(), {"celsiva-20991231-235959.txt", 3});
    std::string error;
    got.clear();
    lost.Next(100, {}, got, &error);
    EXPECT_EQ(got.size(), 10u);
    EXPECT_NE(error.find("celsiva-20991231-235959.txt"), std::string::npos) << error;

    // Retention takes the file that began first.
    RecordingsConfig keep;
    keep.keepMb = 1;
    // truncate makes the file longer here. At 900 KiB each, the two together are over the 1 MB to
    // keep and one alone is under it, so exactly one has to go. By name order it would be the
    // second run's.
    ASSERT_EQ(truncate((dir / first).c_str(), 900 * 1024), 0);
    ASSERT_EQ(truncate((dir / second).c_str(), 900 * 1024), 0);
    const RetentionResult r = ApplyRetention(dir.Path(), "", std::time(nullptr), keep);
    EXPECT_EQ(r.deleted, (std::vector<std::string>{first}));
}
