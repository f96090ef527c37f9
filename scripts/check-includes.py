#!/usr/bin/python3
"""Checks the #include "..." lines of src/ and tests/ against the package rules.

A package is a folder of src/ that holds sources: src/<name>/, and under src/app the
folders src/app/<name>/ and src/app/server/<name>/ (src/app/server itself is the server
core; its sub-folders are packages of their own). Headers are included relative to src/
("base/error.h", "app/server/phone/routes.h").

Two rules:
  - A header whose file name ends in "internal.h" belongs to its package alone: only files
    of that package include it, and of the tests only those under tests/<path>/ where
    src/<path>/ is that package.
  - The packages of src/ include each other without a cycle.

Prints each offending include (file:line and the header) and each cycle (the packages in
order, with one include that makes each edge), and exits 1 when there is any; 0 otherwise.

Usage: check-includes.py [ROOT]   (ROOT holds src/ and tests/; default: this checkout)
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

# Cycles that are known and being taken apart elsewhere, each as a tuple of its packages in
# order, starting from the first in sorted order, e.g. ("app/core", "app/media"). A cycle
# listed here is reported as a note instead of a failure; a new cycle, or a longer one
# through the same packages, still fails. None at present.
KNOWN_CYCLES = [
]


def package_of(rel):
    """The package of a path relative to src/ ("app/server/phone/routes.h" ->
    "app/server/phone"), or None for a file directly in src/."""
    parts = rel.split("/")[:-1]
    if not parts:
        return None
    if parts[0] != "app":
        return parts[0]
    if len(parts) == 1:
        return "app"
    if parts[1] != "server":
        return "app/" + parts[1]
    if len(parts) == 2:
        return "app/server"
    return "app/server/" + parts[2]


def source_files(top):
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


def includes(path):
    """(line number, included name) of each #include "..." line of the file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def resolve(root, includer, name, search):
    """The file an include names, relative to root, as the compiler finds it: beside the
    including file first, then in each search folder; None when it is not in the tree."""
    for base in [os.path.dirname(includer)] + search:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


class Include:
    def __init__(self, file, line, header):
        self.file, self.line, self.header = file, line, header

    def __str__(self):
        return f'{self.file}:{self.line}: #include "{self.header}"'


def scan(root):
    """The bad internal includes, and the package graph of src/ as
    {package: {included package: first include that makes the edge}}."""
    bad = []
    graph = {}
    for tree, search in (("src", ["src"]), ("tests", ["tests", "src"])):
        top = os.path.join(root, tree)
        for path in source_files(top):
            rel = os.path.relpath(path, root)
            own = package_of(os.path.relpath(rel, tree).replace(os.sep, "/"))
            if own is not None and tree == "src":
                graph.setdefault(own, {})
            for line, name in includes(path):
                target = resolve(root, rel, name, search)
                if target is None or not target.startswith("src" + os.sep):
                    continue
                theirs = package_of(os.path.relpath(target, "src").replace(os.sep, "/"))
                inc = Include(rel, line, name)
                if os.path.basename(target).endswith("internal.h") and theirs != own:
                    bad.append(inc)
                if tree == "src" and own is not None and theirs is not None and theirs != own:
                    graph[own].setdefault(theirs, inc)
                    graph.setdefault(theirs, {})
    return bad, graph


def strongly_connected(graph):
    """The strongly connected parts of the graph (Tarjan), each a sorted list."""
    index, low, stack, on_stack, parts = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.append(w)
                if w == v:
                    break
            parts.append(sorted(part))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return parts


def cycles(graph, limit=100):
    """The elementary cycles of the graph, each as its packages in order starting from the
    first in sorted order; at most limit of them per strongly connected part."""
    found = []
    for part in strongly_connected(graph):
        if len(part) < 2:
            continue
        members = set(part)
        count = 0
        for start in part:
            # Cycles through start that use no package sorted before it: each cycle once.
            path = [start]

            def walk(v):
                nonlocal count
                for w in sorted(graph[v]):
                    if count >= limit or w not in members or w < start:
                        continue
                    if w == start:
                        found.append(list(path))
                        count += 1
                    elif w not in path:
                        path.append(w)
                        walk(w)
                        path.pop()

            walk(start)
    return found


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bad, graph = scan(root)
    failed = False
    for inc in bad:
        print(f"{inc}: another package's internal header", file=sys.stderr)
        failed = True
    known = [list(c) for c in KNOWN_CYCLES]
    for cycle in cycles(graph):
        ring = cycle + [cycle[0]]
        edges = [graph[a][b] for a, b in zip(ring, ring[1:])]
        allowed = cycle in known
        head = "known include cycle (allowed)" if allowed else "include cycle"
        print(f"{head}: {' -> '.join(ring)}", file=sys.stderr)
        for (a, b), inc in zip(zip(ring, ring[1:]), edges):
            print(f"  {a} -> {b}: {inc}", file=sys.stderr)
        failed = failed or not allowed
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
