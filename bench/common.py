"""What every part of the benchmark shares: its constants and the client
environment, the log, the scratch folder, free ports, the processes it
starts (with the console they write to), their memory and CPU time, and the
share of the machine's CPU they used."""
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LUA = os.path.join(TOP, "bench", "wrk-target.lua")

SMALL_SIZE = 1024
BIG_SIZE = 100 * 1000 * 1000
UPLOAD_SIZE = 10 * 1000 * 1000
HUGE_UPLOAD_SIZE = 1 << 30
# Small GETs: without a parent at these connection counts, through an
# authenticating parent at these (a parent's own speed limits it, so fewer);
# latencies are shown at LATENCY_COUNTS. The quick run keeps the first two.
PLAIN_COUNTS = (10, 50, 100, 200, 400)
AUTH_COUNTS = (10, 20, 100, 400)
QUICK_PLAIN_COUNTS = (10, 100)
QUICK_AUTH_COUNTS = (20,)
LATENCY_COUNTS = (10, 20, 100, 400)
# The CPU a proxy spends per small GET is shown at the latencies' counts and
# at 50; without a parent the goal compares it with squid's at each of them.
CPU_COUNTS = (10, 20, 50, 100, 400)
FAR_CONNECTIONS = 10
FAR_DELAY_MS = 10  # each direction: a parent 20 ms away
TRANSFER_TRIES = 3  # per pass the best one counts: a busy machine slows single transfers a lot
HUGE_UPLOAD_TRIES = 2  # the same for the 1 GiB upload, fewer for its length
USER, PASSWORD, DOMAIN = "benchuser", "bench-Pass-1", "TESTDOM"

# Where the scratch folder goes when it has room there: the 1 GiB upload's
# source and the copy the origin stores, with room to spare.
MEMORY_FOLDER = "/dev/shm"
SCRATCH_ROOM = 3 * HUGE_UPLOAD_SIZE

# Proxy variables of the caller would send our clients elsewhere.
ENV = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}


def log(text):
    print(text, file=sys.stderr, flush=True)


def make_scratch():
    """The run's scratch folder, in memory (MEMORY_FOLDER, a tmpfs) where it
    has room. On a disk the origin's stored uploads would measure the disk:
    its writeback, which other work on the machine drives too, slowed the
    1 GiB upload and scattered its passes."""
    folder = None
    try:
        found = os.statvfs(MEMORY_FOLDER)
        if found.f_bavail * found.f_frsize >= SCRATCH_ROOM:
            folder = MEMORY_FOLDER
    except OSError:
        pass
    scratch = tempfile.mkdtemp(prefix="tarnwick-bench.", dir=folder)
    os.chmod(scratch, 0o755)
    return scratch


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
    """Every process the benchmark starts, each in a process group of its own.

    Where it can (as root), each runs in a mount namespace of its own with a
    FIFO of its own bound over /dev/console: without a syslog socket, glibc's
    syslog() writes to the console, which on a machine with a serial console
    throttles the writer to the console's speed (cntlm logs a line for every
    request). A thread reads each FIFO and counts the lines."""

    def __init__(self, scratch=None):
        self._procs = []
        self._scratch = scratch
        self._consoles = {}  # program name -> [ConsoleCounter]
        self._started = 0
        self.console_captured = scratch is not None and os.geteuid() == 0 and os.path.exists("/usr/bin/unshare")

    def start(self, argv, log_path, **kwargs):
        if self.console_captured:
            name = os.path.basename(argv[0])
            self._started += 1
            counter = ConsoleCounter(os.path.join(self._scratch, f"console-{name}-{self._started}"))
            self._consoles.setdefault(name, []).append(counter)
            argv = ["/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                    'mount --bind "$0" /dev/console && exec "$@"', counter.path] + list(argv)
        out = open(log_path, "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=kwargs.pop("stdout", out), stderr=out,
                                env=kwargs.pop("env", ENV), start_new_session=True, **kwargs)
        out.close()
        self._procs.append(proc)
        return proc

    def console_lines(self):
        """Per program name, the lines its processes wrote to the console so far."""
        return {name: sum(c.lines for c in counters) for name, counters in self._consoles.items()}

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


class ConsoleCounter:
    """A FIFO that stands for one program's console, and a thread that reads
    it as fast as it is written and counts the lines. The thread holds a
    write end too, so that the FIFO never reads as closed and opening it
    never waits; it ends with the benchmark."""

    def __init__(self, path):
        self.path, self.lines = path, 0
        os.mkfifo(path)
        os.chmod(path, 0o666)  # squid and nginx write as an unprivileged user
        self._fd = os.open(path, os.O_RDWR)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            chunk = os.read(self._fd, 1 << 16)
            if not chunk:
                return
            self.lines += chunk.count(b"\n")


def tree_pids(pid):
    """A process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def tree_rss_mb(pid):
    """Resident memory of a process and all its descendants, in MB."""
    total = 0
    for p in tree_pids(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


def tree_cpu_seconds(pids):
    """CPU time (user + system) that these processes and all their
    descendants have used so far, in seconds. A process's /proc/PID/stat
    sums all its threads, those that ended too; its children's fields add
    the descendants that ended and were waited for, so that the difference
    of two readings is what the tree used in between, whichever of its
    processes or threads came and went."""
    ticks = 0
    for pid in pids:
        for p in tree_pids(pid):
            try:
                with open(f"/proc/{p}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                # utime, stime, cutime, cstime: fields 14 to 17 of proc(5);
                # the list starts at field 3, the state
                ticks += sum(int(x) for x in fields[11:15])
            except (OSError, IndexError, ValueError):
                pass
    return ticks / os.sysconf("SC_CLK_TCK")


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


def spread(values):
    """(median, lowest, highest) of a figure's passes; None without any."""
    if not values:
        return None
    ordered = sorted(values)
    middle = len(ordered) // 2
    median = ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2
    return median, ordered[0], ordered[-1]


def with_spread(values, form):
    """"median [lowest–highest]", each formatted by `form`; the median alone
    when the passes agree or there is one."""
    s = spread(values)
    if s is None:
        return "–"
    median, low, high = (form(v) for v in s)
    return median if low == high else f"{median} [{low}–{high}]"


class CpuShare:
    """How many CPUs the whole machine kept busy while it lived, and how
    many of them the benchmark's own programs (itself and every child it
    has waited for) account for: the rest is other work on the machine."""

    def __init__(self):
        self._start = self._now()

    @staticmethod
    def _now():
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
        busy = sum(fields[0:3]) + fields[5] + fields[6]  # user, nice, system, irq, softirq
        ticks = os.sysconf("SC_CLK_TCK")
        own = 0.0
        for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
            usage = resource.getrusage(who)
            own += usage.ru_utime + usage.ru_stime
        return time.monotonic(), busy / ticks, own

    def busy(self):
        """(CPUs busy on the whole machine, CPUs of the benchmark's own), on average so far."""
        then, now = self._start, self._now()
        seconds = max(now[0] - then[0], 1e-6)
        return (now[1] - then[1]) / seconds, (now[2] - then[2]) / seconds
