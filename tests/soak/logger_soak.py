#!/usr/bin/env python3
"""Soak run of celsiva-logger against the simulator (tests/soak/logger_soak.sh runs it).

The simulator floods its pseudo-terminal with readings as fast as the logger
takes them, with line noise. On the way the device is unplugged and plugged
in again every --unplug-every readings (SIGUSR1 to the simulator), the logger
is killed with SIGKILL --kills times and restarted by a supervisor loop as
systemd's Restart=on-failure would, and the MQTT broker (a real mosquitto on
127.0.0.1) is restarted --broker-restarts times while a persistent-session
subscriber counts what the logger publishes. RSS and open descriptors of the
running logger are sampled every second.

Afterwards the recordings are checked against the simulator's log of what it
sent (every reply with its wall-clock time, and the hang-ups, replugs and the
logger's input flushes in order with them):
  - every recorded reading is a reply the device sent, whole, in order,
    none merged, duplicated or invented;
  - every reply is recorded, except for these, which the logger cannot have:
      * bytes still in the pty when the line was cut (an unplug): the
        simulator reads them out of the pty itself at the cut and says how
        many replies they held;
      * replies sent while no logger had the line open: after an unplug
        until the logger opened the replugged line, and after a kill until
        the restarted logger opened it (opening discards what waited unread,
        on purpose: a port starts empty; the simulator logs that flush);
      * at a kill, what the killed logger had received in its last second
        but not yet written, and what still waited in the pty (a flooded
        pty holds 13-20 kB, over a second's worth at the logger's pace).
        The killed logger lives on from the moment the kill was sent until
        the signal takes it, and reads on meanwhile: its last second ends
        when it was found dead, not when the kill was sent.
        That nothing older is lost is checked with the host time of
        receipt in the MQTT message of the newest reading recorded before
        the kill: it must be less than a second (and a drain tick) old. (Without
        MQTT only a bound from the pty's size is left: a reading the device
        had written 32 kB after is certainly received.)
  - a recording file never spans a kill (each logger process is a link of
    its own; an unplug and replug keep the link and its file), holds at most
    65 535 readings, and one that holds fewer is the last of its link;
  - per logger process: RSS at its end within 2 MB of its RSS after its first
    100 000 readings (--rss-after), and no more descriptors at its end than
    then;
  - the subscriber got every recorded reading (at least once), nothing else,
    and each for the first time in the recordings' order.
Prints a summary with the figures; exits 1 when any check fails, 2 on a
setup problem.
"""

import argparse
import bisect
import collections
import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

RSS_LIMIT_KB = 2048
PER_FILE = 65535
KILL_GRACE_S = 1.0
# Most bytes a pseudo-terminal holds written but unread (measured: 20 512 on
# a fresh one, 13-18 kB at hang-ups during a flood), with room to spare.
PTY_HOLDS = 32768
# How many readings late the device may log a flush of the other end.
FLUSH_LATE = 2
# Readings come in drain ticks of 50 ms: the next one after the newest
# recorded may have come up to a tick or two later.
KILL_SLACK_S = 0.1
# The logger's debug line of a reading (-v): the prefix, then its cells.
READING_LINE = b"<7>odczyt "
# Every event of the plan, and its end, waits until the logger running then
# has opened the line and this many replies were sent since: more than a pty
# holds unread, so it has certainly been taking readings. The plan follows
# the readings seen, never the clock, at whatever pace the machine gives.
SEEN_BEFORE_EVENT = 1000
# Nothing seen for this long (no reply, no event) ends the run as a setup
# failure, with what it waited for, instead of running into ctest's limit.
STALLED_S = 60


def log(msg):
    print("soak: " + msg, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(pred, timeout, step=0.05):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


# ---------------------------------------------------------------- processes


class Broker:
    """mosquitto on 127.0.0.1 with persistence, so that a clean restart keeps
    the subscriber's session and the messages queued for it."""

    def __init__(self, work):
        self.dir = os.path.join(work, "broker")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.proc = None
        conf = os.path.join(self.dir, "mosquitto.conf")
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\n" % self.port)
            f.write("allow_anonymous true\n")
            f.write("persistence true\npersistence_location %s/\n" % self.dir)
            # The subscriber may fall behind by many thousands at the flood rate.
            f.write("max_queued_messages 0\nmax_queued_bytes 0\nmax_inflight_messages 100\n")
            f.write("log_dest file %s/broker.log\nlog_type error\nlog_type warning\nlog_type notice\n" % self.dir)
            f.write("user %s\n" % user)
        self.conf = conf

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "stderr.log"), "a"))
        if not wait_until(lambda: port_open(self.port), 10):
            raise RuntimeError("mosquitto did not start (see %s)" % self.dir)

    def stop(self):
        if self.proc is None:
            return
        self.proc.send_signal(signal.SIGTERM)  # a clean stop saves the sessions
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None


class Supervisor(threading.Thread):
    """Runs the logger and starts it again after it died (not after a clean
    exit), restart_s later: systemd's Restart=on-failure."""

    def __init__(self, argv, env, log_path, restart_s, sent_count, trace_path=None):
        super().__init__(daemon=True)
        self.argv, self.env, self.log_path, self.restart_s = argv, env, log_path, restart_s
        self.trace_path = trace_path  # with -v: each reading's log line, stamped on arrival
        self.sent_count = sent_count
        self.lock = threading.Lock()
        self.proc = None
        self.runs = []  # {pid, start, sent_at_start, end, status}
        self.stopping = False

    def current(self):
        with self.lock:
            return self.proc

    def run(self):
        with open(self.log_path, "ab") as err:
            while True:
                with self.lock:
                    if self.stopping:
                        return
                    self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                                 stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.PIPE if self.trace_path else err)
                    run = {"pid": self.proc.pid, "start": time.time(), "sent_at_start": self.sent_count(),
                           "end": None, "status": None}
                    self.runs.append(run)
                reader = None
                if self.trace_path:
                    reader = threading.Thread(target=self.split_log, args=(self.proc, err), daemon=True)
                    reader.start()
                status = self.proc.wait()
                if reader is not None:
                    reader.join()
                run["end"] = time.time()
                run["status"] = status
                err.write(b"[supervisor] logger %d ended with status %d\n" % (run["pid"], status))
                err.flush()
                if status == 0 or self.stopping:
                    return
                time.sleep(self.restart_s)


    def split_log(self, proc, err):
        """The logger's debug lines of readings go to the trace, stamped with
        the time they came; the rest to its log."""
        with open(self.trace_path, "ab") as trace:
            for line in proc.stderr:
                if line.startswith(READING_LINE):
                    trace.write(b"%d %.6f %s" % (proc.pid, time.time(), line[len(READING_LINE):]))
                else:
                    err.write(line)
                    err.flush()


