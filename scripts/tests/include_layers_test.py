#!/usr/bin/env python3
"""Checks that the libraries and the folders inside each library form layers.

Fails when
- folders of one library include each other in a cycle: folders side by side (`main` and
  `daemon`), also through their subfolders (`desktop/linux` counts as `desktop` towards `linux`),
  and subfolders side by side (`live_insert/badge` and `live_insert/controller`). A folder and its
  own subfolders are one part and may use each other; so may the files at a library's top;
- a library links or includes another library along an edge that the drawing in
  docs/architecture.md ("Dependency direction") does not have, or a program of the drawing links a
  library its arrows do not point to;
- the doc's library table and the build disagree (a library in the table that CMake does not
  define, a library of ours that a drawn library uses but the table does not name);
- a folder's README says which folders it may include ("May include: `config/`, `ipc/`." names
  its sibling folders; "May include: no other folder of this library.") and the folder includes
  another one.

The libraries and their folders are read from the doc's library table, the allowed edges from its
drawing, the links and include folders from the build tree's library_graph.txt (written at
configure time by cmake/library_graph.cmake). A library's folder holds its sources; its `tests/`,
`testing/`, `benchmarks/`, `fuzz/` and `bin/` folders are programs of their own and not part of it.

Usage: include_layers_test.py <source dir> <build dir>
"""

import os
import re
import sys
from collections import defaultdict, namedtuple

NOT_LIBRARY_FOLDERS = {"tests", "testing", "benchmarks", "fuzz", "bin"}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
ARROW = re.compile(r"\s*─+►\s*")
MAY_INCLUDE = re.compile(r"^May include:(.*?)(?:\n\n|\Z)", re.M | re.S)

# One target of the build: its direct links, include folders, source files and CMake type.
Target = namedtuple("Target", "links includes sources kind")
NO_TARGET = Target(set(), [], set(), "")


def read_doc(path):
    """The library table ({target: folder}) and the drawn edges ({(from, to)}) of the doc."""
    text = open(path, encoding="utf-8").read()
    libraries = {}
    table = re.search(r"^\| library \(CMake target\) \|.*\n\|[-|]+\|\n((?:\|.*\n)*)", text, re.M)
    if not table:
        sys.exit(f"{path}: no library table (a header '| library (CMake target) | folder | ...')")
    for row in table.group(1).splitlines():
        match = re.match(r"^\|\s*`([A-Za-z0-9_]+)`\s*\|\s*`([^`]+)`\s*\|", row)
        if not match:
            sys.exit(f"{path}: a library table row that is not '| `target` | `folder/` | ...': {row}")
        libraries[match.group(1)] = match.group(2).rstrip("/")
    section = re.search(r"^## Dependency direction\n(.*?)^## ", text, re.M | re.S)
    if not section:
        sys.exit(f"{path}: no '## Dependency direction' section")
    drawing = re.search(r"^```\n(.*?)^```", section.group(1), re.M | re.S)
    if not drawing:
        sys.exit(f"{path}: the dependency direction has no drawing")
    edges = set()
    for line in drawing.group(1).splitlines():
        segments = [s for s in ARROW.split(line.strip()) if s]
        names = [[n.strip() for n in s.split(",")] for s in segments]
        for left, right in zip(names, names[1:]):
            if len(left) != 1:
                sys.exit(f"{path}: in the drawing, only the last step of a line may name several: {line}")
            for target in right:
                edges.add((left[0], target))
    return libraries, edges


def read_graph(path):
    """{name: Target} from the build tree."""
    targets = {}
    for line in open(path, encoding="utf-8"):
        name, kind, links, includes, sources = line.rstrip("\n").split("\t")
        names = set()
        for link in filter(None, links.split(";")):
            link = re.sub(r"^\$<LINK_ONLY:(.*)>$", r"\1", link)
            names.add(link)
        targets[name] = Target(names, [i for i in includes.split(";") if i and not i.startswith("$<")],
                               {os.path.normpath(s) for s in sources.split(";") if s}, kind)
    return targets


def library_files(root, libraries, graph):
    """{file: (library, folder inside the library)} for every source file of the libraries: the
    headers in a library's folder, and those of its .c and .cpp files that CMake builds into it (a
    program's main beside the library's sources is not part of it)."""
    folders = sorted(((os.path.join(root, f), name) for name, f in libraries.items()), key=lambda p: -len(p[0]))
    owner = {}
    for base, name in folders:
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in NOT_LIBRARY_FOLDERS)
            for filename in filenames:
                path = os.path.join(dirpath, filename)
                if not path.endswith(SOURCE_SUFFIXES) or path in owner:
                    continue
                compiled = path.endswith((".c", ".cc", ".cpp"))
                if compiled and path not in graph.get(name, NO_TARGET).sources:
                    continue
                owner[path] = (name, os.path.relpath(dirpath, base))
    return owner


def resolve(header, including_dir, include_dirs):
    for base in [including_dir, *include_dirs]:
        candidate = os.path.normpath(os.path.join(base, header))
        if os.path.isfile(candidate):
            return candidate
    return None


