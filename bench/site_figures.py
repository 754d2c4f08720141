#!/usr/bin/env python3
"""Long figures of celsiva-logger with MQTT, from real parts on 127.0.0.1
(bench/site_figures.sh builds the programs and runs this).

  outage SECONDS   one logger at the line rate publishing to a local
                   mosquitto; the broker is stopped for SECONDS (cleanly, its
                   persistence keeps the subscriber's session) and started
                   again. Reports the backlog, the time until the subscriber
                   has caught up with the live readings, the logger's RSS
                   before, during and after the outage, and checks that every
                   recorded reading reached the subscriber at least once, in
                   the recordings' order on each topic (live readings on
                   celsiva/DEVICE/state, late ones on celsiva/DEVICE/backlog).
  site SECONDS     ten loggers (--loggers), each with its own simulator at the
                   line rate and its own device id, into one local broker for
                   SECONDS. Reports the loggers' total process CPU (utime +
                   stime of all threads, from /proc), the broker's and the
                   simulators', and checks that every recorded reading of
                   every logger reached the subscriber, in order per device.

"On the line" is the simulator's stamp of a reply (--times: when it finished
writing it); "at the subscriber" is mosquitto_sub's stamp of the message
(-F @s.@N). The subscriber is a persistent session with QoS 1. The work
directory (logs, recordings, the subscriber's output) is kept and printed.
Exits 1 when a check fails, 2 on a setup problem.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

# The soak's broker, recordings reader and waits, shared with it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "soak"))
from logger_soak import (Broker, GrowingFile, end_process, read_recordings,  # noqa: E402
                         reading_key_from_json, reading_key_from_text, unescape, wait_until)

CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(msg):
    print("figures: " + msg, flush=True)


def cpu_seconds(pid):
    """utime + stime of the whole process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, IndexError, ValueError):
        return None


