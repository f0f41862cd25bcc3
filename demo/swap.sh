#!/bin/sh
# Swaps the disk in a directory-mapped floppy drive of the demo, from a
# second terminal, when DORPAK asks "Włóż dysk nr N do stacji A:":
#
#   demo/swap.sh A        the disk the program is waiting for
#   demo/swap.sh A N      disk N
#
# The drive is build/demo/A; each disk that is out of the drive lies on a
# shelf of its own, build/demo/A-disk1, A-disk2, ... Whatever is in the
# drive goes to its shelf, then disk N comes in from its shelf; a disk that
# was never written leaves the drive empty, ready to be written.
#
# Without N: after a volume that another one follows (archiving, or
# restoring and verifying under way) the next one is wanted; after the
# final volume, or with an empty drive, disk 1 (a restore or verify
# begins).
set -eu

# A number without its leading zeros (expr fails on a result of 0).
decimal() {
    expr "$1" + 0 || true
}

usage() {
    echo "usage: demo/swap.sh A|B [DISK_NUMBER]" >&2
    exit 2
}

[ $# -ge 1 ] && [ $# -le 2 ] || usage
case $1 in
A | a) drive=A ;;
B | b) drive=B ;;
*) usage ;;
esac
# DORPAK_DEMO: another demo tree (the tests use one of their own).
demo=${DORPAK_DEMO:-$(cd "$(dirname "$0")/.." && pwd)/build/demo}
slot="$demo/$drive"
[ -d "$slot" ] || {
    echo "demo/swap.sh: no demo drive $slot: start demo/run.sh first" >&2
    exit 1
}

# The volume in the drive, if any: its number and whether it is the final
# one (the first byte of a volume is 1 there; an empty volume is final too).
in_drive=""
final=no
for volume in "$slot"/ARCHIWUM.A[0-9][0-9]; do
    [ -e "$volume" ] || continue
    in_drive=$volume
done
if [ -n "$in_drive" ]; then
    number=$(decimal "${in_drive##*.A}")
    flag=$(od -An -tu1 -N1 "$in_drive" | tr -d ' ')
    if [ -z "$flag" ] || [ "$flag" != 0 ]; then final=yes; fi
fi

if [ $# -eq 2 ]; then
    case $2 in
    '' | *[!0-9]*) usage ;;
    esac
    wanted=$(decimal "$2")
elif [ -n "$in_drive" ] && [ "$final" = no ]; then
    wanted=$((number + 1))
else
    wanted=1
fi
[ "$wanted" -ge 1 ] && [ "$wanted" -le 99 ] || usage

# Every volume in the drive goes to the shelf of its disk.
out=""
for volume in "$slot"/ARCHIWUM.A[0-9][0-9]; do
    [ -e "$volume" ] || continue
    n=$(decimal "${volume##*.A}")
    mkdir -p "$demo/$drive-disk$n"
    mv -f "$volume" "$demo/$drive-disk$n/"
    out="$out ${volume##*/} (to $drive-disk$n/)"
done

name=$(printf 'ARCHIWUM.A%02d' "$wanted")
if [ -f "$demo/$drive-disk$wanted/$name" ]; then
    mv -f "$demo/$drive-disk$wanted/$name" "$slot/"
    now="disk $wanted is in: $name"
else
    now="the drive is empty, ready for disk $wanted"
fi
if [ -n "$out" ]; then
    echo "$drive: taken out:$out; $now. Press a key in DORPAK."
else
    echo "$drive: $now. Press a key in DORPAK."
fi
