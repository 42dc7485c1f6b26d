#!/usr/bin/python3
"""Measures Tarnwick side by side with the proxies users would otherwise pick.

Run through bench/run, which installs the packages and builds the programs.
Everything runs on 127.0.0.1 at free ports, in one scratch folder; the peers
are Debian's programs run as they come. The run makes --passes passes, each
over every setup in turn, every other pass backwards (A B, B A, A B ...), so
that the machine's drifting load falls on all of them alike; each setup is
started afresh for each pass. Each figure shows the median of its passes and
their spread. With --driver-b, every Tarnwick setup is there twice, of build
A (this tree) and of build B, next to each other. Writes bench/RESULTS.md.

This file runs the passes; the parts it uses: common.py (constants,
processes, memory, CPU time), origin.py, setups.py, relay.py (the far parent, its own
program), measure.py, results.py (tables and goals) and service_bench.py
(the real service). None of them imports bench.py, and no two import each
other.
"""
import argparse
import os
import shutil
import signal
import sys
import time

import service_bench
from common import PASSWORD, TOP, CpuShare, Processes, log, make_scratch
from measure import measure_pass
from origin import Origin
from results import write_results
from setups import Cntlm, Direct, Realm, SquidPeer, Tarnwick, Tinyproxy

ROWS = ("small", "transfers", "upload-huge", "tunnels", "parent", "far", "service")
QUICK_ROWS = ("small", "parent", "far")


class Context:
    pass


def make_setups(ctx, args):
    """Every setup in the order of a pass; build B's next to build A's."""
    both = bool(args.driver_b)

    def tarnwick(auth, far=False):
        made = [Tarnwick(ctx, auth, args.driver, "A", far, both)]
        if both:
            made.append(Tarnwick(ctx, auth, args.driver_b, "B", far, both))
        return made

    setups = [Direct(), SquidPeer(ctx), Tinyproxy(ctx)] + tarnwick("none")
    for auth in ("basic", "digest", "ntlm", "negotiate"):
        setups += tarnwick(auth)
    setups += [Cntlm(ctx)] + tarnwick("ntlm", far=True) + [Cntlm(ctx, far=True)]
    if args.only:
        wanted = set(args.only.split(",")) | {"direct"}
        setups = [s for s in setups if s.name in wanted or s.name.removesuffix("-b") in wanted]
    if "far" not in args.rows:
        setups = [s for s in setups if s.group != "far"]
    return setups


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True, help="the tarnwick-bench-driver program (build A)")
    parser.add_argument("--squid-tool", required=True, help="the tarnwick-bench-squid program")
    parser.add_argument("--service", default="", help="the TarnwickService program (its own figures)")
    parser.add_argument("--driver-b", default="", help="build B's tarnwick-bench-driver: side by side with A")
    parser.add_argument("--service-b", default="", help="build B's TarnwickService")
    parser.add_argument("--b-name", default="", help="what build B is, for the results")
    parser.add_argument("--passes", type=int, default=3, help="passes over every setup (default 3)")
    parser.add_argument("--seconds", type=int, default=2, help="wrk duration per connection count and pass")
    parser.add_argument("--tunnels", type=int, default=1000, help="idle tunnels to hold")
    parser.add_argument("--only", default="", help="comma-separated setup names (default: all)")
    parser.add_argument("--rows", default="", help="comma-separated kinds of rows: " + ",".join(ROWS))
    parser.add_argument("--quick", action="store_true",
                        help="small GETs at fewer connection counts, parent requests and the far parent")
    parser.add_argument("--out", default=os.path.join(TOP, "bench", "RESULTS.md"))
    parser.add_argument("--started", type=float, default=time.time(),
                        help="when bench/run began (seconds since the epoch), for the run time")
    args = parser.parse_args()
    args.rows = set(args.rows.split(",")) if args.rows else set(QUICK_ROWS if args.quick else ROWS)
    if args.rows - set(ROWS):
        parser.error("unknown rows: " + ", ".join(sorted(args.rows - set(ROWS))))
    if args.passes < 1 or args.seconds < 1:
        parser.error("--passes and --seconds must be at least 1")
    # A SIGTERM ends the run the same orderly way as Ctrl-C: peers stopped, scratch removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    ctx = Context()
    ctx.scratch = make_scratch()
    ctx.procs = Processes(ctx.scratch)
    ctx.squid_tool = args.squid_tool
    ctx.password_file = os.path.join(ctx.scratch, "password")
    with open(ctx.password_file, "w") as f:
        f.write(PASSWORD + "\n")
    os.chmod(ctx.password_file, 0o600)
    ctx.realm = None
    load, cpu = [os.getloadavg()], CpuShare()
    try:
        setups = make_setups(ctx, args)
        origin = Origin(ctx.procs, ctx.scratch, len(setups) + 1, huge="upload-huge" in args.rows)
        results = {s.name: {} for s in setups}
        errors = {}
        for n in range(args.passes):
            # Every other pass runs backwards (A B, then B A): a setup that
            # always came right after the same one would carry its after-effects.
            order = list(enumerate(setups))
            for index, s in order if n % 2 == 0 else reversed(order):
                log(f"== pass {n + 1} of {args.passes}: {s.label} ({time.time() - args.started:.0f} s into the run)")
                # One origin port per setup: the connections one setup leaves
                # in TIME_WAIT must not slow down the next one's connects.
                origin.port = origin.ports[index]
                try:
                    if s.name.startswith("tarnwick-negotiate") and ctx.realm is None:
                        ctx.realm = Realm(ctx.scratch)
                    s.start()
                    fig = measure_pass(s, origin, args, ctx.scratch, n)
                except Exception as error:  # one broken setup must not hide the others
                    errors[s.name] = f"pass {n + 1}: {error}"
                    log(f"   failed: {error}")
                    fig = {}
                finally:
                    # Each pass starts afresh, as a user's program would: what one
                    # pass left behind (memory, connections) must not weigh on the next.
                    ctx.procs.stop_all(keep=(origin.proc,))
                log("   " + ", ".join(f"{k}={v:.4g}" for k, v in fig.items()))
                for key, value in fig.items():
                    results[s.name].setdefault(key, []).append(value)
            load.append(os.getloadavg())
        consoles = ctx.procs.console_lines() if ctx.procs.console_captured else None
        service = {}
        if "service" in args.rows and args.service:
            log("== the service")
            origin.port = origin.ports[-1]
            programs = {"A": args.service}
            if args.service_b:
                programs["B"] = args.service_b
            try:
                service = service_bench.measure_services(programs, origin, args.seconds, args.passes)
            except Exception as error:
                errors["service"] = str(error)
                log(f"   failed: {error}")
            load.append(os.getloadavg())
        ctx.procs.stop_all()  # waited for, their CPU time counts as the benchmark's own
        print(write_results(args.out, setups, results, errors, args, time.time() - args.started, service,
                            load, cpu.busy(), consoles, ctx.scratch))
    finally:
        ctx.procs.stop_all()
        if ctx.realm is not None:
            ctx.realm.stop()
        shutil.rmtree(ctx.scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
