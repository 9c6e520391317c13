#!/usr/bin/env bash
# Makes the time-stamp corpus (testing/verify/make-ts-corpus.sh) and the XAdES
# fixtures (testing/verify/make-xades.sh) of the CMS corpus's PKI for
# every_document_test.py, in OUTDIR/NAME/ts and OUTDIR/NAME/xades, NAME the
# name of the CMS corpus's own folder (links resolved: one per seed), so that
# a corpus of another day's PKI is made anew. Idempotent, as both scripts.
#   every_document_corpora.sh SOURCE_DIR CMS_CORPUS OUTDIR
set -euo pipefail
ROOT="$1"
CMS="$(realpath "$2")"
OUT="$3/$(basename "$CMS")"
mkdir -p "$OUT"
"$ROOT/testing/verify/make-ts-corpus.sh" "$CMS/pki" "$OUT/ts" >/dev/null
"$ROOT/testing/verify/make-xades.sh" "$CMS/pki" "$OUT/xades" >/dev/null
