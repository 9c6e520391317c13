#!/usr/bin/env bash
# readonly_fonts_test.sh SCRIPT AR NM OBJCOPY PROGRAM
# The copy of MuPDF's archive holds the fonts read-only and nothing else
# changed: a font member becomes read-only; a member named like a font that
# holds code or other data keeps its writable data; others are left alone.
# Then a program linked with MuPDF carries every _binary_ font read-only.
set -euo pipefail
script=$1 ar=$2 nm=$3 objcopy=$4 program=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-fonts-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

printf 'int counter = 3;\nint bump(void) { return ++counter; }\n' >evil.c
cc -c evil.c -o Evil.ttf.o
printf 'int plain = 7;\n' >plain.c
cc -c plain.c -o plain.o
printf 'font bytes' >font.bin
ld -r -b binary font.bin -o Good.otf.o
"$ar" qc in.a Evil.ttf.o Good.otf.o plain.o
cmake -DIN="$work/in.a" -DOUT="$work/out.a" -DAR="$ar" -DNM="$nm" -DOBJCOPY="$objcopy" -P "$script" >/dev/null

[ "$("$ar" t out.a | tr '\n' ' ')" = "Evil.ttf.o Good.otf.o plain.o " ] || fail "members changed: $("$ar" t out.a)"
mkdir parts && (cd parts && "$ar" x ../out.a)
sections() { objdump -h "parts/$1" | awk '$2 ~ /^\.(ro)?data$/ { print $2, $3 }'; }
[ "$(sections Good.otf.o)" = ".rodata 0000000a" ] || fail "the font is not read-only: $(sections Good.otf.o)"
objdump -h parts/Good.otf.o | grep -A1 ' \.rodata ' | grep -q READONLY || fail "the font's section is writable"
"$objcopy" -O binary -j .rodata parts/Good.otf.o good.bin
cmp -s good.bin font.bin || fail "the font's bytes changed"
sections Evil.ttf.o | grep -q '^\.data 00000004$' || fail "a member with code lost its writable data"
sections plain.o | grep -q '^\.data 00000004$' || fail "another member changed"

# The program: no _binary_ symbol in writable data, and some read-only ones.
symbols=$("$nm" "$program" | grep ' _binary_' || true)
[ -n "$symbols" ] || fail "$program carries no built-in font"
writable=$(grep -E ' [dDbB] _binary_' <<<"$symbols" || true)
[ -z "$writable" ] || fail "$program holds fonts in writable data: $(head -3 <<<"$writable")"
echo "ok: $(grep -c ' [rR] _binary_' <<<"$symbols") font symbols read-only in $program"
