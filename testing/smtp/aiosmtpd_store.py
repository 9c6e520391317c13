#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) on loopback that stores every mail.

Each accepted mail is written as OUTDIR/mail-N.eml (the content as the
server received it, after removing the dot-stuffing). The chosen port is
written to PORTFILE once the server listens; it stops when its standard
input closes.

usage: aiosmtpd_store.py PORTFILE OUTDIR
"""
import os
import socket
import sys

from aiosmtpd.controller import Controller


class Store:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.outdir, "mail-%d.eml" % self.count)
        with open(path + ".tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(path + ".tmp", path)
        return "250 stored"


def main():
    portfile, outdir = sys.argv[1], sys.argv[2]
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    controller = Controller(Store(outdir), hostname="127.0.0.1", port=port)
    controller.start()
    with open(portfile + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(portfile + ".tmp", portfile)
    try:
        sys.stdin.read()
    finally:
        controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
