// The configuration file: a full file read right, every kind of bad line
// named by file and line, the password warning, the places it is looked for,
// and the example file shipped with the package.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "core/config.h"
#include "logger/command_line.h"
#include "test_files.h"

namespace {

// Runs configuration texts through ParseConfigText, and files through LoadConfigFile, LoadConfig
// and LoadLoggerConfig, and compares the filled CelsivaConfig or the exact error. The tests of the
// parser work on strings in memory; those that load files write them into a ScratchDir of their
// own. The override and reload tests join the two sources: ParseCommandLine yields options, which
// ApplyCommandLine or LoadLoggerConfig lays over the file's settings. Two rules come back in
// several tests: an error names the file and line, and a failed load leaves the caller's settings
// as they were.
TEST(Config, FullFileSetsEverySetting) {
    // The text mixes what an editor may produce: a byte-order mark before a comment, CRLF lines
    // and then LF lines, both comment signs, blanks inside the section brackets and a key without
    // blanks round '='. Anything left over, such as a CR at the end of the port path, would show
    // in the comparisons. The keys port and keep_days stand in two sections each and must not
    // overwrite one another.
    const std::string text =
        "\xEF\xBB\xBF# the thermometer in the lab\r\n"
        "[link]\r\n"
        "port = /dev/serial/by-id/usb-FTDI_FT232R-if00-port0\r\n"
        "interval = 2.5\r\n"
        "name = Lab 1\r\n"
        "silent_after = 30\r\n"
        "[line_protocol]\n"
        "precision = ms\n"
        "; recordings\n"
        "  [ recordings ]  \n"
        "directory = /srv/celsiva\n"
        "keep_days = 30\n"
        "keep_mb=500\n"
        "[history]\n"
        "keep_days = 400\n"
        "[mqtt]\n"
        "host = broker.lan\n"
        "port = 8883\n"
        "client_id = lab-1\n"
        "device = lab\n"
        "discovery_prefix = ha\n"
        "tls_ca = /etc/ssl/ca.pem\n"
        "tls_cert = /etc/celsiva/c.pem\n"
        "tls_key = /etc/celsiva/c.key\n"
        "username = celsiva\n"
        "password = \" p#ss;word \"\n"
        "[alarms]\n"
        "quiet_seconds = 60\n"
        "command = /usr/local/bin/alarm --to lab\n"
        "[alarm.t8]\n"
        "high = 85\n"
        "low = -12.5\n"
        "hysteresis = 1\n"
        "missing_readings = 5\n";
    CelsivaConfig c;
    std::string error;
    ASSERT_TRUE(ParseConfigText(text, "lab.conf", c, error)) << error;
    EXPECT_EQ(c.link.port.kind, PortSetting::Kind::kPath);
    EXPECT_EQ(c.link.port.path, "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
    // The file gives seconds and the configuration holds whole milliseconds: 2.5 becomes 2500.
    EXPECT_EQ(c.link.intervalMs, 2500);
    EXPECT_EQ(c.link.name, "Lab 1");
    EXPECT_EQ(c.link.silentAfterSeconds, 30);
    EXPECT_EQ(c.lineProtocol.precision, TimePrecision::kMs);
    EXPECT_EQ(c.recordings.directory, "/srv/celsiva");
    EXPECT_EQ(c.recordings.keepDays, 30);
    EXPECT_EQ(c.recordings.keepMb, 500u);
    EXPECT_EQ(c.history.keepDays, 400);
    EXPECT_EQ(c.mqtt.host, "broker.lan");
    EXPECT_EQ(c.mqtt.port, 8883);
    EXPECT_EQ(c.mqtt.clientId, "lab-1");
    EXPECT_EQ(c.mqtt.device, "lab");
    EXPECT_EQ(c.mqtt.discoveryPrefix, "ha");
    EXPECT_EQ(c.mqtt.tlsCa, "/etc/ssl/ca.pem");
    EXPECT_EQ(c.mqtt.tlsCert, "/etc/celsiva/c.pem");
    EXPECT_EQ(c.mqtt.tlsKey, "/etc/celsiva/c.key");
    EXPECT_EQ(c.mqtt.username, "celsiva");
    // The quotes go but the blanks inside them stay, and neither '#' nor ';' starts a comment
    // within a value.
    EXPECT_EQ(c.mqtt.password, " p#ss;word ");
    EXPECT_EQ(c.alarms.quietSeconds, 60);
    EXPECT_EQ(c.alarms.command, "/usr/local/bin/alarm --to lab");
    // Sections count from t1 and the array from 0, so [alarm.t8] fills index 7. The seven sensors
    // before it must still have no upper limit.
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(c.sensorAlarms[i].high.has_value()) << i;
    EXPECT_EQ(c.sensorAlarms[7].high, 85.0);
    EXPECT_EQ(c.sensorAlarms[7].low, -12.5);
    EXPECT_EQ(c.sensorAlarms[7].hysteresis, 1.0);
    EXPECT_EQ(c.sensorAlarms[7].missingReadings, 5);
}

TEST(Config, HttpSection) {
    CelsivaConfig c;
    std::string error;
    ASSERT_TRUE(ParseConfigText("[http]\nlisten = [::]:8443\ntoken_file = /etc/celsiva/http-token\n"
                                "allow_anonymous = no\ntls_cert = /etc/celsiva/h.crt\ntls_key = /etc/celsiva/h.key\n",
                                "h.conf", c, error))
        << error;
    // The address is stored as written, with its brackets; splitting it into host and port is left
    // to whoever uses it.
    EXPECT_EQ(c.http.listen, "[::]:8443");
    EXPECT_EQ(c.http.tokenFile, "/etc/celsiva/http-token");
    EXPECT_FALSE(c.http.allowAnonymous);
    EXPECT_EQ(c.http.tlsCert, "/etc/celsiva/h.crt");
    EXPECT_EQ(c.http.tlsKey, "/etc/celsiva/h.key");
    CelsivaConfig d;
    // The second text goes into a configuration of its own, so the 'no' read above cannot carry
    // over.
    ASSERT_TRUE(ParseConfigText("[http]\nlisten = 0.0.0.0:8080\nallow_anonymous = yes\n", "h.conf", d, error)) << error;
    EXPECT_TRUE(d.http.allowAnonymous);
    CelsivaConfig none;
    EXPECT_TRUE(none.http.listen.empty());  // off unless asked
}

TEST(Config, EmptyFileKeepsTheDefaults) {
    CelsivaConfig c;
    std::string error;
    // A file that sets nothing is valid, not an error. What follows are therefore the settings the
    // logger has when nobody chooses any; a changed default has to be changed here too.
    ASSERT_TRUE(ParseConfigText("# nothing\n\n", "x.conf", c, error)) << error;
    EXPECT_EQ(c.link.port.kind, PortSetting::Kind::kSearch);
    EXPECT_EQ(c.link.intervalMs, 1000);
    EXPECT_EQ(c.recordings.keepDays, 0);
    EXPECT_EQ(c.recordings.keepMb, 0u);
    EXPECT_EQ(c.history.keepDays, 0);  // the tiers kept for ever
    EXPECT_TRUE(c.mqtt.host.empty());
    EXPECT_TRUE(c.link.name.empty());
    EXPECT_EQ(c.lineProtocol.precision, TimePrecision::kNs);
}

// When the link counts as silent: three intervals, at least 5 s; what the
// file sets; never at interval 0 unless it is set.
TEST(Config, SilentAfterFollowsTheInterval) {
    // Worked through: 1000 ms gives 3 * 1000 = 3000, raised to the least of 5000; 10000 ms gives
    // 30000. A silentAfterSeconds of 0 stands for 'not set', which the file cannot express as a
    // value because it refuses 0 there. A set value is taken as it is, even below the least: 2 s
    // gives 2000.
    const struct {
        int intervalMs, silentAfterSeconds, want;
    } cases[] = {{1000, 0, 5000}, {100, 0, 5000}, {10000, 0, 30000}, {0, 0, 0}, {0, 60, 60000}, {1000, 2, 2000}};
    for (const auto& c : cases) {
        LinkConfig link;
        link.intervalMs = c.intervalMs;
        link.silentAfterSeconds = c.silentAfterSeconds;
        EXPECT_EQ(SilentAfterMs(link), c.want) << c.intervalMs << " " << c.silentAfterSeconds;
    }
    // Blanks round the text are ignored but case is not: ' s ' is taken and 'NS' is refused. The
    // bytes C2 B5 are the micro sign in UTF-8, a second spelling of 'us'. For a refused text the
    // third column is not compared.
    const struct {
        const char* text;
        bool ok;
        TimePrecision want;
    } precisions[] = {{"ns", true, TimePrecision::kNs}, {"us", true, TimePrecision::kUs},
                      {"\xC2\xB5s", true, TimePrecision::kUs}, {"ms", true, TimePrecision::kMs},
                      {" s ", true, TimePrecision::kS}, {"h", false, TimePrecision::kNs}, {"", false, TimePrecision::kNs},
                      {"NS", false, TimePrecision::kNs}};
    for (const auto& p : precisions) {
        TimePrecision got = TimePrecision::kNs;
        std::string why;
        EXPECT_EQ(ParseTimePrecision(p.text, got, why), p.ok) << p.text;
        // The message quotes the text after trimming, which is why the expected one is built with
        // ConfigTrim.
        if (p.ok) EXPECT_EQ(got, p.want) << p.text;
        else EXPECT_EQ(why, "'" + ConfigTrim(p.text) + "' nie jest dokładnością czasu (znane: ns, us, ms, s)");
    }
}

TEST(Config, EveryBadLineIsNamedByFileAndLine) {
    using namespace std::string_literals;
    struct Case {
        // A std::string because two of the texts contain a NUL byte. They are written with the s
        // suffix, which keeps the length; as plain C strings they would end at that byte.
        std::string text;
        std::string message;  // the whole error
    };
    // Long values are quoted by their first 40 bytes and their full length. In '-' + 400 nines +
    // ',5' the sign is one of the 40, so 39 nines follow it, and the length is 1 + 400 + 2 = 403.
    // Bad UTF-8 is located by byte, counted from 1 at the start of the broken character: in 'lab'
    // followed by E2 82, which lacks its third byte, that is byte 4. An overlong form (C0 AF) and
    // a surrogate (ED A0 80) are refused as well.
    const Case cases[] = {
        {"[link\n", "t.conf:1: nagłówek sekcji musi kończyć się znakiem ']'"},
        {"# a comment\n[link]\nport COM3\n", "t.conf:3: oczekiwano '[sekcja]', 'klucz = wartość' lub komentarza, jest 'port COM3'"},
        {"[lnik]\n", "t.conf:1: nieznana sekcja [lnik] (znane: link, recordings, history, mqtt, line_protocol, prometheus, http, alarms, alarm.t1 ... alarm.t8, thermometer.NAZWA)"},
        {"[alarm.t9]\n", "t.conf:1: nieznana sekcja [alarm.t9] (znane: link, recordings, history, mqtt, line_protocol, prometheus, http, alarms, alarm.t1 ... alarm.t8, thermometer.NAZWA)"},
        {"[link]\nprot = COM3\n", "t.conf:2: nieznany klucz 'prot' w [link] (znane: port, interval, name, silent_after)"},
        {"[link]\nsilent_after = 0\n", "t.conf:2: silent_after: '0' jest poza zakresem (od 1 do 2678400)"},
        {"[recordings]\nkeep-days = 3\n", "t.conf:2: nieznany klucz 'keep-days' w [recordings] (znane: directory, keep_days, keep_mb)"},
        {"port = COM3\n", "t.conf:1: 'port' występuje przed pierwszą [sekcją]"},
        {"[link]\n= COM3\n", "t.conf:2: '= COM3' nie ma klucza przed '='"},
        {"[link]\nport = COM1\n\n[link]\nport = COM2\n", "t.conf:5: 'port' w [link] jest już ustawiony w wierszu 2"},
        {"[recordings]\nkeep_days = ten\n", "t.conf:2: keep_days: 'ten' nie jest liczbą całkowitą"},
        {"[recordings]\nkeep_days = -1\n", "t.conf:2: keep_days: '-1' nie jest liczbą całkowitą"},
        {"[recordings]\nkeep_days = 99999999999999999999999\n", "t.conf:2: keep_days: '99999999999999999999999' jest poza zakresem (od 0 do 36500)"},
        // [history] keep_days takes what [recordings] keep_days takes: whole days.
        {"[history]\nkeep_days = 1,5\n", "t.conf:2: keep_days: '1,5' nie jest liczbą całkowitą"},
        {"[history]\n\nkeep_days = 36501\n", "t.conf:3: keep_days: '36501' jest poza zakresem (od 0 do 36500)"},
        {"[history]\nkeep_mb = 10\n", "t.conf:2: nieznany klucz 'keep_mb' w [history] (znane: keep_days)"},
        {"[recordings]\ndirectory = recordings\n", "t.conf:2: directory: 'recordings' nie jest ścieżką bezwzględną"},
        {"[mqtt]\nport = 70000\n", "t.conf:2: port: '70000' jest poza zakresem (od 1 do 65535)"},
        {"[mqtt]\nport = 1883 # the default\n", "t.conf:2: port: '1883 # the default' nie jest liczbą całkowitą"},
        {"[mqtt]\nhost = mqtt://broker\n", "t.conf:2: host: 'mqtt://broker' nie jest nazwą ani adresem hosta"},
        {"[link]\ninterval = 0.05\n", "t.conf:2: interval: '0.05' nie jest odstępem: podaj sekundy, 0 (bez zapytań) lub od 0.1 do 86400, np. 2 albo 0.5"},
        {"[link]\ninterval = fast\n", "t.conf:2: interval: 'fast' nie jest odstępem: podaj sekundy, 0 (bez zapytań) lub od 0.1 do 86400, np. 2 albo 0.5"},
        {"[link]\nport = COM255\n", "t.conf:2: port: 'COM255' nie jest portem: podaj COM1 do COM254, ścieżkę urządzenia, np. /dev/ttyUSB0 lub /dev/serial/by-id/..., albo auto"},
        {"[link]\nport = ttyUSB0\n", "t.conf:2: port: 'ttyUSB0' nie jest portem: podaj COM1 do COM254, ścieżkę urządzenia, np. /dev/ttyUSB0 lub /dev/serial/by-id/..., albo auto"},
        {"[alarm.t1]\nlow = 1e3\n", "t.conf:2: low: '1e3' nie jest liczbą (np. -12.5)"},
        {"[alarm.t1]\nhigh = nan\n", "t.conf:2: high: 'nan' nie jest liczbą (np. -12.5)"},
        {"[alarm.t1]\nhigh = 20,5,1\n", "t.conf:2: high: '20,5,1' nie jest liczbą (np. -12.5)"},
        {"[alarm.t1]\nhigh = 20,\n", "t.conf:2: high: '20,' nie jest liczbą (np. -12.5)"},
        {"[alarm.t1]\nhigh = ,5\n", "t.conf:2: high: ',5' nie jest liczbą (np. -12.5)"},
        {"[alarm.t1]\nhigh = 2.0,5\n", "t.conf:2: high: '2.0,5' nie jest liczbą (np. -12.5)"},
        // Too long for a double: out of range, not 0.
        {"[alarm.t1]\nhigh = " + std::string(400, '9') + "\n",
         "t.conf:2: high: '" + std::string(40, '9') + "… (400 bajtów)' jest poza zakresem"},
        {"[alarm.t1]\nlow = -" + std::string(400, '9') + ",5\n",
         "t.conf:2: low: '-" + std::string(39, '9') + "… (403 bajtów)' jest poza zakresem"},
        {"[alarm.t1]\nhigh = 0." + std::string(400, '0') + "1\n",
         "t.conf:2: high: '0." + std::string(38, '0') + "… (403 bajtów)' jest poza zakresem"},
        {"[link]\ninterval = 0,05\n", "t.conf:2: interval: '0,05' nie jest odstępem: podaj sekundy, 0 (bez zapytań) lub od 0.1 do 86400, np. 2 albo 0.5"},
        // A NUL byte would cut the value where a library reads it.
        {"[mqtt]\npassword = ab\0cd\n"s, "t.conf:2: 'password': wartość zawiera bajt NUL (znak o kodzie 0); usuń go z pliku"},
        {"[mqtt]\n# a\0b\n"s, "t.conf:2: wiersz zawiera bajt NUL (znak o kodzie 0); usuń go z pliku"},
        // MQTT strings end at 65 535 bytes; the password is not shown.
        {"[mqtt]\nclient_id = " + std::string(70000, 'c') + "\n",
         "t.conf:2: client_id: '" + std::string(40, 'c') + "… (70000 bajtów)' jest za długi: MQTT przyjmuje najwyżej 65535 bajtów"},
        {"[mqtt]\npassword = " + std::string(65536, 'p') + "\n",
         "t.conf:2: password: hasło ma 65536 bajtów, a MQTT przyjmuje najwyżej 65535"},
        {"[alarm.t2]\nhysteresis = -1\n", "t.conf:2: hysteresis: '-1' jest poza zakresem"},
        {"[alarm.t3]\nhigh = 20\nlow = 30\n[link]\n", "t.conf:1: [alarm.t3]: low musi być mniejsze niż high"},
        {"[link]\n[alarm.t4]\nlow = 30\nhigh = 30\n", "t.conf:2: [alarm.t4]: low musi być mniejsze niż high"},
        // Topic parts and MQTT strings a broker would refuse on every connection.
        {"[mqtt]\ndiscovery_prefix = home/#\n", "t.conf:2: discovery_prefix: 'home/#' zawiera znak '#', który w MQTT jest symbolem wieloznacznym i nie może stać w nazwie tematu"},
        {"[mqtt]\n\ndiscovery_prefix = +\n", "t.conf:3: discovery_prefix: '+' zawiera znak '+', który w MQTT jest symbolem wieloznacznym i nie może stać w nazwie tematu"},
        {"[mqtt]\ndiscovery_prefix = ha\xff\n", "t.conf:2: discovery_prefix: wartość nie jest poprawnym tekstem UTF-8 (bajt 3)"},
        {"[mqtt]\ndiscovery_prefix = \xc0\xafha\n", "t.conf:2: discovery_prefix: wartość nie jest poprawnym tekstem UTF-8 (bajt 1)"},
        {"[mqtt]\ndiscovery_prefix = ha\x01x\n", "t.conf:2: discovery_prefix: wartość zawiera znak sterujący, który nie może stać w nazwie tematu MQTT"},
        {"[mqtt]\ndiscovery_prefix = /ha\n", "t.conf:2: discovery_prefix: '/ha' zaczyna się lub kończy znakiem '/' (pusty poziom tematu)"},
        {"[mqtt]\ndevice = lab\xe2\x82\n", "t.conf:2: device: wartość nie jest poprawnym tekstem UTF-8 (bajt 4)"},
        {"[mqtt]\nclient_id = \xed\xa0\x80\n", "t.conf:2: client_id: wartość nie jest poprawnym tekstem UTF-8 (bajt 1)"},
        {"[mqtt]\nusername = \xf5\x80\x80\x80\n", "t.conf:2: username: wartość nie jest poprawnym tekstem UTF-8 (bajt 1)"},
        // A client certificate without its key, or a key without its certificate.
        {"[mqtt]\nhost = b\ntls_cert = /etc/c.pem\n", "t.conf:3: tls_cert wymaga też tls_key (klucza prywatnego tego certyfikatu)"},
        {"[mqtt]\ntls_key = /etc/c.key\ntls_ca = /etc/ca.pem\n", "t.conf:2: tls_key wymaga też tls_cert (certyfikatu klienta do tego klucza)"},
        {"[http]\nlisten = 8080\n", "t.conf:2: listen: '8080' nie ma postaci ADRES:PORT (np. 127.0.0.1:8080, 0.0.0.0:8080, [::1]:8080)"},
        {"[http]\nlisten = ::1:8080\n", "t.conf:2: listen: '::1:8080' nie ma postaci ADRES:PORT (np. 127.0.0.1:8080, 0.0.0.0:8080, [::1]:8080)"},
        {"[http]\nlisten = 127.0.0.1:0\n", "t.conf:2: listen: '0' nie jest numerem portu (od 1 do 65535)"},
        {"[http]\nallow_anonymous = true\n", "t.conf:2: allow_anonymous: 'true' nie jest wartością yes ani no"},
        {"[http]\ntoken_file = token\n", "t.conf:2: token_file: 'token' nie jest ścieżką bezwzględną"},
        // Line numbers count CRLF lines and a leading byte-order mark as lines.
        {"\xEF\xBB\xBF[link]\r\n\r\nintervall = 1\r\n", "t.conf:3: nieznany klucz 'intervall' w [link] (znane: port, interval, name, silent_after)"},
    };
    for (const Case& c : cases) {
        // New for each case, so that neither a message nor a setting from the case before can make
        // this one pass.
        CelsivaConfig config;
        std::string error;
        // The text is cut to 80 bytes for the failure output, since some cases are more than 65
        // 000 bytes long.
        EXPECT_FALSE(ParseConfigText(c.text, "t.conf", config, error)) << c.text.substr(0, 80);
        EXPECT_EQ(error, c.message) << c.text.substr(0, 80);
    }
}

// A decimal comma is read as the point is, in every number (the window's
// alarm dialog writes commas); the longest MQTT string still fits.
TEST(Config, DecimalCommaIsReadAsThePoint) {
    // The client_id is just as long as allowed: an MQTT string carries its length in two bytes,
    // which end at 65535. One byte more is refused in the table above, for the password. '+30,5'
    // also shows that a leading plus sign is taken.
    const std::string text = "[link]\ninterval = 0,5\n[alarm.t2]\nlow = -12,25\nhigh = +30,5\nhysteresis = 0,5\n"
                             "[mqtt]\nclient_id = " + std::string(65535, 'c') + "\n";
    CelsivaConfig c;
    std::string error;
    ASSERT_TRUE(ParseConfigText(text, "t.conf", c, error)) << error;
    EXPECT_EQ(c.link.intervalMs, 500);
    // Exact comparison is right here, because -12.25, 30.5 and 0.5 are sums of powers of two and
    // have no rounding error as doubles.
    EXPECT_EQ(c.sensorAlarms[1].low, -12.25);
    EXPECT_EQ(c.sensorAlarms[1].high, 30.5);
    EXPECT_EQ(c.sensorAlarms[1].hysteresis, 0.5);
    EXPECT_EQ(c.mqtt.clientId.size(), 65535u);
    int ms = 0;
    std::string why;
    // The same parser called directly, without a section and a key around it: '2,25' has to give
    // 2250 ms.
    ASSERT_TRUE(ParseIntervalMs("2,25", ms, why)) << why;
    EXPECT_EQ(ms, 2250);
}

TEST(Config, TopicPartsInUtf8AreTaken) {
    CelsivaConfig c;
    std::string error;
    // C5 82 is a letter of two bytes and F0 9F 8C A1 a character of four, so both lengths pass the
    // UTF-8 check. A '/' between two levels is allowed; the table above refuses one at the start,
    // where it would make an empty level.
    ASSERT_TRUE(ParseConfigText("[mqtt]\ndiscovery_prefix = dom/automatyka-\xc5\x82\xf0\x9f\x8c\xa1\n"
                                "device = pracownia \xc5\x82\ntls_cert = /etc/c.pem\ntls_key = /etc/c.key\n",
                                "t.conf", c, error))
        << error;
    EXPECT_EQ(c.mqtt.discoveryPrefix, "dom/automatyka-\xc5\x82\xf0\x9f\x8c\xa1");
    // A certificate and its key need each other but not a CA file, so tls_ca may stay empty. The
    // paths are not opened at this stage; that they can be read is checked by LoadLoggerConfig,
    // tested further down.
    EXPECT_TRUE(c.mqtt.tlsCa.empty());
}

TEST(Config, BadFileLeavesTheSettingsAsTheyWere) {
    const ScratchDir scratch;
    const std::string& dir = scratch.Path();
    const std::string path = dir + "/celsiva.conf";
    WriteFile(path, "[link]\ninterval = 7\nport = COM0\n");
    CelsivaConfig c;
    // 3000 is neither the default of 1000 nor the file's 7000, so the last check can tell
    // untouched settings from ones reset or half loaded.
    c.link.intervalMs = 3000;
    const ConfigLoad load = LoadConfigFile(path, c);
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error, path + ":3: port: 'COM0' nie jest portem: podaj COM1 do COM254, ścieżkę urządzenia, np. "
                                 "/dev/ttyUSB0 lub /dev/serial/by-id/..., albo auto");
    EXPECT_EQ(c.link.intervalMs, 3000);
}

TEST(Config, PasswordReadableByOthersIsWarnedAbout) {
    const ScratchDir scratch;
    const std::string& dir = scratch.Path();
    const std::string path = dir + "/celsiva.conf";
    struct Case {
        const char* text;
        mode_t mode;
        bool warned;
    };
    // Read permission for the group or for the others is enough on its own, as 0640 and 0604 show.
    // A file without a password may be readable by all; it is the password that makes the mode
    // matter.
    const Case cases[] = {
        {"[mqtt]\npassword = secret\n", 0644, true},
        {"[mqtt]\npassword = secret\n", 0640, true},
        {"[mqtt]\npassword = secret\n", 0604, true},
        {"[mqtt]\npassword = secret\n", 0600, false},
        {"[mqtt]\nusername = lab\n", 0644, false},
        // One thermometer's own broker password is as secret.
        {"[thermometer.a.mqtt]\npassword = secret\n", 0644, true},
        {"[thermometer.a.mqtt]\npassword = secret\n", 0600, false},
    };
    for (const Case& c : cases) {
        WriteFile(path, c.text, c.mode);
        CelsivaConfig config;
        const ConfigLoad load = LoadConfigFile(path, config);
        // The load succeeds in all the cases: open permissions are worth a warning but do not keep
        // the logger from starting.
        ASSERT_TRUE(load.ok) << load.error;
        // Asserted, because warnings[0] is read next. The cases that expect none also fail on a
        // warning about something else.
        ASSERT_EQ(load.warnings.size(), c.warned ? 1u : 0u) << std::oct << c.mode;
        if (c.warned) {
            char mode[8];
            // The message shows the mode as chmod takes it, in four octal digits, such as 0640.
            // The cast is needed because %o reads an unsigned int and mode_t may be another type.
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_EQ(load.warnings[0], path + " zawiera hasło, a mogą go czytać inni (tryb " + mode +
                                            "); niech czyta go tylko właściciel: chmod 600 " + path);
        }
    }
}

TEST(Config, FileIsLookedForInTheUsualPlaces) {
    const ScratchDir scratch;
    const std::string& dir = scratch.Path();
    // Both variables lead into the scratch directory, so a configuration belonging to the user who
    // runs the tests cannot be found instead. They hold for the whole process, not for this test
    // alone.
    setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
    // The user's own file comes before the system-wide one. With a usable XDG_CONFIG_HOME the
    // directory under HOME is not in the list at all.
    EXPECT_EQ(DefaultConfigPaths(),
              (std::vector<std::string>{dir + "/xdg/celsiva/celsiva.conf", "/etc/celsiva/celsiva.conf"}));
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(DefaultConfigPaths()[0], dir + "/home/.config/celsiva/celsiva.conf");

    // mkdir creates one level at a time, so the parents have to come first.
    mkdir((dir + "/home").c_str(), 0700);
    mkdir((dir + "/home/.config").c_str(), 0700);
    mkdir((dir + "/home/.config/celsiva").c_str(), 0700);
    WriteFile(dir + "/home/.config/celsiva/celsiva.conf", "[link]\ninterval = 4\n");
    CelsivaConfig c;
    // An empty name means that no file was asked for, and the usual places are searched.
    // XDG_CONFIG_HOME still holds 'relative' here, so the file is found by way of HOME, and
    // load.path tells which one was taken.
    ConfigLoad load = LoadConfig("", c);
    ASSERT_TRUE(load.ok) << load.error;
    EXPECT_EQ(load.path, dir + "/home/.config/celsiva/celsiva.conf");
    EXPECT_EQ(c.link.intervalMs, 4000);

    // --config FILE: that file only, and it must be there.
    load = LoadConfig(dir + "/missing.conf", c);
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error, "nie można odczytać " + dir + "/missing.conf: No such file or directory");
    // Linux lets a directory be opened for reading and fails at the first read, so the kind of
    // file has to be checked for a message as clear as this one.
    load = LoadConfig(dir, c);
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error, "nie można odczytać " + dir + ": to nie jest zwykły plik");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);  // no writer: an open that waits would hang here
    load = LoadConfig(dir + "/fifo", c);
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error, "nie można odczytać " + dir + "/fifo: to nie jest zwykły plik");
    unsetenv("XDG_CONFIG_HOME");
}

