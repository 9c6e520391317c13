"""An OCSP responder on 127.0.0.1 for the HTTP client and OCSP tests:
`openssl ocsp` over a CA database.

    ocspfix.py PKIDIR NREQUEST [LIFETIME]
    ocspfix.py --index INDEX --ca CA --rsigner SIGNER --rkey KEY --nrequest N
               [--ndays DAYS] [--resp-no-certs] [--lifetime S]

The first form answers for the test PKI's root CA database (signed by the
root CA). Prints OCSP_URL=http://127.0.0.1:PORT/ once the responder accepts
connections; it answers NREQUEST requests and is stopped on SIGTERM, when
the process that started it is gone, or when a lifetime (seconds) above 0
ends.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402


def main():
    if len(sys.argv) > 1 and sys.argv[1].startswith("--"):
        p = argparse.ArgumentParser()
        for name in ("--index", "--ca", "--rsigner", "--rkey", "--nrequest"):
            p.add_argument(name, required=True)
        p.add_argument("--ndays")
        p.add_argument("--resp-no-certs", action="store_true")
        p.add_argument("--lifetime", type=int, default=0)
        a = p.parse_args()
        extra = (["-ndays", a.ndays] if a.ndays else []) + (["-resp_no_certs"] if a.resp_no_certs else [])
        index, ca, rsigner, rkey, n, lifetime = a.index, a.ca, a.rsigner, a.rkey, a.nrequest, a.lifetime
    else:
        pki = os.path.abspath(sys.argv[1])
        n = sys.argv[2]
        lifetime = int(sys.argv[3]) if len(sys.argv) > 3 else 0
        index = os.path.join(pki, "index.txt")
        ca = rsigner = os.path.join(pki, "root.pem")
        rkey = os.path.join(pki, "root.key")
        extra = []

    def argv(port):
        return ["openssl", "ocsp", "-index", index, "-port", str(port), "-rsigner", rsigner,
                "-rkey", rkey, "-CA", ca, "-nrequest", n] + extra

    fixture.run_child_server(argv, lambda port: "OCSP_URL=http://127.0.0.1:%d/" % port, lifetime)


if __name__ == "__main__":
    main()
