#!/usr/bin/python3
"""Measures Tarnwick side by side with the proxies users would otherwise pick.

Run through bench/run, which installs the packages and builds the programs.
Everything runs on 127.0.0.1 at free ports, in one scratch folder; the peers
are Debian's programs run as they come. Writes bench/RESULTS.md.
"""
import argparse
import asyncio
import datetime
import filecmp
import os
import platform
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import service_bench

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LUA = os.path.join(TOP, "bench", "wrk-target.lua")

SMALL_SIZE = 1024
BIG_SIZE = 100 * 1000 * 1000
UPLOAD_SIZE = 10 * 1000 * 1000
HUGE_UPLOAD_SIZE = 1 << 30
CONNECTION_COUNTS = (10, 100, 400)
TRANSFER_TRIES = 5  # the best one counts: a busy machine slows single transfers a lot
USER, PASSWORD, DOMAIN = "benchuser", "bench-Pass-1", "TESTDOM"

# Proxy variables of the caller would send our clients elsewhere.
ENV = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what} exited with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{what} is not listening on port {port}")


class Processes:
    """Every process the benchmark starts, each in a process group of its own."""

    def __init__(self):
        self._procs = []

    def start(self, argv, log_path, **kwargs):
        out = open(log_path, "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=kwargs.pop("stdout", out), stderr=out,
                                env=kwargs.pop("env", ENV), start_new_session=True, **kwargs)
        out.close()
        self._procs.append(proc)
        return proc

    def stop(self, proc):
        """SIGTERM first, so that a program can clean up after itself, then
        SIGKILL for whatever is left of its process group."""
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        if proc in self._procs:
            self._procs.remove(proc)

    def stop_all(self, keep=()):
        for proc in list(self._procs):
            if proc not in keep:
                self.stop(proc)


def tree_rss_mb(pid):
    """Resident memory of a process and all its descendants, in MB."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


class RssSampler:
    """Highest tree RSS seen while the block runs."""

    def __init__(self, pids):
        self._pids, self.peak = pids, None
        self._stop = threading.Event()

    def __enter__(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            value = sum(tree_rss_mb(p) for p in self._pids)
            self.peak = value if self.peak is None else max(self.peak, value)
            self._stop.wait(0.25)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


# --------------------------------------------------------------------------
# Origin

class Origin:
    """nginx-light with its own nginx.conf: /small, /big and PUT into /upload/."""

    def __init__(self, procs, scratch, port_count):
        self.dir = os.path.join(scratch, "origin")
        self.www = os.path.join(self.dir, "www")
        self.uploads = os.path.join(self.www, "upload")
        os.makedirs(self.uploads)
        os.makedirs(os.path.join(self.dir, "tmp"))
        # nginx workers run as nobody when started by root.
        for d in (self.dir, self.www, os.path.join(self.dir, "tmp")):
            os.chmod(d, 0o755)
        os.chmod(self.uploads, 0o777)
        self.small = bytes((i * 7 + 13) % 256 for i in range(SMALL_SIZE))
        with open(os.path.join(self.www, "small"), "wb") as f:
            f.write(self.small)
        self.big_path = os.path.join(self.www, "big")
        with open(self.big_path, "wb") as f:
            for _ in range(BIG_SIZE // 1000000):
                f.write(os.urandom(1000000))
        self.upload_path = os.path.join(self.dir, "upload-source")
        with open(self.upload_path, "wb") as f:
            f.write(os.urandom(UPLOAD_SIZE))
        self.huge_upload_path = os.path.join(self.dir, "huge-upload-source")
        with open(self.huge_upload_path, "wb") as f:
            for _ in range(HUGE_UPLOAD_SIZE >> 20):
                f.write(os.urandom(1 << 20))
        for name in ("small", "big"):
            os.chmod(os.path.join(self.www, name), 0o644)
        # One port per setup: the connections that one setup leaves in
        # TIME_WAIT must not slow down the next one's connects to the origin.
        self.ports = sorted({free_port() for _ in range(port_count * 2)})[:port_count]
        self.port = self.ports[0]
        tmp = os.path.join(self.dir, "tmp")
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
worker_processes 4;
worker_rlimit_nofile 40000;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  default_type application/octet-stream;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  server {{
{"".join(f"    listen 127.0.0.1:{p};{chr(10)}" for p in self.ports)}    root {self.www};
    location /upload/ {{
      dav_methods PUT;
      dav_access user:rw all:r;
      client_max_body_size 0;
    }}
  }}
}}
""")
        self.proc = procs.start(["/usr/sbin/nginx", "-c", conf, "-p", self.dir], os.path.join(self.dir, "nginx.out"))
        for port in self.ports:
            wait_listening(port, self.proc, "nginx")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


# --------------------------------------------------------------------------
# Setups: the direct limit, the peers and Tarnwick

