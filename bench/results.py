"""The results: a table of figures per group of setups, each figure the
median of its passes with their spread and its ratios, the goals and their
verdicts, build A against build B side by side, written to bench/RESULTS.md."""
import datetime
import os
import platform
import subprocess
import textwrap

import service_bench
from common import (CPU_COUNTS, FAR_CONNECTIONS, FAR_DELAY_MS, HUGE_UPLOAD_TRIES, LATENCY_COUNTS,
                    MEMORY_FOLDER, PLAIN_COUNTS, SMALL_SIZE, TOP, TRANSFER_TRIES, spread, with_spread)

# key, label, better ("high"/"low"), format
FIGURES = [(f"rps{c}", f"small GET req/s, {c} conns", "high", "rate") for c in (10, 20, 50, 100, 200, 400)]
FIGURES += [(f"{p}_{c}", f"{p} ms, {c} conns", "low", "ms") for c in LATENCY_COUNTS for p in ("p50", "p99")]
FIGURES += [(f"cpu{c}", f"CPU per small GET, us, {c} conns", "low", "us") for c in CPU_COUNTS]
FIGURES += [
    ("failed400", "lost or failed, 400 conns", "low", "count"),
    ("down", "download 100 MB, MB/s", "high", "mbs"),
    ("up", "upload 10 MB, MB/s", "high", "mbs"),
    ("up_expect", "upload 10 MB, curl's default headers, MB/s", "high", "mbs"),
    ("up_huge", "upload 1 GiB, MB/s", "high", "mbs"),
    ("rss_up_huge", "peak RSS during the 1 GiB upload, MB", "low", "mb"),
    ("tunnel_down", "tunnel 100 MB down, MB/s", "high", "mbs"),
    ("tunnel_up", "tunnel 100 MB up, MB/s", "high", "mbs"),
    ("tunnels", "idle tunnels held", "high", "count"),
    ("rss_idle", "RSS idle, MB", "low", "mb"),
    ("rss400", "RSS at 400 conns, MB", "low", "mb"),
    ("parent_requests", "parent requests per client request", "low", "per"),
    ("parent_conns", "parent connections per client request", "low", "per"),
    ("rounds407", "407 answers per client request", "low", "per"),
    ("far_ms", f"time per request, ms (median), {FAR_CONNECTIONS} conns", "low", "ms"),
    ("far_p99", f"p99 ms, {FAR_CONNECTIONS} conns", "low", "ms"),
    ("far_rps", f"req/s, {FAR_CONNECTIONS} conns", "high", "rate"),
]
BETTER = {key: better for key, _, better, _ in FIGURES}
GROUPS = [("plain", "Without a parent",
           "Each cell: median [lowest–highest] of the passes (ratio of the median to the direct limit's, "
           "to the best peer's: squid or tinyproxy)."),
          ("auth", "Through an authenticating squid",
           "Each cell: median [lowest–highest] (ratio of the median to cntlm's, which speaks NTLM only)."),
          ("far", f"Through the NTLM squid {2 * FAR_DELAY_MS} ms away",
           f"A relay on loopback (bench/relay.py) delays each direction by {FAR_DELAY_MS} ms, and a new "
           f"connection's first bytes by a further {2 * FAR_DELAY_MS} ms, the round trip of its TCP handshake. "
           f"Small GETs with wrk at {FAR_CONNECTIONS} connections. Each cell: median [lowest–highest] (ratio of "
           "the median to cntlm's).")]


def fmt(value, kind):
    if value is None:
        return "–"
    if kind == "rate":
        return f"{value / 1000:.1f}k" if value >= 1000 else f"{value:.0f}"
    if kind == "ms":
        return f"{value:.2f}" if value < 10 else f"{value:.1f}"
    if kind in ("mbs", "mb", "us"):
        return f"{value:.0f}" if value >= 10 else f"{value:.1f}"
    if kind == "per":
        return f"{value:.3f}"
    return f"{value:.0f}"


def ratio(value, reference):
    if value is None or reference is None or reference == 0:
        return "–"
    return f"{value / reference:.2f}"


class Figures:
    """The passes' values by setup name and key, and their medians."""

    def __init__(self, setups, results):
        self.setups, self.results = setups, results

    def values(self, name, key):
        return self.results.get(name, {}).get(key)

    def median(self, name, key):
        s = spread(self.values(name, key))
        return None if s is None else s[0]

    def best_peer(self, group, key):
        values = [self.median(s.name, key) for s in self.setups if s.role == "peer" and s.group == group]
        values = [v for v in values if v is not None]
        if not values:
            return None
        return max(values) if BETTER[key] == "high" else min(values)


