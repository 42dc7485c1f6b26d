"""Figures of the real service (TarnwickService) in a private session bus:
a burst of simultaneous connects to its listener, and small GETs with and
without a settings window watching the latest requests (pinging on the bus),
with the service's CPU time per request and the bytes of "latest-requests"
the bus carried meanwhile, and its memory after repeated loads. Two builds (A and B) are measured side by side,
pass by pass.

Used by bench.py; runs on its own too:
  bench/service_bench.py SERVICE_PROGRAM [--service-b PROGRAM] [--seconds N] [--passes N]
"""
import argparse
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from common import ENV, Processes, free_port, make_scratch, with_spread
from measure import run_wrk
from origin import Origin
from setups import Setup

PREFIX = "org.tarnwick.Tarnwick.distributed-notifications."
INTERFACE = "org.tarnwick.Tarnwick.DistributedNotifications"
CONTAINER = "TARNWICK.org.tarnwick.Tarnwick"
BURST = 1000
WATCHED_CONNECTIONS = 16
MEMORY_ROUNDS = 4
MEMORY_UPLOAD_SIZE = 50 * 1000 * 1000
MEMORY_TRANSFERS = 2  # downloads and uploads each, beside the small GETs
PING_WINDOW = 10  # seconds the service goes on posting after a window's last ping

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path={socket}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
"""


def _wait(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not happen within {timeout} s")


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class ServiceSession:
    """A session bus of its own, a scratch home and the service on a free port."""

    def __init__(self, program, env):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-service-bench.")
        self.procs = []
        socket_path = os.path.join(self.dir, "bus")
        with open(os.path.join(self.dir, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(socket=socket_path))
        self.env = dict(env, HOME=os.path.join(self.dir, "home"), XDG_DATA_HOME=os.path.join(self.dir, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                        XDG_RUNTIME_DIR=os.path.join(self.dir, "run"),
                        DBUS_SESSION_BUS_ADDRESS="unix:path=" + socket_path)
        for d in ("home", "data", "config", "run"):
            os.makedirs(os.path.join(self.dir, d), mode=0o700)
        self._start(["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + os.path.join(self.dir, "bus.conf")])
        _wait(lambda: os.path.exists(socket_path), 10, "the session bus")
        self.port = free_port()
        prefs = os.path.join(self.dir, "data", CONTAINER, "Library", "Preferences")
        os.makedirs(prefs)
        with open(os.path.join(prefs, CONTAINER + ".json"), "w") as f:
            f.write('{"LocalPort": %d}' % self.port)
        self.service = self._start([program])
        _wait(lambda: _accepts(self.port), 20, "the service listening")

    def _start(self, argv, **kwargs):
        proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=kwargs.pop("stdout", subprocess.DEVNULL), stderr=subprocess.DEVNULL,
                                start_new_session=True, **kwargs)
        self.procs.append(proc)
        return proc

    def emit(self, verb, obj=None):
        subprocess.run(["gdbus", "emit", "--session", "--object-path", "/org/tarnwick/Tarnwick", "--signal",
                        INTERFACE + ".Notification", f"'{PREFIX}{verb}'",
                        "true" if obj is not None else "false", f"'{obj or ''}'"],
                       env=self.env, check=True, capture_output=True, timeout=10)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def connect_burst(port, count=BURST):
    """Opens `count` connections at once (one thread each, released together)
    and closes them after all are up. Returns (seconds until the last one
    connected, the slowest single connect in seconds, how many failed)."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    gate = threading.Barrier(count + 1)
    times, failures = [], []
    lock = threading.Lock()
    sockets = []

    def one():
        gate.wait()
        began = time.monotonic()
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            with lock:
                times.append(time.monotonic() - began)
                sockets.append(s)
        except OSError as error:
            with lock:
                failures.append(str(error))

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    began = time.monotonic()
    gate.wait()
    for t in threads:
        t.join()
    total = time.monotonic() - began
    for s in sockets:
        s.close()
    return total, max(times) if times else None, len(failures)


class BusBytes:
    """Counts the bytes of "latest-requests" signals on the bus while it lives."""

    def __init__(self, session):
        rule = f"type=signal,interface={INTERFACE},arg0={PREFIX}latest-requests"
        self._proc = session._start(["dbus-monitor", "--session", "--binary", rule], stdout=subprocess.PIPE)
        self.bytes = 0
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        time.sleep(0.5)  # the monitor has registered its rule
        self.bytes = 0

    def _read(self):
        while True:
            chunk = self._proc.stdout.read1(1 << 16)
            if not chunk:
                return
            self.bytes += len(chunk)

    def stop(self):
        time.sleep(0.5)  # the last posts have arrived
        self._proc.terminate()
        self._proc.wait()
        self._thread.join()
        return self.bytes


class Pinger:
    """The logging pane: "YES" once, then a ping without object every 2 s."""

    def __init__(self, session):
        self._session, self._stop = session, threading.Event()
        session.emit("keep-posting-latest-requests", "YES")
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(2.0):
            self._session.emit("keep-posting-latest-requests")

    def stop(self):
        self._stop.set()
        self._thread.join()


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return None


