#!/usr/bin/env bash
# Checks what users are given, on a finished build: cmake --install puts
# the two programs and their manual pages in place and nothing else; the
# Debian package that CPack makes holds the same files under /usr and
# depends on the libraries they link; the programs answer --version; the
# pages render without a warning in a UTF-8 and in a plain ASCII locale.
# Usage: scripts/check-package.sh BUILD_DIR. Prints one line when all
# holds; otherwise says what does not and exits 1.
set -euo pipefail
build=$(cd "${1:?usage: scripts/check-package.sh BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "check-package: $*" >&2
    exit 1
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
files="bin/dorpak bin/dorpak-cli share/man/man1/dorpak.1.gz share/man/man1/dorpak-cli.1.gz"
wanted=$(printf '%s\n' $files | sort)

check_versions() { # DIRECTORY_OF_THE_PROGRAMS WHAT
    local program answer
    for program in dorpak dorpak-cli; do
        answer=$("$1/$program" --version </dev/null) || fail "$2: $program --version failed"
        [ "$answer" = "$program $version" ] || fail "$2: $program --version says '$answer'"
    done
}

# cmake --install
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
installed=$(cd "$work/prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$installed" = "$wanted" ] || fail "cmake --install put in place:"$'\n'"$installed"
check_versions "$work/prefix/bin" "installed"

# The manual pages, as installed.
for page in dorpak.1 dorpak-cli.1; do
    for locale in C.UTF-8 C; do
        warnings=$(LC_ALL=$locale MANWIDTH=80 man --warnings -l \
            "$work/prefix/share/man/man1/$page.gz" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "man -l $page in $locale:"$'\n'"$warnings"
    done
    warnings=$(gzip -dc "$work/prefix/share/man/man1/$page.gz" | groff -ww -z -man 2>&1)
    [ -z "$warnings" ] || fail "groff -ww on $page:"$'\n'"$warnings"
done

# The Debian package.
(cd "$build" && cpack -G DEB -B "$work/package") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$work/package/dorpak_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no package $(basename "$deb")"
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $6 }' | sort)
[ "$contents" = "$wanted" ] || fail "the package holds:"$'\n'"$contents"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libncursesw6 libstdc++6; do
    [[ ",$depends," == *", $library "* || ",$depends," == *",$library "* ]] ||
        fail "the package does not depend on $library: $depends"
done
dpkg-deb -x "$deb" "$work/root"
check_versions "$work/root/usr/bin" "packaged"

echo "$(basename "$deb"): dorpak, dorpak-cli and their manual pages under /usr;" \
    "installs and renders cleanly"