def end_process(p, timeout=10):
    """SIGTERM, and SIGKILL after timeout seconds; its exit status (None
    without a process)."""
    if p is None:
        return None
    if p.poll() is None:
        p.terminate()
        try:
            return p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
    return p.wait()


def broker_connected(pid, fds, port):
    """Whether one of the descriptors is a TCP connection to the broker's port."""
    inodes = {t[8:-1] for t in fds if t.startswith("socket:[")}
    for table in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            col = row.split()
            if len(col) > 9 and col[3] == "01" and int(col[2].rsplit(":", 1)[1], 16) == port and col[9] in inodes:
                return True
    return False


def proc_cpu_s(pid):
    """The CPU time (user and system) the process has used, in seconds."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def proc_sample(pid):
    """VmRSS in kB and the descriptors' targets, or None when pid is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        fds = []
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                if NAME.match(os.path.basename(target)):
                    # A recording open for reading (the MQTT outbox reading
                    # back a backlog) is told from the recording's own file.
                    with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
                        flags = next((int(l.split()[1], 8) for l in info if l.startswith("flags:")), 0)
                    if flags & os.O_ACCMODE == os.O_RDONLY:
                        target += " (read)"
                fds.append(target)
            except (OSError, ValueError):
                pass
        return rss, sorted(fds)
    except (OSError, StopIteration):
        return None


class GrowingFile:
    """The whole lines added to a file since the last look."""

    def __init__(self, path):
        self.path, self.offset, self.carry = path, 0, b""

    def new_lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except OSError:
            return b""
        self.offset += len(chunk)
        data = self.carry + chunk
        cut = data.rfind(b"\n") + 1
        self.carry = data[cut:]
        return data[:cut]


class LogFollower(GrowingFile):
    """Counts the replies, hang-ups and replugs in the simulator's growing
    log, and the replies since a logger last opened the line (the flush its
    open makes) on the pty plugged in now."""

    def __init__(self, path):
        super().__init__(path)
        self.replies = self.hangups = self.replugs = 0
        self.opened_at = None      # time of the last open since the last replug
        self.replies_at_open = 0

    def poll(self):
        whole = self.new_lines()
        if b" flush" not in whole and b" hangup " not in whole and b" replug " not in whole:
            self.replies += whole.count(b" reply ")
            return self.replies
        for line in whole.splitlines():
            stamp, _, rest = line.partition(b" ")
            word = rest.split(b" ", 1)[0]
            if word == b"reply":
                self.replies += 1
            elif word == b"hangup":
                self.hangups += 1
                self.opened_at = None
            elif word == b"replug":
                self.replugs += 1
                self.opened_at = None
            elif word == b"flush":
                self.opened_at = float(stamp)
                self.replies_at_open = self.replies
        return self.replies

    def taken_since_open(self, since):
        """Replies sent since a logger opened the plugged-in line after time
        since; None while none has opened it."""
        if self.opened_at is None or self.opened_at < since:
            return None
        return self.replies - self.replies_at_open


# ---------------------------------------------------------------- the run


class Children:
    """Whatever the run started, to be ended should it stop early."""

    def __init__(self):
        self.sim = self.sub = self.broker = self.sup = None

    def end(self):
        if self.sup is not None:
            self.sup.stopping = True
            p = self.sup.current()
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        for p in (self.sim, self.sub):
            end_process(p)
        if self.broker is not None:
            self.broker.stop()


def run_soak(a, work):
    children = Children()
    try:
        run_children(a, work, children)
    finally:
        children.end()