def table(figures, group):
    setups = [s for s in figures.setups if s.group == group]
    lines = ["| figure | " + " | ".join(s.label for s in setups) + " |", "|---|" + "---|" * len(setups)]
    for key, label, _, kind in FIGURES:
        if all(figures.values(s.name, key) is None for s in setups):
            continue
        cells = []
        direct = figures.median("direct", key)
        peer = figures.best_peer(group, key)
        for s in setups:
            cell = with_spread(figures.values(s.name, key), lambda v: fmt(v, kind))
            value = figures.median(s.name, key)
            if value is not None and s.role != "limit" and kind != "count":
                refs = [direct, peer] if group == "plain" else [peer]
                cell += " (" + ", ".join(ratio(value, r) for r in refs) + ")"
            cells.append(cell)
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def goals(figures, build):
    """Each goal of build A's or B's Tarnwick with its verdict, on the
    medians; the goals none of whose figures was measured are named last."""
    suffix = "-b" if build == "B" else ""
    med = figures.median
    out, unmeasured = [], []

    def verdict(text, checks, detail):
        """`checks`: one bool per figure compared, None where one was not measured."""
        measured = [c for c in checks if c is not None]
        if not measured:
            unmeasured.append(text)
            return
        if all(measured) and len(measured) == len(checks):
            state = "met"
        elif all(measured):
            state = "met where measured"
        else:
            state = "NOT met"
        out.append(f"- {state}: {text} ({detail})")

    def check(value, reference, factor, better="high"):
        if value is None or reference is None:
            return None
        return value >= factor * reference if better == "high" else value <= factor * reference

    checks, parts = [], []
    for auth in ("basic", "ntlm", "negotiate"):
        v = med(f"tarnwick-{auth}{suffix}", "parent_requests")
        checks.append(None if v is None else v <= 1.1)
        parts.append(f"{auth} {fmt(v, 'per')}")
    parts.append(f"cntlm {fmt(med('cntlm-ntlm', 'parent_requests'), 'per')}")
    verdict("parent requests per client request at most 1.1 for Basic, NTLM and Negotiate", checks, ", ".join(parts))

    v, p = med(f"tarnwick-ntlm{suffix}", "rps20"), med("cntlm-ntlm", "rps20")
    verdict("small GETs through the NTLM parent at 20 connections at least 1.8x cntlm", [check(v, p, 1.8)],
            f"{fmt(v, 'rate')} vs {fmt(p, 'rate')}, {ratio(v, p)}")

    v, p = med(f"tarnwick-ntlm-far{suffix}", "far_ms"), med("cntlm-ntlm-far", "far_ms")
    verdict(f"time per request through the NTLM parent {2 * FAR_DELAY_MS} ms away at most 0.6x cntlm's",
            [check(v, p, 0.6, "low")], f"{fmt(v, 'ms')} ms vs {fmt(p, 'ms')} ms, {ratio(v, p)}")

    checks, parts = [], []
    for c in PLAIN_COUNTS:
        v, p = med(f"tarnwick{suffix}", f"rps{c}"), figures.best_peer("plain", f"rps{c}")
        checks.append(check(v, p, 2.5))
        if v is not None or p is not None:
            parts.append(f"{c}: {fmt(v, 'rate')} vs {fmt(p, 'rate')}, {ratio(v, p)}")
    verdict("small GETs through Tarnwick direct at least 2.5x the best peer at every connection count", checks,
            "; ".join(parts))

    checks, parts = [], []
    counts = [c for c in CPU_COUNTS if c in PLAIN_COUNTS]
    for c in counts:
        v, p = med(f"tarnwick{suffix}", f"cpu{c}"), med("squid", f"cpu{c}")
        checks.append(None if v is None or p is None else v < p)
        if v is not None or p is not None:
            parts.append(f"{c}: {fmt(v, 'us')} us vs {fmt(p, 'us')} us, {ratio(v, p)}")
    verdict(f"CPU per small GET through Tarnwick direct below squid's at {', '.join(map(str, counts[:-1]))} and "
            f"{counts[-1]} connections", checks, "; ".join(parts))

    v, p = med(f"tarnwick{suffix}", "p99_400"), figures.best_peer("plain", "p99_400")
    verdict("p99 at 400 connections at most 1.5x the best peer's", [check(v, p, 1.5, "low")],
            f"{fmt(v, 'ms')} ms vs {fmt(p, 'ms')} ms, {ratio(v, p)}")

    checks, parts = [], []
    for key in ("up", "up_expect", "up_huge"):
        v, p = med(f"tarnwick{suffix}", key), figures.best_peer("plain", key)
        checks.append(check(v, p, 1.0))
        parts.append(f"{key} {ratio(v, p)}")
        v, p = med(f"tarnwick-ntlm{suffix}", key), med("cntlm-ntlm", key)
        if p is not None:
            checks.append(check(v, p, 1.0))
            parts.append(f"{key} through NTLM {ratio(v, p)} of cntlm")
    verdict("uploads at least 1.0x the best peer in every row", checks, ", ".join(parts))

    checks, parts = [], []
    for key in ("down", "tunnel_down", "tunnel_up"):
        v, d = med(f"tarnwick{suffix}", key), med("direct", key)
        checks.append(check(v, d, 0.8))
        parts.append(f"{key} {ratio(v, d)}")
    verdict("downloads and tunnels at least 0.8x the direct limit", checks, ", ".join(parts))

    tarnwicks = [s.name for s in figures.setups if s.role == "tarnwick" and s.build == build and s.group != "far"]
    for key, text in (("failed400", "no request lost or failed at 400 connections (the worst pass)"),
                      ("rss400", "RSS under 100 MB at 400 connections (the highest pass)"),
                      ("rss_up_huge", "RSS under 100 MB during a 1 GiB upload (the highest pass)")):
        worst = {n: max(figures.values(n, key)) if figures.values(n, key) else None for n in tarnwicks}
        limit = 0 if key == "failed400" else 100
        checks = [None if v is None else (v == 0 if limit == 0 else v < limit) for v in worst.values()]
        unit = "" if key == "failed400" else " MB"
        verdict(text, checks, ", ".join(f"{n} {fmt(v, 'count' if key == 'failed400' else 'mb')}{unit}"
                                        for n, v in worst.items()))
    if unmeasured:
        out.append("- not measured in this run: " + "; ".join(unmeasured))
    return out


