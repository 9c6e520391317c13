#!/usr/bin/python3
"""A scripted SMTP peer on loopback for the alert-mail tests.

Serves one session, writes everything the client sent (raw bytes) to LOG
and answers from a small script: the greeting lines, then 250 to every
command, 354 to DATA and 250 after the data, unless --fail names a command
(first word, any case) and the code to answer it with.

usage: scripted_smtp.py PORTFILE LOG [--greeting LINE]... [--fail CMD CODE]
"""
import argparse
import socket
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("portfile")
    ap.add_argument("log")
    ap.add_argument("--greeting", action="append")
    ap.add_argument("--fail", nargs=2)
    a = ap.parse_args()
    greeting = a.greeting or ["220 test.example ESMTP ready"]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(30)
    with open(a.portfile + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    import os
    os.rename(a.portfile + ".tmp", a.portfile)
    conn, _ = srv.accept()
    conn.settimeout(30)
    received = b""
    for line in greeting:
        conn.sendall(line.encode() + b"\r\n")
    buf = b""
    in_data = False
    try:
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            received += chunk
            buf += chunk
            while True:
                if in_data:
                    end = buf.find(b"\r\n.\r\n")
                    if end < 0:
                        break
                    buf = buf[end + 5:]
                    in_data = False
                    conn.sendall(b"250 queued\r\n")
                    continue
                nl = buf.find(b"\n")
                if nl < 0:
                    break
                line, buf = buf[:nl], buf[nl + 1:]
                word = line.strip().split(b" ")[0].split(b":")[0].decode(errors="replace").upper()
                if a.fail and word == a.fail[0].upper():
                    conn.sendall(a.fail[1].encode() + b" refused\r\n")
                elif word == "DATA":
                    in_data = True
                    conn.sendall(b"354 go ahead\r\n")
                elif word == "QUIT":
                    conn.sendall(b"221 bye\r\n")
                else:
                    conn.sendall(b"250 ok\r\n")
    except (socket.timeout, ConnectionError):
        pass
    with open(a.log, "wb") as f:
        f.write(received)
    return 0


if __name__ == "__main__":
    sys.exit(main())
