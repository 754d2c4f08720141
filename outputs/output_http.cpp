/*
 * Serves the web pages and a read-only API through libmicrohttpd, on one thread of the library's.
 * HttpOutput's callbacks update one State under its mutex and push readings, link changes and
 * alarms as text into a ring of numbered events; Handle answers requests from that State, the
 * history store or the recordings directories. An event stream copies what the ring holds past its
 * own position and is suspended once it has caught up, until ResumeStreams or the ticker thread
 * puts it back. Connections are resumed with the mutex released, and Stop resumes those still
 * suspended before it stops the library.
 */
#include "outputs/output_http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "outputs/output_libraries.h"
#include "core/alarms.h"
#include "core/history_store.h"
#include "core/local_time.h"
#include "core/retention.h"
#include "outputs/http_resources.h"
#include "outputs/output_prometheus.h"
#include "outputs/reading_text.h"
#include "outputs/recording_csv.h"

namespace {

const char kCookieName[] = "celsiva_token";
// One list serves all the thermometers, so the limit is for them together and not for each.
constexpr std::size_t kRecentAlarms = 200;
constexpr int kMaxPoints = 10000;

bool IsLoopback(const ListenAddress& a) {
    if (a.ipv6) {
        in6_addr addr{};
        return inet_pton(AF_INET6, a.host.c_str(), &addr) == 1 && IN6_IS_ADDR_LOOPBACK(&addr);
    }
    in_addr addr{};
    return inet_pton(AF_INET, a.host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// Reads in pieces of up to 4096 bytes and stops after the one that takes the total past 1 MiB. If
// the file cannot be opened, out keeps its old content and why gets the reason.
bool ReadWholeFile(const std::string& path, std::string* out, std::string* why) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    out->clear();
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out->append(buf, n);
        if (out->size() > (1u << 20)) break;  // a token or a certificate, not a disk image
    }
    std::fclose(f);
    return true;
}

bool SameSecret(const std::string& a, const std::string& b) {
    // Time independent of where they differ.
    if (a.size() != b.size() || b.empty()) return false;
    // XOR leaves bits for a byte that differs and OR keeps them to the end, so diff is 0 when all
    // bytes agree. There is no early way out of the loop, which is what keeps its length the same
    // for any two texts of this size.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void AppendTime(std::string& out, std::int64_t ms) {
    out.append("{\"ms\":").append(std::to_string(ms)).append(",\"iso\":\"");
    out.append(IsoTime(ms * 1000000)).append("\"}");
}

// Quotes and backslashes get a backslash, and control bytes become four-digit escapes, 000a for a
// newline. The cast to unsigned keeps the bytes of multi-byte UTF-8 characters, which are negative
// in a signed char, out of that branch, so they pass unchanged.
void AppendJsonText(std::string& out, const std::string& utf8) {
    out.push_back('"');
    for (const char c : utf8) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out.append(buf);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// JSON has no NaN and no infinity; writing them as they are would make the whole answer unreadable
// to a parser.
void AppendNumberOrNull(std::string& out, double v) {
    if (std::isfinite(v)) AppendNumber(out, v);
    else out.append("null");
}

// thermometer: named with several thermometers, nullptr with one.
void AppendAlarm(std::string& out, const AlarmEvent& e, const std::string* thermometer) {
    out.push_back('{');
    if (thermometer != nullptr) {
        out.append("\"thermometer\":");
        AppendJsonText(out, *thermometer);
        out.push_back(',');
    }
    out.append("\"active\":").append(e.active ? "true" : "false");
    out.append(",\"kind\":\"").append(AlarmKindName(e.kind)).append("\"");
    // Sensor 0 stands for the link itself; sensor 3 is written as t3.
    out.append(",\"sensor\":\"").append(e.sensor == 0 ? std::string("link") : "t" + std::to_string(e.sensor)).append("\"");
    out.append(",\"value\":");
    AppendNumberOrNull(out, e.value);
    out.append(",\"limit\":");
    AppendNumberOrNull(out, e.limit);
    out.append(",\"text\":");
    AppendJsonText(out, AlarmEventHeadline(e));
    out.append(",\"time\":");
    AppendTime(out, e.timeNs / 1000000);
    out.append("}");
}

struct RecordingEntry {
    std::string name;
    std::int64_t bytes = 0;
    std::int64_t modifiedMs = 0;
};

// The recordings the directory holds: regular files with recording names,
// newest first. Nothing else in the directory is ever listed or served.
std::vector<RecordingEntry> ListRecordings(const std::string& dir) {
    std::vector<RecordingEntry> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    const int fd = dirfd(d);
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!IsRecordingFileName(name)) continue;
        struct stat st {};
        // Looked up relative to the open directory and without following symbolic links, so a link
        // that bears a recording's name fails the regular file test and is left out. A file that
        // vanished since readdir is skipped in the same way.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({name, static_cast<std::int64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000});
    }
    closedir(d);
    // Names are compared, not modification times, so a file that is touched later keeps its place
    // in the list.
    std::sort(out.begin(), out.end(), [](const RecordingEntry& a, const RecordingEntry& b) { return a.name > b.name; });
    return out;
}

}  // namespace

// Stops at the first thing wrong and describes it in error, which is left alone on success. An
// empty listen passes without a look at the other settings. Start runs the same checks before it
// opens any file.
bool CheckHttpConfig(const HttpConfig& config, std::string* error) {
    if (config.listen.empty()) return true;
    ListenAddress a;
    std::string why;
    if (!ParseListenAddress(config.listen, a, why)) {
        *error = "[http] listen: " + why;
        return false;
    }
    // Sixteen bytes hold the binary address of either family. inet_pton takes numeric addresses
    // and not host names, so localhost is refused here.
    unsigned char buf[16];
    if (inet_pton(a.ipv6 ? AF_INET6 : AF_INET, a.host.c_str(), buf) != 1) {
        *error = "[http] listen: '" + a.host + "' nie jest adresem IP (podaj adres, np. 127.0.0.1 albo 0.0.0.0)";
        return false;
    }
    if (!IsLoopback(a) && config.tokenFile.empty() && !config.allowAnonymous) {
        *error = "[http] listen = " + config.listen +
                 ": adres spoza pętli zwrotnej wymaga token_file albo allow_anonymous = yes";
        return false;
    }
    if (config.tlsCert.empty() != config.tlsKey.empty()) {
        *error = "[http]: tls_cert i tls_key podaje się razem";
        return false;
    }
    return true;
}

// One thermometer as the server knows it.
struct WebThermometer {
    explicit WebThermometer(HttpThermometer s) : settings(std::move(s)) {}
    HttpThermometer settings;
    PrometheusState prom;
    std::int64_t number = -1;
    // The link callbacks set the first three, while quiet follows an alarm of kind kQuiet. They
    // are kept apart so that the end of one condition does not wipe out another that still holds.
    bool up = false, unplugged = false, silent = false, quiet = false;
    std::int64_t linkSinceMs = 0;
    std::map<std::pair<int, int>, AlarmEvent> active;  // (sensor, kind)
    std::string runningFile;

