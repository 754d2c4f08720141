#!/usr/bin/env python3
"""The one-way rule between the source folders, read from the sources.

Every #include "..." of every source file is resolved as the compiler does
(beside the including file first, then from the repository root) and its
folder pair (including folder, included folder) checked against ALLOWED.

  layering_test.py [ROOT]          check; exit 1 on a fault
  layering_test.py --table [ROOT]  print every folder pair with its count

The layers, lowest first:
  platform <- serial <- core <- outputs <- {app, logger}
  core <- data (the table model) <- chart <- app;  ui sits with app.
A folder may include any folder below it, except serial/, which only core/
may include. Tests, benchmarks and fuzzers stand outside the stack.
"""

import os
import re
import sys
from collections import Counter

PRODUCT = ("platform", "serial", "core", "outputs", "logger", "data", "chart", "ui", "app")

# folder -> the folders its sources may include (its own always).
ALLOWED = {
    "platform": set(),
    "serial": {"platform"},
    "core": {"serial", "platform"},
    "outputs": {"core", "platform"},
    "logger": {"outputs", "core", "platform"},
    "data": {"core", "platform"},
    "chart": {"data", "core", "platform"},
    "app": {"ui", "chart", "data", "outputs", "core", "platform"},
    "ui": {"app", "chart", "data", "outputs", "core", "platform"},
    # The simulator and the synthetic year stand alone.
    "tools": {"platform", "core"},
    "packaging": set(),
    "tests": set(PRODUCT),
    "fuzz": set(PRODUCT),
    # Benchmarks measure the product; what they share with the tests lives
    # in a library of the tests' own, not in tests/.
    "bench": set(PRODUCT),
}

# Violations allowed for now: (including file, included path as written).
# Empty: every include holds the rule. A violation not listed fails the test,
# and so does a listed one that no longer occurs.
PENDING = set()

SOURCE = re.compile(r"\.(h|hh|hpp|c|cc|cpp|cxx|inc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# Top-level folders that hold no sources of ours (or only generated ones).
NOT_SOURCE = {"node_modules", "docs", "cmake", "Ikony"}


def is_build_dir(path):
    return os.path.exists(os.path.join(path, "CMakeCache.txt"))


def source_files(root):
    for top in sorted(os.listdir(root)):
        top_path = os.path.join(root, top)
        if top.startswith(".") or top in NOT_SOURCE or not os.path.isdir(top_path) or is_build_dir(top_path):
            continue
        for dirpath, dirnames, filenames in os.walk(top_path):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and not is_build_dir(os.path.join(dirpath, d)))
            for name in sorted(filenames):
                if SOURCE.search(name):
                    yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def included_folder(root, rel_file, written):
    """The top-level folder of the file an include names, or None when it is
    none of ours (a generated or a system header in quotes)."""
    beside = os.path.normpath(os.path.join(os.path.dirname(rel_file), written)).replace(os.sep, "/")
    if not beside.startswith("../") and os.path.isfile(os.path.join(root, beside)):
        return beside.split("/")[0]
    first = written.split("/")[0]
    if "/" in written and first in ALLOWED:
        return first
    return None


def collect(root):
    """(including file, written include, from folder, to folder) for every
    include between two different folders, and the folders with no row."""
    crossings = []
    unknown = set()
    for rel in source_files(root):
        folder = rel.split("/")[0]
        if folder not in ALLOWED:
            unknown.add(folder)
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = included_folder(root, rel, m.group(1))
                if target is not None and target != folder:
                    crossings.append((rel, m.group(1), folder, target))
    return crossings, unknown


def check(crossings, unknown, pending):
    """The faults, and how many listed violations still occur."""
    faults = []
    for folder in sorted(unknown):
        faults.append("source folder %s/ has no row in ALLOWED: give it one" % folder)
    seen = set()
    for rel, written, a, b in crossings:
        if b in ALLOWED[a]:
            continue
        seen.add((rel, written))
        if (rel, written) not in pending:
            faults.append('%s includes "%s": %s/ may not include %s/ (allowed: %s)'
                          % (rel, written, a, b, ", ".join(sorted(ALLOWED[a])) or "nothing"))
    for rel, written in sorted(pending - seen):
        faults.append('pending entry ("%s", "%s") no longer occurs: remove it from pending' % (rel, written))
    return faults, len(seen & pending)


def self_test():
    """The check on a small tree of its own: an upward include, a listed one,
    one resolved beside its file, and a listed one that is gone."""
    import tempfile
    files = {
        "core/a.cpp": '#include "app/frame.h"\n#include "platform/os.h"\n',
        "core/b.cpp": '#include "serial/link.h"\n#include "b_local.h"\n',
        "core/b_local.h": "",
        "serial/link.h": '#include "core/engine.h"\n',
        "bench/x_bench.cpp": '#include "../tests/helper.h"\n',
        "tests/helper.h": "",
        "novel/n.cpp": "",
    }
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        crossings, unknown = collect(root)
        pending = {("serial/link.h", "core/engine.h"), ("core/gone.cpp", "app/frame.h")}
        faults, seen = check(crossings, unknown, pending)
    expected = [
        "source folder novel/",
        'core/a.cpp includes "app/frame.h"',
        'bench/x_bench.cpp includes "../tests/helper.h"',
        'pending entry ("core/gone.cpp", "app/frame.h")',
    ]
    missing = [e for e in expected if not any(f.startswith(e) for f in faults)]
    if missing or len(faults) != len(expected) or seen != 1:
        print("self-test failed: faults %r, listed seen %d" % (faults, seen))
        return 1
    return 0


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    if self_test():
        return 1
    crossings, unknown = collect(root)

    if "--table" in argv:
        pairs = Counter((a, b) for _, _, a, b in crossings)
        print("%-10s %-10s %5s  %s" % ("from", "to", "count", "rule"))
        for (a, b), n in sorted(pairs.items()):
            rule = "allowed" if b in ALLOWED.get(a, set()) else "VIOLATION"
            print("%-10s %-10s %5d  %s" % (a, b, n, rule))
        return 0

    faults, pending_seen = check(crossings, unknown, PENDING)
    for fault in faults:
        print(fault)
    print("%d includes between folders, %d pending violations, %d faults"
          % (len(crossings), pending_seen, len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