def status_kb(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            return next(int(l.split()[1]) for l in f if l.startswith(key))
    except (OSError, StopIteration):
        return None


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Sent(GrowingFile):
    """The replies in a simulator's growing --times log: key -> the time it
    finished writing it."""

    def __init__(self, path):
        super().__init__(path)
        self.at = {}
        self.order = []

    def poll(self):
        for raw in self.new_lines().splitlines():
            stamp, _, rest = raw.decode("latin-1").partition(" ")
            word, _, arg = rest.partition(" ")
            if word == "reply":
                key = reading_key_from_text(unescape(arg))
                self.at.setdefault(key, float(stamp))
                self.order.append(key)
        return len(self.order)


class Got(GrowingFile):
    """The state and backlog messages in mosquitto_sub's growing output (one line each:
    "seconds.nanoseconds topic payload"): per device the readings in order of
    their first arrival, with its time, and the messages counted."""

    def __init__(self, path):
        super().__init__(path)
        self.first = {}  # device -> {key: time of first arrival}
        self.order = {}  # device -> keys in order of first arrival
        self.by_topic = {}  # device -> {"state"|"backlog": keys in order of arrival there}
        self.messages = 0
        self.bad = 0

    def poll(self):
        for raw in self.new_lines().splitlines():
            try:
                stamp, topic, payload = raw.decode("utf-8").split(" ", 2)
                key = reading_key_from_json(payload)
            except (ValueError, KeyError, TypeError):
                self.bad += 1
                continue
            parts = topic.split("/")
            device = parts[1]
            self.messages += 1
            seen = self.first.setdefault(device, {})
            if key not in seen:
                seen[key] = float(stamp)
                self.order.setdefault(device, []).append(key)
            # Live readings (state) and late ones (backlog) are each in order
            # on their own topic; between the two, late ones come later.
            kind = self.by_topic.setdefault(device, {}).setdefault(parts[-1], [])
            if not kind or kind[-1] != key:
                kind.append(key)
        return self.messages

    def distinct(self):
        return sum(len(v) for v in self.first.values())


class Rig:
    """A broker, a persistent subscriber, and simulator + logger pairs."""

    def __init__(self, a, work):
        self.a, self.work = a, work
        self.broker = Broker(work)
        self.sub = None
        self.sims, self.loggers = [], []
        self.tails = 0  # recorded tails of a reply cut by the port's open

    def start_broker_and_subscriber(self):
        self.broker.start()
        out = open(os.path.join(self.work, "subscriber.out"), "ab")
        self.sub = subprocess.Popen(
            ["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-t",
             "celsiva/+/state", "-t", "celsiva/+/backlog", "-q", "1", "-c", "-i", "figures-sub", "--keepalive", "5", "-F", "@s.@N %t %p"],
            stdout=out, stderr=open(os.path.join(self.work, "subscriber.err"), "ab"))
        time.sleep(1.0)
        if self.sub.poll() is not None:
            raise RuntimeError("mosquitto_sub ended at once (see subscriber.err)")
        self.got = Got(os.path.join(self.work, "subscriber.out"))

    def start_pair(self, device):
        d = os.path.join(self.work, device)
        os.makedirs(os.path.join(d, "recordings"), exist_ok=True)
        sim_log = os.path.join(d, "sim.log")
        sim = subprocess.Popen([self.a.sim, "--dir", os.path.join(d, "sim"), "--com", "3", "--line-rate", "--times",
                                "--log", sim_log, "--seed", "1"],
                               stdout=subprocess.PIPE, stderr=open(os.path.join(d, "sim.err"), "ab"))
        if sim.stdout.readline().decode().strip() != os.path.join(d, "sim"):
            raise RuntimeError("the simulator of %s did not start" % device)
        conf = os.path.join(d, "celsiva.conf")
        with open(conf, "w") as f:
            f.write("[mqtt]\nhost = 127.0.0.1\nport = %d\ndevice = %s\n" % (self.broker.port, device))
        env = dict(os.environ)
        env["CELSIVA_COM_DIR"] = os.path.join(d, "sim")
        env.pop("NOTIFY_SOCKET", None)
        logger = subprocess.Popen([self.a.logger, "--port", "COM3", "--interval", "0", "--config", conf,
                                   "--recordings", os.path.join(d, "recordings")],
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(d, "logger.log"), "ab"))
        self.sims.append({"device": device, "proc": sim, "sent": Sent(sim_log)})
        self.loggers.append({"device": device, "proc": logger, "dir": d})

    def wait_first_messages(self, timeout=20):
        devices = {l["device"] for l in self.loggers}
        if not wait_until(lambda: (self.got.poll(), devices <= set(self.got.first))[1], timeout, 0.2):
            raise RuntimeError("no message at the subscriber from %s (see the logger.log files)" %
                               sorted(devices - set(self.got.first)))

    def finish(self):
        """Stops the devices, waits until the subscriber has every recorded
        reading (or nothing came for 30 s), stops the loggers with SIGTERM.
        Their exit statuses."""
        for s in self.sims:
            s["proc"].send_signal(signal.SIGTERM)
        for s in self.sims:
            s["proc"].wait(10)
            s["sent"].poll()
        time.sleep(1.0)
        last, still = -1, time.time()
        while time.time() - still < 30:
            recorded = sum(count_whole(os.path.join(l["dir"], "recordings")) for l in self.loggers)
            self.got.poll()
            if self.got.distinct() >= recorded:
                break
            if self.got.distinct() != last:
                last, still = self.got.distinct(), time.time()
            time.sleep(0.5)
        statuses = [end_process(l["proc"]) for l in self.loggers]
        time.sleep(0.5)
        self.got.poll()
        return statuses

    def end(self):
        for p in [s["proc"] for s in self.sims] + [l["proc"] for l in self.loggers] + [self.sub]:
            end_process(p)
        self.broker.stop()


def count_whole(rec_dir):
    files, _ = read_recordings(rec_dir)
    return sum(len(f["readings"]) for f in files)


