"""Start-up shared by the local test servers: a threaded server on
127.0.0.1 at a free port, its URL printed as NAME_URL=..., an end when the
process that started it is gone (or after a lifetime, when one is given),
SIGTERM handling and a JSON request log."""
import http.server
import json
import os
import signal
import socket
import socketserver
import subprocess
import threading
import time


class JsonLog:
    """One JSON object per line, appended under a lock."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, record):
        if not self.path:
            return
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def exact(sock, n):
    """Exactly n bytes from sock; EOFError when the peer closes first."""
    data = b""
    while len(data) < n:
        got = sock.recv(n - len(data))
        if not got:
            raise EOFError
        data += got
    return data


def http_server(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    return server


def tcp_server(handler):
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    return server


def end_with_starter(finish, lifetime=0):
    """Calls finish once the process that started this one is gone (this
    one is then another's child: its starter ended or was killed), so that
    a server lives as long as the test that uses it, however slow the
    machine. A lifetime above 0 (seconds) ends it sooner."""
    starter = os.getppid()
    deadline = time.monotonic() + lifetime if lifetime and lifetime > 0 else None

    def watch():
        while os.getppid() == starter and (deadline is None or time.monotonic() < deadline):
            time.sleep(0.2)
        finish()

    threading.Thread(target=watch, daemon=True).start()


def serve(server, name, suffix="", lifetime=0, cleanup=None):
    """Prints NAME_URL=http://127.0.0.1:PORT<suffix> and serves until its
    starter is gone, the lifetime (when above 0) ends or SIGTERM arrives."""
    print("%s_URL=http://127.0.0.1:%d%s" % (name, server.server_address[1], suffix), flush=True)

    def finish(*_):
        if cleanup:
            cleanup()
        os._exit(0)

    signal.signal(signal.SIGTERM, finish)
    end_with_starter(finish, lifetime)
    try:
        server.serve_forever()
    finally:
        if cleanup:
            cleanup()


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True when some socket listens on the TCP port (read from /proc, so
    that no connection is spent on asking: some servers count them)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False


def run_child_server(argv_for_port, line_for_port, lifetime=0, cleanup=None, tries=5):
    """Starts the program argv_for_port(port) as a plain child on a free
    port (tried again on another when it does not come up within 10 s),
    prints line_for_port(port) once it accepts connections, and stops it
    (then runs cleanup) on SIGTERM, when its starter is gone or when the
    lifetime (when above 0) ends. Never
    returns; exits 1 when the program never comes up."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    child = None
    for _ in range(tries):
        port = free_port()
        child = subprocess.Popen(argv_for_port(port), env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline and child.poll() is None and not listening(port):
            time.sleep(0.05)
        if child.poll() is None and listening(port):
            break
        child.kill()
        child.wait()
        child = None

    def finish(*_):
        if child is not None:
            child.terminate()
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        if cleanup:
            cleanup()
        os._exit(0 if child is not None else 1)

    if child is None:
        print("FAILED", flush=True)
        finish()
    signal.signal(signal.SIGTERM, finish)
    end_with_starter(finish, lifetime)
    print(line_for_port(port), flush=True)
    while True:
        signal.pause()