    // The order decides: a link that is not up is reported as down whatever the other flags say,
    // and an unplugged adapter goes before silence.
    const char* LinkState() const {
        if (!up) return "down";
        if (unplugged) return "unplugged";
        if (silent || quiet) return "silent";
        return "up";
    }
};

struct HttpServer::State {
    // Leaves at least one thermometer, a default one if none were given, because NowJson and
    // PickThermometer use index 0 without a check. The vector must keep its size afterwards:
    // request handlers hold references into it outside the lock.
    explicit State(HttpSettings s) : settings(std::move(s)) {
        if (settings.thermometers.empty()) settings.thermometers.emplace_back();
        for (const HttpThermometer& t : settings.thermometers) thermometers.emplace_back(t);
    }
    HttpSettings settings;
    std::string token;  // empty: none asked
    bool tls = false;

    std::mutex mutex;
    std::vector<WebThermometer> thermometers;
    std::deque<std::pair<std::size_t, AlarmEvent>> recent;  // (thermometer, alarm)
    // The event ring: ring[i] is event firstSeq + i.
    std::deque<std::string> ring;
    // Rises by one for each event dropped from the front, so that an event keeps its number for as
    // long as it is in the ring.
    std::uint64_t firstSeq = 0;
    bool stopping = false;
    // Event streams with nothing left to send, suspended from the library's
    // loop until an event (or the keep-alive tick) resumes them all at once:
    // one wake-up of the server's one thread, however many pages are open.
    std::vector<MHD_Connection*> suspended;
    // Measured on the steady clock of MonoMs, so that setting the system time does not upset the
    // spacing of the ticks.
    std::int64_t resumedMs = 0;  // when they were last resumed for an event
    bool resumeDue = false;      // events wait for the ticker to resume them

    // With several thermometers every answer names each one's part; with
    // one, the answers are as they always were.
    bool Several() const { return thermometers.size() > 1; }
    const std::string* NameIn(std::size_t i) const {
        return Several() ? &thermometers[i].settings.name : nullptr;
    }
    // The number the next event will get: firstSeq 40 with 3 events in the ring gives 43, and
    // event 41 is found at ring[1].
    std::uint64_t NextSeq() const { return firstSeq + ring.size(); }
    // Under the lock: one thermometer's latest reading, link and alarms.
    std::string ThermometerJson(std::size_t i) const {
        const WebThermometer& th = thermometers[i];
        std::string out;
        out.reserve(1200);
        out.append("{\"thermometer\":");
        AppendJsonText(out, th.settings.name);
        out.append(",\"device\":");
        AppendJsonText(out, th.settings.device);
        out.append(",\"link\":{\"state\":\"").append(th.LinkState()).append("\",\"since\":");
        if (th.linkSinceMs != 0) AppendTime(out, th.linkSinceMs);
        else out.append("null");
        out.append("},\"readings\":").append(std::to_string(th.prom.readings));
        out.append(",\"reading\":");
        // A receipt time of 0 marks that no reading has come yet. Otherwise all kSensorCount
        // sensors are listed, with null for one without a value, so that a sensor keeps its place
        // in the array.
        if (th.prom.lastReceivedNs == 0) {
            out.append("null");
        } else {
            out.append("{\"number\":");
            out.append(th.number >= 0 ? std::to_string(th.number) : std::string("null"));
            out.append(",\"received\":");
            AppendTime(out, th.prom.lastReceivedNs / 1000000);
            out.append(",\"sensors\":[");
            for (int k = 1; k <= kSensorCount; ++k) {
                if (k > 1) out.push_back(',');
                out.append("{\"sensor\":\"t").append(std::to_string(k)).append("\",\"celsius\":");
                if (th.prom.last.Has(k)) AppendNumber(out, th.prom.last.celsius[static_cast<std::size_t>(k - 1)]);
                else out.append("null");
                out.append(",\"alarms\":[");
                bool first = true;
                for (const auto& [key, e] : th.active) {
                    // active is keyed by sensor and kind, and this picks out the current sensor's.
                    // Link alarms, kept under sensor 0, match none of the sensors and appear just
                    // in the thermometer's full list below.
                    if (key.first != k) continue;
                    if (!first) out.push_back(',');
                    first = false;
                    out.append("\"").append(AlarmKindName(e.kind)).append("\"");
                }
                out.append("]}");
            }
            out.append("]}");
        }
        out.append(",\"alarms\":[");
        bool first = true;
        for (const auto& [key, e] : th.active) {
            if (!first) out.push_back(',');
            first = false;
            AppendAlarm(out, e, NameIn(i));
        }
        out.append("]}");
        return out;
    }
    // Under the lock: what /api/v1/now answers. With several thermometers,
    // the first one's object as before, and every one's in "thermometers".
    std::string NowJson() const {
        std::string out = ThermometerJson(0);
        if (!Several()) return out;
        // Takes off the closing brace, so that the array becomes one more member of the first
        // thermometer's object; the last append closes both.
        out.pop_back();
        out.append(",\"thermometers\":[");
        for (std::size_t i = 0; i < thermometers.size(); ++i) {
            if (i > 0) out.push_back(',');
            out.append(ThermometerJson(i));
        }
        out.append("]}");
        return out;
    }
    // Under the lock: what an event about thermometer i carries, the
    // /api/v1/now object of that thermometer (with one, the whole answer).
    std::string EventJson(std::size_t i) const { return Several() ? ThermometerJson(i) : NowJson(); }
    // Under the lock: one event for every stream.
    void Push(const char* type, const std::string& data) {
        // The server-sent events format: a name, one data line and an empty line that ends the
        // event. data must not contain a raw line break, which would cut it short; AppendJsonText
        // escapes those in texts.
        std::string text = "event: ";
        text.append(type).append("\ndata: ").append(data).append("\n\n");
        ring.push_back(std::move(text));
        // As far back in time with several thermometers as with one.
        while (ring.size() > settings.eventRing * thermometers.size()) {
            // The streams are not told. One that had not yet copied this event finds out in
            // StreamRead, by comparing its position with firstSeq.
            ring.pop_front();
            ++firstSeq;
        }
        // The suspended streams are resumed by the caller once the lock is
        // let go, so that the server's thread does not wake only to wait for it.
    }
    // To be called under the lock and after the flags have been set, since linkUp and the event's
    // text are both worked out from them.
    void LinkChanged(std::size_t i) {
        WebThermometer& th = thermometers[i];
        th.linkSinceMs = HistoryNowMs();
        th.prom.linkUp = th.up && !th.unplugged && !th.silent;
        Push("link", EventJson(i));
    }
};