def check_delivery(rig, failures):
    """Every recorded reading of every logger at the subscriber, in the
    recordings' order on each of its two topics (state, backlog). Per device: (recorded, distinct at
    the subscriber)."""
    out = {}
    for l in rig.loggers:
        files, garbled = read_recordings(os.path.join(l["dir"], "recordings"))
        recorded = [reading_key_from_text(t) for f in files for t in f["readings"]]
        got = rig.got.order.get(l["device"], [])
        rank = {k: i for i, k in enumerate(recorded)}
        missing = [k for k in recorded if k not in rig.got.first.get(l["device"], {})]
        unknown = [k for k in got if k not in rank]
        late = 0
        for keys in rig.got.by_topic.get(l["device"], {}).values():
            ranks = [rank[k] for k in keys if k in rank]
            late += sum(1 for i in range(1, len(ranks)) if ranks[i] < ranks[i - 1])
        # The open discards what waited in the port; when that cut a reply,
        # its tail is a reply without "N:" and "Time:", recorded with those
        # cells empty: allowed as the first reading of the link's first file.
        tails = [g for g in garbled if g.startswith(files[0]["name"] + " reading 0: ;;")] if files else []
        if len(garbled) > len(tails):
            failures.append("%s: %d garbled recorded readings, e.g. %s" %
                            (l["device"], len(garbled) - len(tails), [g for g in garbled if g not in tails][0]))
        rig.tails += len(tails)
        if missing:
            failures.append("%s: %d recorded readings never reached the subscriber, N:%s to N:%s" %
                            (l["device"], len(missing), missing[0][0], missing[-1][0]))
        if unknown:
            failures.append("%s: %d readings at the subscriber that are not recorded" % (l["device"], len(unknown)))
        if late:
            failures.append("%s: %d readings reached the subscriber after a later one on the same topic" %
                            (l["device"], late))
        out[l["device"]] = (len(recorded), len(got))
    return out


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))] if v else float("nan")


def latencies_ms(rig, since, until):
    """Reply on the line -> first arrival at the subscriber, for replies sent
    in [since, until)."""
    out = []
    for s in rig.sims:
        s["sent"].poll()
        first = rig.got.first.get(s["device"], {})
        for key, t in s["sent"].at.items():
            if since <= t < until and key in first:
                out.append((first[key] - t) * 1000.0)
    return out


# ---------------------------------------------------------------- outage