TEST(Config, CommandLineOverridesTheFile) {
    CelsivaConfig c;
    std::string error;
    // The file sets a value for each thing the cases may override, and keep_days, which no case
    // touches.
    ASSERT_TRUE(ParseConfigText("[link]\nport = COM3\ninterval = 5\n[mqtt]\nhost = a.lan\nport = 8883\n"
                                "[recordings]\nkeep_days = 9\n",
                                "f.conf", c, error))
        << error;
    struct Case {
        std::vector<const char*> args;
        PortSetting port;
        int intervalMs;
        std::string mqttHost;
        int mqttPort;
    };
    // '--port=auto' is expected as a default PortSetting and '--interval=0' as 0: both must
    // replace COM3 and 5000 and not pass for options left out. An mqttPort of 0 means that none
    // was given.
    const Case cases[] = {
        {{}, {PortSetting::Kind::kCom, 3, ""}, 5000, "a.lan", 8883},
        {{"--port", "/dev/ttyUSB0"}, {PortSetting::Kind::kPath, 0, "/dev/ttyUSB0"}, 5000, "a.lan", 8883},
        {{"--port=auto", "--interval=0"}, {}, 0, "a.lan", 8883},
        // Another broker on the command line does not inherit the file's port.
        {{"--mqtt", "b.lan"}, {PortSetting::Kind::kCom, 3, ""}, 5000, "b.lan", 0},
        {{"--mqtt", "b.lan:1884"}, {PortSetting::Kind::kCom, 3, ""}, 5000, "b.lan", 1884},
    };
    for (const Case& k : cases) {
        std::vector<const char*> argv{"celsiva-logger"};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        const CommandLine cl = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(cl.action, CommandLineAction::kRun) << cl.error;
        // Each case works on a copy, so all of them start from the same settings read from the
        // file.
        CelsivaConfig merged = c;
        ApplyCommandLine(cl.options, merged);
        EXPECT_EQ(merged.link.port, k.port);
        EXPECT_EQ(merged.link.intervalMs, k.intervalMs);
        EXPECT_EQ(merged.mqtt.host, k.mqttHost);
        EXPECT_EQ(merged.mqtt.port, k.mqttPort);
        // Checks that applying the options leaves alone what they do not name.
        EXPECT_EQ(merged.recordings.keepDays, 9);
    }
}

