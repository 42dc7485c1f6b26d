"""The measurements of one pass over one setup: small GETs with wrk and the
proxy's CPU time per request, transfers and uploads with curl, idle
tunnels, the parent's requests and connections from squid's log, and small
GETs through a parent far away."""
import asyncio
import filecmp
import os
import re
import subprocess
import time

from common import (AUTH_COUNTS, BIG_SIZE, ENV, FAR_CONNECTIONS, HUGE_UPLOAD_SIZE, HUGE_UPLOAD_TRIES, LUA,
                    PLAIN_COUNTS, QUICK_AUTH_COUNTS, QUICK_PLAIN_COUNTS, TRANSFER_TRIES, UPLOAD_SIZE, RssSampler,
                    tree_cpu_seconds, tree_rss_mb)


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


def transfer_rate(setup, origin, direction, tunnel, check_path, expect=False, verify_bytes=True):
    """Best of TRANSFER_TRIES transfers in MB/s, the handshake excluded; then,
    with `verify_bytes`, one more into a file to check that every byte
    arrived unchanged."""
    size = BIG_SIZE if direction == "down" or tunnel else UPLOAD_SIZE
    source = origin.big_path if size == BIG_SIZE else origin.upload_path
    target = f"/upload/{setup.name}-{'tunnel' if tunnel else 'plain'}"
    best = None
    for attempt in range(TRANSFER_TRIES + (1 if verify_bytes else 0)):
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


def huge_upload(setup, origin, fig, verify_bytes=True):
    """HUGE_UPLOAD_TRIES uploads of 1 GiB: the best one's rate and the
    proxy's peak memory meanwhile (the client's file is not in it); with
    `verify_bytes`, the first one's stored bytes are compared."""
    target = f"/upload/{setup.name}-huge"
    stored = os.path.join(origin.www, target.lstrip("/"))
    best = None
    with RssSampler(setup.pids) as rss:
        for attempt in range(HUGE_UPLOAD_TRIES):
            r = upload(setup, origin.huge_upload_path, origin.url(target), huge=True)
            words = r.stdout.split()
            try:
                if (r.returncode != 0 or len(words) != 4 or words[0] not in ("200", "201", "204")
                        or int(words[1]) != HUGE_UPLOAD_SIZE):
                    raise RuntimeError(f"1 GiB upload failed: {r.stdout.strip()} {r.stderr.strip()}")
                if verify_bytes and attempt == 0 and not filecmp.cmp(stored, origin.huge_upload_path, shallow=False):
                    raise RuntimeError("1 GiB upload changed the bytes")
            finally:
                if os.path.exists(stored):
                    os.remove(stored)
            rate = HUGE_UPLOAD_SIZE / max(float(words[3]) - float(words[2]), 1e-6) / 1e6
            best = rate if best is None else max(best, rate)
    fig["up_huge"] = best
    if setup.pids:
        fig["rss_up_huge"] = rss.peak