def run_outage(a, rig):
    failures = []
    rig.start_broker_and_subscriber()
    rig.start_pair("outage")
    rig.wait_first_messages()
    logger = rig.loggers[0]["proc"]
    sent = rig.sims[0]["sent"]
    log("warming up %d s" % a.warmup)
    time.sleep(a.warmup)
    rig.got.poll()
    rss_before = status_kb(logger.pid, "VmRSS:")
    cpu0 = cpu_seconds(logger.pid)
    t_stop = time.time()
    rig.broker.stop()
    log("broker stopped for %d s (load %s)" % (a.seconds, loadavg()))
    rss_during = []
    while time.time() - t_stop < a.seconds:
        time.sleep(1.0)
        rss_during.append(status_kb(logger.pid, "VmRSS:"))
        if len(rss_during) % 60 == 0:
            log("%4d s down, %d readings sent, logger RSS %d kB" % (len(rss_during), sent.poll(), rss_during[-1]))
    sent.poll()
    t_up = time.time()
    backlog = [k for k, t in sent.at.items() if t_stop <= t < t_up]
    rig.broker.start()
    log("broker up again after %.1f s; %d readings sent while it was down (load %s)" %
        (t_up - t_stop, len(backlog), loadavg()))

    # Caught up: the first reading sent after the broker came back has
    # arrived (delivery is in order, so whatever was still held had gone
    # before it). The backlog's end: the newest reading sent while it was down.
    first = rig.got.first.setdefault("outage", {})
    newest = max(backlog, key=lambda k: sent.at[k]) if backlog else None
    live_at = backlog_at = resumed_at = None
    rss_catch = []
    deadline = t_up + a.catchup_timeout
    while time.time() < deadline and live_at is None:
        rig.got.poll()
        sent.poll()
        if resumed_at is None:
            after = [t for t in first.values() if t >= t_up]
            if after:
                resumed_at = min(after)
        if backlog_at is None and newest in first:
            backlog_at = first[newest]
        live = [first[k] for k, t in sent.at.items() if t >= t_up and k in first]
        if live:
            live_at = min(live)
        rss_catch.append(status_kb(logger.pid, "VmRSS:"))
        time.sleep(0.2)
    t_caught = time.time()
    time.sleep(a.after)
    rss_after = status_kb(logger.pid, "VmRSS:")
    hwm = status_kb(logger.pid, "VmHWM:")
    cpu = cpu_seconds(logger.pid) - cpu0
    wall = time.time() - t_stop
    live_lat = latencies_ms(rig, t_caught + 1.0, time.time())
    statuses = rig.finish()
    per = check_delivery(rig, failures)
    if backlog_at is None:
        failures.append("the newest reading of the outage did not reach the subscriber within %d s" %
                        a.catchup_timeout)
    if live_at is None:
        failures.append("no live reading reached the subscriber within %d s" % a.catchup_timeout)
    if statuses != [0]:
        failures.append("the logger ended with status %s on SIGTERM" % statuses)
    recorded, distinct = per["outage"]

    print()
    print("=== broker outage of %d s at the line rate ===" % a.seconds)
    print("readings sent while the broker was down   %d" % len(backlog))
    if resumed_at is not None:
        print("broker up -> first message at the subscriber (the logger's reconnect with back-off)  %.2f s" %
              (resumed_at - t_up))
    if backlog_at is not None:
        print("broker up -> the newest of them at the subscriber  %.2f s" % (backlog_at - t_up))
    if live_at is not None:
        print("broker up -> first live reading at the subscriber (caught up)  %.2f s" % (live_at - t_up))
    if live_lat:
        print("after that, reply -> subscriber  median %.1f ms, p99 %.1f ms (%d readings)" %
              (percentile(live_lat, 50), percentile(live_lat, 99), len(live_lat)))
    print("logger RSS kB: before %d; during the outage max %d, at its end %d; catching up max %d; %d s later %d; "
          "VmHWM %d" % (rss_before, max(rss_during), rss_during[-1], max(rss_catch or [0]), a.after, rss_after, hwm))
    print("logger CPU from the stop to the end  %.2f s in %.0f s (%.2f %% of a core)" % (cpu, wall, 100 * cpu / wall))
    print("recorded %d readings; the subscriber got %d messages, %d distinct readings" %
          (recorded, rig.got.messages, distinct))
    print("load average at the end  %s" % loadavg())
    if rig.tails:
        print("(the first recorded reading is the tail of a reply the open cut: no N:, no Time:)")
    return failures


# ---------------------------------------------------------------- site