def side_by_side(figures):
    """Build A's median over build B's, per figure and Tarnwick setup."""
    pairs = [(s, next(t for t in figures.setups if t.name == s.name + "-b")) for s in figures.setups
             if s.role == "tarnwick" and s.build == "A" and any(t.name == s.name + "-b" for t in figures.setups)]
    if not pairs:
        return ""
    lines = ["| figure | " + " | ".join(a.label.removesuffix(" (A)") for a, _ in pairs) + " |",
             "|---|" + "---|" * len(pairs)]
    for key, label, _, kind in FIGURES:
        cells = []
        for a, b in pairs:
            va, vb = figures.median(a.name, key), figures.median(b.name, key)
            cells.append("–" if va is None or vb is None else f"{fmt(va, kind)} / {fmt(vb, kind)} = {ratio(va, vb)}")
        if any(c != "–" for c in cells):
            lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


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


def console_text(consoles):
    if consoles is None:
        return ("not captured (that needs root): a program that logs through syslog() without a syslog\n"
                "  socket wrote to /dev/console, which on a serial line throttles it.")
    wrote = ", ".join(f"{name} {n}" for name, n in sorted(consoles.items()) if n) or "none"
    return ("with no syslog socket on this machine, syslog() falls back to /dev/console, a serial line\n"
            "  that throttles the writer (cntlm logs a line for every request). So every program the run started\n"
            "  (the peers, the squids, nginx, the relays, Tarnwick) ran in a mount namespace of its own with a\n"
            "  FIFO bound over /dev/console, which the benchmark reads as fast as it is written. Console lines\n"
            f"  written during the run: {wrote}.")


def stored_where(scratch):
    folder = os.path.dirname(scratch)
    if folder == MEMORY_FOLDER:
        return f"in memory (the scratch folder is in {MEMORY_FOLDER}, a tmpfs)"
    return f"on disk (the scratch folder is in {folder}: {MEMORY_FOLDER} had no room)"


def cpu_busy_text(figures):
    """A sentence on how many CPUs each plain proxy kept busy at 100
    connections, which a CPU time per request does not show."""
    busy = [(s.label, figures.median(s.name, "cpus100")) for s in figures.setups
            if s.group == "plain" and s.role != "limit"]
    busy = [(label, v) for label, v in busy if v is not None]
    if not busy:
        return ""
    listed = ", ".join(f"{label} {v:.1f}" for label, v in busy)
    squid = figures.median("squid", "cpus100")
    saturated = ("; squid's one thread was saturated on its one core, which caps its rate, not its CPU per "
                 "request" if squid is not None and squid >= 0.9 else "")
    return "\n" + textwrap.fill(f"CPUs kept busy on average at 100 connections: {listed}{saturated}.", width=102,
                                initial_indent="  ", subsequent_indent="  ")