class Setup:
    """One way from the client to the origin. `port` is the proxy's port
    (None for the direct limit); `pids` are measured for memory; `parent`,
    when set, is the authenticating squid whose access log is counted."""

    def __init__(self, name, label, group, role):
        self.name, self.label, self.group, self.role = name, label, group, role
        self.port, self.pids, self.parent = None, [], None
        self.notes = []

    def start(self):
        pass


class Direct(Setup):
    def __init__(self):
        super().__init__("direct", "direct (limit)", "all", "limit")


class SquidProgram:
    """A squid from the shared test fixture, started through tarnwick-bench-squid."""

    def __init__(self, ctx, auth, name):
        self.dir = None
        argv = [ctx.squid_tool, "--auth", auth]
        if auth == "negotiate":
            argv += ["--krb5-config", ctx.realm.values["KRB5_CONFIG"],
                     "--keytab", ctx.realm.values["TARNWICK_KRB5_KEYTAB"],
                     "--service-principal", ctx.realm.values["TARNWICK_KRB5_SERVICE"]]
        elif auth != "none":
            argv += ["--user", USER, "--password-file", ctx.password_file]
        self.proc = ctx.procs.start(argv, os.path.join(ctx.scratch, f"squid-{name}.out"), stdout=subprocess.PIPE)
        for line in self.proc.stdout:
            words = line.decode().split()
            if words[:1] == ["port"]:
                self.port = int(words[1])
            elif words[:1] == ["dir"]:
                self.dir = words[1]
            elif words[:1] == ["ready"]:
                break
        else:
            raise RuntimeError(f"squid ({auth}) did not start")
        self.proc.stdout.close()
        self.access_log = os.path.join(self.dir, "bench-access.log")


class SquidPeer(Setup):
    def __init__(self, ctx):
        super().__init__("squid", "squid", "plain", "peer")
        self.ctx = ctx

    def start(self):
        squid = SquidProgram(self.ctx, "none", "peer")
        self.port, self.pids = squid.port, [squid.proc.pid]


class Tinyproxy(Setup):
    def __init__(self, ctx):
        super().__init__("tinyproxy", "tinyproxy", "plain", "peer")
        self.ctx = ctx

    def start(self):
        d = os.path.join(self.ctx.scratch, "tinyproxy")
        os.makedirs(d)
        os.chmod(d, 0o777)
        self.port = free_port()
        conf = os.path.join(d, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"""Port {self.port}
Listen 127.0.0.1
Timeout 600
MaxClients 4000
LogLevel Error
LogFile "{d}/tinyproxy.log"
PidFile "{d}/tinyproxy.pid"
Allow 127.0.0.1
""")
            if os.geteuid() == 0:
                f.write("User nobody\nGroup nogroup\n")
        proc = self.ctx.procs.start(["/usr/bin/tinyproxy", "-d", "-c", conf], os.path.join(d, "tinyproxy.out"))
        wait_listening(self.port, proc, "tinyproxy")
        self.pids = [proc.pid]


class Cntlm(Setup):
    def __init__(self, ctx):
        super().__init__("cntlm-ntlm", "cntlm → NTLM", "auth", "peer")
        self.ctx = ctx

    def start(self):
        self.parent = SquidProgram(self.ctx, "ntlm", "cntlm")
        d = os.path.join(self.ctx.scratch, "cntlm")
        os.makedirs(d)
        self.port = free_port()
        # cntlm's own way to keep the password out of its configuration.
        r = subprocess.run(["/usr/sbin/cntlm", "-H", "-u", USER, "-d", DOMAIN], input=PASSWORD + "\n",
                           capture_output=True, text=True, timeout=10)
        found = re.search(r"^PassNTLMv2\s+([0-9A-F]+)", r.stdout, re.M)
        if not found:
            raise RuntimeError(f"cntlm -H gave no NTLMv2 hash: {r.stdout.strip()} {r.stderr.strip()}")
        conf = os.path.join(d, "cntlm.conf")
        with open(conf, "w") as f:
            f.write(f"""Username {USER}
Domain {DOMAIN}
PassNTLMv2 {found.group(1)}
Auth NTLMv2
Proxy 127.0.0.1:{self.parent.port}
Listen 127.0.0.1:{self.port}
""")
        os.chmod(conf, 0o600)
        proc = self.ctx.procs.start(["/usr/sbin/cntlm", "-f", "-c", conf], os.path.join(d, "cntlm.out"))
        wait_listening(self.port, proc, "cntlm")
        self.pids = [proc.pid]


