"""The results: the table of figures with their ratios, the goals and their
verdicts, written to bench/RESULTS.md."""
import datetime
import os
import platform
import subprocess

import service_bench
from common import CONNECTION_COUNTS, SMALL_SIZE, TOP, TRANSFER_TRIES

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
