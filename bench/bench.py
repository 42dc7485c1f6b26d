#!/usr/bin/python3
"""Measures Tarnwick side by side with the proxies users would otherwise pick.

Run through bench/run, which installs the packages and builds the programs.
Everything runs on 127.0.0.1 at free ports, in one scratch folder; the peers
are Debian's programs run as they come. Writes bench/RESULTS.md.

This file runs the setups in turn; the parts it uses: common.py (constants,
processes, memory), origin.py, setups.py, measure.py, results.py (table and
goals) and service_bench.py (the real service). None of them imports
bench.py, and no two import each other.
"""
import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

import service_bench
from common import PASSWORD, TOP, Processes, log
from measure import measure, measure_small_gets, measure_transfers, measure_uploads
from origin import Origin
from results import keep_best, write_results
from setups import Cntlm, Direct, Realm, Setup, SquidPeer, Tarnwick, Tinyproxy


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
                service = service_bench.measure_service(args.service,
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