def run_wrk(setup, origin, connections, seconds, cpu_pids=()):
    """Small GETs with wrk. With `cpu_pids`, also the CPU time those
    processes' trees spent from just before wrk started until it ended: per
    request wrk completed ("cpu_us") and as CPUs kept busy on average
    ("cpus"). Read from /proc before and after, it costs the run nothing."""
    threads = min(4, connections)
    env = dict(ENV)
    if setup.port is None:
        url = origin.url("/")
        env["BENCH_PATH"] = "/small"
    else:
        url = f"http://127.0.0.1:{setup.port}/"
        env["BENCH_TARGET"] = origin.url("/small")
        env["BENCH_HOST"] = f"127.0.0.1:{origin.port}"
    cpu_before, began = tree_cpu_seconds(cpu_pids), time.monotonic()
    r = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                        "--timeout", "10s", "-s", LUA, url], env=env, capture_output=True, text=True)
    cpu, wall = tree_cpu_seconds(cpu_pids) - cpu_before, time.monotonic() - began
    for line in r.stdout.splitlines():
        if line.startswith("BENCH "):
            fields = dict(w.split("=") for w in line.split()[1:])
            v = {k: int(x) for k, x in fields.items()}
            return {"rps": v["requests"] / (v["duration_us"] / 1e6),
                    "cpu_us": cpu / max(v["requests"], 1) * 1e6, "cpus": cpu / wall,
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
    """Parent requests, connections and 407 answers per client request, from
    squid's access log, over 10 clients that each send 50 GETs on one
    kept-alive connection. Few enough requests that no client port of the
    parent's log is used twice, so distinct ports are distinct connections."""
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
    requests, answers_407, connections = count_parent_log(setup.parent.access_log, start)
    fig["parent_requests"] = requests / max(ok, 1)
    fig["parent_conns"] = connections / max(ok, 1)
    fig["rounds407"] = answers_407 / max(ok, 1)


def count_parent_log(path, start):
    """Requests, 407 answers and distinct client connections in squid's
    access log from byte offset `start` on."""
    requests, answers_407, connections = 0, 0, set()
    with open(path, "rb") as f:
        f.seek(start)
        for line in f:
            words = line.split()
            if len(words) >= 3:
                requests += 1
                connections.add(words[1])
                if words[2].endswith(b"/407"):
                    answers_407 += 1
    return requests, answers_407, len(connections)


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def connection_counts(setup, quick):
    if setup.group == "plain":
        return QUICK_PLAIN_COUNTS if quick else PLAIN_COUNTS
    return QUICK_AUTH_COUNTS if quick else AUTH_COUNTS


def measure_small_gets(setup, origin, counts, seconds, fig, note):
    # The direct limit has no proxy: its CPU figure is the origin's own, what
    # serving a small GET costs a server on this machine.
    cpu_pids = [origin.proc.pid] if setup.role == "limit" else setup.pids
    for c in counts:
        with RssSampler(setup.pids) as rss:
            w = run_wrk(setup, origin, c, seconds, cpu_pids)
        fig[f"rps{c}"], fig[f"p50_{c}"], fig[f"p99_{c}"] = w["rps"], w["p50"], w["p99"]
        fig[f"cpu{c}"], fig[f"cpus{c}"] = w["cpu_us"], w["cpus"]
        # Peers that close the connection after each answer show as read
        # errors at every count; the row of 400 connections counts them.
        if w["failed"] and (setup.role == "tarnwick" or c == 400):
            note(f"at {c} connections wrk counted errors: {w['failures']}")
        if c == 400:
            fig["failed400"] = w["failed"]
            if setup.pids:
                fig["rss400"] = rss.peak
    return fig


def measure_far(setup, origin, seconds, fig, note):
    """Small GETs through the relay: the time one takes (wrk's median) and
    the rate at FAR_CONNECTIONS connections."""
    w = run_wrk(setup, origin, FAR_CONNECTIONS, seconds)
    fig["far_ms"], fig["far_p99"], fig["far_rps"] = w["p50"], w["p99"], w["rps"]
    if w["failed"] and setup.role == "tarnwick":
        note(f"at {FAR_CONNECTIONS} connections wrk counted errors: {w['failures']}")


def measure_transfers(setup, origin, scratch, fig, note, verify_bytes):
    check = os.path.join(scratch, "check")
    for key, direction, tunnel, expect in (("down", "down", False, False), ("up", "up", False, False),
                                           ("up_expect", "up", False, True),
                                           ("tunnel_down", "down", True, False), ("tunnel_up", "up", True, False)):
        try:
            fig[key] = transfer_rate(setup, origin, direction, tunnel, check, expect=expect,
                                     verify_bytes=verify_bytes)
        except RuntimeError as error:  # the other figures still count
            note(f"{'tunnel ' if tunnel else ''}{error}{' (curl default headers)' if expect else ''}")
    return fig


def measure_pass(setup, origin, args, scratch, number):
    """Pass `number` (from 0) over one setup: the rows of `args.rows` that
    fit its group. The bytes are checked and the idle tunnels held in the
    first pass only. Returns the figures measured before any failure."""
    fig = {}
    first = number == 0

    def note(text):
        setup.notes.append(f"pass {number + 1}: {text}")

    try:
        r = curl(setup, "-o", "-", origin.url("/small"), text=False)
        if r.returncode != 0 or r.stdout != origin.small:
            raise RuntimeError(f"a first GET /small failed: {r.stderr.decode(errors='replace').strip()}")
        if setup.pids:
            time.sleep(0.5)
            fig["rss_idle"] = sum(tree_rss_mb(p) for p in setup.pids)
        if setup.group == "far":
            if "far" in args.rows:
                measure_far(setup, origin, args.seconds, fig, note)
            return fig
        if setup.parent and "parent" in args.rows:
            count_parent_round_trips(setup, origin, fig)
        if "small" in args.rows:
            measure_small_gets(setup, origin, connection_counts(setup, args.quick), args.seconds, fig, note)
        if "transfers" in args.rows:
            measure_transfers(setup, origin, scratch, fig, note, verify_bytes=first)
        if "upload-huge" in args.rows:
            try:
                huge_upload(setup, origin, fig, verify_bytes=first)
            except RuntimeError as error:
                note(str(error))
        if "tunnels" in args.rows and first:
            fig["tunnels"], reasons = asyncio.run(hold_tunnels(setup, origin, args.tunnels))
            if reasons:
                note(f"of {args.tunnels} idle tunnels, lost: " +
                     ", ".join(f"{why} ({n})" for why, n in sorted(reasons.items())))
    except Exception as error:  # what was measured before still counts
        note(f"failed: {error}")
    return fig