// Every output is set in the file and overridden on the command line, by one
// table of keys: an option sets its key with the file's checks.
TEST(Config, EveryOutputIsSetInTheFileAndOverriddenOnTheCommandLine) {
    CelsivaConfig file;
    std::string error;
    // The three outputs are set here with values that differ from those in argv below, so it is
    // plain for each which source won.
    ASSERT_TRUE(ParseConfigText("[line_protocol]\nenabled = yes\nprecision = s\n[prometheus]\ntextfile = /a/c.prom\n"
                                "[http]\nlisten = 127.0.0.1:8080\n",
                                "f.conf", file, error))
        << error;
    EXPECT_TRUE(file.lineProtocol.enabled);
    EXPECT_EQ(file.prometheus.textfile, "/a/c.prom");
    CelsivaConfig none;
    EXPECT_FALSE(none.lineProtocol.enabled);  // off unless asked
    EXPECT_TRUE(none.prometheus.textfile.empty());
    const char* argv[] = {"celsiva-logger", "--precision", "ms", "--prometheus-textfile", "/b/c.prom",
                          "--http", "[::1]:9090", "--interval", "3"};
    // 9 is the program name and four options with a value each; it has to change together with
    // argv.
    const CommandLine cl = ParseCommandLine(9, argv);
    ASSERT_EQ(cl.action, CommandLineAction::kRun) << cl.error;
    CelsivaConfig merged = file;
    ApplyCommandLine(cl.options, merged);
    // '--precision' sets the precision and nothing else, so the output stays on because the file
    // says so.
    EXPECT_TRUE(merged.lineProtocol.enabled);
    EXPECT_EQ(merged.lineProtocol.precision, TimePrecision::kMs);
    EXPECT_EQ(merged.prometheus.textfile, "/b/c.prom");
    EXPECT_EQ(merged.http.listen, "[::1]:9090");
    EXPECT_EQ(merged.link.intervalMs, 3000);
    // Each option of the table is in the help text, and sets the key it names.
    for (const CommandLineKey& k : CommandLineKeys()) {
        // The blank after the name matters: without it an option would also be found inside a
        // longer one that begins the same way.
        EXPECT_NE(UsageText().find(std::string(k.option) + " "), std::string::npos) << k.option;
        CelsivaConfig scratch;
        std::string why;
        // The value starts with a control character, so the check belonging to each key has to
        // refuse it and say why. A key that takes free text would accept it and fail here, so one
        // added to the table needs a check of its own.
        EXPECT_FALSE(SetConfigKey(scratch, k.section, k.key, "\x01 no value of any key", why)) << k.option;
        EXPECT_FALSE(why.empty()) << k.option;
    }
    // Keeps the loop above from passing because the table is empty.
    EXPECT_GE(CommandLineKeys().size(), 4u);
    // An empty value is caught in two different places: '--prometheus-textfile=' gets the general
    // message about a missing value, '--http=' the one of the address check, which quotes the
    // empty text.
    const struct {
        std::vector<const char*> args;
        std::string error;
    } bad[] = {
        {{"--prometheus-textfile="}, "opcja '--prometheus-textfile' wymaga wartości"},
        {{"--http="}, "--http: '' nie ma postaci ADRES:PORT (np. 127.0.0.1:8080, 0.0.0.0:8080, [::1]:8080)"},
        {{"--precision", "h"}, "--precision: 'h' nie jest dokładnością czasu (znane: ns, us, ms, s)"},
    };
    for (const auto& b : bad) {
        std::vector<const char*> args{"celsiva-logger"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        const CommandLine c = ParseCommandLine(static_cast<int>(args.size()), args.data());
        EXPECT_EQ(c.action, CommandLineAction::kUsageError) << b.error;
        EXPECT_EQ(c.error, b.error);
    }
    // In the file a path has to be absolute. The command line is more lenient with --recordings,
    // where a relative path is taken from the start directory.
    EXPECT_FALSE(ParseConfigText("[prometheus]\ntextfile = c.prom\n", "t.conf", none, error));
    EXPECT_EQ(error, "t.conf:2: textfile: 'c.prom' nie jest ścieżką bezwzględną");
    // Switches are written as the words yes and no; other usual forms such as 1 and true are
    // refused, so a misspelt one cannot pass for 'no'.
    EXPECT_FALSE(ParseConfigText("[line_protocol]\nenabled = 1\n", "t.conf", none, error));
    EXPECT_EQ(error, "t.conf:2: enabled: '1' nie jest wartością yes ani no");
}

// Start and reload (SIGHUP): the file as it is now, the command line on top;
// a setting taken out of the file goes back to its default; a bad file keeps
// the running settings.
TEST(Config, ReloadReadsTheFileAgainUnderTheCommandLine) {
    const ScratchDir scratch;
    const std::string& dir = scratch.Path();
    const std::string path = dir + "/celsiva.conf";
    // The options are parsed once and used for the three loads below, as at a start followed by
    // two reloads.
    const char* argv[] = {"celsiva-logger", "--config", path.c_str(), "--port", "/dev/ttyUSB0"};
    const CommandLine cl = ParseCommandLine(5, argv);
    ASSERT_EQ(cl.action, CommandLineAction::kRun) << cl.error;

    WriteFile(path, "[link]\nport = COM3\ninterval = 5\n[recordings]\nkeep_days = 9\n");
    CelsivaConfig running;
    ConfigLoad load = LoadLoggerConfig(cl.options, running);
    ASSERT_TRUE(load.ok) << load.error;
    EXPECT_EQ(load.path, path);
    // The file's COM3 gives way to the command line, while the interval and keep_days, which have
    // no option here, come from the file.
    EXPECT_EQ(running.link.port, (PortSetting{PortSetting::Kind::kPath, 0, "/dev/ttyUSB0"}));
    EXPECT_EQ(running.link.intervalMs, 5000);
    EXPECT_EQ(running.recordings.keepDays, 9);

    // The new text leaves out keep_days, and running still holds 9 from the first load. The 0
    // expected below shows that a reload begins with the defaults and does not merge into the
    // settings it is handed.
    WriteFile(path, "[link]\ninterval = 7\n");
    load = LoadLoggerConfig(cl.options, running);
    ASSERT_TRUE(load.ok) << load.error;
    EXPECT_EQ(running.link.port.path, "/dev/ttyUSB0");
    EXPECT_EQ(running.link.intervalMs, 7000);
    EXPECT_EQ(running.recordings.keepDays, 0);

    WriteFile(path, "[link]\ninterval = 8\n[recordings]\nkeep_days = x\n");
    load = LoadLoggerConfig(cl.options, running);
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error, path + ":4: keep_days: 'x' nie jest liczbą całkowitą");
    EXPECT_EQ(running.link.intervalMs, 7000);
}

