#!/bin/sh
# conf_mac.sh FILE KEY: the ISO/IEC 9797-1 MAC algorithm 3 (padding method 1)
# of FILE's lines joined without their line ends, under the 24-byte KEY
# (48 hex digits), computed with the openssl command line; prints 16
# upper-case hex digits.
set -e
file=$1
key=$2
k1=$(printf %s "$key" | cut -c1-16)
k2=$(printf %s "$key" | cut -c17-32)
k3=$(printf %s "$key" | cut -c33-48)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed 's/\r$//' "$file" | tr -d '\n' > "$tmp/joined"
n=$(wc -c < "$tmp/joined")
head -c $(( (8 - n % 8) % 8 )) /dev/zero >> "$tmp/joined"
ssl="openssl enc -provider legacy -provider default -nopad"
$ssl -des-cbc -K "$k1" -iv 0000000000000000 -in "$tmp/joined" | tail -c 8 > "$tmp/last"
$ssl -d -des-ecb -K "$k2" -in "$tmp/last" | $ssl -des-ecb -K "$k3" | xxd -p -u
