-- wrk script for the small GETs. Through a proxy, wrk connects to the
-- proxy's port and sends the absolute-form target BENCH_TARGET with the
-- origin's Host; without BENCH_TARGET it asks the server it connects to for
-- BENCH_PATH. done() prints one machine-readable line for bench/bench.py.
local target = os.getenv("BENCH_TARGET")
if target then
  wrk.path = target
  wrk.headers["Host"] = os.getenv("BENCH_HOST")
else
  wrk.path = os.getenv("BENCH_PATH") or "/small"
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
