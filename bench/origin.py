"""The origin every setup fetches from and uploads to."""
import os

from common import BIG_SIZE, HUGE_UPLOAD_SIZE, SMALL_SIZE, UPLOAD_SIZE, free_port, wait_listening


class Origin:
    """nginx-light with its own nginx.conf: /small, /big and PUT into /upload/."""

    def __init__(self, procs, scratch, port_count, huge=True):
        self.dir = os.path.join(scratch, "origin")
        self.www = os.path.join(self.dir, "www")
        self.uploads = os.path.join(self.www, "upload")
        os.makedirs(self.uploads)
        os.makedirs(os.path.join(self.dir, "tmp"))
        # nginx workers run as nobody when started by root.
        for d in (self.dir, self.www, os.path.join(self.dir, "tmp")):
            os.chmod(d, 0o755)
        os.chmod(self.uploads, 0o777)
        self.small = bytes((i * 7 + 13) % 256 for i in range(SMALL_SIZE))
        with open(os.path.join(self.www, "small"), "wb") as f:
            f.write(self.small)
        self.big_path = os.path.join(self.www, "big")
        with open(self.big_path, "wb") as f:
            for _ in range(BIG_SIZE // 1000000):
                f.write(os.urandom(1000000))
        self.upload_path = os.path.join(self.dir, "upload-source")
        with open(self.upload_path, "wb") as f:
            f.write(os.urandom(UPLOAD_SIZE))
        self.huge_upload_path = os.path.join(self.dir, "huge-upload-source")
        if huge:
            with open(self.huge_upload_path, "wb") as f:
                for _ in range(HUGE_UPLOAD_SIZE >> 20):
                    f.write(os.urandom(1 << 20))
        for name in ("small", "big"):
            os.chmod(os.path.join(self.www, name), 0o644)
        # One port per setup (see bench.py).
        self.ports = sorted({free_port() for _ in range(port_count * 2)})[:port_count]
        self.port = self.ports[0]
        tmp = os.path.join(self.dir, "tmp")
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
worker_processes 4;
worker_rlimit_nofile 40000;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  default_type application/octet-stream;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  server {{
{"".join(f"    listen 127.0.0.1:{p};{chr(10)}" for p in self.ports)}    root {self.www};
    location /upload/ {{
      dav_methods PUT;
      dav_access user:rw all:r;
      client_max_body_size 0;
    }}
  }}
}}
""")
        self.proc = procs.start(["/usr/sbin/nginx", "-c", conf, "-p", self.dir], os.path.join(self.dir, "nginx.out"))
        for port in self.ports:
            wait_listening(port, self.proc, "nginx")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"