struct HttpServer::Server {
    MHD_Daemon* daemon = nullptr;
    std::string cert, key;  // kept for the library while it runs
    std::thread ticker;  // resumes streams at the tick, and idle ones for their comment
    std::condition_variable tick;
    // waking belongs to ResumeStreams and Stop, tickWaking to the ticker thread. Both are used
    // with the mutex released, so the two threads must not share one.
    std::vector<MHD_Connection*> waking, tickWaking;  // swapped with State::suspended
};

namespace {

using State = HttpServer::State;

std::int64_t MonoMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What an event stream's reader has reached.
struct Stream {
    State* state;
    MHD_Connection* connection;
    // The number of the next ring event to copy. pending and offset hold the text being sent,
    // which may take several calls to go out.
    std::uint64_t next;
    std::string pending;
    std::size_t offset = 0;
    std::int64_t sentMs = 0;  // when something last went out
};

// Called by the server's thread whenever the stream's socket can take more:
// everything the ring holds past the stream, as much as fits, in one go; with
// nothing to send, the stream is suspended (never a wait: the thread serves
// every connection).
ssize_t StreamRead(void* cls, std::uint64_t, char* buf, std::size_t max) {
    Stream* s = static_cast<Stream*>(cls);
    std::size_t n = 0;
    const auto take = [&] {
        const std::size_t k = std::min(max - n, s->pending.size() - s->offset);
        std::memcpy(buf + n, s->pending.data() + s->offset, k);
        s->offset += k;
        n += k;
    };
    // What the last call could not fit goes out first. With room for 100 bytes, 30 left over and
    // an event of 90 waiting, 30 and then 70 bytes are copied, and offset 70 leaves 20 for the
    // next call.
    take();
    if (n < max) {
        State& st = *s->state;
        std::lock_guard<std::mutex> lock(st.mutex);
        // Bytes already copied are handed over first; the end is reported by the following call,
        // which finds nothing left to copy.
        if (st.stopping) return n > 0 ? static_cast<ssize_t>(n) : MHD_CONTENT_READER_END_OF_STREAM;
        if (s->next < st.firstSeq) {
            // Fell behind the ring: dropped, once what it had is out.
            return n > 0 ? static_cast<ssize_t>(n) : MHD_CONTENT_READER_END_WITH_ERROR;
        }
        // Room left in the buffer means that pending is used up, so replacing it loses nothing.
        // The event is copied out of the ring, which may then drop it while it is still on its way
        // to the reader.
        while (n < max && st.NextSeq() > s->next) {
            s->pending = st.ring[static_cast<std::size_t>(s->next - st.firstSeq)];
            s->offset = 0;
            ++s->next;
            take();
        }
        // Just an idle stream gets as far as the comment. With a keepAliveMs of 20000, one that
        // last sent 8 s ago is suspended again, and one that last sent 12 s ago sends the comment.
        const std::int64_t now = MonoMs();
        if (n == 0) {
            // The ticker resumes idle streams every keepAliveMs; a
            // comment once half of it has passed keeps the connection and any
            // proxy awake.
            if (now - s->sentMs < st.settings.keepAliveMs / 2) {
                // Listed and suspended under one hold of the mutex. Whoever resumes streams takes
                // the list under the same mutex, so the connection cannot be resumed before it is
                // suspended, and an event pushed after this finds it in the list.
                st.suspended.push_back(s->connection);
                Mhd().suspend_connection(s->connection);
                return 0;
            }
            // A line that begins with a colon is a comment in this format; browsers pass over it
            // without raising an event.
            s->pending = ": \n\n";
            s->offset = 0;
            take();
        }
        s->sentMs = now;
    }
    return static_cast<ssize_t>(n);
}

// Called by the library when it destroys the response, which is when the Stream made in Events is
// no longer used.
void StreamFree(void* cls) { delete static_cast<Stream*>(cls); }

// The content policy lets a page load scripts, styles and data from this server alone. Inline
// scripts and styles are blocked by it too, so pages have to keep theirs in files of their own.
void AddHeaders(MHD_Response* r, const char* type) {
    Mhd().add_response_header(r, "Content-Type", type);
    Mhd().add_response_header(r, "Content-Security-Policy", "default-src 'self'");
    Mhd().add_response_header(r, "X-Content-Type-Options", "nosniff");
    Mhd().add_response_header(r, "Referrer-Policy", "no-referrer");
    Mhd().add_response_header(r, "X-Frame-Options", "DENY");
}

// Whether the request's Accept-Encoding takes gzip: the coding (or "*")
// named without q=0.
bool AcceptsGzip(MHD_Connection* c) {
    const char* h = Mhd().lookup_connection_value(c, MHD_HEADER_KIND, "Accept-Encoding");
    if (h == nullptr) return false;
    const std::string v = h;
    // An entry for gzip outranks the star: in "gzip;q=0, *" gzipNamed is true and gzip false, so
    // the answer is no although the star alone would give yes.
    bool gzip = false, star = false, gzipNamed = false;
    // Stepping past the comma also ends the loop: for "gzip" the item ends at 4 and at becomes 5,
    // beyond the size of 4.
    for (std::size_t at = 0; at <= v.size();) {
        std::size_t end = v.find(',', at);
        if (end == std::string::npos) end = v.size();
        std::string item = v.substr(at, end - at);
        at = end + 1;
        std::string coding = item.substr(0, item.find(';'));
        coding.erase(0, coding.find_first_not_of(" \t"));
        coding.erase(coding.find_last_not_of(" \t") + 1);
        for (char& ch : coding) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        bool refused = false;
        const std::size_t semi = item.find(';');
        if (semi != std::string::npos) {
            std::string param = item.substr(semi + 1);
            param.erase(std::remove_if(param.begin(), param.end(), [](char ch) { return ch == ' ' || ch == '\t'; }),
                        param.end());
            // Zero refuses a coding, while q=0.5 counts as taking it. The weights are not ranked
            // against each other, as gzip is the one coding on offer.
            if ((param.compare(0, 2, "q=") == 0 || param.compare(0, 2, "Q=") == 0) && std::atof(param.c_str() + 2) <= 0)
                refused = true;
        }
        if (coding == "gzip" || coding == "x-gzip") {
            gzipNamed = true;
            gzip = !refused;
        } else if (coding == "*") {
            star = !refused;
        }
    }
    return gzipNamed ? gzip : star;
}

// text gzip-compressed (zlib's gzip wrapper); false if zlib failed.
bool Gzip(const std::string& text, std::string* out) {
    z_stream z{};
    // 15 asks for the largest window, and the 16 added to it for a gzip header and trailer in
    // place of zlib's own.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound gives the largest size the result can have, so a single deflate call with
    // Z_FINISH has room to complete. The string is cut to its true length after that.
    out->resize(deflateBound(&z, text.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    const int rc = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

// Answers larger than this go gzip-compressed to a browser that takes it (a
// history on a phone); smaller ones would gain less than a packet.
constexpr std::size_t kCompressFrom = 1400;

MHD_Result Send(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string packed;
    const bool compressible = body.size() >= kCompressFrom;
    // The cheap tests come first, so text is compressed when it is long enough and the browser
    // takes it. If zlib fails or the result is no smaller, the plain body is sent.
    const bool gzip = compressible && AcceptsGzip(c) && Gzip(body, &packed) && packed.size() < body.size();
    const std::string& sent = gzip ? packed : body;
    // The library has to make its own copy: packed and the caller's body may be gone before the
    // answer has been sent.
    MHD_Response* r = Mhd().create_response_from_buffer(sent.size(), const_cast<char*>(sent.data()), MHD_RESPMEM_MUST_COPY);
    AddHeaders(r, type);
    if (compressible) Mhd().add_response_header(r, "Vary", "Accept-Encoding");
    if (gzip) Mhd().add_response_header(r, "Content-Encoding", "gzip");
    Mhd().add_response_header(r, "Cache-Control", "no-store");
    for (const auto& [k, v] : extra) Mhd().add_response_header(r, k.c_str(), v.c_str());
    const MHD_Result ret = Mhd().queue_response(c, status, r);
    // Gives up this function's own reference; the library keeps the queued response until it is
    // done with it.
    Mhd().destroy_response(r);
    return ret;
}

const char kJson[] = "application/json; charset=utf-8";
const char kText[] = "text/plain; charset=utf-8";

MHD_Result SendError(MHD_Connection* c, unsigned status, const std::string& polish) {
    std::string body = "{\"error\":";
    AppendJsonText(body, polish);
    body.append("}");
    return Send(c, status, body, kJson);
}

const char* Arg(MHD_Connection* c, const char* name) {
    return Mhd().lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
}

bool ParseWhen(const char* text, std::int64_t nowMs, std::int64_t* ms, std::string* why) {
    const std::string t = text;
    if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos && t.size() >= 10) {
        *ms = std::stoll(t);  // Unix milliseconds
        return true;
    }
    return ParseHistoryTime(t, nowMs, ms, why);
}

// The thermometer a request names with ?thermometer= among several, or the
// first. False: there is none of that name.
bool PickThermometer(const State& st, MHD_Connection* c, std::size_t* index) {
    *index = 0;
    const char* t = Arg(c, "thermometer");
    // With one thermometer the name is not checked and index 0 is the answer: History then passes
    // the parameter on as the store's key. An empty name counts as none given.
    if (!st.Several() || t == nullptr || *t == '\0') return true;
    for (std::size_t i = 0; i < st.thermometers.size(); ++i)
        if (st.thermometers[i].settings.name == t) {
            *index = i;
            return true;
        }
    return false;
}

MHD_Result NoSuchThermometer(MHD_Connection* c);

// The store is local to the request and opened read-only, so no handle is shared with the writer's
// thread. Without from and to the answer covers the 24 hours up to now. The parameters are parsed
// before the store is opened, so a bad one costs no database access.
MHD_Result History(State& st, MHD_Connection* c) {
    const std::int64_t now = HistoryNowMs();
    std::size_t index = 0;
    if (!PickThermometer(st, c, &index)) return NoSuchThermometer(c);
    // Used without the lock, which holds as long as the name, key and paths are left alone after
    // construction. SetDevice changes device, which is not read here.
    const HttpThermometer& th = st.thermometers[index].settings;
    HistoryQuery q;
    // With one thermometer the parameter is the store's key, as it always was;
    // among several it chose the store.
    q.thermometer = st.Several() ? th.historyKey : th.name;
    if (const char* t = Arg(c, "thermometer"); t != nullptr && !st.Several()) q.thermometer = t;
    q.toMs = now;
    q.fromMs = now - 24LL * 3600 * 1000;
    std::string why;
    // from=all is the store's span, found once it is open.
    if (const char* from = Arg(c, "from"); from != nullptr && *from != '\0' && std::strcmp(from, "all") != 0 &&
                                           !ParseWhen(from, now, &q.fromMs, &why))
        return SendError(c, MHD_HTTP_BAD_REQUEST, "from: " + why);
    if (const char* to = Arg(c, "to"); to != nullptr && *to != '\0' && !ParseWhen(to, now, &q.toMs, &why))
        return SendError(c, MHD_HTTP_BAD_REQUEST, "to: " + why);
    if (const char* p = Arg(c, "points"); p != nullptr && *p != '\0') {
        const std::string v = p;
        // The length is tested before stoi is called, so the number cannot overflow: five digits
        // make at most 99999. 10000 passes, while 0 and 10001 are refused.
        if (v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1 ||
            std::stoi(v) > kMaxPoints)
            return SendError(c, MHD_HTTP_BAD_REQUEST,
                             "points: '" + v + "' nie jest liczbą od 1 do " + std::to_string(kMaxPoints));
        q.widthPx = std::stoi(v);
    }
    HistoryStore::Options o;
    o.readOnly = true;
    HistoryStore store(o);
    std::string error;
    if (!store.Open(th.historyPath, &error))
        return SendError(c, MHD_HTTP_SERVICE_UNAVAILABLE, "historia niedostępna: " + error);
    // from=all: the thermometer's whole span.
    if (const char* from = Arg(c, "from"); from != nullptr && std::strcmp(from, "all") == 0) {
        std::int64_t first = 0, last = 0;
        // The end moves to one millisecond past the last reading if that lies beyond the end set
        // so far, so a reading stamped later than now is covered too. If no span is found, the
        // range set above stays.
        if (store.Span(q.thermometer, &first, &last)) {
            q.fromMs = first;
            q.toMs = std::max(q.toMs, last + 1);
        }
    }
    const HistoryResult r = store.Query(q);
    // badInput tells a request that asks for something wrong, answered with 400, from a store that
    // failed, answered with 500.
    if (!r.ok) return SendError(c, r.badInput ? MHD_HTTP_BAD_REQUEST : MHD_HTTP_INTERNAL_SERVER_ERROR, r.error);
    std::string out;
    out.reserve(64 + r.readings / 4);
    out.append("{\"thermometer\":");
    AppendJsonText(out, st.Several() ? th.name : q.thermometer);
    out.append(",\"from\":");
    AppendTime(out, q.fromMs);
    out.append(",\"to\":");
    AppendTime(out, q.toMs);
    out.append(",\"bucket_ms\":").append(std::to_string(r.bucketMs));
    out.append(",\"tier_s\":").append(std::to_string(r.tierS));
    out.append(",\"gap_ms\":").append(std::to_string(r.gapMs));
    out.append(",\"readings\":").append(std::to_string(r.readings));
    out.append(",\"series\":[");
    for (std::size_t i = 0; i < r.series.size(); ++i) {
        const HistorySeries& s = r.series[i];
        if (i > 0) out.push_back(',');
        out.append("{\"sensor\":\"t").append(std::to_string(s.sensor)).append("\"");
        // Writes one field of all the buckets as an array of its own. A sensor's arrays run in
        // parallel, entry j of each belonging to bucket j, so a field's name is sent once and not
        // with every bucket. A new field must keep that order and length.
        const auto column = [&](const char* name, auto value) {
            out.append(",\"").append(name).append("\":[");
            for (std::size_t j = 0; j < s.buckets.size(); ++j) {
                if (j > 0) out.push_back(',');
                value(s.buckets[j]);
            }
            out.append("]");
        };
        column("t", [&](const HistoryBucket& b) { out.append(std::to_string(b.startMs)); });
        column("min", [&](const HistoryBucket& b) { AppendNumber(out, b.min); });
        column("mean", [&](const HistoryBucket& b) { AppendNumber(out, b.mean); });
        column("max", [&](const HistoryBucket& b) { AppendNumber(out, b.max); });
        column("count", [&](const HistoryBucket& b) { out.append(std::to_string(b.count)); });
        column("gap_before", [&](const HistoryBucket& b) { out.append(b.gapBefore ? "true" : "false"); });
        out.append("}");
    }
    out.append("]}");
    return Send(c, MHD_HTTP_OK, out, kJson);
}

MHD_Result NoSuchThermometer(MHD_Connection* c) { return SendError(c, MHD_HTTP_NOT_FOUND, "nie ma takiego termometru"); }

// The directories are read afresh for each request and with the lock released. The lock covers
// just the copy of the running file's name, so a slow disk does not hold up the engine's
// callbacks.
MHD_Result Recordings(State& st, MHD_Connection* c) {
    // Among several thermometers: every one's, or the one named.
    std::size_t only = 0;
    if (!PickThermometer(st, c, &only)) return NoSuchThermometer(c);
    const char* named = Arg(c, "thermometer");
    const bool all = st.Several() && (named == nullptr || *named == '\0');
    struct Listed {
        std::size_t thermometer;
        RecordingEntry entry;
        bool live;
    };
    std::vector<Listed> listed;
    for (std::size_t i = 0; i < st.thermometers.size(); ++i) {
        if (!all && i != only) continue;
        std::string running;
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            running = st.thermometers[i].runningFile;
        }
        for (RecordingEntry& e : ListRecordings(st.thermometers[i].settings.recordingsDir)) {
            // Compared by bare file name, which is why OnRecordingFile stores the last part of the
            // path. With no recording announced, running is empty and matches no entry.
            const bool live = e.name == running;
            listed.push_back({i, std::move(e), live});
        }
    }
    // Newest first across the thermometers, then in their order.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return a.entry.name > b.entry.name; });
    std::string out = "{\"recordings\":[";
    bool first = true;
    for (const Listed& l : listed) {
        const RecordingEntry& e = l.entry;
        if (!first) out.push_back(',');
        first = false;
        out.push_back('{');
        // Names are NAME's characters only (letters, digits, '-', '_'): safe in a query.
        const std::string* name = st.NameIn(l.thermometer);
        if (name != nullptr) {
            out.append("\"thermometer\":");
            AppendJsonText(out, *name);
            out.push_back(',');
        }
        out.append("\"name\":");
        AppendJsonText(out, e.name);
        out.append(",\"bytes\":").append(std::to_string(e.bytes));
        out.append(",\"modified\":");
        AppendTime(out, e.modifiedMs);
        out.append(",\"live\":").append(l.live ? "true" : "false");
        const std::string query = name != nullptr ? "?thermometer=" + *name : std::string();
        out.append(",\"file\":\"/api/v1/recordings/").append(e.name).append(query).append("\"");
        // For a thermometer named lab the address ends in ?thermometer=lab&format=csv, and with a
        // single thermometer in ?format=csv.
        out.append(",\"csv\":\"/api/v1/recordings/").append(e.name).append(query.empty() ? "?" : query + "&");
        out.append("format=csv\"}");
    }
    out.append("]}");
    return Send(c, MHD_HTTP_OK, out, kJson);
}

MHD_Result Recording(State& st, MHD_Connection* c, const std::string& name) {
    // Found by exact name among the listed ones: nothing else of the request
    // ever comes near a path.
    std::size_t index = 0;
    if (!PickThermometer(st, c, &index)) return NoSuchThermometer(c);
    const std::string& dirPath = st.thermometers[index].settings.recordingsDir;
    const std::vector<RecordingEntry> all = ListRecordings(dirPath);
    const auto it = std::find_if(all.begin(), all.end(), [&](const RecordingEntry& e) { return e.name == name; });
    if (it == all.end()) return SendError(c, MHD_HTTP_NOT_FOUND, "nie ma takiego nagrania");
    // The name may have come to stand for something else since the listing. It is therefore opened
    // without following a link, and its type is checked once more on the open descriptor, which
    // can no longer change to another file.
    const int dir = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = dir < 0 ? -1 : openat(dir, it->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The file's descriptor does not depend on the directory's, so this one can go before the
    // result is checked.
    if (dir >= 0) close(dir);
    struct stat sb {};
    if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        if (fd >= 0) close(fd);
        return SendError(c, MHD_HTTP_NOT_FOUND, "nie ma takiego nagrania");
    }
    const char* format = Arg(c, "format");
    if (format != nullptr && std::strcmp(format, "csv") == 0) {
        std::string text;
        std::string why;
        const bool ok = ReadRecordingCsv(fd, &text, &why);
        close(fd);
        if (!ok) return SendError(c, MHD_HTTP_INTERNAL_SERVER_ERROR, why);
        std::string base = it->name.substr(0, it->name.size() - 4);
        return Send(c, MHD_HTTP_OK, text, "text/csv; charset=utf-8",
                    {{"Content-Disposition", "attachment; filename=\"" + base + ".csv\""}});
    }
    if (format != nullptr && *format != '\0' && std::strcmp(format, "file") != 0) {
        close(fd);
        return SendError(c, MHD_HTTP_BAD_REQUEST, std::string("format: '") + format + "' nie jest znany (znane: file, csv)");
    }
    // The response takes over fd and closes it when it is destroyed, whereas the paths above close
    // it themselves. The length is the one fstat found, so a recording that is still growing is
    // sent up to that point.
    MHD_Response* r = Mhd().create_response_from_fd(static_cast<std::uint64_t>(sb.st_size), fd);
    AddHeaders(r, "text/plain; charset=iso-8859-1");
    Mhd().add_response_header(r, "Content-Disposition", ("attachment; filename=\"" + it->name + "\"").c_str());
    const MHD_Result ret = Mhd().queue_response(c, MHD_HTTP_OK, r);
    Mhd().destroy_response(r);
    return ret;
}

MHD_Result Alarms(State& st, MHD_Connection* c) {
    // One hold of the lock covers both lists, so that they show the same moment. It lasts through
    // Send, which queues a copy and does not wait for the client.
    std::lock_guard<std::mutex> lock(st.mutex);
    std::string out = "{\"active\":[";
    bool first = true;
    for (std::size_t i = 0; i < st.thermometers.size(); ++i)
        for (const auto& [key, e] : st.thermometers[i].active) {
            if (!first) out.push_back(',');
            first = false;
            AppendAlarm(out, e, st.NameIn(i));
        }
    out.append("],\"recent\":[");
    first = true;
    // Walked backwards: OnAlarm adds at the end, and the answer gives the newest first.
    for (auto it = st.recent.rbegin(); it != st.recent.rend(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendAlarm(out, it->second, st.NameIn(it->first));
    }
    out.append("]}");
    return Send(c, MHD_HTTP_OK, out, kJson);
}

MHD_Result Events(State& st, MHD_Connection* c) {
    Stream* s = new Stream{&st, c, 0, std::string(), 0, MonoMs()};
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        // The position and the first message are taken under one lock. Changes made before this
        // moment are already in NowJson, and later events are numbered from next on, so nothing
        // falls between the two or comes twice.
        s->next = st.NextSeq();
        // The state as it is now, so that a page has something at once.
        s->pending = "retry: 2000\nevent: now\ndata: " + st.NowJson() + "\n\n";
    }
    // The unknown size keeps the answer open until StreamRead ends it; up to 8192 bytes are asked
    // for at a time. From here the response owns s and frees it through StreamFree.
    MHD_Response* r = Mhd().create_response_from_callback(MHD_SIZE_UNKNOWN, 8192, StreamRead, s, StreamFree);
    AddHeaders(r, "text/event-stream; charset=utf-8");
    Mhd().add_response_header(r, "Cache-Control", "no-store");
    const MHD_Result ret = Mhd().queue_response(c, MHD_HTTP_OK, r);
    Mhd().destroy_response(r);
    return ret;
}

// A client that stops reading fills a small send buffer, not the kernel's
// largest: the idle timeout then ends it soon.
void OnConnection(void*, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    if (code != MHD_CONNECTION_NOTIFY_STARTED) return;
    const MHD_ConnectionInfo* info = Mhd().get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    const int size = 64 * 1024;
    setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// fromQuery is set when the token in the address is what let the request in. The header and the
// cookie are tried before it, so a browser that already sends the cookie is not redirected again.
// With no token configured, every request passes.
bool Authorized(State& st, MHD_Connection* c, bool* fromQuery) {
    *fromQuery = false;
    if (st.token.empty()) return true;
    if (const char* h = Mhd().lookup_connection_value(c, MHD_HEADER_KIND, "Authorization")) {
        const std::string v = h;
        // The scheme takes seven characters with its space and must be written exactly so; all
        // that follows is compared as the token.
        if (v.compare(0, 7, "Bearer ") == 0 && SameSecret(v.substr(7), st.token)) return true;
    }
    if (const char* cookie = Mhd().lookup_connection_value(c, MHD_COOKIE_KIND, kCookieName))
        if (SameSecret(cookie, st.token)) return true;
    if (const char* t = Arg(c, "token"))
        if (SameSecret(t, st.token)) {
            *fromQuery = true;
            return true;
        }
    return false;
}

// cls is the State given to start_daemon. The method and the token are settled before any path is
// looked at, so a new route placed below them is covered as well. HEAD runs the same code as GET,
// and the library leaves out the body.
MHD_Result Handle(void* cls, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                  std::size_t* uploadSize, void** context) {
    State& st = *static_cast<State*>(cls);
    // A body is never read: the first call answers (GET and HEAD carry none).
    (void)context;
    *uploadSize = 0;
    const bool head = std::strcmp(method, "HEAD") == 0;
    if (std::strcmp(method, "GET") != 0 && !head)
        return Send(c, MHD_HTTP_METHOD_NOT_ALLOWED, "{\"error\":\"tylko do odczytu: GET lub HEAD\"}", kJson,
                    {{"Allow", "GET, HEAD"}});
    const std::string path = url;
    bool fromQuery = false;
    if (!Authorized(st, c, &fromQuery)) {
        return Send(c, MHD_HTTP_UNAUTHORIZED,
                    "Brak dostępu: podaj token (nagłówek Authorization: Bearer albo raz ?token=...).\n", kText,
                    {{"WWW-Authenticate", "Bearer"}});
    }
    if (fromQuery) {
        // HttpOnly keeps the cookie from scripts, SameSite=Strict from requests that other sites
        // start, and Secure, added with TLS, from unencrypted connections.
        std::string cookie = std::string(kCookieName) + "=" + st.token + "; Path=/; HttpOnly; SameSite=Strict";
        if (st.tls) cookie += "; Secure";
        // A page's address loses the token (the history, a bookmark); the
        // API is answered as it is.
        if (path.compare(0, 5, "/api/") != 0 && path != "/metrics")
            return Send(c, MHD_HTTP_SEE_OTHER, "", kText, {{"Set-Cookie", cookie}, {"Location", path}});
    }
    const auto withCookie = [&]() -> std::vector<std::pair<std::string, std::string>> {
        if (!fromQuery) return {};
        std::string cookie = std::string(kCookieName) + "=" + st.token + "; Path=/; HttpOnly; SameSite=Strict";
        if (st.tls) cookie += "; Secure";
        return {{"Set-Cookie", cookie}};
    };
    if (path == "/api/v1/now") {
        std::size_t index = 0;
        if (!PickThermometer(st, c, &index)) return NoSuchThermometer(c);
        // A thermometer asked for by name gets an answer of its own object, without the list of
        // all of them. With a single thermometer both forms are the same.
        const bool one = Arg(c, "thermometer") != nullptr && st.Several();
        std::string body;
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            body = one ? st.ThermometerJson(index) : st.NowJson();
        }
        return Send(c, MHD_HTTP_OK, body, kJson, withCookie());
    }
    if (path == "/metrics") {
        std::string body;
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            // As the textfile output has it: a link that is not up (down,
            // silent, unplugged) has no current temperatures.
            std::vector<PrometheusState> states;
            std::vector<std::string> devices;
            for (const WebThermometer& th : st.thermometers) {
                states.push_back(th.prom);
                // Cleared in the copy alone: the State keeps the last temperatures, and
                // /api/v1/now goes on showing them next to the link's state.
                if (!th.prom.linkUp) states.back().last = Temperatures{};
                devices.push_back(th.settings.device);
            }
            std::vector<PrometheusDevice> all;
            // A second loop, because the pointers go into states: adding to that vector in the
            // first one could move its elements and leave earlier pointers dangling.
            for (std::size_t i = 0; i < states.size(); ++i) all.push_back({&states[i], devices[i]});
            body = FormatPrometheus(all);
        }
        return Send(c, MHD_HTTP_OK, body, "text/plain; version=0.0.4; charset=utf-8", withCookie());
    }
    if (path == "/api/v1/history") return History(st, c);
    if (path == "/api/v1/recordings") return Recordings(st, c);
    static const std::string kOne = "/api/v1/recordings/";
    if (path.compare(0, kOne.size(), kOne) == 0) return Recording(st, c, path.substr(kOne.size()));
    if (path == "/api/v1/alarms") return Alarms(st, c);
    if (path == "/api/v1/events") return Events(st, c);
    for (std::size_t i = 0; i < kHttpResourceCount; ++i) {
        const HttpResource& res = kHttpResources[i];
        if (path != res.path) continue;
        // Compressed when the program was built.
        const bool gzip = res.gzipData != nullptr && AcceptsGzip(c);
        // These bytes are part of the program and outlive any response, so the library may use
        // them in place without a copy.
        MHD_Response* r = Mhd().create_response_from_buffer(gzip ? res.gzipSize : res.size,
                                                          const_cast<unsigned char*>(gzip ? res.gzipData : res.data),
                                                          MHD_RESPMEM_PERSISTENT);
        AddHeaders(r, res.type);
        if (res.gzipData != nullptr) Mhd().add_response_header(r, "Vary", "Accept-Encoding");
        if (gzip) Mhd().add_response_header(r, "Content-Encoding", "gzip");
        // no-cache lets a browser keep a page but makes it ask before each use, while files under
        // /static/ are used for up to an hour without asking. A changed script may therefore take
        // that long to reach an open browser.
        Mhd().add_response_header(r, "Cache-Control", path.compare(0, 8, "/static/") == 0 ? "max-age=3600" : "no-cache");
        const MHD_Result ret = Mhd().queue_response(c, MHD_HTTP_OK, r);
        Mhd().destroy_response(r);
        return ret;
    }
    // Browsers ask for it on their own; there is none.
    if (path == "/favicon.ico") return Send(c, MHD_HTTP_NO_CONTENT, "", kText);
    return Send(c, MHD_HTTP_NOT_FOUND, "Nie ma takiej strony.\n", kText);
}

}  // namespace