def cycles(edges):
    """The strongly connected components with more than one node (Tarjan's, iterative)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    nodes = sorted(set(edges) | {d for targets in edges.values() for d in targets})
    counter = 0
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter
                    counter += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(edges.get(successor, ())))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def shortest_cycle(edges, members):
    """A shortest cycle through the members of one strongly connected component."""
    best = None
    for start in sorted(members):
        previous = {start: None}
        queue = [start]
        found = None
        while queue and found is None:
            node = queue.pop(0)
            for successor in sorted(edges.get(node, ())):
                if successor not in members:
                    continue
                if successor == start:
                    found = node
                    break
                if successor not in previous:
                    previous[successor] = node
                    queue.append(successor)
        if found is None:
            continue
        path = [found]
        while previous[path[-1]] is not None:
            path.append(previous[path[-1]])
        path.reverse()
        if best is None or len(path) < len(best):
            best = path
    return best


def inside(folder, other):
    """Whether `folder` is `other` or one of its subfolders ("." holds every folder)."""
    return other == "." or folder == other or folder.startswith(other + "/")


def prefix(folder, depth):
    parts = [] if folder == "." else folder.split("/")
    return "/".join(parts[:depth]) or "."


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    doc = os.path.join(root, "docs", "architecture.md")
    libraries, drawn = read_doc(doc)
    graph = read_graph(os.path.join(build, "library_graph.txt"))
    failures = []

    for name, folder in sorted(libraries.items()):
        if name not in graph:
            failures.append(f"the doc's library table names {name}, which the build does not define")
        if not os.path.isdir(os.path.join(root, folder)):
            failures.append(f"the doc's library table puts {name} in {folder}/, which does not exist")

    # Library edges: every link and every include between two libraries must be drawn.
    used = defaultdict(set)  # (from, to) -> how it is used
    for name in libraries:
        for link in graph.get(name, NO_TARGET).links:
            if link in graph and link != name:
                used[(name, link)].add("links it")
    # A program the drawing names links only what its arrows point to.
    drawn_names = {name for edge in drawn for name in edge}
    for program in sorted(drawn_names - set(libraries)):
        if graph.get(program, NO_TARGET).kind != "EXECUTABLE":
            continue
        for link in graph[program].links:
            if link in libraries:
                used[(program, link)].add("links it")
    include_dirs = []
    for name in libraries:
        for directory in graph.get(name, NO_TARGET).includes:
            if directory not in include_dirs and os.path.isdir(directory):
                include_dirs.append(directory)
    owner = library_files(root, libraries, graph)
    folder_edges = defaultdict(lambda: defaultdict(list))  # library -> (from, to) -> examples
    for path, (name, folder) in sorted(owner.items()):
        text = open(path, encoding="utf-8", errors="replace").read()
        for header in INCLUDE.findall(text):
            target = resolve(header, os.path.dirname(path), include_dirs)
            if target is None or target not in owner:
                continue
            target_name, target_folder = owner[target]
            relative = os.path.relpath(path, root)
            if target_name != name:
                used[(name, target_name)].add(f"{relative} includes {os.path.relpath(target, root)}")
            elif target_folder != folder:
                folder_edges[name][(folder, target_folder)].append(f"{relative} includes \"{header}\"")
    for (source, target), how in sorted(used.items()):
        if target not in libraries:
            failures.append(f"{source} uses {target}, a library the doc's table does not name ({sorted(how)[0]})")
        elif (source, target) not in drawn:
            examples = sorted(how)
            failures.append(f"{source} uses {target}, an edge the doc does not draw: " + "; ".join(examples[:3]) +
                            (f" (and {len(examples) - 3} more)" if len(examples) > 3 else ""))

    # Folder cycles, at every depth: folders cut to their first `depth` parts, edges between a folder
    # and its own subfolders left out. The first depth with a cycle is reported, one cycle at a time.
    for name in sorted(folder_edges):
        edges = folder_edges[name]
        deepest = max(len(f.split("/")) for pair in edges for f in pair)
        for depth in range(1, deepest + 1):
            cut = defaultdict(set)
            why = defaultdict(list)
            for (source, target), examples in edges.items():
                a, b = prefix(source, depth), prefix(target, depth)
                if not inside(a, b) and not inside(b, a):
                    cut[a].add(b)
                    why[(a, b)].extend(examples)
            components = cycles(cut)
            for component in components:
                loop = shortest_cycle(cut, set(component))
                lines = [f"  {a} -> {b}: {why[(a, b)][0]}" for a, b in zip(loop, loop[1:] + loop[:1])]
                failures.append(f"{name} ({libraries[name]}/): folders in an include cycle: " +
                                " -> ".join(loop + loop[:1]) + "\n" + "\n".join(lines))
            if components:
                break

    # A folder's README that says which folders it may include: its includes must keep to them.
    for name, folder in sorted(libraries.items()):
        base = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in NOT_LIBRARY_FOLDERS)
            if "README.md" not in filenames:
                continue
            readme = os.path.join(dirpath, "README.md")
            rule = MAY_INCLUDE.search(open(readme, encoding="utf-8").read())
            if not rule:
                continue
            here = os.path.relpath(dirpath, base)
            parent = os.path.dirname(here) if here != "." else "."
            named = re.findall(r"`([^`]+)`", rule.group(1))
            allowed = {os.path.normpath(os.path.join(parent, n.rstrip("/"))) for n in named}
            for other in sorted(allowed):
                if not os.path.isdir(os.path.join(base, other)):
                    failures.append(f"{os.path.relpath(readme, root)} names {other}/, which does not exist")
            for (source, target), examples in sorted(folder_edges[name].items()):
                if not inside(source, here) or inside(target, here) or inside(here, target):
                    continue
                if not any(inside(target, other) for other in allowed):
                    failures.append(f"{os.path.relpath(readme, root)} does not let {here}/ include {target}/: "
                                    f"{examples[0]}")

    if failures:
        print("\n".join(failures))
        print(f"\n{len(failures)} problem(s). The libraries and their edges are drawn in docs/architecture.md.")
        return 1
    print(f"{len(libraries)} libraries, {len(used)} edges of libraries and drawn programs, all drawn; no folder cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
