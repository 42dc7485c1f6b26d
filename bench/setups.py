"""Setups: the ways from the client to the origin (the direct limit, the peers
and Tarnwick, near or behind a parent far away), and the Kerberos realm that
the Negotiate setups need."""
import os
import re
import subprocess
import sys

from common import DOMAIN, ENV, FAR_DELAY_MS, PASSWORD, TOP, USER, free_port, wait_listening


class Setup:
    """One way from the client to the origin. `group` says which table it
    sits in ("plain", "auth" or "far"); `role` is "limit", "peer" or
    "tarnwick"; `build` is "A" or "B" for Tarnwick. `port` is the proxy's
    port (None for the direct limit); `pids` are measured for memory;
    `parent`, when set, is the authenticating squid whose access log is
    counted."""

    def __init__(self, name, label, group, role, build=None):
        self.name, self.label, self.group, self.role = name, label, group, role
        self.build = build
        self.port, self.pids, self.parent = None, [], None
        self.notes = []

    def start(self):
        pass


class Direct(Setup):
    def __init__(self):
        super().__init__("direct", "direct (limit)", "plain", "limit")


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
        os.makedirs(d, exist_ok=True)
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


class Relay:
    """bench/relay.py in front of a parent: the parent seems 2 x FAR_DELAY_MS away."""

    PROGRAM = os.path.join(TOP, "bench", "relay.py")

    def __init__(self, ctx, target, name):
        self.proc = ctx.procs.start([sys.executable, self.PROGRAM, "--target", str(target), "--delay-ms",
                                     str(FAR_DELAY_MS), "--handshake-ms", str(2 * FAR_DELAY_MS)],
                                    os.path.join(ctx.scratch, f"relay-{name}.out"), stdout=subprocess.PIPE)
        words = self.proc.stdout.readline().decode().split()
        self.proc.stdout.close()
        if words[:1] != ["port"]:
            raise RuntimeError("the relay did not start")
        self.port = int(words[1])


def parent_port(ctx, setup, auth):
    """Starts the setup's authenticating squid (and, for a far setup, the
    relay before it); returns the port the proxy is to use as its parent."""
    setup.parent = SquidProgram(ctx, auth, setup.name)
    if setup.group != "far":
        return setup.parent.port
    setup.relay = Relay(ctx, setup.parent.port, setup.name)
    return setup.relay.port


class Cntlm(Setup):
    def __init__(self, ctx, far=False):
        if far:
            super().__init__("cntlm-ntlm-far", f"cntlm → NTLM {2 * FAR_DELAY_MS} ms away", "far", "peer")
        else:
            super().__init__("cntlm-ntlm", "cntlm → NTLM", "auth", "peer")
        self.ctx = ctx

    def start(self):
        parent = parent_port(self.ctx, self, "ntlm")
        d = os.path.join(self.ctx.scratch, self.name)
        os.makedirs(d, exist_ok=True)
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
Proxy 127.0.0.1:{parent}
Listen 127.0.0.1:{self.port}
""")
        os.chmod(conf, 0o600)
        proc = self.ctx.procs.start(["/usr/sbin/cntlm", "-f", "-c", conf], os.path.join(d, "cntlm.out"))
        wait_listening(self.port, proc, "cntlm")
        self.pids = [proc.pid]


class Tarnwick(Setup):
    """Tarnwick's engine through bench/engine_driver.cpp, of build A (this
    tree) or, side by side, of build B (`driver` says which program)."""

    def __init__(self, ctx, auth, driver, build="A", far=False, side_by_side=False):
        names = {"none": ("tarnwick", "Tarnwick direct", "plain"),
                 "basic": ("tarnwick-basic", "Tarnwick → Basic", "auth"),
                 "digest": ("tarnwick-digest", "Tarnwick → Digest", "auth"),
                 "ntlm": ("tarnwick-ntlm", "Tarnwick → NTLM", "auth"),
                 "negotiate": ("tarnwick-negotiate", "Tarnwick → Negotiate", "auth")}
        name, label, group = names[auth]
        if far:
            name, label, group = name + "-far", label + f" {2 * FAR_DELAY_MS} ms away", "far"
        if build == "B":
            name += "-b"
        if side_by_side:
            label += f" ({build})"
        super().__init__(name, label, group, "tarnwick", build)
        self.ctx, self.auth, self.driver = ctx, auth, driver

    def start(self):
        argv = [self.driver, "--port", "0", "--max-connections", "5000"]
        env = dict(ENV)
        if self.auth != "none":
            parent = parent_port(self.ctx, self, self.auth)
            # Kerberos names the service after the parent's host name.
            host = "localhost" if self.auth == "negotiate" else "127.0.0.1"
            argv += ["--parent", f"{host}:{parent}"]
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