class Tarnwick(Setup):
    def __init__(self, ctx, auth):
        names = {"none": ("tarnwick", "Tarnwick direct", "plain"),
                 "basic": ("tarnwick-basic", "Tarnwick → Basic", "auth"),
                 "digest": ("tarnwick-digest", "Tarnwick → Digest", "auth"),
                 "ntlm": ("tarnwick-ntlm", "Tarnwick → NTLM", "auth"),
                 "negotiate": ("tarnwick-negotiate", "Tarnwick → Negotiate", "auth")}
        name, label, group = names[auth]
        super().__init__(name, label, group, "tarnwick")
        self.ctx, self.auth = ctx, auth

    def start(self):
        argv = [self.ctx.driver, "--port", "0", "--max-connections", "5000"]
        env = dict(ENV)
        if self.auth != "none":
            self.parent = SquidProgram(self.ctx, self.auth, self.name)
            # Kerberos names the service after the parent's host name.
            host = "localhost" if self.auth == "negotiate" else "127.0.0.1"
            argv += ["--parent", f"{host}:{self.parent.port}"]
            if self.auth == "negotiate":
                env.update(self.ctx.realm.env)
            else:
                argv += ["--user", USER, "--password-file", self.ctx.password_file, "--domain", DOMAIN]
        proc = self.ctx.procs.start(argv, os.path.join(self.ctx.scratch, f"{self.name}.out"),
                                    stdout=subprocess.PIPE, env=env)
        line = proc.stdout.readline().decode().split()
        proc.stdout.close()
        if line[:1] != ["listening"]:
            raise RuntimeError("the engine did not start")
        self.port, self.pids = int(line[1]), [proc.pid]


class Realm:
    """The Kerberos realm of the shared test fixture: a KDC, alice's ticket in
    a cache and a keytab for HTTP/localhost."""

    SCRIPT = os.path.join(TOP, "tests", "fixtures", "krb5-realm.sh")

    def __init__(self, scratch):
        self.dir = os.path.join(scratch, "realm")
        r = subprocess.run(["bash", self.SCRIPT, "start", self.dir, str(os.getpid())], env=ENV,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"the Kerberos realm did not start: {r.stderr.strip()}")
        self.values = dict(line[len("export "):].split("=", 1) for line in r.stdout.splitlines()
                           if line.startswith("export "))
        self.env = {k: v for k, v in self.values.items() if k.startswith("KRB5")}

    def stop(self):
        subprocess.run(["bash", self.SCRIPT, "stop", self.dir], env=ENV, capture_output=True)


# --------------------------------------------------------------------------
# Measurements

def curl(setup, *args, tunnel=False, text=True, expect=False, huge=False):
    """`expect`: curl's default headers, so Expect: 100-continue on an upload
    above 1 MB; otherwise the body follows the head at once. `huge`: a body
    that a proxy takes whole before it passes it on, so that curl rightly
    waits for a while with nothing to send."""
    # A transfer that stalls (under 1 MB/s for 5 s) counts as failed.
    argv = ["curl", "-s", "-S", "--max-time", "300" if huge else "60"]
    if not huge:
        argv += ["--speed-limit", "1000000", "--speed-time", "5"]
    if not expect:
        argv += ["-H", "Expect:"]
    if setup.port is None:
        argv += ["--noproxy", "*"]
    else:
        argv += ["-x", f"http://127.0.0.1:{setup.port}"]
        if tunnel:
            argv += ["-p"]
    return subprocess.run(argv + list(args), env=ENV, capture_output=True, text=text)


def transfer_rate(setup, origin, direction, tunnel, check_path, expect=False):
    """Best of five transfers in MB/s, the handshake excluded; then one more
    into a file to check that every byte arrived unchanged."""
    size = BIG_SIZE if direction == "down" or tunnel else UPLOAD_SIZE
    source = origin.big_path if size == BIG_SIZE else origin.upload_path
    target = f"/upload/{setup.name}-{'tunnel' if tunnel else 'plain'}"
    best = None
    for attempt in range(TRANSFER_TRIES + 1):
        verify = attempt == TRANSFER_TRIES
        if direction == "down":
            out = check_path if verify else "/dev/null"
            r = curl(setup, "-o", out, "-w", "%{http_code} %{size_download} %{time_starttransfer} %{time_total}",
                     origin.url("/big"), tunnel=tunnel)
        else:
            r = upload(setup, source, origin.url(target), tunnel=tunnel, expect=expect)
        words = r.stdout.split()
        if r.returncode != 0 or len(words) != 4 or words[0] not in ("200", "201", "204") or int(words[1]) != size:
            raise RuntimeError(f"{direction}load failed: {r.stdout.strip()} {r.stderr.strip()}")
        if verify:
            got = check_path if direction == "down" else os.path.join(origin.www, target.lstrip("/"))
            same = filecmp.cmp(got, source, shallow=False)
            os.remove(got)
            if not same:
                raise RuntimeError(f"{direction}load changed the bytes")
            break
        seconds = max(float(words[3]) - float(words[2]), 1e-6)
        rate = size / seconds / 1e6
        best = rate if best is None else max(best, rate)
    return best


