"""An OCSP responder on 127.0.0.1 for the HTTP client tests: `openssl ocsp`
over the test PKI's root CA database.

    ocspfix.py PKIDIR NREQUEST [LIFETIME]

Prints OCSP_URL=http://127.0.0.1:PORT/ once the responder accepts
connections; it answers NREQUEST requests (signed by the root CA) and is
stopped on SIGTERM or when the lifetime (seconds, default 120) ends.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402


def main():
    pki = os.path.abspath(sys.argv[1])
    n = sys.argv[2]
    lifetime = int(sys.argv[3]) if len(sys.argv) > 3 else 120
    root = os.path.join(pki, "root.pem")

    def argv(port):
        return ["openssl", "ocsp", "-index", os.path.join(pki, "index.txt"), "-port", str(port),
                "-rsigner", root, "-rkey", os.path.join(pki, "root.key"), "-CA", root,
                "-nrequest", n]

    fixture.run_child_server(argv, lambda port: "OCSP_URL=http://127.0.0.1:%d/" % port, lifetime)


if __name__ == "__main__":
    main()
