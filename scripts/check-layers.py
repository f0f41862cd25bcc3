#!/usr/bin/env python3
"""Checks that the rooms of src/ include each other in layers.

A room is a folder of src/. Room A uses room B when a file of A includes
"B/...". The rooms must form layers: no circle of rooms that use each
other. Prints the rooms with what they use, lowest first, and every
circle found; exit status 1 when there is one.

Usage: check-layers.py [SRC_DIR]
"""
import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s+"([A-Za-z0-9_]+)/')


def uses_of(src):
    uses = {}
    for room in sorted(os.listdir(src)):
        folder = os.path.join(src, room)
        if not os.path.isdir(folder):
            continue
        found = uses.setdefault(room, {})
        for base, _, files in os.walk(folder):
            for name in sorted(files):
                path = os.path.join(base, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if m and m.group(1) != room:
                            found.setdefault(m.group(1), os.path.relpath(path, src))
    return uses


def circles(uses):
    """Strongly connected groups of more than one room (Tarjan)."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []

    def visit(room):
        index[room] = low[room] = len(index)
        stack.append(room)
        on_stack.add(room)
        for other in uses.get(room, {}):
            if other not in uses:
                continue
            if other not in index:
                visit(other)
                low[room] = min(low[room], low[other])
            elif other in on_stack:
                low[room] = min(low[room], index[other])
        if low[room] == index[room]:
            group = []
            while True:
                r = stack.pop()
                on_stack.discard(r)
                group.append(r)
                if r == room:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for room in uses:
        if room not in index:
            visit(room)
    return groups


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    uses = uses_of(src)
    # Lowest first: by how many rooms each one reaches.
    def reach(room, seen=None):
        seen = set() if seen is None else seen
        for other in uses.get(room, {}):
            if other in uses and other not in seen:
                seen.add(other)
                reach(other, seen)
        return seen
    for room in sorted(uses, key=lambda r: (len(reach(r)), r)):
        print(f"{room:12} uses {', '.join(sorted(uses[room])) or '-'}")
    bad = circles(uses)
    for group in bad:
        print("circle of includes between " + ", ".join(group) + ":", file=sys.stderr)
        for room in group:
            for other in sorted(uses[room]):
                if other in group:
                    print(f"  {room} -> {other} (first in {uses[room][other]})", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