HttpServer::HttpServer(HttpSettings settings)
    : state_(std::make_unique<State>(std::move(settings))), server_(std::make_unique<Server>()) {}

HttpServer::~HttpServer() { Stop(); }

// The output refers back to this server, which therefore has to outlive it. index must be below
// the number of thermometers, as the callbacks use it without a check.
std::unique_ptr<Output> HttpServer::View(std::size_t index) { return std::make_unique<HttpOutput>(*this, index); }

// configError starts as true, since most of the steps concern the settings, and is cleared where
// the library cannot be loaded or the daemon does not start. After a failure daemon is still null
// and the ticker was never started, so Stop has nothing to undo.
bool HttpServer::Start(std::string* error, bool* configError) {
    *configError = true;
    const HttpConfig& cfg = state_->settings.config;
    if (!CheckHttpConfig(cfg, error)) return false;
    ListenAddress a;
    std::string why;
    ParseListenAddress(cfg.listen, a, why);
    if (!cfg.tokenFile.empty()) {
        std::string text;
        if (!ReadWholeFile(cfg.tokenFile, &text, &why)) {
            *error = "[http] token_file: " + why;
            return false;
        }
        // The first line is the token, so a final newline in the file does no harm. With no line
        // end at all, end is npos and substr keeps the whole text.
        const std::size_t end = text.find_first_of("\r\n");
        text = text.substr(0, end);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
        // Blanks, semicolons, commas and quotes would break the token apart in a Cookie header,
        // where it is sent without any quoting. Blanks at the end are already gone by this point.
        if (text.size() < 16 || text.find_first_of(" \t;,\"") != std::string::npos) {
            *error = "[http] token_file: " + cfg.tokenFile +
                     ": token musi mieć co najmniej 16 znaków, bez spacji, ';', ',' i '\"'";
            return false;
        }
        state_->token = text;
    }
    std::string cannotLoad;
    if (LoadMhd(&cannotLoad) == nullptr) {
        *configError = false;
        *error = "http: " + cannotLoad;
        return false;
    }
    // One thread of the library's serves every connection from epoll; an
    // event stream with nothing to send is suspended, not waited on.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (a.ipv6) flags |= MHD_USE_IPv6;
    if (!cfg.tlsCert.empty()) {
        if (Mhd().is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            *error = "[http]: ta biblioteka libmicrohttpd nie obsługuje TLS";
            return false;
        }
        // Read into server_ and not into locals, because the options below hand the daemon
        // pointers into these strings.
        if (!ReadWholeFile(cfg.tlsCert, &server_->cert, &why) || !ReadWholeFile(cfg.tlsKey, &server_->key, &why)) {
            *error = "[http] tls: " + why;
            return false;
        }
        flags |= MHD_USE_TLS;
        state_->tls = true;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (a.ipv6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(static_cast<std::uint16_t>(a.port));
        inet_pton(AF_INET6, a.host.c_str(), &s6->sin6_addr);
        len = sizeof *s6;
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(static_cast<std::uint16_t>(a.port));
        inet_pton(AF_INET, a.host.c_str(), &s4->sin_addr);
        len = sizeof *s4;
    }
    (void)len;
    const HttpSettings& s = state_->settings;
    // The address in the first option decides where the daemon listens, ahead of the port
    // argument. The options point to ss, which must stay in place until start_daemon has returned.
    std::vector<MHD_OptionItem> opts = {
        {MHD_OPTION_SOCK_ADDR, 0, &ss},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(s.connectionLimit), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(s.perAddressLimit), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(s.memoryPerConnection), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(s.idleTimeoutS), nullptr},
        {MHD_OPTION_LISTEN_BACKLOG_SIZE, 128, nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&OnConnection), nullptr},
    };
    if (state_->tls) {
        opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(server_->cert.c_str())});
        opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(server_->key.c_str())});
    }
    // Ends the array; the one in the call below ends the argument list itself, and both are
    // needed.
    opts.push_back({MHD_OPTION_END, 0, nullptr});
    server_->daemon = Mhd().start_daemon(flags, static_cast<std::uint16_t>(a.port), nullptr, nullptr, &Handle,
                                       state_.get(), MHD_OPTION_ARRAY, opts.data(), MHD_OPTION_END);
    if (server_->daemon == nullptr) {
        *configError = false;
        *error = "http: nie można nasłuchiwać na " + cfg.listen + " (port zajęty, brak uprawnień albo zły " +
                 (state_->tls ? "certyfikat lub klucz)" : "adres)");
        return false;
    }
    // Resumes the streams whose events were held for the tick, and idle
    // ones for their keep-alive comment.
    server_->ticker = std::thread([this] {
        State& st = *state_;
        std::unique_lock<std::mutex> lock(st.mutex);
        while (!st.stopping) {
            // Waits for the rest of the tick. With a streamTickMs of 100 and events at 0, 30 and
            // 60 ms for waiting streams, ResumeStreams sends the first at once and this branch the
            // other two together at 100. due can be built from resumedMs because both use the
            // steady clock.
            if (st.resumeDue) {
                const std::chrono::steady_clock::time_point due{
                    std::chrono::milliseconds(st.resumedMs + st.settings.streamTickMs)};
                if (server_->tick.wait_until(lock, due, [&] { return st.stopping; })) break;
                st.resumeDue = false;
                st.resumedMs = MonoMs();
            } else if (server_->tick.wait_for(lock, std::chrono::milliseconds(st.settings.keepAliveMs),
                                              [&] { return st.stopping || st.resumeDue; })) {
                // Woken by a flag and not by the time limit: the top of the loop looks at which
                // one it was. A timeout goes on below and resumes the idle streams for their
                // comment.
                continue;
            }
            // Taken out under the mutex and resumed without it, since StreamRead needs it as soon
            // as a connection runs again. The cleared vector goes back in at the next swap.
            server_->tickWaking.swap(st.suspended);
            lock.unlock();
            for (MHD_Connection* c : server_->tickWaking) Mhd().resume_connection(c);
            server_->tickWaking.clear();
            lock.lock();
        }
    });
    return true;
}

