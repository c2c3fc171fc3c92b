#!/usr/bin/env python3
"""Fails when the plug-in's modules include each other in a loop.

A module is a source file with its header of the same stem; module A depends on
B when a file of A includes B's header. A loop means no module of it can be
understood, tested or changed on its own.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def dependencies(folder):
    headers = {path.name: path.stem for path in folder.glob("*.h")}
    graph = {}
    for path in sorted(folder.glob("*.[ch]*")):
        needs = graph.setdefault(path.stem, set())
        for name in INCLUDE.findall(path.read_text()):
            if name in headers and headers[name] != path.stem:
                needs.add(headers[name])
    return graph


def find_loop(graph):
    """One loop as a list of modules, or None."""
    state = {}  # absent: unvisited; 1: on the current path; 2: done
    path = []

    def visit(module):
        state[module] = 1
        path.append(module)
        for needed in sorted(graph.get(module, ())):
            if state.get(needed) == 1:
                return path[path.index(needed):] + [needed]
            if needed not in state:
                loop = visit(needed)
                if loop:
                    return loop
        path.pop()
        state[module] = 2
        return None

    for module in sorted(graph):
        if module not in state:
            loop = visit(module)
            if loop:
                return loop
    return None


def main():
    folder = pathlib.Path(sys.argv[1])
    loop = find_loop(dependencies(folder))
    if loop:
        print("include loop in %s: %s" % (folder, " -> ".join(loop)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
