"""Setups: the ways from the client to the origin (the direct limit, the peers
and Tarnwick), and the Kerberos realm that the Negotiate setup needs."""
import os
import re
import subprocess

from common import DOMAIN, ENV, PASSWORD, TOP, USER, free_port, wait_listening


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