// Does nothing if Start failed or Stop has already run. stopping is set first, so that StreamRead
// suspends no further stream; the join then makes sure that the ticker has resumed those it took.
// It must not run alongside ResumeStreams, as both use waking.
void HttpServer::Stop() {
    if (server_->daemon == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        server_->waking.swap(state_->suspended);
    }
    server_->tick.notify_all();
    server_->ticker.join();
    // The library must not be stopped with a connection suspended; resumed,
    // each stream ends.
    for (MHD_Connection* c : server_->waking) Mhd().resume_connection(c);
    server_->waking.clear();
    Mhd().stop_daemon(server_->daemon);
    server_->daemon = nullptr;
}

// On the engine's thread, after an event went into the ring: the streams
// that wait for one go back into the server's loop all at once, at most once
// a tick (events that come faster wait for the tick and go out together:
// each send to each page costs the server a wake-up of its reader).
void HttpServer::ResumeStreams() {
    bool tick = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        State& st = *state_;
        // With no stream suspended there is nothing to resume: a running one finds the event at
        // its next read. With resumeDue set, the ticker already has the job and takes this event
        // along.
        if (st.suspended.empty() || st.resumeDue) return;
        const std::int64_t now = MonoMs();
        if (now - st.resumedMs < st.settings.streamTickMs) {
            st.resumeDue = true;
            tick = true;
        } else {
            st.resumedMs = now;
            server_->waking.swap(st.suspended);
        }
    }
    if (tick) {
        server_->tick.notify_all();
        return;
    }
    for (MHD_Connection* c : server_->waking) Mhd().resume_connection(c);
    server_->waking.clear();
}

