#!/usr/bin/env bash
# Writes the seed inputs of fuzz_restore into fuzz/corpus_restore/: small
# real archives made by dorpak-cli create, and a few crafted ones whose
# record paths climb out of their drive. Each seed is the input format of
# fuzz_restore: a 16-bit little-endian length of volume 1 (0: one volume),
# then the volume bytes.
# Usage: fuzz/restore/make_seeds.sh BUILD_DIR   (BUILD_DIR holds dorpak-cli)
set -euo pipefail
cli=$(cd "$1" && pwd)/dorpak-cli
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../corpus_restore"
[ -x "$cli" ] || { echo "no dorpak-cli in $1" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
export TZ=UTC

# archive NAME LISTLINES [VOLUME_SIZE]: archives drive C: of $work/NAME
# with the list lines given, into $work/NAME.out.
archive() {
    local name=$1 lines=$2 size=${3:-}
    printf '%b' "$lines" > "$work/$name/LISTA.TXT"
    local extra=()
    [ -n "$size" ] && extra=(--volume-size "$size")
    DORPAK_DRIVE_C="$work/$name" "$cli" create "$work/$name.out" --list "$work/$name/LISTA.TXT" \
        "${extra[@]}" 2>/dev/null
}

# seed NAME SEED: the archive of NAME as seed SEED: one volume, or two
# with the length of the first in front.
seed() {
    local name=$2 dir="$work/$1.out"
    python3 - "$dir" "$out/$name" <<'EOF'
import os, struct, sys
d, target = sys.argv[1], sys.argv[2]
v1 = open(os.path.join(d, "ARCHIWUM.A01"), "rb").read()
p2 = os.path.join(d, "ARCHIWUM.A02")
if os.path.exists(os.path.join(d, "ARCHIWUM.A03")):
    sys.exit("more than two volumes in " + d)
if os.path.exists(p2):
    data = struct.pack("<H", len(v1)) + v1 + open(p2, "rb").read()
else:
    data = struct.pack("<H", 0) + v1
open(target, "wb").write(data)
EOF
}

# One file: C:\DANE\A.DAT holding ABC.
mkdir -p "$work/one/DANE"
printf 'ABC' > "$work/one/DANE/A.DAT"
touch -d '1996-03-15 10:30:00' "$work/one/DANE/A.DAT"
archive one 'C:\\DANE\\A.DAT\r\n'
seed one one-file

# Several files in two directories and one without a directory part.
mkdir -p "$work/several/DANE" "$work/several/RAPORTY"
printf 'KONTRAHENT;NIP;KWOTA\r\nNowak;123;100,00\r\n' > "$work/several/DANE/KONTR.DBF"
printf 'Raport   miesieczny\r\n\r\n          Razem:   1234,56\r\n' > "$work/several/RAPORTY/R01.TXT"
printf 'aaaaaaaaaaaaaaaaaaaaabababababababab' > "$work/several/NOTA.TXT"
chmod 0444 "$work/several/RAPORTY/R01.TXT"
archive several 'C:\\DANE\\*.*\r\nC:\\RAPORTY\\*.*\r\nNOTA.TXT\r\n'
seed several several-files

# An empty file beside a one-byte file (the total is not zero).
mkdir -p "$work/empty"
: > "$work/empty/PUSTY.DAT"
printf 'x' > "$work/empty/JEDEN.DAT"
archive empty '*.DAT\r\n'
seed empty empty-file

# Long runs of blanks and zero bytes, long enough for several progress steps.
mkdir -p "$work/runs"
python3 -c "
import sys
data = b' ' * 3000 + b'\0' * 70000 + b'KONIEC' + b' ' * 255 + b'\0' * 256 + b'x' * 10
open(sys.argv[1], 'wb').write(data)" "$work/runs/RUNS.DAT"
archive runs 'RUNS.DAT\r\n'
seed runs long-runs

# Two volumes: incompressible data cut at the smallest volume size.
mkdir -p "$work/split"
python3 -c "
import random, sys
r = random.Random(7)
open(sys.argv[1], 'wb').write(bytes(r.randrange(256) for _ in range(10000)))" "$work/split/LOSOWE.BIN"
archive split 'LOSOWE.BIN\r\n' 10240
seed split two-volumes

# Crafted: records of ABC whose paths climb out of the drive, and one
# naming the volume drive.
python3 - "$out/climbing-paths" <<'EOF'
import struct, sys
def record(path):
    head = path + b"\0" + bytes([0x20]) + struct.pack("<HHI", 0x53C0, 0x206F, 3) + b"\0"
    check = 0
    for b in head:
        check ^= b
    data = bytes([0x41, 0x84, 0x0C, 0x01, 0x08, 0x00])
    trailing = 0
    for b in data:
        trailing ^= b
    return head + bytes([check]) + data + bytes([trailing])
paths = [b"C:\\..\\..\\X", b"..\\..\\..\\Y.DAT", b"C:\\DANE\\..\\..\\..\\..\\SIDE\\CANARY.TXT",
         b"C:/../../../N1/CANARY.TXT", b"A:\\..\\C.DAT", b"C:\\.\\..\\Z\\..\\W.DAT",
         b"\\..\\..\\ROOT.DAT"]
stream = b"".join(record(p) for p in paths)
total = 3 * len(paths)
header = bytes([1]) + struct.pack("<I", total) + bytes([total & 0xFF ^ (total >> 8) & 0xFF])
open(sys.argv[1], "wb").write(struct.pack("<H", 0) + header + stream)
EOF

# Crafted: records of ABC through the links and the pipe that fuzz_restore
# lays out in drive C: before every run.
python3 - "$out/through-links" <<'EOF'
import struct, sys
def record(path):
    head = path + b"\0" + bytes([0x20]) + struct.pack("<HHI", 0x53C0, 0x206F, 3) + b"\0"
    check = 0
    for b in head:
        check ^= b
    data = bytes([0x41, 0x84, 0x0C, 0x01, 0x08, 0x00])
    trailing = 0
    for b in data:
        trailing ^= b
    return head + bytes([check]) + data + bytes([trailing])
paths = [b"C:\\OUT\\X.TXT", b"C:\\OUT\\CANARY.TXT", b"C:\\UP\\N3\\CANARY.TXT",
         b"C:\\SIDEWAY\\CANARY.TXT", b"C:\\LEAK.TXT", b"C:\\HARD.TXT", b"C:\\PIPE.DAT",
         b"C:\\DANGLING.DAT", b"C:\\IN\\IN\\DANE\\A.DAT", b"C:\\ABS.DAT", b"C:\\DANE\\NEW.DAT"]
stream = b"".join(record(p) for p in paths)
total = 3 * len(paths)
header = bytes([1]) + struct.pack("<I", total) + bytes([total & 0xFF ^ (total >> 8) & 0xFF])
open(sys.argv[1], "wb").write(struct.pack("<H", 0) + header + stream)
EOF

# Crafted: a path of 255 characters and then one that never ends.
python3 - "$out/long-path" <<'EOF'
import struct, sys
header = bytes([1]) + struct.pack("<I", 0) + bytes([0])
open(sys.argv[1], "wb").write(struct.pack("<H", 0) + header + b"C:\\" + b"A" * 300)
EOF
ls -l "$out"
