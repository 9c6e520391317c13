# Sourced by the fixture scripts: the seed of the generated test data and
# the key generator over it.
#   ORVO_TEST_SEED  the seed (default: the UTC day as YYYYMMDD, so that a
#                   new day meets new data); set it to replay a failure.
# seeded_key NAME KIND OUT: the key of seeded-key.py (KIND rsa:BITS,
# rsa-pss:BITS, ec:P-256, ed25519) for NAME under the seed, as PKCS#8 PEM.
# seeded_bytes NAME COUNT OUT: COUNT bytes for NAME under the seed (the
# stream of orvo::testing::seededBytes), for test contents.
ORVO_TEST_SEED=${ORVO_TEST_SEED:-$(date -u +%Y%m%d)}
export ORVO_TEST_SEED
# ORVO_PYTHON   the python3 the scripts run (default Debian's, which starts
#               many times faster than a shim found first on PATH).
ORVO_PYTHON=${ORVO_PYTHON:-/usr/bin/python3}
export ORVO_PYTHON
_orvo_seed_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
seeded_key() {
  (unset LD_PRELOAD; OPENSSL=${OPENSSL:-openssl} "$ORVO_PYTHON" "$_orvo_seed_dir/seeded-key.py" \
    "$ORVO_TEST_SEED" "$1" "$2" "$3")
}
seeded_bytes() {
  # AES-128-CTR over zeros, keyed by SHA-256 of the seed and the name.
  local key
  key=$(printf 'orvo-test-bytes\0%s\0%s' "$ORVO_TEST_SEED" "$1" | sha256sum | cut -c1-32)
  head -c "$2" /dev/zero | (unset LD_PRELOAD
    "${OPENSSL:-openssl}" enc -aes-128-ctr -K "$key" -iv 00000000000000000000000000000000 -out "$3")
}