void HttpOutput::OnReading(const Reading& reading, const RecordPosition&) {
    std::int64_t number = -1;
    // ThermometerJson writes a negative number as null, so a reading without a usable number is
    // still shown.
    if (!ReadingNumber(reading, &number)) number = -1;
    {
        State& st = *server_.state_;
        std::lock_guard<std::mutex> lock(st.mutex);
        WebThermometer& th = st.thermometers[index_];
        th.prom.last = reading.temperatures;
        th.prom.lastReceivedNs = reading.receivedNs;
        ++th.prom.readings;
        th.number = number;
        st.Push("reading", st.EventJson(index_));
    }
    server_.ResumeStreams();
}

// Clears the other two flags as well: this call also reports the return of an unplugged adapter or
// of a thermometer that had gone silent.
void HttpOutput::OnLinkUp() {
    {
        State& st = *server_.state_;
        std::lock_guard<std::mutex> lock(st.mutex);
        WebThermometer& th = st.thermometers[index_];
        th.up = true;
        th.unplugged = false;
        th.silent = false;
        st.LinkChanged(index_);
    }
    server_.ResumeStreams();
}

void HttpOutput::OnLinkDown() {
    {
        State& st = *server_.state_;
        std::lock_guard<std::mutex> lock(st.mutex);
        WebThermometer& th = st.thermometers[index_];
        th.up = false;
        th.unplugged = false;
        th.silent = false;
        st.LinkChanged(index_);
    }
    server_.ResumeStreams();
}