def measure_memory(session, setup, origin, seconds):
    """The service's resident size after each of MEMORY_ROUNDS identical
    loads (small GETs, 100 MB downloads and 50 MB uploads at once), each
    followed by a short idle pause: a leak or a structure that keeps growing
    shows as a rising row."""
    source = os.path.join(session.dir, "memory-upload")
    with open(source, "wb") as f:
        for _ in range(MEMORY_UPLOAD_SIZE // 1000000):
            f.write(os.urandom(1000000))
    proxy = ["-x", f"http://127.0.0.1:{session.port}", "-s", "-o", "/dev/null", "--max-time", "120", "-H", "Expect:"]

    def transfers(argv, done):
        while not done.is_set():
            subprocess.run(["curl"] + proxy + argv, env=session.env, capture_output=True)

    figures = []
    for _ in range(MEMORY_ROUNDS):
        done = threading.Event()
        threads = [threading.Thread(target=transfers, args=(["-T", source, origin.url(f"/upload/memory-{i}")], done))
                   for i in range(MEMORY_TRANSFERS)]
        threads += [threading.Thread(target=transfers, args=([origin.url("/big")], done))
                    for _ in range(MEMORY_TRANSFERS)]
        for thread in threads:
            thread.start()
        run_wrk(setup, origin, WATCHED_CONNECTIONS, seconds)
        done.set()
        for thread in threads:
            thread.join()
        time.sleep(2)
        figures.append(rss_mb(session.service.pid))
    return figures


def measure_services(programs, origin, seconds, passes):
    """The figures of each build's service ({"A": program, ...}), each a list
    of its passes. A pass: each build with nobody watching, then each with
    the logging pane watching, the builds' order turned round every other
    pass; the service goes on posting for PING_WINDOW
    after the last ping, so the next pass waits that out first. The memory
    series comes last, once per build."""
    sessions, setups, figs = {}, {}, {}
    try:
        for build, program in programs.items():
            sessions[build] = ServiceSession(program, ENV)
            setups[build] = Setup("service", "Tarnwick service", "plain", "tarnwick", build)
            setups[build].port = sessions[build].port
            figs[build] = {}

        def add(build, key, value):
            figs[build].setdefault(key, []).append(value)

        watched_until = 0.0
        for n in range(passes):
            time.sleep(max(0.0, watched_until - time.monotonic()))
            order = list(sessions.items()) if n % 2 == 0 else list(reversed(sessions.items()))
            for build, session in order:
                total, slowest, failed = connect_burst(session.port)
                add(build, "burst_s", total)
                add(build, "burst_slowest_s", slowest)
                add(build, "burst_failed", failed)
                w = run_wrk(setups[build], origin, WATCHED_CONNECTIONS, seconds, [session.service.pid])
                add(build, "rps_unwatched", w["rps"])
                add(build, "cpu_unwatched", w["cpu_us"])
            for build, session in order:
                pinger = Pinger(session)
                bus = BusBytes(session)
                w = run_wrk(setups[build], origin, WATCHED_CONNECTIONS, seconds, [session.service.pid])
                add(build, "rps_watched", w["rps"])
                add(build, "cpu_watched", w["cpu_us"])
                add(build, "bus_mb_watched", bus.stop() / 1e6)
                pinger.stop()
            watched_until = time.monotonic() + PING_WINDOW + 1
        time.sleep(max(0.0, watched_until - time.monotonic()))
        for build, session in sessions.items():
            figs[build]["rss_mb"] = measure_memory(session, setups[build], origin, seconds)
    finally:
        for session in sessions.values():
            session.close()
    return figs


def section(figs, seconds, passes):
    """The results' section for these figures (markdown): one column per build."""
    def value(fig, key, form):
        return with_spread(fig.get(key), lambda v: form.format(v))

    rows = [(f"{BURST} simultaneous connects, s until all are up", "burst_s", "{:.2f}"),
            ("slowest of them, s", "burst_slowest_s", "{:.2f}"),
            ("connects that failed", "burst_failed", "{:.0f}"),
            (f"small GET req/s, {WATCHED_CONNECTIONS} conns, nobody watching", "rps_unwatched", "{:.0f}"),
            (f"small GET req/s, {WATCHED_CONNECTIONS} conns, the logging pane watching", "rps_watched", "{:.0f}"),
            (f"CPU per small GET, us, {WATCHED_CONNECTIONS} conns, nobody watching", "cpu_unwatched", "{:.0f}"),
            (f"CPU per small GET, us, {WATCHED_CONNECTIONS} conns, the logging pane watching", "cpu_watched",
             "{:.0f}"),
            (f'"latest-requests" on the bus while watching, MB in {seconds} s', "bus_mb_watched", "{:.1f}")]
    builds = list(figs)
    lines = ["| figure | " + " | ".join(f"build {b}" for b in builds) + " |", "|---|" + "---|" * len(builds)]
    for label, key, form in rows:
        lines.append(f"| {label} | " + " | ".join(value(figs[b], key, form) for b in builds) + " |")
    rss = [", ".join(f"{mb:.0f}" for mb in figs[b]["rss_mb"]) if figs[b].get("rss_mb") else "–" for b in builds]
    lines.append(f"| resident MB after each of {MEMORY_ROUNDS} identical {seconds} s loads of small GETs, "
                 f"{MEMORY_TRANSFERS} 100 MB downloads and {MEMORY_TRANSFERS} 50 MB uploads at a time | "
                 + " | ".join(rss) + " |")
    table = "\n".join(lines)
    turned = ", the builds' order turned round every other pass" if len(builds) > 1 else ""
    return f"""## The service

The real `TarnwickService` in a private session bus, going direct to the origin; each figure the
median [lowest–highest] of {passes} pass{'es' if passes != 1 else ''}{turned}.

{table}
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("service", help="the TarnwickService program")
    parser.add_argument("--service-b", default="", help="a second build's TarnwickService, side by side")
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--passes", type=int, default=3)
    args = parser.parse_args()
    scratch = make_scratch()
    procs = Processes()
    try:
        origin = Origin(procs, scratch, 1)
        programs = {"A": args.service}
        if args.service_b:
            programs["B"] = args.service_b
        print(section(measure_services(programs, origin, args.seconds, args.passes), args.seconds, args.passes))
    finally:
        procs.stop_all()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
