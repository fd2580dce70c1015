#!/usr/bin/env python3
"""Runs the README's runnable examples as a reader would, from the project root.

    readme_examples.py README BUILD_DIR [--list] [--links-only] [-k TEXT] [--timeout SECONDS]

The pages checked are README and every Markdown page of the source tree it
links, and the pages those link, and so on. On every page each relative link
must name a file or folder that exists, and a `#anchor` one of the target
page's headings (or an `<a id>`), as GitHub makes them; `--links-only` checks
only that.

Every fenced block whose info string is `sh runnable`, on any of those pages,
is run in a fresh temporary directory that holds a link named `build` to
BUILD_DIR and a link to every other top-level entry of the source tree (the
README's folder), so the commands run as written from the top of a checkout
(also those of a page in a folder) and what they leave behind goes away with
the directory, as does what the block's `mktemp` calls made elsewhere (the
copy recipe's hosts' folder in /dev/shm), however it ended.

A block whose lines start with `$ ` runs those lines (the rest is output shown
to the reader); any other block runs whole, under `bash` with `set -eo
pipefail`. HTML comments on the lines right before the fence say more:

    <!-- status: N -->      the block ends with status N (default 0)
    <!-- expect: TEXT -->   TEXT appears in the output (stdout and stderr)
    <!-- ready: tcp PORT --> for a two-shell block: shell 2 starts once PORT
                             is served

A block split by comment lines `# shell 1 ...`, `# shell 2 ...`,
`# shell 1: Ctrl-C ...` runs as two terminals: shell 1's lines in the
background until the port is served, then shell 2's lines; then SIGINT goes
to shell 1 as Ctrl-C would, and shell 1 goes on with its last lines once its
command has ended (with status 0, or the block fails). Where unprivileged
network namespaces work, such a block runs in one of its own, so its port
meets no other test's.
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The two terminals of a two-shell block (run inside the namespace, or not).
TWO_SHELLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "readme_two_shells.py")

FENCE = re.compile(r"^```(\S*)\s*(.*)$")
COMMENT = re.compile(r"^<!--\s*(status|expect|ready):\s*(.*?)\s*-->\s*$")
SHELL = re.compile(r"^#\s*shell\s+(\d+)\b(.*)$", re.IGNORECASE)


class Example:
    def __init__(self, line, lines, notes, page=""):
        self.page = page  # the page, relative to the source tree
        self.line = line  # line number of the fence in the page
        self.lines = lines
        self.status = 0
        self.expect = []
        self.ready = None
        for key, value in notes:
            if key == "status":
                self.status = int(value)
            elif key == "expect":
                self.expect.append(value)
            elif key == "ready":
                m = re.fullmatch(r"tcp\s+(\d+)", value)
                if not m:
                    raise ValueError("line %d: ready: wants 'tcp PORT', not %r" % (line, value))
                self.ready = int(m.group(1))

    def script_lines(self):
        if any(l.startswith("$ ") for l in self.lines):
            return [l[2:] for l in self.lines if l.startswith("$ ")]
        return list(self.lines)

    def text(self):
        return "\n".join(self.lines)


def read_examples(readme, page=""):
    examples = []
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m or not m.group(1):
            i += 1
            continue
        words = (m.group(1) + " " + m.group(2)).split()
        start = i
        j = i + 1
        while j < len(lines) and not lines[j].startswith("```"):
            j += 1
        if words[:2] == ["sh", "runnable"]:
            notes = []
            k = start - 1
            while k >= 0 and COMMENT.match(lines[k]):
                c = COMMENT.match(lines[k])
                notes.insert(0, (c.group(1), c.group(2)))
                k -= 1
            examples.append(Example(start + 1, lines[start + 1:j], notes, page))
        i = j + 1
    return examples


# Links and anchors: [text](target) outside code; headings as GitHub makes
# their anchors.
LINK = re.compile(r"(?<!\!)\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^()\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
HTML_ID = re.compile(r"<a\s+(?:id|name)=\"([^\"]+)\"")


def outside_fences(text):
    """(line number, line) of the lines outside fenced blocks."""
    fence = None
    for n, line in enumerate(text.split("\n"), 1):
        stripped = line.lstrip()
        if fence:
            if stripped.startswith(fence):
                fence = None
            continue
        if stripped.startswith("```") or stripped.startswith("~~~"):
            fence = stripped[:3]
            continue
        yield n, line


def prose_lines(text):
    """(line number, line) of the lines outside fenced blocks, inline code removed."""
    for n, line in outside_fences(text):
        yield n, re.sub(r"(`+)(.+?)\1", "", line)


def slug(heading):
    """The anchor GitHub gives a heading's text."""
    # HTML tags go, except inside code spans, whose text stays.
    parts = re.split(r"(`+[^`]*`+)", heading)
    text = "".join(p if p.startswith("`") else re.sub(r"<[^>]*>", "", p) for p in parts)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link's text only
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found, seen = set(), {}
    for _, line in outside_fences(text):
        for m in HTML_ID.finditer(line):
            found.add(m.group(1))
        m = HEADING.match(line)
        if m:
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else "%s-%d" % (base, n))
    return found


