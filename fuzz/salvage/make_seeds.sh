#!/usr/bin/env bash
# Writes the seed inputs of fuzz_salvage into fuzz/corpus_salvage/: a small
# three-volume archive made by dorpak-cli create, whole and damaged as old
# disks are (a missing volume, a zeroed sector, a flipped byte, a volume
# given twice), and records whose paths climb out of their drive. Each seed
# is the input format of fuzz_salvage (see fuzz_salvage.cpp).
# Usage: fuzz/salvage/make_seeds.sh BUILD_DIR   (BUILD_DIR holds dorpak-cli)
set -euo pipefail
cli=$(cd "$1" && pwd)/dorpak-cli
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../corpus_salvage"
[ -x "$cli" ] || { echo "no dorpak-cli in $1" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/C/DANE"
export TZ=UTC

python3 - "$work/C/DANE" <<'PY'
import random, sys
r = random.Random(15)
d = sys.argv[1]
open(d + "/LOSOWE.BIN", "wb").write(bytes(r.randrange(256) for _ in range(14000)))
open(d + "/A.DAT", "wb").write(b"ABC")
open(d + "/KONTA.DBF", "wb").write(b"KOWALSKI JAN        1234" + b" " * 40 + b"\0" * 9 + b"\r\n" * 200)
open(d + "/PUSTY.DAT", "wb").write(b"")
open(d + "/Z.DAT", "wb").write(bytes(r.randrange(256) for _ in range(3000)))
PY
printf 'C:\\DANE\\*.*\r\n' > "$work/C/LISTA.TXT"
DORPAK_DRIVE_C="$work/C" "$cli" create "$work/set" --list "$work/C/LISTA.TXT" \
    --volume-size 10240 2>/dev/null

python3 - "$work/set" "$out" <<'PY'
import os, struct, sys
d, out = sys.argv[1], sys.argv[2]
vols = []
n = 1
while os.path.exists(os.path.join(d, "ARCHIWUM.A%02d" % n)):
    vols.append(open(os.path.join(d, "ARCHIWUM.A%02d" % n), "rb").read())
    n += 1
if not 2 <= len(vols) <= 4:
    sys.exit("expected 2 to 4 volumes, got %d" % len(vols))

def seed(name, volumes, twice=False, gaps=(), json=False):
    shape = (len(volumes) - 1) | (4 if twice else 0) | (0x80 if json else 0)
    for i in gaps:
        shape |= 1 << (3 + i)
    data = bytes([shape]) + b"".join(struct.pack("<H", len(v)) for v in volumes[:-1])
    open(os.path.join(out, name), "wb").write(data + b"".join(volumes))

seed("whole", vols)
seed("whole-json", vols, json=True)
seed("missing-middle", [vols[0]] + vols[2:], gaps=(1,))
zeroed = bytearray(vols[1]); zeroed[512:1024] = bytes(512)
seed("zeroed-sector", [vols[0], bytes(zeroed)] + vols[2:])
flipped = bytearray(vols[0]); flipped[200] ^= 0x40
seed("flipped-byte", [bytes(flipped)] + vols[1:])
seed("last-twice", vols, twice=True)
seed("no-volume-1", vols[1:], gaps=(0,))

def record(path):
    head = path + b"\0" + bytes([0x20]) + struct.pack("<HHI", 0x53C0, 0x206F, 3) + b"\0"
    check = 0
    for b in head:
        check ^= b
    data = bytes([0x41, 0x84, 0x0C, 0x01, 0x08, 0x00])
    return head + bytes([check]) + data + bytes([0xC0])
paths = [b"C:\\..\\..\\X", b"..\\..\\..\\Y.DAT", b"C:\\DANE\\..\\..\\..\\..\\CANARY.TXT",
         b"C:/../../../N1/CANARY.TXT", b"\\..\\..\\ROOT.DAT", b"D:\\..\\OUT.DAT"]
stream = b"\x55" * 40 + b"".join(record(p) for p in paths)
header = bytes([1]) + struct.pack("<I", 18) + bytes([18])
seed("climbing-paths", [header + stream])
PY
ls -l "$out"