def run_site(a, rig):
    failures = []
    rig.start_broker_and_subscriber()
    for i in range(a.loggers):
        rig.start_pair("site%02d" % (i + 1))
    rig.wait_first_messages()
    log("%d loggers publishing; warming up %d s (load %s)" % (a.loggers, a.warmup, loadavg()))
    time.sleep(a.warmup)
    pids = [l["proc"].pid for l in rig.loggers]
    sims = [s["proc"].pid for s in rig.sims]
    broker_pid = rig.broker.proc.pid

    def cpu(ps):
        return sum(cpu_seconds(p) or 0.0 for p in ps)

    c_log, c_broker, c_sim = cpu(pids), cpu([broker_pid]), cpu(sims)
    t0 = time.time()
    rss_max = 0
    while time.time() - t0 < a.seconds:
        time.sleep(1.0)
        rss_max = max([rss_max] + [status_kb(p, "VmRSS:") or 0 for p in pids])
        if int(time.time() - t0) % 60 == 0:
            log("%4.0f s, load %s" % (time.time() - t0, loadavg()))
    wall = time.time() - t0
    c_log, c_broker, c_sim = cpu(pids) - c_log, cpu([broker_pid]) - c_broker, cpu(sims) - c_sim
    per_logger = [(cpu_seconds(p) or 0.0) for p in pids]
    rig.got.poll()
    lat = latencies_ms(rig, t0, t0 + wall)
    load_end = loadavg()
    statuses = rig.finish()
    per = check_delivery(rig, failures)
    if any(s != 0 for s in statuses):
        failures.append("logger exit statuses on SIGTERM: %s" % statuses)

    recorded = sum(r for r, _ in per.values())
    distinct = sum(d for _, d in per.values())
    print()
    print("=== a site on one machine: %d loggers at the line rate into one broker, %.0f s ===" % (a.loggers, wall))
    print("process CPU (utime + stime, all threads) over %.0f s, in %% of one core:" % wall)
    print("  %d loggers together  %.2f %% (%.3f %% each on average; per logger, whole run: %s s)" %
          (a.loggers, 100 * c_log / wall, 100 * c_log / wall / a.loggers, ", ".join("%.1f" % c for c in per_logger)))
    print("  mosquitto           %.2f %%" % (100 * c_broker / wall))
    print("  %d simulators        %.2f %%" % (a.loggers, 100 * c_sim / wall))
    print("largest logger RSS  %d kB" % rss_max)
    print("reply -> subscriber  median %.1f ms, p99 %.1f ms, min %.1f, max %.1f (%d readings)" %
          (percentile(lat, 50), percentile(lat, 99), min(lat or [0]), max(lat or [0]), len(lat)))
    print("recorded %d readings in all (%s); the subscriber got %d messages, %d distinct readings" %
          (recorded, ", ".join("%d" % r for r, _ in per.values()), rig.got.messages, distinct))
    print("load average at the end of the measured time  %s" % load_end)
    if rig.tails:
        print("(%d loggers recorded the tail of a reply their open cut as their first reading: no N:, no Time:)" %
              rig.tails)
    return failures


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("what", choices=["outage", "site"])
    p.add_argument("seconds", type=int, help="outage length, or the site's measured time")
    p.add_argument("--logger", required=True, help="the celsiva-logger program")
    p.add_argument("--sim", required=True, help="the celsiva-sim program")
    p.add_argument("--loggers", type=int, default=10, help="site: how many loggers")
    p.add_argument("--warmup", type=int, default=10, help="seconds before the measurement")
    p.add_argument("--after", type=int, default=60, help="outage: seconds after catching up before the end")
    p.add_argument("--catchup-timeout", type=int, default=600, help="outage: longest wait for the backlog")
    p.add_argument("--work", help="work directory (default: a fresh one under $TMPDIR, kept)")
    a = p.parse_args()
    if "/usr/sbin" not in os.environ.get("PATH", ""):
        os.environ["PATH"] += ":/usr/sbin"
    work = a.work or tempfile.mkdtemp(prefix="celsiva-figures-%s-" % a.what, dir=os.environ.get("TMPDIR", "/tmp"))
    os.makedirs(work, exist_ok=True)
    log("work directory %s (kept); load average %s" % (work, loadavg()))
    rig = Rig(a, work)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))  # the children are ended on the way out
    try:
        failures = (run_outage if a.what == "outage" else run_site)(a, rig)
    except RuntimeError as e:
        log("setup failed: %s" % e)
        return 2
    finally:
        rig.end()
    with open(os.path.join(work, "failures.json"), "w") as f:
        json.dump(failures, f)
    for f in failures:
        print("FAIL: " + f)
    if not failures:
        print("figures: all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
