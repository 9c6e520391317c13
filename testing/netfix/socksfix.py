#!/usr/bin/python3
"""Local SOCKS5 server (RFC 1928 CONNECT, RFC 1929 user/password) for the
network client tests.

    socksfix.py --to PORT --log FILE [--user U --password P] [--mode M]

Prints SOCKS_URL=http://127.0.0.1:PORT. Every CONNECT is relayed to
127.0.0.1:--to whatever destination it names. Each connection is logged as
one JSON line: greeting, login, request (hex) and the destination read.
Modes: "ff" answers the greeting with method FF; "atyp4" replies with an
IPv6 bound address; "badver" replies with version 04; "refuse" replies 05
(connection refused).

UDP ASSOCIATE gets a relay on 127.0.0.1 for the client port the request
names, kept while the control connection stays open. Each datagram from the
client is logged ({"udp": header hex, "size": payload bytes}) and its
payload sent to 127.0.0.1 at the destination port; datagrams from anyone
else go back to the client with a relay header naming the sender. Modes
"udp-short" (a 5-byte datagram), "udp-frag" (FRAG 1) and "udp-atyp4" (an
ATYP 04 header one byte short) break those returning datagrams.
"""
import argparse
import os
import socket
import socketserver
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402


def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    try:
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def make_handler(args, log):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            s = self.request
            record = {}
            try:
                head = fixture.exact(s, 2)
                greeting = head + fixture.exact(s, head[1])
                record["greeting"] = greeting.hex()
                if args.mode == "ff":
                    s.sendall(b"\x05\xff")
                    return
                if args.user:
                    if 2 not in greeting[2:]:
                        s.sendall(b"\x05\xff")
                        return
                    s.sendall(b"\x05\x02")
                    ver_len = fixture.exact(s, 2)
                    user = fixture.exact(s, ver_len[1])
                    plen = fixture.exact(s, 1)
                    password = fixture.exact(s, plen[0])
                    record["login"] = (ver_len + user + plen + password).hex()
                    ok = user.decode() == args.user and password.decode() == args.password
                    s.sendall(b"\x01\x00" if ok else b"\x01\x01")
                    if not ok:
                        return
                else:
                    s.sendall(b"\x05\x00")
                req = fixture.exact(s, 4)
                if req[3] == 1:
                    dest = fixture.exact(s, 4)
                    record["destination"] = socket.inet_ntoa(dest)
                elif req[3] == 3:
                    n = fixture.exact(s, 1)
                    dest = n + fixture.exact(s, n[0])
                    record["destination"] = dest[1:].decode("latin-1")
                else:
                    return
                port = fixture.exact(s, 2)
                record["request"] = (req + dest + port).hex()
                record["port"] = port[0] * 256 + port[1]
                log.write(record)
                record = None
                if req[1] == 3 and args.mode not in ("atyp4", "badver", "refuse"):
                    return self.associate(s, port[0] * 256 + port[1])
                if args.mode == "atyp4":
                    s.sendall(b"\x05\x00\x00\x04" + b"\x00" * 18)
                    return
                if args.mode == "badver":
                    s.sendall(b"\x04\x00\x00\x01" + b"\x00" * 6)
                    return
                if args.mode == "refuse":
                    s.sendall(b"\x05\x05\x00\x01" + b"\x00" * 6)
                    return
                out = socket.create_connection(("127.0.0.1", args.to))
                s.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01" + port)
                t = threading.Thread(target=pump, args=(out, s), daemon=True)
                t.start()
                pump(s, out)
                t.join(30)
                out.close()
            except (EOFError, OSError):
                pass
            finally:
                if record is not None:
                    log.write(record)

        def associate(self, control, client_port):
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind(("127.0.0.1", 0))
            relay_port = udp.getsockname()[1]
            control.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") +
                            bytes([relay_port >> 8, relay_port & 255]))
            client = ("127.0.0.1", client_port)

            def relay():
                while True:
                    try:
                        data, sender = udp.recvfrom(65536)
                    except OSError:
                        return
                    if sender == client:
                        if len(data) < 4 or data[3] not in (1, 3):
                            continue
                        head = 10 if data[3] == 1 else 7 + data[4]
                        log.write({"udp": data[:head].hex(), "size": len(data) - head})
                        dport = data[head - 2] * 256 + data[head - 1]
                        udp.sendto(data[head:], ("127.0.0.1", dport))
                        continue
                    wrapped = (b"\x00\x00\x00\x01" + socket.inet_aton(sender[0]) +
                               bytes([sender[1] >> 8, sender[1] & 255]) + data)
                    if args.mode == "udp-short":
                        wrapped = wrapped[:5]
                    elif args.mode == "udp-frag":
                        wrapped = b"\x00\x00\x01" + wrapped[3:]
                    elif args.mode == "udp-atyp4":
                        wrapped = b"\x00\x00\x00\x04" + b"\x00" * 17
                    udp.sendto(wrapped, client)

            threading.Thread(target=relay, daemon=True).start()
            try:
                while control.recv(4096):
                    pass
            except OSError:
                pass
            udp.close()

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--to", type=int, required=True)
    p.add_argument("--log", default="")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--mode", default="")
    p.add_argument("--lifetime", type=float, default=0)
    args = p.parse_args()
    server = fixture.tcp_server(make_handler(args, fixture.JsonLog(args.log)))
    fixture.serve(server, "SOCKS", "", args.lifetime)


if __name__ == "__main__":
    sys.exit(main())