def page_links(path):
    """[(line, target)] of a page's relative links (no scheme, no mail)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # The prose with code blanked out, line for line, so a link whose text
    # runs over a line end is found too.
    lines = text.split("\n")
    prose = [""] * len(lines)
    for n, line in prose_lines(text):
        prose[n - 1] = line
    joined = "\n".join(prose)
    out = []
    for m in LINK.finditer(joined):
        target = m.group(1)
        if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
            continue
        out.append((joined.count("\n", 0, m.start(1)) + 1, target))
    return out


def check_pages(readme):
    """The pages README reaches through relative links (README first) and the
    links among them that do not resolve, as 'page:line: target: why'."""
    source = os.path.dirname(os.path.abspath(readme))
    start = os.path.abspath(readme)
    pages, todo, broken = [], [start], []
    cache = {}
    while todo:
        page = todo.pop(0)
        if page in pages:
            continue
        pages.append(page)
        rel = os.path.relpath(page, source)
        for n, target in page_links(page):
            file_part, _, anchor = target.partition("#")
            dest = page if not file_part else os.path.normpath(os.path.join(os.path.dirname(page), file_part))
            where = "%s:%d: %s" % (rel, n, target)
            if not os.path.exists(dest):
                broken.append("%s: no such file or folder" % where)
                continue
            if not os.path.realpath(dest).startswith(os.path.realpath(source) + os.sep) and dest != start:
                broken.append("%s: outside the source tree" % where)
                continue
            is_page = os.path.isfile(dest) and dest.endswith(".md")
            if anchor:
                if not is_page:
                    broken.append("%s: an anchor on a page that is not Markdown" % where)
                    continue
                if dest not in cache:
                    cache[dest] = anchors(dest)
                if anchor not in cache[dest]:
                    broken.append("%s: %s has no heading or id for #%s" % (where, os.path.relpath(dest, source),
                                                                             anchor))
            if is_page and dest not in pages and dest not in todo:
                todo.append(dest)
    return pages, broken


def make_root(source, build):
    work = tempfile.mkdtemp(prefix="readme-example-")
    for name in os.listdir(source):
        if name in ("build", ".git") or name.startswith("build-"):
            continue
        os.symlink(os.path.join(source, name), os.path.join(work, name))
    os.symlink(os.path.abspath(build), os.path.join(work, "build"))
    return work


# Where a block's `mktemp` calls note what they made (in the block's own
# directory): a block may make folders outside it (the copy recipe's hosts'
# folder in /dev/shm), which go whatever way the block ends.
MADE = ".readme-example-made"

# Ahead of every script: `mktemp` as the reader's, which also notes the path.
MKTEMP_NOTED = r"""mktemp() {
  local made
  made=$(command mktemp "$@") || return
  printf '%s\n' "$made"
  case $made in /*) ;; *) made=$PWD/$made ;; esac
  printf '%s\n' "$made" >> "$README_EXAMPLE_MADE"
}
"""


def bash_script(lines, cwd):
    made = "README_EXAMPLE_MADE=%s\n" % shlex.quote(os.path.join(cwd, MADE))
    return "set -eo pipefail\n" + made + MKTEMP_NOTED + "\n".join(lines) + "\n"


def remove_made(cwd):
    """Removes what the block's `mktemp` calls made and the block left."""
    try:
        with open(os.path.join(cwd, MADE), encoding="utf-8", errors="replace") as f:
            paths = [l.rstrip("\n") for l in f if l.strip()]
    except FileNotFoundError:
        return
    for path in paths:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.lexists(path):
            try:
                os.unlink(path)
            except OSError:
                pass


def own_network():
    """A prefix that runs a command in a network namespace of its own with
    loopback up, or [] when this machine does not allow one."""
    probe = ["unshare", "-rn", "sh", "-c", "ip link set lo up"]
    try:
        if subprocess.run(probe, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10).returncode == 0:
            return ["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$0" "$@"']
    except (OSError, subprocess.TimeoutExpired):
        pass
    return []


def run_group(cmd, cwd, timeout):
    """Runs cmd in a process group of its own; on time-out the whole group is
    killed (nothing it started is left running) and TimeoutExpired raised."""
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, _ = p.communicate()
        raise subprocess.TimeoutExpired(cmd, timeout, output=out)
    return p.returncode, out.decode("utf-8", "replace")


def run_plain(ex, cwd, timeout):
    return run_group(["bash", "-c", bash_script(ex.script_lines(), cwd)], cwd, timeout)


def split_shells(lines):
    """[(shell number, heading text, lines)] in order."""
    parts = []
    for l in lines:
        m = SHELL.match(l.strip())
        if m:
            parts.append((int(m.group(1)), m.group(2), []))
        elif parts:
            parts[-1][2].append(l)
        elif l.strip():
            raise ValueError("a two-shell block starts with a '# shell N' line")
    return parts


def run_two_shells(ex, cwd, timeout):
    parts = split_shells(ex.script_lines())
    if [p[0] for p in parts] != [1, 2, 1] or "ctrl-c" not in parts[2][1].lower():
        raise ValueError("line %d: a two-shell block is '# shell 1', '# shell 2', '# shell 1: Ctrl-C ...'" % ex.line)
    # Two terminals: shell 1's lines are one script, its command stopped by
    # Ctrl-C before its last lines run; shell 2's lines another. They share
    # nothing but the directory.
    first = bash_script(parts[0][2] + parts[2][2], cwd)
    second = bash_script(parts[1][2], cwd)
    port = ex.ready if ex.ready is not None else 0
    # The driver bounds each shell by `timeout` itself and kills what it
    # started; the outer bound is a last resort.
    cmd = own_network() + [sys.executable, TWO_SHELLS, str(port), first, second, str(timeout)]
    return run_group(cmd, cwd, 2.5 * timeout + 30)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("readme")
    ap.add_argument("build")
    ap.add_argument("--list", action="store_true", help="print the blocks that would run")
    ap.add_argument("-k", default="", help="run only blocks whose text holds this")
    ap.add_argument("--timeout", type=float, default=60, help="seconds one block may take")
    ap.add_argument("--links-only", action="store_true", help="check the links and anchors only")
    a = ap.parse_args()

    source = os.path.dirname(os.path.abspath(a.readme))
    pages, broken = check_pages(a.readme)
    for b in broken:
        print("BROKEN LINK %s" % b)
    print("%d page(s) checked, %d broken link(s)" % (len(pages), len(broken)))
    if a.links_only:
        return 1 if broken else 0
    examples = []
    for page in pages:
        examples += [e for e in read_examples(page, os.path.relpath(page, source)) if a.k in e.text()]
    if not examples:
        print("no runnable example%s in %s or the pages it links" % (" matching %r" % a.k if a.k else "", a.readme))
        return 1
    if a.list:
        for e in examples:
            print("--- %s:%d (status %d)" % (e.page, e.line, e.status))
            print("\n".join(e.script_lines()))
        return 1 if broken else 0

    failed = 0
    for e in examples:
        work = make_root(source, a.build)
        start = time.monotonic()
        try:
            two = any(SHELL.match(l.strip()) for l in e.script_lines())
            try:
                status, out = (run_two_shells if two else run_plain)(e, work, a.timeout)
            except subprocess.TimeoutExpired as t:
                status, out = None, (t.output or b"").decode("utf-8", "replace")
        finally:
            remove_made(work)
            shutil.rmtree(work, ignore_errors=True)
        took = time.monotonic() - start
        problems = []
        if status is None:
            problems.append("did not end within %g s" % a.timeout)
        elif status != e.status:
            problems.append("ended with status %d, not %d" % (status, e.status))
        for want in e.expect:
            if want not in out:
                problems.append("printed no %r" % want)
        where = "%s:%d" % (e.page, e.line)
        if problems:
            failed += 1
            print("FAIL %s (%.1f s): %s" % (where, took, "; ".join(problems)))
            print("  " + "\n  ".join(e.script_lines()))
            print("--- output ---")
            print(out.rstrip())
            print("--------------")
        else:
            print("ok   %s (%.1f s)" % (where, took))
    print("%d of %d examples on %d page(s) ran as written" % (len(examples) - failed, len(examples), len(pages)))
    if broken:
        print("and %d broken link(s), listed above" % len(broken))
    return 1 if failed or broken else 0


if __name__ == "__main__":
    sys.exit(main())
