#!/bin/sh
# Builds DORPAK and starts it in a ready demo installation:
#
#   build/demo/C/KWOTA/        the program, dorpak.ini, INST.DTA (drive C:)
#   build/demo/C/KWOTA/DANE/   sample accounting data, about 6.6 MB
#   build/demo/A/, build/demo/B/   two 1.44 MB floppy drives A: and B:
#   build/demo/INNY/           another disk, drive D: ("Inny dysk")
#
# The tree is laid out when it is missing; the data in it is kept between
# runs (a restore writes into it). "demo/run.sh --fresh" lays it out anew.
# Further arguments go to the program ("demo/run.sh A" opens the target menu).
# One demo runs at a time; demo/swap.sh swaps the floppies for it.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

fresh=no
if [ "${1:-}" = "--fresh" ]; then
    fresh=yes
    shift
fi

# ------------------------------------------------------------ one at a time
# The running program keeps the lock (descriptor 9 goes with it through
# exec), so that a second demo neither rebuilds nor lays out its tree.
mkdir -p build
exec 9>build/demo.lock
if ! flock -n 9; then
    echo "A DORPAK demo is already running in another terminal: finish it there first." >&2
    echo "(To swap its floppy disk, run demo/swap.sh A in $repo.)" >&2
    exit 1
fi

# ------------------------------------------------------------ packages
if command -v dpkg >/dev/null 2>&1; then
    missing=""
    for package in cmake g++ pkg-config libncurses-dev libgtest-dev; do
        dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
    done
    if [ -n "$missing" ]; then
        sudo=""
        if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
        echo "Installing:$missing"
        export DEBIAN_FRONTEND=noninteractive
        $sudo apt-get update -qq
        # shellcheck disable=SC2086 # one word per package
        $sudo apt-get install -y $missing
    fi
else
    echo "dpkg not found: make sure cmake, g++, pkg-config, ncurses and GoogleTest are installed" >&2
fi

# ------------------------------------------------------------ build
cmake -S . -B build
cmake --build build -j --target dorpak dorpak-cli

# ------------------------------------------------------------ demo tree
demo="$repo/build/demo"
kwota="$demo/C/KWOTA"
if [ "$fresh" = yes ]; then rm -rf "$demo"; fi
if [ ! -d "$demo" ]; then
    echo "Laying out the demo installation in $demo"
    mkdir -p "$kwota/DANE" "$demo/A" "$demo/B" "$demo/A-disk1" "$demo/A-disk2" \
        "$demo/INNY/KOPIA"
    LC_ALL=C awk -v out="$kwota/DANE" -f "$repo/demo/gen_data.awk"
    printf '%s\r\n' \
        '; Pliki danych Kwotownika archiwizowane przez DORPAK' \
        'C:\KWOTA\DANE\*.DBF' \
        'C:\KWOTA\DANE\*.TXT' \
        'C:\KWOTA\DANE\FIRMA.CFG' >"$kwota/dorpak.ini"
    # Colour screens, Polish letters wanted.
    printf '\001\000\001\000' >"$kwota/INST.DTA"
fi
# Copied under another name and renamed, so that a program file still in
# use is never written over.
cp build/dorpak "$kwota/dorpak.new"
mv -f "$kwota/dorpak.new" "$kwota/dorpak"

# ------------------------------------------------------------ start
cat <<TEXT

DORPAK demo, in build/demo/ of $repo
  C:  C/      the program in C:\\KWOTA, its data in C:\\KWOTA\\DANE
  A:  A/   B:  B/   1.44 MB floppies (directories stand in for disks)
  D:  INNY/   another disk: type for example D:\\KOPIA\\ at the path prompt

The data needs two floppies. When DORPAK asks "Włóż dysk nr 2 do stacji A:",
swap the disk from a second terminal, in $repo:
    demo/swap.sh A
then press a key in DORPAK. The same command puts the volumes back one at
a time when a restore or a verify asks for them.
Keys: arrows move, Space or Enter chooses, F10 goes to "Wykonaj", Esc to
"Zaniechaj". A restore rewrites C:\\KWOTA\\DANE; demo/run.sh --fresh starts anew.

TEXT
if [ -t 0 ]; then
    printf 'Press Enter to start DORPAK... '
    read -r _
fi

export DORPAK_DRIVE_C="$demo/C"
export DORPAK_DRIVE_A="$demo/A" DORPAK_DRIVE_A_SIZE=1474560
export DORPAK_DRIVE_B="$demo/B" DORPAK_DRIVE_B_SIZE=1474560
export DORPAK_DRIVE_D="$demo/INNY"
cd "$kwota"
exec ./dorpak "$@"
