#!/usr/bin/env python3
"""Splits the body of the last request to TARGET in an httpfix.py log into
its multipart parts by the rules of RFC 2046 section 5.1.1 and RFC 7578,
byte for byte: no line ending is rewritten, and only CRLF "--" BOUNDARY
ends a part's content.

    multipart_parts.py LOG TARGET BOUNDARY OUTDIR

Writes the raw body to OUTDIR/body.bin and part N's content to
OUTDIR/partN.bin, and prints one line per part: its form-data name, its file
name (None when it has none) and its content length. Exits 1 when the body
is not a well-formed multipart body.
"""
import email
import json
import os
import sys


def fail(why):
    print("malformed multipart body: " + why, file=sys.stderr)
    sys.exit(1)


def main():
    log, target, boundary, outdir = sys.argv[1:5]
    body = None
    with open(log, encoding="utf-8") as f:
        for line in f:
            record = json.loads(line)
            if record["target"].split("?")[0] == target:
                body = record["body"].encode("latin-1")
    if body is None:
        fail("no request to " + target)
    with open(os.path.join(outdir, "body.bin"), "wb") as f:
        f.write(body)

    dash = b"--" + boundary.encode("ascii")
    delimiter = b"\r\n" + dash
    # No preamble: the body opens with the first dash-boundary.
    if not body.startswith(dash):
        fail("does not open with the boundary")
    rest = body[len(dash):]
    n = 0
    while True:
        # Transport padding (blanks) may follow a boundary, then CRLF, or
        # "--" for the close delimiter.
        i = 0
        while i < len(rest) and rest[i] in b" \t":
            i += 1
        if rest[i:i + 2] == b"--":
            epilogue = rest[i + 2:]
            if epilogue and not epilogue.startswith(b"\r\n"):
                fail("text after the close delimiter is not on a line of its own")
            break
        if rest[i:i + 2] != b"\r\n":
            fail("no line end after a boundary")
        rest = rest[i + 2:]
        end = rest.find(delimiter)
        if end < 0:
            fail("a part without a following delimiter")
        part, rest = rest[:end], rest[end + len(delimiter):]
        if part.startswith(b"\r\n"):
            head, content = b"", part[2:]
        else:
            cut = part.find(b"\r\n\r\n")
            if cut < 0:
                fail("a part without the blank line after its headers")
            head, content = part[:cut + 2], part[cut + 4:]
        headers = email.message_from_bytes(head + b"\r\n")
        name = headers.get_param("name", header="content-disposition")
        print(name, headers.get_filename(), len(content))
        with open(os.path.join(outdir, "part%d.bin" % n), "wb") as f:
            f.write(content)
        n += 1


if __name__ == "__main__":
    main()
