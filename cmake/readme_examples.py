#!/usr/bin/env python3
"""Runs the README's runnable examples as a reader would, from the project root.

    readme_examples.py README BUILD_DIR [--list] [-k TEXT] [--timeout SECONDS]

Every fenced block whose info string is `sh runnable` is run in a fresh
temporary directory that holds a link named `build` to BUILD_DIR and a link to
every other top-level entry of the source tree (the README's folder), so the
commands run as written from the top of a checkout and what they leave behind
goes away with the directory, as does what the block's `mktemp` calls made
elsewhere (the copy recipe's hosts' folder in /dev/shm), however it ended.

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
    def __init__(self, line, lines, notes):
        self.line = line  # line number of the fence in the README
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


def read_examples(readme):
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
            examples.append(Example(start + 1, lines[start + 1:j], notes))
        i = j + 1
    return examples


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
    a = ap.parse_args()

    source = os.path.dirname(os.path.abspath(a.readme))
    examples = [e for e in read_examples(a.readme) if a.k in e.text()]
    if not examples:
        print("no runnable example%s in %s" % (" matching %r" % a.k if a.k else "", a.readme))
        return 1
    if a.list:
        for e in examples:
            print("--- %s:%d (status %d)" % (a.readme, e.line, e.status))
            print("\n".join(e.script_lines()))
        return 0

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
        where = "%s:%d" % (os.path.basename(a.readme), e.line)
        if problems:
            failed += 1
            print("FAIL %s (%.1f s): %s" % (where, took, "; ".join(problems)))
            print("  " + "\n  ".join(e.script_lines()))
            print("--- output ---")
            print(out.rstrip())
            print("--------------")
        else:
            print("ok   %s (%.1f s)" % (where, took))
    print("%d of %d README examples ran as written" % (len(examples) - failed, len(examples)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
