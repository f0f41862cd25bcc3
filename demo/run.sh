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
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

fresh=no
if [ "${1:-}" = "--fresh" ]; then
    fresh=yes
    shift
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
cp build/dorpak "$kwota/dorpak"

# ------------------------------------------------------------ start
cat <<TEXT

DORPAK demo
  C:  $demo/C   (the program in C:\\KWOTA, its data in C:\\KWOTA\\DANE)
  A:  $demo/A   B:  $demo/B   (1.44 MB floppies; directories stand in for disks)
  D:  $demo/INNY   ("Inny dysk": type for example D:\\KOPIA\\ at the path prompt)

The data needs two floppies. Swapping a disk means moving the volume file
out of the drive's directory, from a second terminal:
  archiving to A:, at "Włóż dysk nr 2 do stacji A:":
      mv $demo/A/ARCHIWUM.A01 $demo/A-disk1/
    then press a key in DORPAK (the program writes ARCHIWUM.A02 into A/).
  restoring or verifying from A:, put the volumes back one at a time:
      disk 1:  mv $demo/A/ARCHIWUM.A02 $demo/A-disk2/
               mv $demo/A-disk1/ARCHIWUM.A01 $demo/A/
      disk 2:  mv $demo/A/ARCHIWUM.A01 $demo/A-disk1/
               mv $demo/A-disk2/ARCHIWUM.A02 $demo/A/
Keys: arrows move, Space or Enter chooses, F10 goes to "Wykonaj", Esc to "Zaniechaj".
A restore rewrites the files in C:\\KWOTA\\DANE; "demo/run.sh --fresh" starts anew.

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
