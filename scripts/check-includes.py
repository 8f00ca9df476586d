#!/usr/bin/env python3
"""Checks the include lines of the tree against the layer rules below and
looks for module cycles.  Exit status 0 when the tree is clean, 1 on a
violation or a cycle, 2 on a usage error.

    check-includes.py [tree]        (default: the tree this script is in)

Includes are mostly bare names that CMake resolves through include
directories, so every quoted include is resolved to a file of the tree:
a path relative to the including file's folder first, then the one file
of the tree with that name (or that path suffix).  A name that matches
several files and none beside the includer is ambiguous: the compiler's
choice then depends on the include-directory order, so it is reported as
a violation of its own.  A name that matches no file (a system or
generated header) is left alone, as are angle-bracket includes.

A folder named in a rule may not exist yet: a rule over a missing folder
matches nothing and passes.
"""

import os
import re
import sys

# ---------------------------------------------------------------------------
# The rules.  Each row: (name, folders whose files are checked, what those
# files must not include).  Folders are paths from the top of the tree and
# hold everything below them.  A target is either a folder or one of the
# header classes "test" (a header in a tests/ folder) and "private" (see
# PRIVATE below).

FORMAT_FOLDERS = [
    "ketterow/wexformat/",
    "ketterow/relrec/",
    "ketterow/records/",
    "ketterow/packager/format/",
]

# Folders that hold programs.  A folder below one of them that is a format
# folder (ketterow/packager/format/) is not a program folder.
PROGRAM_FOLDERS = [
    "ketterow/wexserver/",
    "ketterow/listener/",
    "ketterow/cli/",
    "ketterow/estimator/",
    "ketterow/packager/",
    "vorn/",
    "base/processmanager/",
    "base/packagingutils/",
    "base/configurator/",
    "grakbase/basefiles/packagingutils/",
]

RULES = [
    ("the base library never includes the product",
     ["base/"], ["ketterow/"]),
    ("a format folder includes no program folder",
     FORMAT_FOLDERS, ["program"]),
    ("the restore includes no backup header",
     ["ketterow/wexserver/restore/"], ["ketterow/wexserver/backup/"]),
    ("the test support includes no program's private header",
     ["testsupport/"], ["program", "private"]),
    ("a benchmark includes no test folder and no private header",
     ["bench/"], ["test", "private"]),
]

# A private header: one named *internal.h, one whose opening comment says
# it is "Private to" its library or program, and every header of a folder
# whose programs export no library.
PRIVATE_FOLDERS = [
    "base/processmanager/",
    "base/packagingutils/",
    "base/configurator/",
    "grakbase/basefiles/packagingutils/",
]
PRIVATE_MARK = re.compile(r"\bPrivate to\b")

# Module cycles are looked for among the modules (a header and the sources
# of the same stem) of these folders.
CYCLE_FOLDERS = ["ketterow/", "vorn/", "testsupport/", "fsutil/", "bench/"]

# Cycles let through while a change that breaks them is under way (none now).
# Each entry is the exact set of modules of one cycle.
ALLOWED_CYCLES = [
]

# Include lines let through while a change that removes them is under way
# (none now): (includer, included file), both as paths from the top of the
# tree.
ALLOWED_INCLUDES = [
]

# ---------------------------------------------------------------------------

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
HEADER_SUFFIXES = (".h", ".hpp")
SKIPPED_DIRS = {".git", "corpus", "__pycache__"}
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def under(path, folder):
    return path.startswith(folder)


def list_sources(top):
    files = []
    for folder, dirs, names in os.walk(top):
        dirs[:] = sorted(d for d in dirs
                         if d not in SKIPPED_DIRS and not d.startswith("build"))
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.relpath(os.path.join(folder, name), top)
                files.append(path.replace(os.sep, "/"))
    return sorted(files)