def run_children(a, work, children):
    events = {"kills": [], "unplugs": [], "broker_restarts": [], "samples": [], "args": vars(a)}
    sim_dir = os.path.join(work, "sim")
    rec_dir = os.path.join(work, "recordings")
    sim_log = os.path.join(work, "sim.log")
    os.makedirs(rec_dir, exist_ok=True)

    broker = sub = None
    if a.mqtt:
        broker = children.broker = Broker(work)
        broker.start()
        # The subscriber first, so that its persistent session holds everything.
        sub_out = open(os.path.join(work, "subscriber.out"), "wb")
        sub_cmd = ["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                   "celsiva/+/state", "-t", "celsiva/+/backlog", "-q", "1", "-c", "-i", "soak-sub",
                   "--keepalive", "5"]
        sub = children.sub = subprocess.Popen(sub_cmd, stdout=sub_out, stderr=open(os.path.join(work, "subscriber.err"), "ab"))
        time.sleep(1.0)
        if sub.poll() is not None:
            raise RuntimeError("mosquitto_sub ended at once (see subscriber.err)")

    sim_cmd = [a.sim, "--dir", sim_dir, "--com", "3", "--flood", "--times", "--log", sim_log,
               "--replug-ms", str(a.replug_ms), "--hangup-mid-reply", "--seed", str(a.seed)]
    if not a.plain:
        sim_cmd.append("--noise")
    sim = children.sim = subprocess.Popen(sim_cmd, stdout=subprocess.PIPE, stderr=open(os.path.join(work, "sim.err"), "ab"))
    first = sim.stdout.readline().decode().strip()
    if first != sim_dir:
        raise RuntimeError("the simulator did not start: %r" % first)
    follower = LogFollower(sim_log)

    env = dict(os.environ)
    env["CELSIVA_COM_DIR"] = sim_dir
    env["XDG_CONFIG_HOME"] = os.path.join(work, "config")  # no configuration file of the user's
    env["XDG_DATA_HOME"] = os.path.join(work, "data")
    env.pop("NOTIFY_SOCKET", None)
    # The thermometer named: by default its name comes from the port's device
    # node, and the simulator's pseudo-terminal may get another number at a
    # replug (another program took the old one meanwhile); a logger started
    # then would publish under another name than the one its backlog waits under.
    conf = os.path.join(work, "celsiva.conf")
    with open(conf, "w") as f:
        f.write("[link]\nname = soak\n")
    logger_cmd = [a.logger, "--log-priorities", "--config", conf, "--port", "COM3", "--recordings", rec_dir,
                  "--interval", "0"]
    if a.trace:
        logger_cmd.append("-v")
    if a.mqtt:
        logger_cmd += ["--mqtt", "127.0.0.1:%d" % broker.port]
    lock = threading.Lock()

    def sent():
        with lock:
            return follower.poll()

    sup = Supervisor(logger_cmd, env, os.path.join(work, "logger.log"), a.restart_ms / 1000.0, sent,
                     os.path.join(work, "trace.log") if a.trace else None)
    children.sup = sup
    sup.start()

    n, every = a.readings, a.unplug_every
    unplug_at = list(range(every, n, every)) if every > 0 else []
    kill_at = [(n * (i + 1) // (a.kills + 1)) // max(every, 1) * max(every, 1) + every // 2 for i in range(a.kills)]
    if a.kill_at:
        kill_at = sorted(int(x) for x in a.kill_at.split(","))
    restart_at = [(n * (i + 1) // (a.broker_restarts + 1)) // max(every, 1) * max(every, 1) + every // 4
                  for i in range(a.broker_restarts)] if a.mqtt else []
    log("plan: %d readings; unplug at every %d; kill -9 at %s; broker restarts at %s" %
        (n, every, kill_at, restart_at))

    broker_thread = None

    def restart_broker():
        t0 = time.time()
        broker.stop()
        time.sleep(a.broker_outage_s)
        broker.start()
        events["broker_restarts"].append({"stop": t0, "up": time.time()})

    def settled():
        """The device is plugged in, the logger running now has opened it and
        has been taking readings (SEEN_BEFORE_EVENT replies since its open)."""
        p = sup.current()
        with lock:
            # (poll() says nothing of a process another thread waits for:
            # the one killed here counts as gone at once.)
            if p is None or p.pid in killed or p.poll() is not None or not sup.runs:
                return False
            if follower.hangups != len(events["unplugs"]) or follower.replugs != follower.hangups:
                return False
            taken = follower.taken_since_open(sup.runs[-1]["start"])
        return taken is not None and taken >= SEEN_BEFORE_EVENT

    killed = set()
    started = time.time()
    last_sample = 0.0
    last_print = started
    progress = (-1, 0)
    progress_at = started
    while True:
        count = sent()
        now = time.time()
        state = (count, len(events["unplugs"]) + len(events["kills"]))
        if state != progress:
            progress, progress_at = state, now
        elif now - progress_at > STALLED_S:
            raise RuntimeError("nothing happened for %d s at %d readings sent (%d hang-ups, %d replugs, %d unplugs "
                               "made; logger runs: %d; see logger.log)" %
                               (STALLED_S, count, follower.hangups, follower.replugs, len(events["unplugs"]),
                                len(sup.runs)))
        # Each event once the logger has been seen at work since the last one
        # (an unplug sent while the device is unplugged would be ignored).
        if unplug_at and count >= unplug_at[0] and settled():
            unplug_at.pop(0)
            sim.send_signal(signal.SIGUSR1)
            events["unplugs"].append({"time": now, "sent": count})
        if kill_at and count >= kill_at[0] and settled():
            p = sup.current()
            kill_at.pop(0)
            t = time.time()
            os.kill(p.pid, signal.SIGKILL)
            killed.add(p.pid)
            events["kills"].append({"time": t, "pid": p.pid, "sent": count})
            log("kill -9 of logger %d at %d readings" % (p.pid, count))
        if restart_at and count >= restart_at[0] and (broker_thread is None or not broker_thread.is_alive()):
            restart_at.pop(0)
            broker_thread = threading.Thread(target=restart_broker, daemon=True)
            broker_thread.start()
            log("broker restart at %d readings" % count)
        if now - last_sample >= 1.0:
            last_sample = now
            p = sup.current()
            if p is not None and p.poll() is None:
                s = proc_sample(p.pid)
                if s is not None:
                    events["samples"].append({"time": now, "pid": p.pid, "sent": count, "rss": s[0], "fds": s[1],
                                              "cpu_s": proc_cpu_s(p.pid),
                                              "mqtt": broker is not None and broker_connected(p.pid, s[1], broker.port)})
        if now - last_print >= 30:
            last_print = now
            rate = count / max(now - started, 1e-3)
            log("%6.0f s  %8d readings sent (%.0f/s)" % (now - started, count, rate))
        # The end once every event was made and the last logger has been
        # seen at work after the last of them.
        if count >= n and not kill_at and not restart_at and not unplug_at and settled():
            break
        if sim.poll() is not None:
            raise RuntimeError("the simulator ended")
        time.sleep(0.05)

    # The end: one more unplug, which counts what was still in the pty, and
    # then the device goes away for good.
    # (The device ignores the signal while it is unplugged: ask again.)
    hangups = follower.hangups
    for _ in range(40):
        sim.send_signal(signal.SIGUSR1)
        if wait_until(lambda: (sent(), follower.hangups)[1] > hangups, 0.5):
            break
    sim.send_signal(signal.SIGTERM)
    sim.wait(10)
    events["device_off"] = time.time()
    events["duration_s"] = events["device_off"] - started
    if broker_thread is not None:
        broker_thread.join()

    # Everything recorded reaches the subscriber: wait until it has every
    # recorded reading (it also has some that no recording holds, published
    # live by a logger killed before it wrote them: a count would not do),
    # or until nothing has come for a while.
    if a.mqtt:
        published = PublishedFollower(os.path.join(work, "subscriber.out"))
        recorded = RecordedKeys(rec_dir)
        missing = set()
        still = time.time()
        time.sleep(1.0)  # the logger's last writes
        while True:
            missing |= recorded.poll() - published.keys
            got = published.poll()
            missing -= got
            if not missing:
                break
            if got:
                still = time.time()
            if time.time() - still >= a.mqtt_drain_s:
                break
            time.sleep(1)
        events["mqtt_drain_s"] = time.time() - events["device_off"]

    p = sup.current()
    if p is not None and p.poll() is None:
        s = proc_sample(p.pid)
        if s is not None:
            events["samples"].append({"time": time.time(), "pid": p.pid, "sent": sent(), "rss": s[0],
                                      "fds": s[1], "final": True, "cpu_s": proc_cpu_s(p.pid),
                                      "mqtt": broker is not None and broker_connected(p.pid, s[1], broker.port)})
    sup.stopping = True
    t0 = time.time()
    if p is not None and p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
    sup.join(15)
    events["sigterm_s"] = time.time() - t0
    events["runs"] = sup.runs
    if sub is not None:
        time.sleep(0.5)
        sub.send_signal(signal.SIGTERM)
        sub.wait(10)
    if broker is not None:
        broker.stop()
    with open(os.path.join(work, "events.json"), "w") as f:
        json.dump(events, f)


# ---------------------------------------------------------------- the check


def unescape(text):
    return re.sub(r"\\(x[0-9A-F]{2}|r|n|\\)",
                  lambda m: {"r": "\r", "n": "\n", "\\": "\\"}.get(m.group(1)) or chr(int(m.group(1)[1:], 16)),
                  text)


class SimLog:
    """The simulator's log: the readings in the order sent, the events among
    them, and how many bytes had gone into each pty by when."""

    def __init__(self, path):
        self.readings = []  # (time, text, is_reply, pty, end offset in its pty)
        self.hangups = []   # (position: readings before it, replies lost, bytes unread, time)
        self.replugs = []   # (position, time)
        self.flushes = []   # (position, mid_reply, time)
        self.offsets = [[]]  # per pty: bytes written after each write event
        self.stamps = [[]]   # per pty: the time of each of those events
        pty, written = 0, 0
        with open(path, "rb") as f:
            for raw in f:
                line = raw.decode("latin-1").rstrip("\n")
                stamp, _, rest = line.partition(" ")
                word, _, arg = rest.partition(" ")
                size = None
                if word == "reply" or word == "probe-reply":
                    text = unescape(arg)
                    size = len(text) + 2
                    self.readings.append((float(stamp), text, word == "reply", pty, written + size))
                elif word == "noise":
                    size = int(arg)
                elif word == "cut-reply":
                    size = len(unescape(arg))
                elif word == "hangup":
                    u, r = arg.split()
                    self.hangups.append((len(self.readings), int(r), int(u), float(stamp)))
                elif word == "replug":
                    self.replugs.append((len(self.readings), float(stamp)))
                    pty, written = pty + 1, 0
                    self.offsets.append([])
                    self.stamps.append([])
                elif word == "flush":
                    self.flushes.append((len(self.readings), arg == "mid-reply", float(stamp)))
                if size is not None:
                    written += size
                    self.offsets[pty].append(written)
                    self.stamps[pty].append(float(stamp))

    def received_by(self, i):
        """A time by which reading i had certainly left the pty: the device
        had written PTY_HOLDS bytes after it, which the pty cannot hold
        unread. None when it never did."""
        _, _, _, pty, end = self.readings[i]
        k = bisect.bisect_left(self.offsets[pty], end + PTY_HOLDS)
        return self.stamps[pty][k] if k < len(self.offsets[pty]) else None


NAME = re.compile(r"^celsiva-(\d{8}-\d{6})(?:-(\d+))?\.txt$")


def read_recordings(rec_dir):
    """The recording files in order, each with its readings (texts as the
    device sent them) and the bytes of an incomplete reading at its end."""
    # In the order the recording began them: the number it noted for each in
    # .celsiva-order ("<n> <name>"), files without one first; then by name.
    order = {}
    try:
        with open(os.path.join(rec_dir, ".celsiva-order"), encoding="latin-1") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and parts[0].isdigit():
                    order[parts[1]] = int(parts[0])
    except OSError:
        pass
    files = []
    for name in os.listdir(rec_dir):
        m = NAME.match(name)
        if m:
            files.append((order.get(name, 0), m.group(1), int(m.group(2) or 1), name))
    files.sort()
    out, garbled = [], []
    for _, _, _, name in files:
        with open(os.path.join(rec_dir, name), "rb") as f:
            cells = f.read().decode("latin-1").split(";")
        tail = cells.pop()  # after the last ";": empty unless cut mid-cell
        whole = len(cells) // 10 * 10
        partial = cells[whole:]
        readings = []
        for i in range(0, whole, 10):
            c = cells[i:i + 10]
            if not (c[0].startswith("N:") and c[1].startswith("Time:") and
                    all(c[k].startswith("T%d=" % (k - 1)) for k in range(2, 10))):
                garbled.append("%s reading %d: %s" % (name, i // 10, ";".join(c)))
            readings.append(" ".join(c))
        out.append({"name": name, "readings": readings, "partial": len(partial) + (1 if tail else 0)})
    return out, garbled


def reading_key_from_text(text):
    cells = text.split(" ")
    temps = []
    for c in cells[2:10]:
        v = c.split("=", 1)[1].rstrip("C") if "=" in c else ""
        try:
            temps.append(round(float(v) * 10))
        except ValueError:
            temps.append(None)
    return (cells[0][2:], cells[1][5:], tuple(temps))


def reading_key_from_json(payload):
    d = json.loads(payload)
    temps = tuple(None if d.get("t%d" % k) is None else round(float(d["t%d" % k]) * 10) for k in range(1, 9))
    return (str(d["number"]), str(d["time"]), temps)


class PublishedFollower(GrowingFile):
    """The distinct readings in the subscriber's growing output."""

    def __init__(self, path):
        super().__init__(path)
        self.keys = set()

    def poll(self):
        """The readings seen for the first time since the last look."""
        new = set()
        for raw in self.new_lines().splitlines():
            try:
                key = reading_key_from_json(raw)
            except (ValueError, KeyError, TypeError):
                continue
            if key not in self.keys:
                self.keys.add(key)
                new.add(key)
        return new


class RecordedKeys:
    """The readings in the growing recording files, each byte read once."""

    def __init__(self, rec_dir):
        self.rec_dir = rec_dir
        self.files = {}  # name -> [offset, cells of an unfinished reading]

    def poll(self):
        """The readings written since the last look."""
        new = set()
        for name in os.listdir(self.rec_dir):
            if not NAME.match(name):
                continue
            state = self.files.setdefault(name, [0, []])
            try:
                with open(os.path.join(self.rec_dir, name), "rb") as f:
                    f.seek(state[0])
                    chunk = f.read()
            except OSError:
                continue
            cut = chunk.rfind(b";") + 1
            state[0] += cut
            cells = state[1] + chunk[:cut].decode("latin-1").split(";")[:-1]
            whole = len(cells) // 10 * 10
            for i in range(0, whole, 10):
                new.add(reading_key_from_text(" ".join(cells[i:i + 10])))
            state[1] = cells[whole:]
        return new


def holds_line(sample):
    return any(t.startswith("/dev/pts/") for t in sample["fds"])


def fd_kinds(targets):
    """Descriptors by kind: a socket or a pty stays the same kind when the
    logger reconnects, under a new inode or node."""
    kinds = collections.Counter()
    for t in targets:
        if t.startswith("/dev/pts/"):
            kinds["pty"] += 1
        elif re.match(r"^(socket|pipe):\[\d+\]$", t):
            kinds[t.split(":")[0]] += 1
        elif t.endswith(" (read)") and NAME.match(os.path.basename(t[:-7])):
            kinds["recording file read"] += 1
        elif NAME.match(os.path.basename(t)):
            kinds["recording file"] += 1
        else:
            kinds[t] += 1
    return kinds


def death_times(ev):
    """Per killed logger: when it was found dead (its supervisor's wait
    ended), a bound on when the kill took it; the kill's time without one."""
    ended = {r["pid"]: r["end"] for r in ev.get("runs", []) if r.get("end") is not None}
    return {k["pid"]: max(k["time"], ended.get(k["pid"], k["time"])) for k in ev["kills"]}


def check(work):
    with open(os.path.join(work, "events.json")) as f:
        ev = json.load(f)
    args = ev["args"]
    sim = SimLog(os.path.join(work, "sim.log"))
    readings, hangups, replugs, flushes = sim.readings, sim.hangups, sim.replugs, sim.flushes
    files, garbled = read_recordings(os.path.join(work, "recordings"))
    failures = []
    times = [r[0] for r in readings]

    # With --trace: every reading a logger said it received.
    traced_texts = None
    trace_path = os.path.join(work, "trace.log")
    if os.path.exists(trace_path):
        traced_texts = set()
        with open(trace_path, "rb") as f:
            for raw in f:
                traced_texts.add(raw.decode("latin-1").rstrip("\n").split(" ", 2)[2])

    # Recorded readings against the readings sent, in order.
    where = {}
    for i, (_, text, _, _, _) in enumerate(readings):
        where.setdefault(text, []).append(i)
    matched = [False] * len(readings)
    rec_pos = []      # per recorded reading: its index among the sent, or -1
    file_of = []      # per recorded reading: its file's index
    last = -1
    not_sent, disorder = [], []
    for fi, f in enumerate(files):
        for text in f["readings"]:
            idx = where.get(text)
            pos = -1
            if idx is None:
                not_sent.append("%s: %s" % (f["name"], text))
            else:
                k = bisect.bisect_right(idx, last)
                if k < len(idx):
                    pos = idx[k]
                    matched[pos] = True
                    last = pos
                else:
                    disorder.append("%s: %s" % (f["name"], text))
            rec_pos.append(pos)
            file_of.append(fi)
    recorded = len(rec_pos)

    # The breaks in the line: unplugs (at their hang-up) and kills (at the
    # first reading sent after the killed logger was found dead: until the
    # signal takes it, it reads on).
    kills = [k["time"] for k in ev["kills"]]
    dead_at = death_times(ev)
    breaks = [("unplug", h[0], h) for h in hangups] + \
             [("kill", bisect.bisect_right(times, dead_at[k["pid"]]), k["time"]) for k in ev["kills"]]
    breaks.sort(key=lambda b: b[1])
    flush_pos = [fl[0] for fl in flushes]

    # Each missing reply is explained by a break, or it is the logger's loss.
    matched_idx = [i for i, m in enumerate(matched) if m]
    excuse = {}  # index -> reason

    def first_matched_from(pos):
        k = bisect.bisect_left(matched_idx, pos)
        return matched_idx[k] if k < len(matched_idx) else len(readings)

    def before_open(start, end_pos):
        """Replies from start on that were discarded by the logger's opening
        of the line before its first recorded reading (end_pos)."""
        # The device may learn of a flush a reply or two after the fact (it
        # writes on as soon as there is room): a flush logged just after the
        # first recorded reading still came before it.
        k = bisect.bisect_right(flush_pos, end_pos + FLUSH_LATE) - 1
        if k < 0 or flush_pos[k] < start:
            return start  # no opening seen: nothing is excused
        upto = flush_pos[k]
        if flushes[k][1]:  # a reply was on its way when the input was flushed
            upto += 1
        # An opening flushes more than once (the port is tried, closed and
        # opened again), and replies the device writes while the kernel
        # flushes may outlive that flush, which it then reports late, after
        # more replies than any fixed allowance. With the trace, what lies
        # between the flush seen and the first recorded reading is known:
        # replies that no logger received were discarded by the opening.
        if traced_texts is not None and upto < end_pos and \
                not any(readings[i][1] in traced_texts for i in range(upto, end_pos)):
            upto = end_pos
        return min(upto, end_pos)

    # Before the first logger opened the line.
    first = first_matched_from(0)
    for i in range(0, before_open(0, first)):
        excuse[i] = "before the first open"
    per_unplug, per_kill = [], []
    for b, (kind, pos, what) in enumerate(breaks):
        # Up to the first reading recorded after the break, or the next break.
        resume = first_matched_from(pos)
        if b + 1 < len(breaks):
            resume = min(resume, breaks[b + 1][1])
        if kind == "unplug":
            lost = what[1]
            i, left = pos - 1, lost
            while i >= 0 and left > 0:
                if readings[i][2]:
                    excuse.setdefault(i, "in the pty at an unplug")
                    left -= 1
                i -= 1
            opened = before_open(pos, resume)
            for i in range(pos, opened):
                excuse.setdefault(i, "after an unplug, before the logger opened the new line")
            rp = next((r[1] for r in replugs if r[0] >= pos), None)
            fl = next((f[2] for f in flushes if pos <= f[0] <= resume), None)
            per_unplug.append({"lost_in_pty": lost, "bytes_in_pty": what[2], "before_open": opened - pos,
                               "replug_to_open_s": (fl - rp) if (fl is not None and rp is not None) else None})
        else:
            k_time = what
            opened = before_open(pos, resume)
            lost_here, ages = [], []
            j = pos - 1
            while j >= 0 and not matched[j]:
                j -= 1
            for i in range(j + 1, max(opened, pos)):
                if not readings[i][2] or i in excuse:
                    continue
                by = sim.received_by(i)
                if by is not None and by < k_time - KILL_GRACE_S:
                    continue  # received more than a second before the kill: the logger's loss
                excuse[i] = "at a kill: not received 1 s before it for certain, or sent before the restart opened"
                lost_here.append(i)
                if by is not None and by <= k_time:
                    ages.append(k_time - by)
            fl = next((f[2] for f in flushes if pos <= f[0] <= resume + FLUSH_LATE), None)
            per_kill.append({"last_recorded": j, "time": k_time, "lost": len(lost_here), "sent_before_kill": sum(1 for i in lost_here if times[i] <= k_time),
                             "received_before_kill": len(ages), "oldest_received_age_s": max(ages, default=0.0),
                             "kill_to_open_s": (fl - k_time) if fl else None})

    lost_by_logger = [i for i in range(len(readings)) if readings[i][2] and not matched[i] and i not in excuse]
    excused = {}
    for i, why in excuse.items():
        if readings[i][2] and not matched[i]:
            excused[why] = excused.get(why, 0) + 1
    replies_sent = sum(1 for r in readings if r[2])

    # Files: one link (one logger process: an unplug and replug keep the
    # link) never goes on in another's file, and a file is full unless it is
    # the last of its link.
    break_positions = sorted(b[1] for b in breaks if b[0] == "kill")
    file_first = {}
    file_last = {}
    for p, fi in zip(rec_pos, file_of):
        if p < 0:
            continue
        file_first.setdefault(fi, p)
        file_last[fi] = p
    spanning, short_files, over_files = [], [], []
    for fi, f in enumerate(files):
        cnt = len(f["readings"])
        if cnt > PER_FILE:
            over_files.append(f["name"])
        if fi not in file_first:
            continue
        a0, b0 = file_first[fi], file_last[fi]
        if bisect.bisect_right(break_positions, a0) != bisect.bisect_right(break_positions, b0):
            spanning.append(f["name"])
        if cnt < PER_FILE and fi + 1 < len(files) and fi + 1 in file_first:
            nxt = file_first[fi + 1]
            if bisect.bisect_right(break_positions, b0) == bisect.bisect_right(break_positions, nxt):
                short_files.append("%s (%d readings, no kill before the next file)" % (f["name"], cnt))
    partial_files = [f["name"] for f in files if f["partial"]]

    # Memory and descriptors per logger process.
    after_first = args.get("rss_after") or 100000
    procs = []
    for run in ev.get("runs", []):
        ss = [s for s in ev["samples"] if s["pid"] == run["pid"]]
        if not ss:
            continue
        # The base line and the end are taken with the line open (not within
        # an unplug, when the port's descriptor is closed for a moment) and,
        # with MQTT, connected to the broker (its connection's sockets are
        # gone while the broker restarts).
        def settled(s):
            return holds_line(s) and (not args["mqtt"] or s.get("mqtt", True))
        later = [s for s in ss if s["sent"] - run["sent_at_start"] >= after_first]
        base = next((s for s in later if settled(s)), next((s for s in later if holds_line(s)), later[0] if later else None))
        end = next((s for s in reversed(ss) if settled(s)), next((s for s in reversed(ss) if holds_line(s)), ss[-1]))
        lived = end["sent"] - run["sent_at_start"]
        entry = {"pid": run["pid"], "status": run["status"], "readings": lived,
                 "rss_first": ss[0]["rss"], "rss_base": base["rss"] if base else None, "rss_end": end["rss"],
                 "rss_max": max(s["rss"] for s in ss), "fds_base": len(base["fds"]) if base else None,
                 "fds_end": len(end["fds"]), "fds_max": max(len(s["fds"]) for s in (ss[ss.index(base):] if base else ss)),
                 "judged": base is not None and lived >= after_first * 1.1,
                 "cpu_s": max((s.get("cpu_s") or 0.0 for s in ss), default=0.0)}
        if entry["judged"]:
            if abs(end["rss"] - base["rss"]) > RSS_LIMIT_KB:
                failures.append("logger %d: RSS %d kB after its first %d readings, %d kB at its end" %
                                (run["pid"], base["rss"], after_first, end["rss"]))
            grown = fd_kinds(end["fds"]) - fd_kinds(base["fds"])
            # The outbox reads one recording at a time, opening it for each
            # read: one such descriptor at the end is that read, not a leak.
            if grown.get("recording file read", 0) <= 1:
                grown.pop("recording file read", None)
            if grown:
                failures.append("logger %d: %d descriptors after its first %d readings, %d at its end (more of: %s)" %
                                (run["pid"], len(base["fds"]), after_first, len(end["fds"]),
                                 ", ".join("%s +%d" % kv for kv in sorted(grown.items()))))
        procs.append(entry)

    # The subscriber.
    mqtt = None
    if args["mqtt"]:
        rec_keys = []
        for f in files:
            for text in f["readings"]:
                rec_keys.append(reading_key_from_text(text))
        rank = {k: i for i, k in enumerate(rec_keys)}
        seen = set()
        received = {}  # key -> host time of receipt, from messages sent live
        messages = unknown = late = lost_at_kill = 0
        high = -1
        kill_spans = [(k["time"], dead_at[k["pid"]]) for k in ev["kills"]]
        with open(os.path.join(work, "subscriber.out"), "rb") as f:
            for raw in f:
                messages += 1
                try:
                    key = reading_key_from_json(raw)
                except (ValueError, KeyError):
                    unknown += 1
                    continue
                r = rank.get(key)
                if r is None:
                    # Published live and then lost with a kill before the
                    # recording wrote it: allowed for the last second before
                    # the kill took the logger, like every reading received then.
                    d = json.loads(raw)
                    t = datetime.datetime.fromisoformat(d["received"]).timestamp() if "received" in d else None
                    if t is not None and any(kt - KILL_GRACE_S <= t <= dead for kt, dead in kill_spans):
                        lost_at_kill += 1
                    else:
                        unknown += 1
                    continue
                if key not in received:
                    d = json.loads(raw)
                    if not d.get("received_estimated") and "received" in d:
                        received[key] = datetime.datetime.fromisoformat(d["received"]).timestamp()
                if key in seen:
                    continue
                seen.add(key)
                if r < high:
                    late += 1
                high = max(high, r)
        mqtt = {"messages": messages, "distinct": len(seen), "unknown": unknown, "out_of_order": late,
                "duplicates": messages - len(seen) - unknown - lost_at_kill, "recorded_distinct": len(rank),
                "lost_at_kill": lost_at_kill}
        if len(seen) != len(rank):
            failures.append("the subscriber got %d distinct readings, the recordings hold %d" % (len(seen), len(rank)))
        if unknown:
            failures.append("the subscriber got %d messages that are no recorded reading" % unknown)
        if late:
            failures.append("%d readings reached the subscriber for the first time after a later one" % late)
        # The host time of receipt of the newest reading recorded before each
        # kill: what the killed logger received after it, it lost; that must
        # all be from the last second.
        for n_kill, k in enumerate(per_kill):
            if k["last_recorded"] < 0:
                continue
            at = received.get(reading_key_from_text(readings[k["last_recorded"]][1]))
            k["newest_recorded_age_s"] = None if at is None else k["time"] - at
            if at is not None and k["time"] - at > KILL_GRACE_S + KILL_SLACK_S:
                failures.append("kill %d: the newest reading recorded before it had been received %.2f s before the "
                                "kill (what came after it in the last second is lost, but so is what came before)" %
                                (n_kill + 1, k["time"] - at))

    if not_sent:
        failures.append("%d recorded readings are no reading the device sent (merged or garbled), e.g. %s" %
                        (len(not_sent), not_sent[0]))
    if garbled:
        failures.append("%d recorded readings have cells out of place, e.g. %s" % (len(garbled), garbled[0]))
    if disorder:
        failures.append("%d recorded readings duplicated or out of order, e.g. %s" % (len(disorder), disorder[0]))
    if lost_by_logger:
        ex = lost_by_logger[0]
        failures.append("%d readings lost by the logger (not within a second before a kill, not in flight at an "
                        "unplug, not before an open); first: sent %.3f, %s" %
                        (len(lost_by_logger), times[ex], readings[ex][1]))
    if over_files:
        failures.append("files with more than %d readings: %s" % (PER_FILE, ", ".join(over_files)))
    if spanning:
        failures.append("files that span a kill (two loggers in one file): %s" % ", ".join(spanning))
    if short_files:
        failures.append("files cut short without a reason: %s" % ", ".join(short_files))
    runs = ev.get("runs", [])
    planned = len(args["kill_at"].split(",")) if args.get("kill_at") else args["kills"]
    if len(ev["kills"]) != planned:
        failures.append("%d kills made, %d planned" % (len(ev["kills"]), planned))
    if len(runs) != planned + 1:
        failures.append("%d logger processes ran, %d expected" % (len(runs), planned + 1))
    if runs and runs[-1]["status"] != 0:
        failures.append("the last logger ended with status %s on SIGTERM" % runs[-1]["status"])
    if len(hangups) != len(ev["unplugs"]) + 1:
        failures.append("%d hang-ups seen, %d unplugs made (+1 at the end)" % (len(hangups), len(ev["unplugs"])))

    # Numbers count on by one, modulo 65536, within each stretch of a file.
    wraps = 0
    prev = None
    for p in rec_pos:
        if p < 0:
            continue
        num = int(readings[p][1].split(" ")[0][2:])
        if prev is not None and num < prev:
            wraps += 1
        prev = num

    # With --trace: every reading a logger said it received is recorded,
    # unless that logger was killed within a second of it.
    traced = None
    if traced_texts is not None:
        killed_at = {k["pid"]: k["time"] for k in ev["kills"]}
        recorded_texts = set()
        for f in files:
            recorded_texts.update(f["readings"])
        traced = {"received": 0, "unrecorded": 0, "at_kills": {}, "missing": []}
        with open(trace_path, "rb") as f:
            for raw in f:
                pid, stamp, text = raw.decode("latin-1").rstrip("\n").split(" ", 2)
                traced["received"] += 1
                if text in recorded_texts:
                    continue
                traced["unrecorded"] += 1
                pid, stamp = int(pid), float(stamp)
                k = killed_at.get(pid)
                if k is not None and stamp >= k - KILL_GRACE_S:
                    ages = traced["at_kills"].setdefault(pid, [])
                    ages.append(k - stamp)
                else:
                    traced["missing"].append("%s (logger %d, %.3f)" % (text, pid, stamp))
        if traced["missing"]:
            failures.append("%d readings the logger said it received are not recorded (and not from the last second "
                            "before a kill), e.g. %s" % (len(traced["missing"]), traced["missing"][0]))

    # The logger's own log: its warnings and errors, alike ones once.
    levels, notable = {}, {}
    try:
        with open(os.path.join(work, "logger.log"), "rb") as f:
            for raw in f:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                m = re.match(r"^<(\d)>(.*)$", line)
                if not m:
                    continue
                levels[m.group(1)] = levels.get(m.group(1), 0) + 1
                if int(m.group(1)) <= 4:
                    shape = re.sub(r"\d+", "#", m.group(2))
                    notable.setdefault(shape, [line, 0])[1] += 1
    except OSError:
        pass

    # ---- the summary
    dur = ev.get("duration_s", 0)
    print()
    print("=== logger soak: %d readings asked, %s, %d unplugs, %d kill -9, %d broker restarts (seed %s) ===" %
          (args["readings"], "plain line" if args["plain"] else "line noise", len(ev["unplugs"]), len(ev["kills"]),
           len(ev["broker_restarts"]), args["seed"]))
    print("device on for                   %.0f s; %d readings sent (%.0f a second), numbers wrapped %d times" %
          (dur, replies_sent, replies_sent / max(dur, 1e-3), wraps))
    print("recorded                        %d readings in %d files" % (recorded, len(files)))
    sizes = {}
    for f in files:
        sizes[len(f["readings"])] = sizes.get(len(f["readings"]), 0) + 1
    full = sizes.get(PER_FILE, 0)
    print("  files of %d readings          %d; others: %s" %
          (PER_FILE, full, ", ".join(str(len(f["readings"])) for f in files if len(f["readings"]) != PER_FILE)))
    print("  incomplete reading at the end of  %s" % (", ".join(partial_files) or "no file"))
    print("not sent / duplicated or out of order   %d / %d" % (len(not_sent), len(disorder)))
    print("not recorded, and why:")
    for why, cnt in sorted(excused.items()):
        print("  %-72s %d" % (why, cnt))
    print("  %-72s %d" % ("LOST BY THE LOGGER", len(lost_by_logger)))
    for i, k in enumerate(per_kill):
        if k.get("newest_recorded_age_s") is not None:
            print("kill %d: the newest reading recorded before it had been received %.0f ms before the kill "
                  "(host time of receipt in its MQTT message)" % (i + 1, k["newest_recorded_age_s"] * 1000))
        print("kill %d: %d readings not recorded, %d of them sent before the kill (%d certainly received before it "
              "by the pty's bound); the restarted logger opened the line %.2f s after the kill" %
              (i + 1, k["lost"], k["sent_before_kill"], k["received_before_kill"],
               k["kill_to_open_s"] if k["kill_to_open_s"] is not None else float("nan")))
    if per_unplug:
        lp = [u["lost_in_pty"] for u in per_unplug]
        bo = [u["before_open"] for u in per_unplug]
        # (An unplug that came with a kill may find the restarted logger's
        # open before the replug.)
        ro = [u["replug_to_open_s"] for u in per_unplug if u["replug_to_open_s"] is not None and u["replug_to_open_s"] >= 0]
        print("unplugs: in the pty when cut %d-%d readings (%d-%d bytes); sent before the logger opened the new "
              "line %d-%d; replug to open %.2f-%.2f s" %
              (min(lp), max(lp), min(u["bytes_in_pty"] for u in per_unplug),
               max(u["bytes_in_pty"] for u in per_unplug), min(bo), max(bo),
               min(ro) if ro else float("nan"), max(ro) if ro else float("nan")))
    for p in procs:
        print("logger %d (%s, %d readings): RSS kB first %d, after %d readings %s, end %d, max %d; "
              "descriptors after %d readings %s, end %d, max %d; CPU %.1f s (%.1f µs a reading)%s" %
              (p["pid"], "killed" if p["status"] == -9 else "status %s" % p["status"], p["readings"],
               p["rss_first"], after_first, p["rss_base"], p["rss_end"], p["rss_max"], after_first,
               p["fds_base"], p["fds_end"], p["fds_max"], p["cpu_s"], p["cpu_s"] * 1e6 / max(p["readings"], 1),
               "" if p["judged"] else " (too short to judge)"))
    if traced is not None:
        print("trace (-v): %d readings the loggers said they received, %d of them not recorded" %
              (traced["received"], traced["unrecorded"]))
        for pid, ages in traced["at_kills"].items():
            print("  killed logger %d: %d received and not recorded, the oldest received %.0f ms before the kill" %
                  (pid, len(ages), max(ages) * 1000))
    if mqtt:
        print("subscriber: %d messages, %d distinct readings (recordings: %d), %d duplicates, %d unknown, "
              "%d out of order, %d received in the last second before a kill and lost with it" %
              (mqtt["messages"], mqtt["distinct"], mqtt["recorded_distinct"], mqtt["duplicates"], mqtt["unknown"],
               mqtt["out_of_order"], mqtt["lost_at_kill"]))
        for i, b in enumerate(ev["broker_restarts"]):
            print("broker restart %d: down %.1f s" % (i + 1, b["up"] - b["stop"]))
    print("logger log lines by level (3 error, 4 warning, 5 notice, 6 info): %s" %
          ", ".join("%s: %d" % (k, v) for k, v in sorted(levels.items())))
    for line, cnt in list(notable.values())[:20]:
        print("  %dx %s" % (cnt, line[:160]))
    if "sigterm_s" in ev:
        print("SIGTERM to exit of the last logger  %.2f s" % ev["sigterm_s"])
    print()
    print("What may be missing, and why: the bytes still in the pseudo-terminal when a line is cut")
    print("(the simulator reads them out itself and counts the readings they held); readings sent while")
    print("no logger had the line open, that is after an unplug until the logger opened the replugged line")
    print("and after a kill until the restarted logger opened it (an open discards unread input, on purpose);")
    print("and at a kill what the killed logger had received in its last second but not yet written, with")
    print("what still waited in the pty for it.")
    print()
    if failures:
        for f in failures:
            print("FAIL: " + f)
        return 1
    print("soak: all checks passed")
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--logger", help="the celsiva-logger program")
    p.add_argument("--sim", help="the celsiva-sim program")
    p.add_argument("--readings", type=int, default=1800000)
    p.add_argument("--unplug-every", type=int, default=100000)
    p.add_argument("--kills", type=int, default=3)
    p.add_argument("--kill-at", help="the kills at these readings (comma-separated) instead of spread out")
    p.add_argument("--broker-restarts", type=int, default=2)
    p.add_argument("--broker-outage-s", type=float, default=5.0)
    p.add_argument("--replug-ms", type=int, default=500)
    p.add_argument("--restart-ms", type=int, default=500, help="supervisor's pause before a restart")
    p.add_argument("--mqtt-drain-s", type=float, default=60.0,
                   help="how long the subscriber may stay behind without progress at the end")
    p.add_argument("--rss-after", type=int, default=100000,
                   help="a logger's RSS and descriptors after this many readings are its base line")
    p.add_argument("--trace", action="store_true",
                   help="run the logger with -v and check every reading it logged as received against the "
                        "recordings, with the time it came")
    p.add_argument("--plain", action="store_true", help="no line noise")
    p.add_argument("--no-mqtt", dest="mqtt", action="store_false")
    p.add_argument("--seed", type=int, default=int(time.time()))
    p.add_argument("--work", help="work directory (default: a fresh one under $TMPDIR, kept)")
    p.add_argument("--check-only", metavar="WORK", help="check the results of an earlier run again")
    p.add_argument("--remove-when-passed", action="store_true",
                   help="remove the work directory when every check passed")
    a = p.parse_args()
    if a.check_only:
        return check(a.check_only)
    if not a.logger or not a.sim:
        p.error("--logger and --sim are needed")
    if a.mqtt and (shutil.which("mosquitto") is None and not os.path.exists("/usr/sbin/mosquitto")):
        log("mosquitto is missing (apt-get install mosquitto mosquitto-clients), or use --no-mqtt")
        return 2
    if "/usr/sbin" not in os.environ.get("PATH", ""):
        os.environ["PATH"] += ":/usr/sbin"
    work = a.work or tempfile.mkdtemp(prefix="celsiva-logger-soak-", dir=os.environ.get("TMPDIR", "/tmp"))
    os.makedirs(work, exist_ok=True)
    log("work directory %s (kept)" % work)
    try:
        run_soak(a, work)
    except RuntimeError as e:
        log("setup failed: %s" % e)
        return 2
    status = check(work)
    if status == 0 and a.remove_when_passed:
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
