#!/usr/bin/env python3
"""The include graph of src/, drawn from the sources' own #include lines.

The folders of src/ are layers, lowest first:

    base < config < traffic < checks < sleep < report < daemon < cli < src/

(src/ itself holds main.cpp, above all). A file may include files of its own
folder and of lower folders only, and no set of files may include each other
in a circle. Only `#include "..."` lines of files under src/ are read, and
only those that name a file under src/ are edges; <...> includes are the
system's and the libraries'. An include is resolved as the compiler does for
quotes: beside the including file first, then from src/ (the include path
the build gives). Includes in comments do not count; includes under #if do,
as both branches belong to the tree.

Circles are looked for between units: a header and the source file of the
same name (log_file.h and log_file.cpp) are one unit. Two units whose sources
include each other's headers depend on each other as much as two headers that
include each other do, so both are circles here.

    tools/include_graph.py                 the summary: folders, the edges
                                           between them, upward includes,
                                           circles, the settings header's users
    tools/include_graph.py --check         exit status 1, with the offending
                                           includes and circles, when an include
                                           goes upward or a circle exists
    tools/include_graph.py --dot FILE      the folder graph, edges with counts;
    tools/include_graph.py --dot-files FILE   the files in a cluster per folder.
                                           FILE.png or FILE.svg is rendered
                                           with Graphviz's dot; anything else
                                           is written as DOT text
    tools/include_graph.py --root DIR      the tree at DIR (default: this one)
    tools/include_graph.py --self-test     the checker's own tests, on trees
                                           made in a temporary directory

Standard library only.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from collections import Counter, defaultdict, namedtuple

LAYERS = ["base", "config", "traffic", "checks", "sleep", "report", "daemon", "cli", ""]
SETTINGS_HEADER = "config/settings.h"
SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".cpp", ".cc", ".cxx")
INCLUDE_LINE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"\n]+)"', re.MULTILINE)

Include = namedtuple("Include", "source line target")  # paths relative to src/


def folder_name(folder):
    return folder if folder else "src/"


def folder_of(path):
    """The top folder under src/ of a path relative to src/; "" for src/ itself."""
    return path.split("/", 1)[0] if "/" in path else ""


def layer_of(folder):
    return LAYERS.index(folder) if folder in LAYERS else None


def unit_of(path):
    return os.path.splitext(path)[0]


def blank_comments(text):
    """The text with every comment replaced by spaces, newlines kept, so that
    line numbers stay; string and character literals are left as they are."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:end]))
            i = end
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren] if open_paren >= 0 else ""
            end = text.find(")" + delimiter + '"', open_paren + 1) if open_paren >= 0 else -1
            end = n if end < 0 else end + len(delimiter) + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