def read_includes(top, path):
    found = []
    with open(os.path.join(top, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE_LINE.match(line)
            if m:
                found.append((number, m.group(1)))
    return found


class Tree:
    def __init__(self, top):
        self.top = top
        self.files = list_sources(top)
        self.known = set(self.files)
        self.by_name = {}
        for path in self.files:
            self.by_name.setdefault(os.path.basename(path), []).append(path)

    def resolve(self, includer, name):
        """Returns (file or None, candidates when ambiguous)."""
        beside = os.path.normpath(
            os.path.join(os.path.dirname(includer), name)).replace(os.sep, "/")
        if beside in self.known:
            return beside, []
        candidates = [p for p in self.by_name.get(os.path.basename(name), [])
                      if p == name or p.endswith("/" + name)]
        if len(candidates) == 1:
            return candidates[0], []
        return None, candidates

    def is_private(self, path):
        if not path.endswith(HEADER_SUFFIXES):
            return False
        stem = os.path.splitext(os.path.basename(path))[0]
        if stem.endswith("internal"):
            return True
        if any(under(path, f) for f in PRIVATE_FOLDERS):
            return True
        with open(os.path.join(self.top, path), encoding="utf-8",
                  errors="replace") as f:
            opening = f.read(600)
        return bool(PRIVATE_MARK.search(opening))


def is_program(path):
    if any(under(path, f) for f in FORMAT_FOLDERS):
        return False
    return any(under(path, f) for f in PROGRAM_FOLDERS)


def is_test(path):
    return "/tests/" in "/" + path


def breaks(tree, target, path):
    if target == "program":
        return is_program(path)
    if target == "test":
        return is_test(path)
    if target == "private":
        return tree.is_private(path)
    return under(path, target)


def check_rules(tree, edges):
    problems = []
    allowed = set(ALLOWED_INCLUDES)
    for includer, number, name, target_path, candidates in edges:
        where = f"{includer}:{number}: #include \"{name}\""
        if target_path is None:
            if candidates:
                problems.append(f"{where} is ambiguous: "
                                + ", ".join(candidates))
            continue
        if (includer, target_path) in allowed:
            continue
        for rule, folders, targets in RULES:
            if not any(under(includer, f) for f in folders):
                continue
            if os.path.dirname(target_path) == os.path.dirname(includer):
                continue  # a folder's own files
            if any(breaks(tree, t, target_path) for t in targets):
                problems.append(f"{where} ({target_path}): {rule}")
    return problems


def stem_of(path):
    """A module's x_internal.h belongs to module x."""
    stem = os.path.splitext(os.path.basename(path))[0]
    return stem[:-len("_internal")] if stem.endswith("_internal") else stem


def module_of(path, headers):
    stem = stem_of(path)
    return stem if stem in headers else None


def strongly_connected(graph):
    """Tarjan's algorithm, iterative; returns the components of more than
    one module."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.add(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(component)
    return found


def check_cycles(tree, edges):
    in_scope = [p for p in tree.files
                if any(under(p, f) for f in CYCLE_FOLDERS)]
    headers = {}
    for path in in_scope:
        if path.endswith(HEADER_SUFFIXES):
            headers.setdefault(stem_of(path), path)
    graph = {stem: set() for stem in headers}
    scope = set(in_scope)
    for includer, _, _, target_path, _ in edges:
        if includer not in scope or target_path not in scope:
            continue
        a = module_of(includer, headers)
        b = module_of(target_path, headers)
        if a and b and a != b:
            graph[a].add(b)
    problems = []
    for component in strongly_connected(graph):
        if component in ALLOWED_CYCLES:
            continue
        problems.append("module cycle: " + " <-> ".join(sorted(component)))
    return problems


def main(argv):
    if len(argv) > 2:
        print(__doc__, file=sys.stderr)
        return 2
    top = argv[1] if len(argv) == 2 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..")
    if not os.path.isdir(top):
        print(f"check-includes: {top}: no such folder", file=sys.stderr)
        return 2
    tree = Tree(os.path.abspath(top))
    edges = []
    for path in tree.files:
        for number, name in read_includes(tree.top, path):
            target_path, candidates = tree.resolve(path, name)
            edges.append((path, number, name, target_path, candidates))
    problems = check_rules(tree, edges) + check_cycles(tree, edges)
    for line in problems:
        print(line)
    if problems:
        print(f"check-includes: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