def write_results(path, setups, results, errors, args, elapsed, service, load, cpu, consoles, scratch):
    commit = subprocess.run(["git", "-C", TOP, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "?"
    dirty = subprocess.run(["git", "-C", TOP, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    build_a = f"{commit}{' with changes' if dirty else ''}"
    v = versions()
    figures = Figures(setups, results)
    both = any(s.build == "B" for s in setups)
    loads = ", ".join(f"{one:.1f}" for one, _, _ in load)
    builds = (f"build A is this tree ({build_a}), build B is {args.b_name or args.driver_b}; their setups "
              "alternate pass by pass" if both else f"Tarnwick {build_a}")
    text = f"""# Benchmark results

Written by `bench/run{' --quick' if args.quick else ''}` on {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC: {builds}.
{os.cpu_count()} CPUs, Linux {platform.release()}. The machine was shared: load average (1 min) {loads}
at the start and after each pass; over the run {cpu[0]:.1f} CPUs were busy on average, {cpu[0] - cpu[1]:.1f} of
them with other work than this benchmark's. Everything on 127.0.0.1, each setup with an origin port of its own.

- Passes: {args.passes}, each over every setup in turn, every other pass backwards (A B, B A, ...), so
  that the machine's drifting load falls on all of them alike; each setup is started afresh for each
  pass and stopped after it. A cell is the median of the passes and, in brackets, the lowest and the
  highest; ratios are of medians. The bytes are checked and the idle tunnels held in the first pass
  only.
- Origin: {v['nginx']}, a {SMALL_SIZE}-byte page and a 100 MB file; uploads are PUTs it stores
  {stored_where(scratch)}.
- Peers: {v['squid']} (no cache); {v['tinyproxy']}; cntlm {v['cntlm']}. The authenticating parents
  are squids of the shared test fixtures (NTLMv2 checked by a verifying helper, Negotiate against a
  throwaway KDC realm); Tarnwick runs as its engine alone (bench/engine_driver.cpp).
- Small GETs: {v['wrk'].split(' Copyright')[0]}, {args.seconds} s per connection count and pass, the
  keep-alive connections to the proxy reused.
- CPU per small GET: the user and system time the proxy spent from just before a wrk run to its end,
  over the requests wrk completed; read from /proc/PID/stat before and after (so it costs the run
  nothing), it counts every thread, those that ended too, and every process of the proxy's tree. Not
  counted: wrk, the origin and, through a parent, the parent squid. For the direct limit it is the
  origin's own (nginx, its master and 4 workers): what serving a small GET costs a server here.
  squid runs as one process with one thread (-N, no SMP workers); cntlm, tinyproxy and Tarnwick as
  one process that serves each connection on a thread of its own (Tarnwick's from a pool).{cpu_busy_text(figures)}
- Parent requests: 10 curl clients x 50 GETs each on one kept-alive connection, counted in the
  parent squid's access log: requests (each leg of a 407 exchange is one), distinct connections and 407
  answers, per client request that succeeded.
- Transfers: curl, per pass the best of {TRANSFER_TRIES}, the handshake excluded. Uploads are PUTs with
  `Expect:` emptied unless the row says curl's default headers (which send `Expect: 100-continue`); the
  1 GiB upload: per pass the best of {HUGE_UPLOAD_TRIES} PUTs, the proxy's RSS sampled every 0.25 s
  meanwhile. Tunnels: the same transfers with `curl -p`, through CONNECT.
- Idle tunnels: {args.tunnels} CONNECT tunnels opened at once, all held idle for 2 s, then one GET
  through each; a tunnel counts when that GET came back whole.
- The console: {console_text(consoles)}

A ratio is this median divided by the reference's, whatever "better" means for the figure: for
latencies, CPU time and memory, below 1 is better.
"""
    for group, title, legend in GROUPS:
        if any(s.group == group for s in setups):
            text += f"\n## {title}\n\n{legend}\n\n{table(figures, group)}\n"
    for build in ("A", "B") if both else ("A",):
        text += f"\n## Goals{f', build {build}' if both else ''}\n\n" + "\n".join(goals(figures, build)) + "\n"
    if both:
        text += ("\n## Build A against build B\n\nPer Tarnwick setup: A's median / B's median = their ratio "
                 "(for latencies, CPU time, memory and parent requests, below 1 means A is better).\n\n"
                 + side_by_side(figures) + "\n")
    if service:
        text += "\n" + service_bench.section(service, args.seconds, args.passes)
    notes = [f"- {s.label}: {n}" for s in setups for n in s.notes]
    if notes:
        text += "\n## Notes\n\n" + "\n".join(notes) + "\n"
    if errors:
        text += "\n## Setups that failed\n\n" + "\n".join(f"- {n}: {e}" for n, e in errors.items()) + "\n"
    text += f"\nThe run took {elapsed / 60:.1f} minutes.\n"
    with open(path, "w") as f:
        f.write(text)
    return text