class Graph:
    def __init__(self, root):
        self.src = os.path.join(root, "src")
        if not os.path.isdir(self.src):
            raise SystemExit(f"include_graph: no src/ under {root}")
        self.files = []
        for directory, dirs, names in os.walk(self.src):
            dirs.sort()
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(directory, name)
                    self.files.append(os.path.relpath(full, self.src).replace(os.sep, "/"))
        self.files.sort()
        known = set(self.files)
        self.includes = []      # Include, each to a file under src/
        self.unresolved = []    # (source, line, the name as written)
        for path in self.files:
            with open(os.path.join(self.src, path), encoding="utf-8", errors="replace") as f:
                text = blank_comments(f.read())
            for match in INCLUDE_LINE.finditer(text):
                line = text.count("\n", 0, match.start()) + 1
                target = self.resolve(path, match.group(1), known)
                if target is None:
                    self.unresolved.append((path, line, match.group(1)))
                else:
                    self.includes.append(Include(path, line, target))

    @staticmethod
    def resolve(source, name, known):
        for base in (os.path.dirname(source), ""):
            candidate = os.path.normpath(os.path.join(base, name)).replace(os.sep, "/")
            if candidate in known:
                return candidate
        return None

    def folders(self):
        counts = Counter(folder_of(f) for f in self.files)
        order = [f for f in LAYERS if f in counts]
        return order + sorted(f for f in counts if f not in LAYERS), counts

    def unknown_folders(self):
        return sorted({folder_of(f) for f in self.files if layer_of(folder_of(f)) is None})

    def folder_edges(self):
        return Counter((folder_of(i.source), folder_of(i.target)) for i in self.includes)

    def upward(self):
        found = []
        for i in self.includes:
            low, high = layer_of(folder_of(i.source)), layer_of(folder_of(i.target))
            if low is not None and high is not None and high > low:
                found.append(i)
        return found

    def circles(self):
        """Each circle as a list of Include edges between units, in order, the
        last one leading back to the first unit; one circle per strongly
        connected component of more than one unit."""
        edges = defaultdict(dict)  # unit -> {unit: the first Include from it to that unit}
        for i in self.includes:
            a, b = unit_of(i.source), unit_of(i.target)
            if a != b and b not in edges[a]:
                edges[a][b] = i
        units = sorted({unit_of(f) for f in self.files})
        components = strongly_connected(units, {u: sorted(edges[u]) for u in units})
        result = []
        for component in components:
            if len(component) < 2:
                continue
            members = set(component)
            start = min(component)
            # The shortest way from start back to itself inside the component.
            previous = {}
            queue = [start]
            found = None
            while queue and found is None:
                nxt = []
                for u in queue:
                    for v in sorted(edges[u]):
                        if v not in members:
                            continue
                        if v == start:
                            found = u
                            break
                        if v not in previous:
                            previous[v] = u
                            nxt.append(v)
                    if found is not None:
                        break
                queue = nxt
            path = [found]
            while path[-1] != start:
                path.append(previous[path[-1]])
            path.reverse()
            path.append(start)
            result.append((sorted(component), [edges[a][b] for a, b in zip(path, path[1:])]))
        return result

    def settings_users(self):
        return sorted({i.source for i in self.includes if i.target == SETTINGS_HEADER})


