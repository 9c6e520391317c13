"""Start-up shared by the local test servers: a threaded server on
127.0.0.1 at a free port, its URL printed as NAME_URL=..., a lifetime after
which it stops by itself, SIGTERM handling and a JSON request log."""
import http.server
import json
import os
import signal
import socketserver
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


def serve(server, name, suffix="", lifetime=120, cleanup=None):
    """Prints NAME_URL=http://127.0.0.1:PORT<suffix> and serves until the
    lifetime ends or SIGTERM arrives."""
    print("%s_URL=http://127.0.0.1:%d%s" % (name, server.server_address[1], suffix), flush=True)

    def finish(*_):
        if cleanup:
            cleanup()
        os._exit(0)

    def stop():
        time.sleep(lifetime)
        finish()

    signal.signal(signal.SIGTERM, finish)
    threading.Thread(target=stop, daemon=True).start()
    try:
        server.serve_forever()
    finally:
        if cleanup:
            cleanup()