// A certificate or key file named for TLS that cannot be read stops the
// start (and a reload) with its line, instead of a library's riddle on every
// connection attempt; without a broker the TLS settings are not used.
TEST(Config, TlsFilesThatCannotBeReadAreNamedWithTheirLine) {
    const ScratchDir scratch;
    const std::string& dir = scratch.Path();
    const std::string path = dir + "/celsiva.conf";
    // One header line is enough, because the load checks that the file can be read and not what it
    // holds. The same file therefore serves as certificate and as key below.
    WriteFile(dir + "/ca.pem", "-----BEGIN CERTIFICATE-----\n");
    const char* argv[] = {"celsiva-logger", "--config", path.c_str()};
    const CommandLine cl = ParseCommandLine(3, argv);
    ASSERT_EQ(cl.action, CommandLineAction::kRun) << cl.error;
    const struct {
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {"[mqtt]\nhost = 127.0.0.1\ntls_ca = " + dir + "/ca.pem\n", ""},
        {"[mqtt]\nhost = 127.0.0.1\ntls_ca = " + dir + "/none.pem\n",
         path + ":3: tls_ca: nie można odczytać '" + dir + "/none.pem': nie ma takiego pliku"},
        {"[mqtt]\nhost = 127.0.0.1\ntls_ca = " + dir + "/ca.pem\n\ntls_key = " + dir + "\ntls_cert = " + dir + "/ca.pem\n",
         path + ":5: tls_key: nie można odczytać '" + dir + "': to nie jest zwykły plik"},
        {"[mqtt]\ntls_cert = " + dir + "/ca.pem/x\nhost = 127.0.0.1\ntls_key = " + dir + "/ca.pem\n",
         path + ":2: tls_cert: nie można odczytać '" + dir + "/ca.pem/x': nie ma takiego pliku"},
        {"[mqtt]\ntls_ca = " + dir + "/none.pem\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(path, c.text);
        CelsivaConfig config;
        // A marker that no text sets. A good load turns it into the default 1000, as the texts
        // name no interval; a failed one must leave 1234.
        config.link.intervalMs = 1234;
        const ConfigLoad load = LoadLoggerConfig(cl.options, config);
        EXPECT_EQ(load.ok, c.error.empty());
        EXPECT_EQ(load.error, c.error);
        EXPECT_EQ(config.link.intervalMs, c.error.empty() ? 1000 : 1234);  // a failed load leaves it
    }
}

// The example shipped with the package is accepted as it is, and again with
// every setting it shows commented out switched on, so that what it
// documents is what the parser takes.
TEST(Config, ExampleFileIsAcceptedWithEverySettingOn) {
    const std::string example = ReadFile(CELSIVA_PACKAGING_DIR "/celsiva.conf");
    // An empty text would pass the parser, as an empty file does, and the checks after it would
    // show nothing about the example.
    ASSERT_FALSE(example.empty());
    CelsivaConfig asShipped;
    std::string error;
    ASSERT_TRUE(ParseConfigText(example, "celsiva.conf", asShipped, error)) << error;

    // A setting counts as commented out when '#' is followed at once by 'key = value' (group 1) or
    // by a section header (group 2). '# text' with a blank stays a comment, so a new setting in
    // the example has to be written without that blank and with a blank on both sides of '='.
    const std::regex commentedSetting(R"(^#([a-z_]+ = .*)$|^#(\[[a-z0-9.]+\])$)");
    std::istringstream in(example);
    std::string line, on;
    int switchedOn = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, commentedSetting)) {
            // The match holds iterators into line, so the part is copied out by str() before line
            // is overwritten, and m is not used after that.
            line = m[1].matched ? m[1].str() : m[2].str();
            ++switchedOn;
        }
        // Lines that do not match are kept too, so a line number in a parse error is the same as
        // in the shipped file.
        on += line + "\n";
    }
    CelsivaConfig all;
    // The name given for the text tells an error of this second parse from one of the first.
    ASSERT_TRUE(ParseConfigText(on, "celsiva.conf (all on)", all, error)) << error;
    // Every key of every kind of section is shown.
    EXPECT_NE(all.link.port.kind, PortSetting::Kind::kSearch);
    // These comparisons are with the defaults, such as 0 for keep_days and keep_mb. The example
    // therefore has to show each of these keys with a value other than its default, or it looks as
    // if the key were missing.
    EXPECT_FALSE(all.recordings.directory.empty());
    EXPECT_NE(all.recordings.keepDays, 0);
    EXPECT_NE(all.recordings.keepMb, 0u);
    EXPECT_NE(all.history.keepDays, 0);
    // A new text setting has to be added to this list, or the example may leave it out unnoticed.
    for (const std::string* s : {&all.mqtt.host, &all.mqtt.clientId, &all.mqtt.device, &all.mqtt.discoveryPrefix,
                                 &all.mqtt.tlsCa, &all.mqtt.tlsCert, &all.mqtt.tlsKey, &all.mqtt.username,
                                 &all.mqtt.password, &all.alarms.command})
        EXPECT_FALSE(s->empty());
    EXPECT_NE(all.mqtt.port, 0);
    EXPECT_TRUE(all.lineProtocol.enabled);
    EXPECT_FALSE(all.prometheus.textfile.empty());
    // Index 0 is [alarm.t1], the sensor section the example has to show.
    EXPECT_TRUE(all.sensorAlarms[0].low.has_value());
    EXPECT_TRUE(all.sensorAlarms[0].high.has_value());
    EXPECT_NE(all.sensorAlarms[0].missingReadings, 0);
    // A least number, not the exact one, so the example can grow. It fails when the pattern stops
    // matching and the second parse would be no more than the first one again.
    EXPECT_GE(switchedOn, 20);
}

}  // namespace