// up is left alone, because LinkState tests it first and would report the link as down instead of
// silent.
void HttpOutput::OnLinkSilent() {
    {
        State& st = *server_.state_;
        std::lock_guard<std::mutex> lock(st.mutex);
        st.thermometers[index_].silent = true;
        st.LinkChanged(index_);
    }
    server_.ResumeStreams();
}

// As with silence, up stays as it is so that LinkState can tell unplugged from down. silent is
// cleared, as its cause may be gone when the adapter returns.
void HttpOutput::OnUnplugged() {
    {
        State& st = *server_.state_;
        std::lock_guard<std::mutex> lock(st.mutex);
        WebThermometer& th = st.thermometers[index_];
        th.unplugged = true;
        th.silent = false;
        st.LinkChanged(index_);
    }
    server_.ResumeStreams();
}

void HttpOutput::OnAlarm(const AlarmEvent& event) {
    // The number indexes prom.alarms below, so one outside 0 to kSensorCount is turned away before
    // the lock is taken; 0 is the link.
    if (event.sensor < 0 || event.sensor > kSensorCount) return;
    {
        State& st = *server_.state_;
        std::lock_guard<std::mutex> lock(st.mutex);
        WebThermometer& th = st.thermometers[index_];
        // 2 while the alarm is active and 1 once it has ended; a slot without any alarm so far
        // keeps its initial value.
        th.prom.alarms[event.sensor][static_cast<int>(event.kind)] = event.active ? 2 : 1;
        const auto key = std::make_pair(event.sensor, static_cast<int>(event.kind));
        // A repeated start replaces the entry under its key, and an end without a start erases
        // nothing, so there is at most one entry for a sensor and kind.
        if (event.active) th.active[key] = event;
        else th.active.erase(key);
        // Set before the event is built, so that the link state inside its "now" object already
        // reflects it. No separate link event is pushed.
        if (event.kind == AlarmKind::kQuiet) th.quiet = event.active;
        st.recent.emplace_back(index_, event);
        while (st.recent.size() > kRecentAlarms) st.recent.pop_front();
        std::string data = "{\"alarm\":";
        AppendAlarm(data, event, st.NameIn(index_));
        data.append(",\"now\":").append(st.EventJson(index_)).append("}");
        st.Push("alarm", data);
    }
    server_.ResumeStreams();
}

void HttpOutput::OnRecordingFile(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    State& st = *server_.state_;
    std::lock_guard<std::mutex> lock(st.mutex);
    st.thermometers[index_].runningFile = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Pushes no event of its own; the new name goes out with the next event or answer that is built.
void HttpOutput::SetDevice(const std::string& device) {
    State& st = *server_.state_;
    std::lock_guard<std::mutex> lock(st.mutex);
    st.thermometers[index_].settings.device = device;
}
