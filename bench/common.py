"""What every part of the benchmark shares: its constants and the client
environment, the log, free ports, the processes it starts and their memory."""
import os
import signal
import socket
import subprocess
import sys
import threading
import time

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