def upload(setup, source, url, tunnel=False, expect=False, huge=False):
    return curl(setup, "-T", source, "-o", "/dev/null",
                "-w", "%{http_code} %{size_upload} %{time_pretransfer} %{time_total}", url, tunnel=tunnel,
                expect=expect, huge=huge)


def huge_upload(setup, origin, fig):
    """One 1 GiB upload: its rate and the proxy's peak memory meanwhile (the
    client's file is not in it); then the stored bytes are compared."""
    target = f"/upload/{setup.name}-huge"
    with RssSampler(setup.pids) as rss:
        r = upload(setup, origin.huge_upload_path, origin.url(target), huge=True)
    words = r.stdout.split()
    stored = os.path.join(origin.www, target.lstrip("/"))
    try:
        if (r.returncode != 0 or len(words) != 4 or words[0] not in ("200", "201", "204")
                or int(words[1]) != HUGE_UPLOAD_SIZE):
            raise RuntimeError(f"1 GiB upload failed: {r.stdout.strip()} {r.stderr.strip()}")
        if not filecmp.cmp(stored, origin.huge_upload_path, shallow=False):
            raise RuntimeError("1 GiB upload changed the bytes")
    finally:
        if os.path.exists(stored):
            os.remove(stored)
    fig["up_huge"] = HUGE_UPLOAD_SIZE / max(float(words[3]) - float(words[2]), 1e-6) / 1e6
    if setup.pids:
        fig["rss_up_huge"] = rss.peak


def run_wrk(setup, origin, connections, seconds):
    threads = min(4, connections)
    env = dict(ENV)
    if setup.port is None:
        url = origin.url("/")
        env["BENCH_PATH"] = "/small"
    else:
        url = f"http://127.0.0.1:{setup.port}/"
        env["BENCH_TARGET"] = origin.url("/small")
        env["BENCH_HOST"] = f"127.0.0.1:{origin.port}"
    r = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                        "--timeout", "10s", "-s", LUA, url], env=env, capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if line.startswith("BENCH "):
            fields = dict(w.split("=") for w in line.split()[1:])
            v = {k: int(x) for k, x in fields.items()}
            return {"rps": v["requests"] / (v["duration_us"] / 1e6),
                    "p50": v["p50_us"] / 1000.0, "p99": v["p99_us"] / 1000.0,
                    "requests": v["requests"],
                    "failed": v["connect"] + v["read"] + v["write"] + v["status"] + v["timeout"],
                    "failures": ", ".join(f"{k} {v[k]}" for k in ("connect", "read", "write", "status", "timeout")
                                          if v[k])}
    raise RuntimeError(f"wrk gave no result: {r.stdout.strip()} {r.stderr.strip()}")


