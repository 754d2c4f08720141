// The thermometers the logger runs: [thermometer.NAME] sections laid over
// the global settings, --port given more than once, today's one thermometer
// when there is neither, and every setting that would make two thermometers
// one (a name, a port, a device, a client id) refused with its place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "logger/command_line.h"
#include "test_files.h"

namespace {

// What one start of the logger with a given file and command line yields. Load writes the file,
// parses the arguments and then lays both together, and a refusal from either step ends up in
// load.ok and load.error, so a test looks in one place whichever step objected. The global
// settings and the list of thermometers are kept side by side because the tests check that a
// thermometer's own keys do not leak back into the global ones. After a refused command line both
// are still as constructed.
struct Loaded {
    ConfigLoad load;
    CelsivaConfig config;
    std::vector<ThermometerConfig> thermometers;
};

// The file (written as t.conf in dir) under the command line args.
Loaded Load(const std::string& dir, const std::string& text, std::vector<std::string> args = {}) {
    // The name is the same on each call, so a second Load in one test overwrites the first file.
    // The path also shows up in the expected texts, as in dir/t.conf:15.
    const std::string path = dir + "/t.conf";
    WriteFile(path, text);
    // Put in front of the case's own arguments, with the program's name first because argv[0] is
    // not an option.
    args.insert(args.begin(), {"celsiva-logger", "--config", path});
    // These pointers point into the strings of args, so args must not change from here on; an
    // insertion could move the strings and leave argv dangling.
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    Loaded out;
    // Unlike main's argv this array has no null pointer after the last argument, so only the count
    // marks its end.
    const CommandLine cl = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    // Anything but a run counts as a failed load and carries the parser's own message. That lets
    // the table of refusals hold command line cases and file cases alike. The file is not loaded
    // then.
    if (cl.action != CommandLineAction::kRun) {
        out.load.ok = false;
        out.load.error = cl.error;
        return out;
    }
    // The options go in together with the file, as the command line has the last word over both
    // the global keys and a thermometer's own.
    out.load = LoadLoggerConfig(cl.options, out.config, &out.thermometers);
    return out;
}

// The middle field is the COM number, unused for a path and therefore 0; a COM port is the
// reverse, {kCom, 34, ""}.
PortSetting Path(const std::string& p) { return PortSetting{PortSetting::Kind::kPath, 0, p}; }

// The two sections are opposites: one sets nothing but its port and shows what is inherited, the
// other overrides some keys in several sections and shows that the rest of those sections still
// comes from the global ones.
TEST(Thermometers, SectionsLayTheirOwnKeysOverTheGlobalOnes) {
    const ScratchDir scratch;
    const Loaded l = Load(scratch.Path(),
                          "[link]\ninterval = 5\nsilent_after = 40\n"
                          "[alarms]\nquiet_seconds = 60\ncommand = /bin/alarm\n"
                          "[alarm.t1]\nhigh = 30\n"
                          "[mqtt]\nhost = broker.lan\n"
                          "[line_protocol]\nprecision = ms\n"
                          "[thermometer.greenhouse]\nport = /dev/ttyUSB0\n"
                          "[thermometer.server-room]\nport = COM34\ninterval = 0,5\n"
                          "[thermometer.server-room.alarms]\nquiet_seconds = 10\n"
                          "[thermometer.server-room.alarm.t1]\nlow = 10\n"
                          "[thermometer.server-room.alarm.t2]\nhigh = 45\n"
                          "[thermometer.server-room.mqtt]\nhost = other.lan\nport = 8883\n"
                          "[thermometer.server-room.line_protocol]\nprecision = s\n");
    ASSERT_TRUE(l.load.ok) << l.load.error;
    // Fatal on purpose, since the references below index the list. The order is that of the
    // sections in the file.
    ASSERT_EQ(l.thermometers.size(), 2u);
    const ThermometerConfig& g = l.thermometers[0];
    const ThermometerConfig& s = l.thermometers[1];
    EXPECT_EQ(g.name, "greenhouse");
    EXPECT_EQ(s.name, "server-room");
    EXPECT_EQ(g.config.link.name, "greenhouse");  // its device id in every output
    EXPECT_EQ(s.config.link.name, "server-room");
    EXPECT_EQ(g.RecordingsDir("/srv/rec"), "/srv/rec/greenhouse");
    EXPECT_EQ(s.RecordingsDir("/srv/rec"), "/srv/rec/server-room");
    EXPECT_EQ(g.logPrefix, "greenhouse: ");
    EXPECT_EQ(s.where, scratch.Path() + "/t.conf:15");
    // The greenhouse has only its port; everything else is the global settings.
    EXPECT_EQ(g.config.link.port, Path("/dev/ttyUSB0"));
    // The file gives seconds and the setting holds milliseconds: interval = 5 becomes 5000.
    EXPECT_EQ(g.config.link.intervalMs, 5000);
    EXPECT_EQ(g.config.link.silentAfterSeconds, 40);
    EXPECT_EQ(g.config.alarms.quietSeconds, 60);
    // Sensors count from t1 in the file and from 0 here, so [alarm.t1] is sensorAlarms[0].
    EXPECT_EQ(g.config.sensorAlarms[0].high, 30.0);
    EXPECT_FALSE(g.config.sensorAlarms[0].low.has_value());
    EXPECT_EQ(g.config.mqtt.host, "broker.lan");
    EXPECT_EQ(g.config.lineProtocol.precision, TimePrecision::kMs);
    // The server room's own keys win, key by key.
    EXPECT_EQ(s.config.link.port, (PortSetting{PortSetting::Kind::kCom, 34, ""}));
    // Written as 0,5 in the file: a decimal comma is accepted, and half a second becomes 500 ms.
    EXPECT_EQ(s.config.link.intervalMs, 500);
    EXPECT_EQ(s.config.link.silentAfterSeconds, 40);
    EXPECT_EQ(s.config.alarms.quietSeconds, 10);
    // The server room has an alarms section of its own, yet without a command in it. The global
    // command surviving shows that a section is merged, not replaced.
    EXPECT_EQ(s.config.alarms.command, "/bin/alarm");
    // One sensor's limits come from two places here: low = 10 from the thermometer's own section,
    // high = 30 from the global [alarm.t1].
    EXPECT_EQ(s.config.sensorAlarms[0].low, 10.0);
    EXPECT_EQ(s.config.sensorAlarms[0].high, 30.0);
    EXPECT_EQ(s.config.sensorAlarms[1].high, 45.0);
    EXPECT_EQ(s.config.mqtt.host, "other.lan");
    EXPECT_EQ(s.config.mqtt.port, 8883);
    EXPECT_EQ(s.config.lineProtocol.precision, TimePrecision::kS);
    // The global settings themselves are left as the file has them.
    EXPECT_EQ(l.config.link.intervalMs, 5000);
    // The limit for t2 was set only in the server room's section, so it must not appear in the
    // global settings.
    EXPECT_FALSE(l.config.sensorAlarms[1].high.has_value());
}

// Without [thermometer.*] and with at most one bare --port: today's one
// thermometer, with today's name, directory and settings.
TEST(Thermometers, WithoutSectionsTheOneThermometerIsTodays) {
    const ScratchDir scratch;
    const struct {
        std::string text;
        std::vector<std::string> args;
        // The port expected in the end. A default PortSetting{} means auto: it is expected both
        // when no port is given anywhere and when --port auto overrides the file's COM3.
        PortSetting port;
    } cases[] = {
        {"", {}, PortSetting{}},
        {"[link]\nport = COM3\nname = lab\n", {}, PortSetting{PortSetting::Kind::kCom, 3, ""}},
        {"[link]\nport = COM3\n", {"--port", "/dev/ttyACM0"}, Path("/dev/ttyACM0")},
        {"[link]\nport = COM3\n", {"--port", "auto"}, PortSetting{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Loaded l = Load(scratch.Path(), c.text, c.args);
        ASSERT_TRUE(l.load.ok) << l.load.error;
        ASSERT_EQ(l.thermometers.size(), 1u);
        const ThermometerConfig& t = l.thermometers[0];
        // An empty name marks the one unnamed thermometer, and it goes with an empty log prefix
        // and recordings placed directly in the given directory, without a subdirectory.
        EXPECT_EQ(t.name, "");
        EXPECT_EQ(t.logPrefix, "");
        EXPECT_EQ(t.RecordingsDir("/srv/rec"), "/srv/rec");
        EXPECT_EQ(t.config.link.port, c.port);
        // A single bare --port changes the global setting as well, so both copies have to agree.
        EXPECT_EQ(l.config.link.port, c.port);
        // The device id is separate from the thermometer's name: with name = lab in [link] the id
        // is kept while t.name stays empty.
        EXPECT_EQ(t.config.link.name, l.config.link.name);
        EXPECT_EQ(t.config.link.intervalMs, 1000);
    }
}

// Three ways to write the option: a bare path, NAME=PORT joined to the option by another '=', and
// a long by-id path. Bare ports are named after the last part of their path.
TEST(Thermometers, PortGivenMoreThanOnceMakesOneEach) {
    const ScratchDir scratch;
    const Loaded l = Load(scratch.Path(), "[link]\ninterval = 5\n[mqtt]\nhost = broker.lan\n",
                          {"--port", "/dev/ttyUSB0", "--port=cellar=COM34", "--port",
                           "/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0", "--interval", "2"});
    ASSERT_TRUE(l.load.ok) << l.load.error;
    ASSERT_EQ(l.thermometers.size(), 3u);
    const ThermometerConfig& usb = l.thermometers[0];
    const ThermometerConfig& cellar = l.thermometers[1];
    const ThermometerConfig& byId = l.thermometers[2];
    EXPECT_EQ(usb.name, "ttyUSB0");
    EXPECT_EQ(cellar.name, "cellar");
    EXPECT_EQ(byId.name, "usb-FTDI_FT232R_A1B2-if00-port0");
    EXPECT_EQ(usb.config.link.port, Path("/dev/ttyUSB0"));
    EXPECT_EQ(cellar.config.link.port, (PortSetting{PortSetting::Kind::kCom, 34, ""}));
    EXPECT_EQ(usb.RecordingsDir("/r"), "/r/ttyUSB0");
    EXPECT_EQ(cellar.logPrefix, "cellar: ");
    // A bare port keeps its adapter's id, as the one thermometer does; a named one is its name.
    EXPECT_EQ(usb.config.link.name, "");
    EXPECT_EQ(cellar.config.link.name, "cellar");
    for (const ThermometerConfig& t : l.thermometers) {
        EXPECT_EQ(t.config.link.intervalMs, 2000) << t.name;  // the command line over the file
        EXPECT_EQ(t.config.mqtt.host, "broker.lan") << t.name;
        // There is no line of a file to point at, so the option itself is the place, and refusals
        // of such thermometers begin with it.
        EXPECT_EQ(t.where, "--port");
    }
    // Each has a textfile of its own: beside the shared one, or its own section's.
    const Loaded prom = Load(scratch.Path(),
                             "[prometheus]\ntextfile = /var/lib/node/celsiva.prom\n"
                             "[thermometer.a]\nport = COM1\n[thermometer.b]\nport = COM2\n"
                             "[thermometer.c]\nport = COM3\n[thermometer.c.prometheus]\ntextfile = /srv/c\n");
    ASSERT_TRUE(prom.load.ok) << prom.load.error;
    // The name goes in before the extension, so celsiva.prom becomes celsiva-a.prom. Thermometer c
    // names its own file, which is taken as written.
    EXPECT_EQ(prom.thermometers.at(0).config.prometheus.textfile, "/var/lib/node/celsiva-a.prom");
    EXPECT_EQ(prom.thermometers.at(1).config.prometheus.textfile, "/var/lib/node/celsiva-b.prom");
    EXPECT_EQ(prom.thermometers.at(2).config.prometheus.textfile, "/srv/c");
    const Loaded promLine = Load(scratch.Path(), "", {"--port", "COM1", "--port", "COM2", "--output", "line-protocol",
                                                     "--prometheus-textfile", "/x/y"});
    ASSERT_TRUE(promLine.load.ok) << promLine.load.error;
    // Without an extension the name is simply appended: /x/y becomes /x/y-COM2.
    EXPECT_EQ(promLine.thermometers.at(1).config.prometheus.textfile, "/x/y-COM2");
    EXPECT_TRUE(promLine.thermometers.at(1).config.lineProtocol.enabled);
    // The command line wins over a thermometer's own key too.
    const Loaded over = Load(scratch.Path(), "[thermometer.a]\nport = COM1\ninterval = 9\n", {"--interval", "3"});
    ASSERT_TRUE(over.load.ok) << over.load.error;
    EXPECT_EQ(over.thermometers.at(0).config.link.intervalMs, 3000);
    // One named --port is one named thermometer.
    const Loaded one = Load(scratch.Path(), "", {"--port", "lab=/dev/ttyUSB1"});
    ASSERT_TRUE(one.load.ok) << one.load.error;
    ASSERT_EQ(one.thermometers.size(), 1u);
    // A name makes the difference even for a single port: recordings go to a subdirectory, which a
    // single bare --port does not get.
    EXPECT_EQ(one.thermometers[0].RecordingsDir("/r"), "/r/lab");
    EXPECT_EQ(one.thermometers[0].config.link.name, "lab");
}

// Some refusals arise only after merging. Two sections without a port both inherit COM5 from
// [link] and collide; a global high = 20 and a section's low = 25 are each fine alone but
// contradict each other together, so the error points at the thermometer's header instead of a
// key.
TEST(Thermometers, WhatWouldMakeTwoThermometersOneIsRefused) {
    const ScratchDir scratch;
    const std::string& dir = scratch.Path();
    const std::string f = dir + "/t.conf:";
    // A second name for a device that exists on the machine, so that the duplicate can only be
    // found by following the link, not by comparing the two paths as text.
    ASSERT_EQ(symlink("/dev/null", (dir + "/by-id").c_str()), 0);
    const struct {
        std::string text;
        std::vector<std::string> args;
        // The whole message is compared, so a change to its wording, or to the lists of known keys
        // and sections in it, has to be made here too.
        std::string error;
    } cases[] = {
        {"[thermometer.a b]\n", {},
         f + "1: [thermometer.a b]: 'a b' nie może być nazwą termometru: od 1 do 64 liter a-z, A-Z, cyfr, '-' i '_', "
             "na początku i na końcu litera lub cyfra"},
        {"[thermometer.-a]\n", {},
         f + "1: [thermometer.-a]: '-a' nie może być nazwą termometru: od 1 do 64 liter a-z, A-Z, cyfr, '-' i '_', "
             "na początku i na końcu litera lub cyfra"},
        {"[thermometer.]\n", {},
         f + "1: [thermometer.]: '' nie może być nazwą termometru: od 1 do 64 liter a-z, A-Z, cyfr, '-' i '_', "
             "na początku i na końcu litera lub cyfra"},
        {"", {"--port", "a/b=COM1"},
         "--port: 'a/b' nie może być nazwą termometru: od 1 do 64 liter a-z, A-Z, cyfr, '-' i '_', na początku i na "
         "końcu litera lub cyfra"},
        {"[thermometer.Lab]\nport = COM1\n[thermometer.lab]\nport = COM2\n", {},
         f + "3: [thermometer.lab]: nazwa lab powtarza nazwę Lab (" + f +
             "1); nazwy muszą się różnić nie tylko wielkością liter i liczbą znaków '_'"},
        {"", {"--port", "/dev/a/ttyS0", "--port", "/dev/b/ttyS0"},
         "--port: [thermometer.ttyS0]: nazwa ttyS0 powtarza nazwę ttyS0 (--port); nazwy muszą się różnić nie tylko "
         "wielkością liter i liczbą znaków '_'"},
        {"[thermometer.a]\nport = COM1\n[thermometer.b]\nport = com1\n", {},
         f + "3: [thermometer.b]: port COM1 ma już termometr a (" + f + "1)"},
        // Two names of one adapter are one port.
        {"[thermometer.a]\nport = /dev/null\n[thermometer.b]\nport = " + dir + "/by-id\n", {},
         f + "3: [thermometer.b]: port " + dir + "/by-id ma już termometr a (" + f + "1)"},
        {"[link]\nport = COM5\n[thermometer.a]\n[thermometer.b]\n", {},
         f + "4: [thermometer.b]: port COM5 ma już termometr a (" + f + "3)"},
        {"[thermometer.a]\nport = COM1\n[thermometer.b]\n", {},
         f + "3: [thermometer.b]: port = auto (wyszukiwanie) działa tylko przy jednym termometrze; przy kilku każdy "
             "podaje swój port"},
        {"", {"--port", "COM1", "--port", "auto"},
         "--port: [thermometer.auto]: port = auto (wyszukiwanie) działa tylko przy jednym termometrze; przy kilku "
         "każdy podaje swój port"},
        {"[thermometer.a]\nport = COM1\n", {"--port", "COM2"},
         "--port: plik " + dir + "/t.conf określa termometry w sekcjach [thermometer.NAZWA]; ich porty ustawia się "
                                 "tam (port = ...), a nie w wierszu poleceń"},
        {"[link]\nname = lab\n[thermometer.a]\nport = COM1\n", {},
         f + "2: [link] name: przy sekcjach [thermometer.NAZWA] (albo kilku --port) każdy termometr ma własną nazwę; "
             "usuń ten klucz"},
        {"[mqtt]\ndevice = lab\n", {"--port", "COM1", "--port", "COM2"},
         f + "2: [mqtt] device: przy sekcjach [thermometer.NAZWA] (albo kilku --port) każdy termometr ma własną "
             "nazwę; usuń ten klucz"},
        {"[mqtt]\nhost = b.lan\nclient_id = lab\n[thermometer.a]\nport = COM1\n[thermometer.b]\nport = COM2\n", {},
         f + "6: [thermometer.b]: client_id 'lab' ma też termometr a (" + f +
             "4) na tym samym brokerze, który rozłączałby ich na zmianę; ustaw client_id w [thermometer.NAZWA.mqtt] "
             "albo usuń go z [mqtt]"},
        {"[alarm.t3]\nhigh = 20\n[thermometer.a]\nport = COM1\n[thermometer.a.alarm.t3]\nlow = 25\n", {},
         f + "3: [thermometer.a]: alarm.t3: low musi być mniejsze niż high"},
        {"[thermometer.a.recordings]\n", {},
         f + "1: nieznana sekcja [thermometer.a.recordings] (termometr ma własne: [thermometer.a] oraz "
             "[thermometer.a.X], gdzie X to alarms, alarm.t1 ... alarm.t8, mqtt, line_protocol, prometheus)"},
        {"[thermometer.a]\nname = b\n", {},
         f + "2: 'name' w [thermometer.a]: nazwą termometru we wszystkich wyjściach jest a z nagłówka [thermometer.a]"},
        {"[thermometer.a.mqtt]\ndevice = b\n", {},
         f + "2: 'device' w [thermometer.a.mqtt]: nazwą termometru we wszystkich wyjściach jest a z nagłówka "
             "[thermometer.a]"},
        {"[thermometer.a]\nkeep_days = 3\n", {},
         f + "2: nieznany klucz 'keep_days' w [thermometer.a] (znane: port, interval, silent_after)"},
        {"[thermometer.a]\ninterval = fast\n", {},
         f + "2: interval: 'fast' nie jest odstępem: podaj sekundy, 0 (bez zapytań) lub od 0.1 do 86400, np. 2 albo 0.5"},
        {"[thermometer.a]\nport = COM1\n\n[thermometer.a]\nport = COM2\n", {},
         f + "5: 'port' w [thermometer.a] jest już ustawiony w wierszu 2"},
        {"[thermometer.a.mqtt]\nhost = b.lan\ntls_cert = /etc/c.pem\n", {},
         f + "1: [thermometer.a]: tls_cert wymaga też tls_key (klucza prywatnego tego certyfikatu)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Loaded l = Load(dir, c.text, c.args);
        EXPECT_FALSE(l.load.ok);
        EXPECT_EQ(l.load.error, c.error);
        // A refusal leaves no partial list, even where the first thermometer was valid and only
        // the second was at fault.
        EXPECT_TRUE(l.thermometers.empty());
    }
}

// Only the last part of a path counts, which is why ports in different directories can end up with
// the same name. The result must suit the rules for names: in "odd name." the space turns into '_'
// and the final dot disappears, giving odd_name, while "..." leaves nothing and gives an empty
// name.
TEST(Thermometers, NameFromThePort) {
    const struct {
        PortSetting port;
        std::string name;
    } cases[] = {{Path("/dev/ttyUSB0"), "ttyUSB0"},
                 {PortSetting{PortSetting::Kind::kCom, 7, ""}, "COM7"},
                 {Path("/dev/pts/3"), "3"},
                 {Path("/dev/odd name."), "odd_name"},
                 {Path("/dev/..."), ""}};
    for (const auto& c : cases) EXPECT_EQ(ThermometerNameFromPort(c.port), c.name) << c.port.path;
}

}  // namespace