def strongly_connected(nodes, successors):
    """Tarjan's algorithm without recursion: the components, each sorted."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for root in nodes:
        if root in index:
            continue
        work = [(root, 0)]
        while work:
            node, child = work.pop()
            if child == 0:
                index[node] = low[node] = counter
                counter += 1
                stack.append(node)
                on_stack.add(node)
            following = successors.get(node, [])
            if child < len(following):
                work.append((node, child + 1))
                nxt = following[child]
                if nxt not in index:
                    work.append((nxt, 0))
                elif nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
                continue
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                result.append(sorted(component))
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
    return result


def describe_upward(i):
    return (f"src/{i.source}:{i.line} -> src/{i.target}  "
            f"({folder_name(folder_of(i.source))} -> {folder_name(folder_of(i.target))})")


def describe_circle(component, path):
    lines = ["  " + " -> ".join([unit_of(e.source) for e in path] + [unit_of(path[0].source)])
             + f"  ({len(component)} units: {', '.join(component)})"]
    for e in path:
        lines.append(f"    src/{e.source}:{e.line} includes src/{e.target}")
    return lines


def summary(graph):
    out = []
    order, counts = graph.folders()
    edges = graph.folder_edges()
    out.append(f"Include graph of src/: {len(graph.files)} files, "
               f"{len(graph.includes)} includes of files in src/")
    out.append("")
    out.append("Folders, lowest layer first (files; includes inside the folder):")
    for folder in order:
        headers = sum(1 for f in graph.files if folder_of(f) == folder and f.endswith((".h", ".hpp", ".hh")))
        note = "" if layer_of(folder) is not None else "  NOT IN THE LAYER ORDER"
        files = "file " if counts[folder] == 1 else "files"
        out.append(f"  {folder_name(folder):8} {counts[folder]:3} {files} ({headers} headers)"
                   f"  {edges.get((folder, folder), 0):3} includes inside{note}")
    out.append("")
    out.append("Edges between folders:")
    between = sorted(((a, b) for a, b in edges if a != b),
                     key=lambda e: (layer_of(e[0]) if layer_of(e[0]) is not None else 99,
                                    layer_of(e[1]) if layer_of(e[1]) is not None else 99, e))
    for a, b in between:
        up = layer_of(a) is not None and layer_of(b) is not None and layer_of(b) > layer_of(a)
        out.append(f"  {folder_name(a)} -> {folder_name(b)}: {edges[(a, b)]} includes"
                   + ("  UPWARD" if up else ""))
    if not between:
        out.append("  none")
    out.append("")
    upward = graph.upward()
    out.append(f"Upward includes (a lower layer including a higher one): {len(upward)}")
    out.extend("  " + describe_upward(i) for i in upward)
    out.append("")
    circles = graph.circles()
    out.append(f"Circles (a header and its source file as one unit): {len(circles)}")
    for component, path in circles:
        out.extend(describe_circle(component, path))
    out.append("")
    users = graph.settings_users()
    out.append(f"Files that include {SETTINGS_HEADER}: {len(users)} of {len(graph.files)}")
    by_folder = Counter(folder_of(u) for u in users)
    if users:
        out.append("  " + ", ".join(f"{folder_name(f)} {by_folder[f]}" for f in order if by_folder[f]))
        out.extend(f"  src/{u}" for u in users)
    if graph.unresolved:
        out.append("")
        out.append(f"Quoted includes that name no file in src/: {len(graph.unresolved)}")
        out.extend(f"  src/{s}:{line} \"{name}\"" for s, line, name in graph.unresolved)
    unknown = graph.unknown_folders()
    if unknown:
        out.append("")
        out.append("Folders not in the layer order: " + ", ".join(unknown))
    return "\n".join(out) + "\n"


def check(graph):
    """The problems as lines; none when the layering holds."""
    problems = []
    for folder in graph.unknown_folders():
        problems.append(f"src/{folder}/ is not in the layer order ({' < '.join(map(folder_name, LAYERS))})")
    upward = graph.upward()
    if upward:
        problems.append(f"{len(upward)} upward includes:")
        problems.extend("  " + describe_upward(i) for i in upward)
    circles = graph.circles()
    if circles:
        problems.append(f"{len(circles)} circles:")
        for component, path in circles:
            problems.extend(describe_circle(component, path))
    return problems


def dot_text(graph, files):
    upward = set(graph.upward())
    circle_edges = {(unit_of(e.source), unit_of(e.target))
                    for component, _ in graph.circles() for e in _}
    order, counts = graph.folders()
    # Includers above what they include, so the layers stack with base at the
    # bottom; an upward include does not move the layers (constraint=false).
    out = ["digraph includes {", "  rankdir=TB;", '  node [fontname="sans-serif", fontsize=10];',
           '  edge [fontname="sans-serif", fontsize=9];']
    node = lambda name: '"' + name.replace('"', '\\"') + '"'
    if not files:
        for folder in order:
            out.append(f'  {node(folder_name(folder))} [shape=box, label="{folder_name(folder)}\\n'
                       f'{counts[folder]} file{"" if counts[folder] == 1 else "s"}"];')
        edges = graph.folder_edges()
        up_pairs = {(folder_of(i.source), folder_of(i.target)) for i in upward}
        for (a, b), count in sorted(edges.items()):
            if a == b:
                continue
            colour = ', color=red, fontcolor=red, constraint=false' if (a, b) in up_pairs else ""
            out.append(f'  {node(folder_name(a))} -> {node(folder_name(b))} [label="{count}"{colour}];')
    else:
        out.append("  compound=true;")
        for n, folder in enumerate(order):
            out.append(f"  subgraph cluster_{n} {{")
            out.append(f'    label="{folder_name(folder)}"; style=rounded;')
            for f in graph.files:
                if folder_of(f) == folder:
                    out.append(f'    {node(f)} [shape=box, label="{os.path.basename(f)}"];')
            out.append("  }")
        for i in sorted(set((i.source, i.target) for i in graph.includes)):
            source, target = i
            attributes = []
            if any(u.source == source and u.target == target for u in upward):
                attributes += ["color=red", "constraint=false"]
            elif (unit_of(source), unit_of(target)) in circle_edges:
                attributes.append("color=orange")
            out.append(f"  {node(source)} -> {node(target)}"
                       + (f" [{', '.join(attributes)}]" if attributes else "") + ";")
    out.append("}")
    return "\n".join(out) + "\n"


def write_dot(graph, path, files):
    text = dot_text(graph, files)
    extension = os.path.splitext(path)[1].lower()
    if extension in (".png", ".svg"):
        if shutil.which("dot") is None:
            raise SystemExit("include_graph: rendering needs Graphviz's dot (apt-get install graphviz)")
        subprocess.run(["dot", "-T" + extension[1:], "-o", path], input=text, text=True, check=True)
    else:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


# ---- The checker's own tests ----

class SelfTest(unittest.TestCase):
    """Trees with known faults; each case writes its files under a fresh src/."""

    def make(self, files):
        root = tempfile.mkdtemp(prefix="include-graph-")
        self.addCleanup(shutil.rmtree, root)
        for path, text in files.items():
            full = os.path.join(root, "src", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return root

    # A tree that keeps every rule: same-folder includes written both ways,
    # downward includes over several layers, and main.cpp on top.
    CLEAN = {
        "base/clock.h": "#pragma once\n#include <ctime>\n",
        "base/clock.cpp": '#include "base/clock.h"\n#include "log.h"\n',
        "base/log.h": "#pragma once\n",
        "base/log.cpp": '#include "base/log.h"\n',
        "config/settings.h": '#pragma once\n#include "base/clock.h"\n',
        "config/settings.cpp": '#include "config/settings.h"\n',
        "checks/cpu.cpp": '#include "config/settings.h"\n#include "base/log.h"\n',
        "cli/command_line.h": "#pragma once\n",
        "cli/command_line.cpp": '#include "cli/command_line.h"\n#include "config/settings.h"\n',
        "main.cpp": '#include "cli/command_line.h"\n#include "config/settings.h"\n',
    }

    def test_clean_tree(self):
        graph = Graph(self.make(self.CLEAN))
        self.assertEqual(check(graph), [])
        self.assertEqual(len(graph.files), 10)
        self.assertEqual(graph.folder_edges()[("base", "base")], 3)
        self.assertEqual(graph.folder_edges()[("cli", "config")], 1)
        self.assertEqual(graph.folder_edges()[("", "cli")], 1)
        self.assertEqual(graph.settings_users(),
                         ["checks/cpu.cpp", "cli/command_line.cpp", "config/settings.cpp", "main.cpp"])
        self.assertEqual(graph.unresolved, [])

    def test_upward_includes_with_their_lines(self):
        files = dict(self.CLEAN)
        files["base/extra.cpp"] = ('#include "base/log.h"\n\n'
                                   '#  include "config/settings.h"  // the settings, from the bottom\n')
        files["checks/cpu.cpp"] += '#include "../cli/command_line.h"\n'
        files["cli/command_line.cpp"] += '#include "top.h"\n'
        files["top.h"] = "#pragma once\n"
        graph = Graph(self.make(files))
        self.assertEqual(graph.upward(), [
            Include("base/extra.cpp", 3, "config/settings.h"),
            Include("checks/cpu.cpp", 3, "cli/command_line.h"),
            Include("cli/command_line.cpp", 3, "top.h"),
        ])
        self.assertEqual(graph.circles(), [])
        problems = check(graph)
        self.assertIn("  src/base/extra.cpp:3 -> src/config/settings.h  (base -> config)", problems)
        self.assertIn("  src/cli/command_line.cpp:3 -> src/top.h  (cli -> src/)", problems)
        self.assertEqual(len(problems), 4)

    def test_an_upward_include_that_closes_a_circle_is_both(self):
        files = dict(self.CLEAN)
        files["base/log.h"] += '#include "config/settings.h"\n'
        graph = Graph(self.make(files))
        self.assertEqual(graph.upward(), [Include("base/log.h", 2, "config/settings.h")])
        self.assertEqual([c for c, _ in graph.circles()], [["base/clock", "base/log", "config/settings"]])

    def test_comments_and_strings_are_not_includes(self):
        files = dict(self.CLEAN)
        files["base/log.cpp"] = ('#include "base/log.h"\n'
                                 '// #include "cli/command_line.h"\n'
                                 '/* a note\n#include "cli/command_line.h"\n*/\n'
                                 'const char* s = "/*"; // keeps going /* too\n'
                                 'const char* r = R"x(\n#include "cli/command_line.h")x";\n'
                                 '#include "base/text.h"\n')
        files["base/text.h"] = "#pragma once\n"
        graph = Graph(self.make(files))
        self.assertEqual([i for i in graph.includes if i.source == "base/log.cpp"],
                         [Include("base/log.cpp", 1, "base/log.h"),
                          Include("base/log.cpp", 9, "base/text.h")])
        self.assertEqual(check(graph), [])

    def test_circles(self):
        files = dict(self.CLEAN)
        # Two units whose sources include each other's headers.
        files["base/log.cpp"] += '#include "base/warn.h"\n'
        files["base/warn.h"] = "#pragma once\n"
        files["base/warn.cpp"] = '#include "base/warn.h"\n#include "base/log.h"\n'
        # Three headers in a ring.
        files["checks/a.h"] = '#include "checks/b.h"\n'
        files["checks/b.h"] = '#include "checks/c.h"\n'
        files["checks/c.h"] = '#include "checks/a.h"\n'
        graph = Graph(self.make(files))
        self.assertEqual(graph.upward(), [])
        circles = graph.circles()
        self.assertEqual([component for component, _ in circles],
                         [["base/log", "base/warn"], ["checks/a", "checks/b", "checks/c"]])
        ring = circles[1][1]
        self.assertEqual([(e.source, e.target) for e in ring],
                         [("checks/a.h", "checks/b.h"), ("checks/b.h", "checks/c.h"),
                          ("checks/c.h", "checks/a.h")])
        self.assertTrue(any("base/log -> base/warn -> base/log" in p for p in check(graph)))

    def test_folder_outside_the_order(self):
        files = dict(self.CLEAN)
        files["core/thing.cpp"] = '#include "base/log.h"\n'
        graph = Graph(self.make(files))
        self.assertEqual(graph.unknown_folders(), ["core"])
        self.assertEqual(len(check(graph)), 1)

    def test_command_line(self):
        script = os.path.abspath(__file__)
        clean = self.make(self.CLEAN)
        faulty = dict(self.CLEAN)
        faulty["base/clock.h"] += '#include "checks/probe.h"\n'
        faulty["checks/probe.h"] = "#pragma once\n"
        faulty = self.make(faulty)
        run = lambda *args: subprocess.run([sys.executable, script, *args], capture_output=True, text=True)
        ok = run("--check", "--root", clean)
        self.assertEqual(ok.returncode, 0, ok.stdout + ok.stderr)
        bad = run("--check", "--root", faulty)
        self.assertEqual(bad.returncode, 1)
        self.assertIn("src/base/clock.h:3 -> src/checks/probe.h  (base -> checks)", bad.stdout)
        shown = run("--root", faulty)
        self.assertEqual(shown.returncode, 0)
        self.assertIn("base -> checks: 1 includes  UPWARD", shown.stdout)
        self.assertIn("Files that include config/settings.h: 4 of 11", shown.stdout)
        dot = os.path.join(faulty, "graph.dot")
        self.assertEqual(run("--root", faulty, "--dot", dot).returncode, 0)
        with open(dot, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('"base" -> "checks" [label="1", color=red, fontcolor=red, constraint=false];', text)
        self.assertIn('"cli" -> "config" [label="1"];', text)
        if shutil.which("dot"):
            for files in ([], ["--dot-files"]):
                png = os.path.join(faulty, "graph.png")
                args = ["--root", faulty, "--dot-files" if files else "--dot", png]
                self.assertEqual(run(*args).returncode, 0)
                with open(png, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


def main():
    parser = argparse.ArgumentParser(description="The include graph of src/ and its layering.")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the top of the tree (default: this repository)")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when an include goes upward or a circle exists")
    parser.add_argument("--dot", metavar="FILE", help="write the folder graph (DOT, or .png/.svg)")
    parser.add_argument("--dot-files", metavar="FILE", help="write the file graph (DOT, or .png/.svg)")
    parser.add_argument("--self-test", action="store_true", help="run the checker's own tests")
    args = parser.parse_args()
    if args.self_test:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(SelfTest)
        return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1
    graph = Graph(args.root)
    if args.dot:
        write_dot(graph, args.dot, files=False)
    if args.dot_files:
        write_dot(graph, args.dot_files, files=True)
    if args.check:
        problems = check(graph)
        if problems:
            print("\n".join(problems))
            print(f"include graph of src/: the layering does not hold ({len(graph.files)} files)")
            return 1
        print(f"include graph of src/: no upward include, no circle ({len(graph.files)} files, "
              f"{len(graph.includes)} includes)")
        return 0
    if not (args.dot or args.dot_files):
        sys.stdout.write(summary(graph))
    return 0


if __name__ == "__main__":
    sys.exit(main())