async def hold_tunnels(setup, origin, count, hold_seconds=2.0, phase_limit=30.0):
    """Opens `count` tunnels at once (plain connections to the origin for the
    direct limit), keeps them all idle for a while, then fetches /small
    through each. Returns how many came through and why the others did not.
    Each phase ends after `phase_limit` seconds at the latest."""
    open_gate, probe_gate = asyncio.Semaphore(64), asyncio.Semaphore(256)
    host = f"127.0.0.1:{origin.port}"
    port = origin.port if setup.port is None else setup.port
    reasons = {}

    def failed(why):
        reasons[why] = reasons.get(why, 0) + 1

    async def open_one():
        async with open_gate:
            writer = None
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
                if setup.port is not None:
                    writer.write(f"CONNECT {host} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
                    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
                    if not re.match(rb"HTTP/1\.[01] 200", head):
                        failed("CONNECT answered " + head.split(b"\r\n")[0].decode(errors="replace"))
                        writer.close()
                        return None
                return reader, writer
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as e:
                failed(f"CONNECT: {type(e).__name__}")
                if writer is not None:
                    writer.close()
                return None

    async def probe(conn):
        reader, writer = conn
        async with probe_gate:
            try:
                writer.write(f"GET /small HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
                m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
                if not head.startswith(b"HTTP/1.1 200") or not m:
                    failed("GET through the tunnel answered " + head.split(b"\r\n")[0].decode(errors="replace"))
                    return False
                body = await asyncio.wait_for(reader.readexactly(int(m.group(1))), 10)
                if body != origin.small:
                    failed("GET through the tunnel: wrong bytes")
                return body == origin.small
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as e:
                failed(f"GET through the tunnel: {type(e).__name__}")
                return False

    async def bounded(tasks):
        done, pending = await asyncio.wait(tasks, timeout=phase_limit)
        for t in pending:
            t.cancel()
        for _ in pending:
            failed("phase time limit")
        return [t.result() for t in done if not t.cancelled() and t.exception() is None]

    conns = [c for c in await bounded([asyncio.ensure_future(open_one()) for _ in range(count)]) if c]
    await asyncio.sleep(hold_seconds)
    held = sum(await bounded([asyncio.ensure_future(probe(c)) for c in conns]))
    for _, writer in conns:
        writer.close()
    return held, reasons


COUNT_CLIENTS, COUNT_REQUESTS = 10, 50


def count_parent_round_trips(setup, origin, fig):
    """Parent connections and 407 answers per client request, from squid's
    access log, over 10 clients that each send 50 GETs on one kept-alive
    connection. Few enough requests that no client port of the parent's
    log is used twice, so distinct ports are distinct connections."""
    start = file_size(setup.parent.access_log)
    urls = [origin.url("/small")] * COUNT_REQUESTS
    argv = ["curl", "-s", "-S", "-x", f"http://127.0.0.1:{setup.port}", "--max-time", "60",
            "-w", "%{http_code}\\n"]
    for url in urls:
        argv += ["-o", "/dev/null", url]
    clients = [subprocess.Popen(argv, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
               for _ in range(COUNT_CLIENTS)]
    codes = [code for c in clients for code in c.communicate()[0].split()]
    ok = codes.count("200")
    if ok != COUNT_CLIENTS * COUNT_REQUESTS:
        setup.notes.append(f"while counting round trips, {COUNT_CLIENTS * COUNT_REQUESTS - ok} of "
                           f"{COUNT_CLIENTS * COUNT_REQUESTS} GETs failed")
    time.sleep(0.5)  # squid writes its log line after the answer
    answers_407, connections = count_parent_log(setup.parent.access_log, start)
    fig["parent_conns"] = connections / max(ok, 1)
    fig["rounds407"] = answers_407 / max(ok, 1)


def count_parent_log(path, start):
    """407 answers and distinct client connections in squid's access log
    from byte offset `start` on."""
    answers_407, connections = 0, set()
    with open(path, "rb") as f:
        f.seek(start)
        for line in f:
            words = line.split()
            if len(words) >= 3:
                connections.add(words[1])
                if words[2].endswith(b"/407"):
                    answers_407 += 1
    return answers_407, len(connections)


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def measure_small_gets(setup, origin, args, fig):
    for c in CONNECTION_COUNTS:
        with RssSampler(setup.pids) as rss:
            w = run_wrk(setup, origin, c, args.seconds)
        fig[f"rps{c}"], fig[f"p50_{c}"], fig[f"p99_{c}"] = w["rps"], w["p50"], w["p99"]
        if c == CONNECTION_COUNTS[-1]:
            fig["failed400"] = w["failed"]
            if w["failed"]:
                setup.notes.append(f"at {c} connections wrk counted errors: {w['failures']}")
            if setup.pids:
                fig["rss400"] = rss.peak
    return fig


def measure_transfers(setup, origin, scratch, fig):
    check = os.path.join(scratch, "check")
    for key, direction, tunnel, expect in (("down", "down", False, False), ("up", "up", False, False),
                                           ("up_expect", "up", False, True),
                                           ("tunnel_down", "down", True, False), ("tunnel_up", "up", True, False)):
        try:
            fig[key] = transfer_rate(setup, origin, direction, tunnel, check, expect=expect)
        except RuntimeError as error:  # the other figures still count
            setup.notes.append(f"{'tunnel ' if tunnel else ''}{error}{' (curl default headers)' if expect else ''}")
    return fig


def measure_uploads(setup, origin, scratch, fig, huge=True):
    """The upload rows alone (bench.py --uploads-only)."""
    check = os.path.join(scratch, "check")
    for key, expect in (("up", False), ("up_expect", True)):
        try:
            fig[key] = transfer_rate(setup, origin, "up", False, check, expect=expect)
        except RuntimeError as error:
            setup.notes.append(f"{error}{' (curl default headers)' if expect else ''}")
    if huge:
        try:
            huge_upload(setup, origin, fig)
        except RuntimeError as error:
            setup.notes.append(str(error))
    return fig


def measure(setup, origin, args, scratch, fig):
    """Fills `fig` figure by figure, so that what was measured before a
    failure is kept."""
    r = curl(setup, "-o", "-", origin.url("/small"), text=False)
    if r.returncode != 0 or r.stdout != origin.small:
        raise RuntimeError(f"a first GET /small failed: {r.stderr.decode(errors='replace').strip()}")
    if args.uploads_only:
        measure_uploads(setup, origin, scratch, fig)
        return
    if setup.pids:
        time.sleep(0.5)
        fig["rss_idle"] = sum(tree_rss_mb(p) for p in setup.pids)
    if setup.parent:
        count_parent_round_trips(setup, origin, fig)
    measure_small_gets(setup, origin, args, fig)
    measure_transfers(setup, origin, scratch, fig)
    try:
        huge_upload(setup, origin, fig)
    except RuntimeError as error:
        setup.notes.append(str(error))
    fig["tunnels"], reasons = asyncio.run(hold_tunnels(setup, origin, args.tunnels))
    if reasons:
        setup.notes.append(f"of {args.tunnels} idle tunnels, lost: " +
                           ", ".join(f"{why} ({n})" for why, n in sorted(reasons.items())))


def keep_best(fig, other):
    """Merges a further pass of the direct limit into `fig`: per figure the
    better value (failures: the worse)."""
    better = {key: b for key, _, b, _, _ in FIGURES}
    for key, value in other.items():
        old = fig.get(key)
        if old is None:
            fig[key] = value
        elif key == "failed400":
            fig[key] = max(old, value)
        else:
            fig[key] = max(old, value) if better.get(key) == "high" else min(old, value)


# --------------------------------------------------------------------------
# Table

# key, label, better ("high"/"low"), format, ratios shown
FIGURES = [
    ("rps10", "small GET req/s, 10 conns", "high", "rate", True),
    ("rps100", "small GET req/s, 100 conns", "high", "rate", True),
    ("rps400", "small GET req/s, 400 conns", "high", "rate", True),
    ("p50_10", "p50 ms, 10 conns", "low", "ms", True),
    ("p99_10", "p99 ms, 10 conns", "low", "ms", True),
    ("p50_100", "p50 ms, 100 conns", "low", "ms", True),
    ("p99_100", "p99 ms, 100 conns", "low", "ms", True),
    ("p50_400", "p50 ms, 400 conns", "low", "ms", True),
    ("p99_400", "p99 ms, 400 conns", "low", "ms", True),
    ("failed400", "lost or failed, 400 conns", "low", "count", False),
    ("down", "download 100 MB, MB/s", "high", "mbs", True),
    ("up", "upload 10 MB, MB/s", "high", "mbs", True),
    ("up_expect", "upload 10 MB, curl's default headers, MB/s", "high", "mbs", True),
    ("up_huge", "upload 1 GiB, MB/s", "high", "mbs", True),
    ("rss_up_huge", "peak RSS during the 1 GiB upload, MB", "low", "mb", True),
    ("tunnel_down", "tunnel 100 MB down, MB/s", "high", "mbs", True),
    ("tunnel_up", "tunnel 100 MB up, MB/s", "high", "mbs", True),
    ("tunnels", "idle tunnels held", "high", "count", True),
    ("rss_idle", "RSS idle, MB", "low", "mb", True),
    ("rss400", "RSS at 400 conns, MB", "low", "mb", True),
    ("parent_conns", "parent connections per request", "low", "per", True),
    ("rounds407", "407 round trips per request", "low", "per", True),
]


def fmt(value, kind):
    if value is None:
        return "–"
    if kind == "rate":
        return f"{value / 1000:.1f}k" if value >= 1000 else f"{value:.0f}"
    if kind == "ms":
        return f"{value:.2f}" if value < 10 else f"{value:.1f}"
    if kind in ("mbs", "mb"):
        return f"{value:.0f}" if value >= 10 else f"{value:.1f}"
    if kind == "per":
        return f"{value:.3f}"
    return f"{value:.0f}"


def ratio(value, reference):
    if value is None or reference is None or reference == 0:
        return "–"
    return f"{value / reference:.2f}"


def best_peer(setups, results, group, key, better):
    values = [results[s.name][key] for s in setups
              if s.role == "peer" and s.group == group and results[s.name].get(key) is not None]
    if not values:
        return None
    return max(values) if better == "high" else min(values)


def table(setups, results):
    lines = ["| figure | " + " | ".join(s.label for s in setups) + " |",
             "|---|" + "---|" * len(setups)]
    for key, label, better, kind, with_ratios in FIGURES:
        if all(results[s.name].get(key) is None for s in setups):
            continue
        cells = []
        direct = results["direct"].get(key) if "direct" in results else None
        for s in setups:
            value = results[s.name].get(key)
            cell = fmt(value, kind)
            if with_ratios and value is not None and s.role != "limit":
                cell += f" ({ratio(value, direct)}, {ratio(value, best_peer(setups, results, s.group, key, better))})"
            cells.append(cell)
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def goals(setups, results):
    """Each goal with its verdict; a figure that is missing fails the goal."""
    by = {s.name: results[s.name] for s in setups}
    get = lambda name, key: by.get(name, {}).get(key)
    out = []

    def verdict(text, ok, detail):
        out.append(f"- {'met' if ok else 'NOT met'}: {text} ({detail})")

    tw = "tarnwick"
    parts, ok = [], True
    for c in CONNECTION_COUNTS:
        v, d = get(tw, f"rps{c}"), get("direct", f"rps{c}")
        peers = [get(p, f"rps{c}") for p in ("squid", "tinyproxy")]
        good = v is not None and d and v >= 0.5 * d and all(p is None or v > p for p in peers)
        ok &= bool(good)
        parts.append(f"{c}: {ratio(v, d)} of direct, squid {fmt(peers[0], 'rate')}, "
                     f"tinyproxy {fmt(peers[1], 'rate')}, Tarnwick {fmt(v, 'rate')}")
    verdict("small GETs through Tarnwick direct at least 0.5x the direct limit and ahead of squid and "
            "tinyproxy at every connection count", ok, "; ".join(parts))

    parts, ok = [], True
    for c in CONNECTION_COUNTS:
        v, p = get("tarnwick-ntlm", f"rps{c}"), get("cntlm-ntlm", f"rps{c}")
        ok &= v is not None and p is not None and v > p
        parts.append(f"{c}: {fmt(v, 'rate')} vs {fmt(p, 'rate')}")
    verdict("small GETs through an authenticating parent (NTLM) ahead of cntlm", ok, "; ".join(parts))

    parts, ok = [], True
    for key in ("down", "tunnel_down", "tunnel_up"):
        v, d = get(tw, key), get("direct", key)
        ok &= v is not None and bool(d) and v >= 0.8 * d
        parts.append(f"{key} {ratio(v, d)}")
    verdict("bulk download and tunnel throughput at least 0.8x the direct limit", ok, ", ".join(parts))

    tarnwicks = [s.name for s in setups if s.role == "tarnwick"]
    fails = {n: get(n, "failed400") for n in tarnwicks}
    verdict("no request lost or failed at 400 connections", all(v == 0 for v in fails.values()),
            ", ".join(f"{n} {fmt(v, 'count')}" for n, v in fails.items()))
    rss = {n: get(n, "rss400") for n in tarnwicks}
    verdict("RSS under 100 MB at 400 connections", all(v is not None and v < 100 for v in rss.values()),
            ", ".join(f"{n} {fmt(v, 'mb')} MB" for n, v in rss.items()))
    rss = {n: get(n, "rss_up_huge") for n in tarnwicks}
    verdict("RSS under 100 MB during a 1 GiB upload", all(v is not None and v < 100 for v in rss.values()),
            ", ".join(f"{n} {fmt(v, 'mb')} MB" for n, v in rss.items()))
    return out


def versions():
    def first_line(argv):
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (r.stdout + r.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "?"
    return {"nginx": first_line(["nginx", "-v"]), "squid": first_line(["squid", "-v"]),
            "tinyproxy": first_line(["tinyproxy", "-v"]), "wrk": first_line(["wrk", "-v"]),
            "cntlm": first_line(["dpkg-query", "-W", "-f=${Version}", "cntlm"])}


def write_results(path, setups, results, errors, args, elapsed, service=None):
    commit = subprocess.run(["git", "-C", TOP, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "?"
    v = versions()
    load = os.getloadavg()
    text = f"""# Benchmark results

Written by `bench/run` on {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC: Tarnwick {commit},
{os.cpu_count()} CPUs, Linux {platform.release()}, load average {load[0]:.1f} when the run began. Everything on
127.0.0.1, each setup with an origin port of its own.

- Origin: {v['nginx']}, a {SMALL_SIZE}-byte page and a 100 MB file; uploads are PUTs it stores.
- Peers: {v['squid']} (no cache); {v['tinyproxy']}; cntlm {v['cntlm']}. The authenticating parents
  are squids of the shared test fixtures (NTLMv2 checked by a verifying helper, Negotiate against a
  throwaway KDC realm); Tarnwick runs as its engine alone (bench/engine_driver.cpp).
- Small GETs: {v['wrk'].split(' Copyright')[0]}, {args.seconds} s per connection count, the keep-alive
  connections to the proxy reused. Parent round trips: 10 curl clients x 50 GETs, counted in
  squid's access log.
- Transfers: curl, best of {TRANSFER_TRIES}, the handshake excluded; every byte checked once more after.
  Uploads are PUTs with `Expect:` emptied unless the row says curl's default headers (which send
  `Expect: 100-continue`); the 1 GiB upload is one PUT, the proxy's RSS sampled every 0.25 s meanwhile.
  Tunnels: the same transfers with `curl -p`, through CONNECT.
- Idle tunnels: {args.tunnels} CONNECT tunnels opened at once, all held idle for 2 s, then one GET
  through each; a tunnel counts when that GET came back whole.
- The direct limit is the best of its passes: small GETs at the start and at the end of the run,
  transfers next to each setup.

Each cell: value (ratio to the direct limit, ratio to the best peer of its group). The groups:
without a parent, the peers squid and tinyproxy; through an authenticating squid, cntlm (which
speaks NTLM only). A ratio is this value divided by the reference's, whatever "better" means for
the figure: for latencies and memory, below 1 is better.

{table(setups, results)}

## Goals

{chr(10).join(goals(setups, results))}
"""
    if service:
        text += "\n" + service_bench.section(service, args.seconds)
    notes = [f"- {s.label}: {n}" for s in setups for n in s.notes]
    if notes:
        text += "\n## Notes\n\n" + "\n".join(notes) + "\n"
    if errors:
        text += "\n## Setups that failed\n\n" + "\n".join(f"- {n}: {e}" for n, e in errors.items()) + "\n"
    text += f"\nThe run took {elapsed / 60:.1f} minutes.\n"
    with open(path, "w") as f:
        f.write(text)
    return text


# --------------------------------------------------------------------------

class Context:
    pass


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--driver", required=True, help="the tarnwick-bench-driver program")
    parser.add_argument("--squid-tool", required=True, help="the tarnwick-bench-squid program")
    parser.add_argument("--service", default="", help="the TarnwickService program (its own figures)")
    parser.add_argument("--seconds", type=int, default=5, help="wrk duration per connection count")
    parser.add_argument("--tunnels", type=int, default=1000, help="idle tunnels to hold")
    parser.add_argument("--only", default="", help="comma-separated setup names (default: all)")
    parser.add_argument("--uploads-only", action="store_true",
                        help="measure the upload rows alone (write them elsewhere with --out)")
    parser.add_argument("--out", default=os.path.join(TOP, "bench", "RESULTS.md"))
    parser.add_argument("--started", type=float, default=time.time(),
                        help="when bench/run began (seconds since the epoch), for the run time")
    args = parser.parse_args()
    # A SIGTERM ends the run the same orderly way as Ctrl-C: peers stopped, scratch removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    ctx = Context()
    ctx.procs = Processes()
    ctx.scratch = tempfile.mkdtemp(prefix="tarnwick-bench.")
    os.chmod(ctx.scratch, 0o755)
    ctx.driver, ctx.squid_tool = args.driver, args.squid_tool
    ctx.password_file = os.path.join(ctx.scratch, "password")
    with open(ctx.password_file, "w") as f:
        f.write(PASSWORD + "\n")
    os.chmod(ctx.password_file, 0o600)
    ctx.realm = None
    try:
        setups = [Direct(), SquidPeer(ctx), Tinyproxy(ctx), Tarnwick(ctx, "none"),
                  Tarnwick(ctx, "basic"), Tarnwick(ctx, "digest"), Tarnwick(ctx, "ntlm"),
                  Tarnwick(ctx, "negotiate"), Cntlm(ctx)]
        if args.only:
            wanted = set(args.only.split(",")) | {"direct"}
            setups = [s for s in setups if s.name in wanted]
        origin = Origin(ctx.procs, ctx.scratch, len(setups) + 1)
        results, errors = {}, {}
        direct = setups[0]
        for index, s in enumerate(setups):
            log(f"== {s.label} ({time.time() - args.started:.0f} s into the run)")
            origin.port = origin.ports[index]
            results[s.name] = {}
            try:
                if s.name == "tarnwick-negotiate" and ctx.realm is None:
                    ctx.realm = Realm(ctx.scratch)
                s.start()
                measure(s, origin, args, ctx.scratch, results[s.name])
            except Exception as error:  # one broken setup must not hide the others
                errors[s.name] = str(error)
                log(f"   failed: {error}")
            finally:
                log("   " + ", ".join(f"{k}={v:.4g}" for k, v in results[s.name].items()))
                ctx.procs.stop_all(keep=(origin.proc,))
            if s is not direct:
                # The limit is the best of its passes: the machine's load
                # drifts over a run, and each pass sits next to one setup.
                again = (lambda *a: measure_uploads(*a, huge=False)) if args.uploads_only else measure_transfers
                keep_best(results["direct"], again(direct, origin, ctx.scratch, {}))
        if not args.uploads_only:
            log("== direct (limit), second pass")
            origin.port = origin.ports[-1]
            keep_best(results["direct"], measure_small_gets(direct, origin, args, {}))
        service = {}
        if args.service and not args.uploads_only:
            log("== the service")
            try:
                service = service_bench.measure_service(args.service, ENV, run_wrk,
                                                        Setup("service", "Tarnwick service", "plain", "tarnwick"),
                                                        origin, args.seconds)
            except Exception as error:
                errors["service"] = str(error)
                log(f"   failed: {error}")
        print(write_results(args.out, setups, results, errors, args, time.time() - args.started, service))
    finally:
        ctx.procs.stop_all()
        if ctx.realm is not None:
            ctx.realm.stop()
        shutil.rmtree(ctx.scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
