"""The README checker (cmake/readme_examples.py) on small READMEs of its own:
what a block's `mktemp` made outside its directory goes, however the block
ends."""

import os
import socket
import subprocess
import sys

import pytest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "readme_examples.py")
BASE = "/dev/shm" if os.access("/dev/shm", os.W_OK) else "/tmp"

# A server for a two-shell block: serves PORT until Ctrl-C, then ends with STATUS.
SERVER = (
    "python3 -c 'import signal, socket, sys; s = socket.socket(); "
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"127.0.0.1\", {port})); s.listen(); "
    "signal.signal(signal.SIGINT, lambda *a: sys.exit({status})); signal.pause()'"
)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_hosts(record):
    return ['dir=$(mktemp -d %s/p2p-hosts-XXXXXX)' % BASE, 'echo "$dir" > %s' % record]


# (id, block lines with {made} for the hosts' folder, checker status)
CASES = [
    ("plain block that fails", lambda rec, port: make_hosts(rec) + ["false"], 1),
    ("plain block that ends well", lambda rec, port: make_hosts(rec) + ["true"], 0),
    (
        "server that never serves its port",
        lambda rec, port: ["# shell 1: the server"] + make_hosts(rec) + ["exit 3", "# shell 2: the client", "true",
                                                                         "# shell 1: Ctrl-C stops it; then",
                                                                         'rm -r "$dir"'],
        1,
    ),
    (
        "server that fails at Ctrl-C",
        lambda rec, port: ["# shell 1: the server"] + make_hosts(rec) + [SERVER.format(port=port, status=1),
                                                                         "# shell 2: the client", "true",
                                                                         "# shell 1: Ctrl-C stops it; then",
                                                                         'rm -r "$dir"'],
        1,
    ),
    (
        "client that fails",
        lambda rec, port: ["# shell 1: the server"] + make_hosts(rec) + [SERVER.format(port=port, status=0),
                                                                         "# shell 2: the client", "false",
                                                                         "# shell 1: Ctrl-C stops it; then",
                                                                         "true"],
        1,
    ),
]


@pytest.mark.parametrize("block, want", [(c[1], c[2]) for c in CASES], ids=[c[0] for c in CASES])
def test_what_a_block_made_goes_however_it_ends(tmp_path, block, want):
    record = tmp_path / "made"
    port = free_port()
    readme = tmp_path / "README.md"
    readme.write_text("# t\n\n<!-- ready: tcp %d -->\n```sh runnable\n%s\n```\n" % (port, "\n".join(block(record, port))))
    build = tmp_path / "build"
    build.mkdir()
    r = subprocess.run([sys.executable, CHECKER, str(readme), str(build), "--timeout", "30"], capture_output=True,
                       text=True, timeout=150)
    assert r.returncode == want, r.stdout + r.stderr
    made = record.read_text().strip()
    assert made.startswith(BASE + "/p2p-hosts-"), made
    assert not os.path.exists(made), r.stdout


def run_checker(readme, build, *extra):
    return subprocess.run([sys.executable, CHECKER, str(readme), str(build), "--timeout", "30", *extra],
                          capture_output=True, text=True, timeout=150)


# (id, the pages {path: text}, checker status, text its report holds)
PAGES = [
    (
        "a failing block on a linked page fails the run",
        {
            "README.md": "# t\n\nSee [the tool](tool/README.md).\n\n```sh runnable\ntrue\n```\n",
            "tool/README.md": "# tool\n\n```sh runnable\ntest -d build && false\n```\n",
        },
        1,
        "FAIL tool/README.md:3",
    ),
    (
        "blocks on linked pages run from the top of the checkout",
        {
            "README.md": "# t\n\n[Tool](tool/README.md#usage), [more](tool/README.md#more-of-it-2).\n",
            "tool/README.md": "# tool\n\n## Usage\n\n```sh runnable\ntest -d build && test -f tool/README.md\n```\n\n"
                              "## More of it?\n\n## More of it\n\n## More of it\n",
        },
        0,
        "1 of 1 examples on 2 page(s) ran as written",
    ),
    (
        "a link to a missing page fails the run",
        {"README.md": "# t\n\n[gone](gone/README.md)\n\n```sh runnable\ntrue\n```\n"},
        1,
        "BROKEN LINK README.md:3: gone/README.md",
    ),
    (
        "a link to a missing anchor fails the run",
        {
            "README.md": "# t\n\n[x](#t) [y](tool/README.md#nowhere)\n\n```sh runnable\ntrue\n```\n",
            "tool/README.md": "# tool\n\n```sh\n# nowhere\n```\n",
        },
        1,
        "tool/README.md has no heading or id for #nowhere",
    ),
]


@pytest.mark.parametrize("pages, want, said", [(c[1], c[2], c[3]) for c in PAGES], ids=[c[0] for c in PAGES])
def test_linked_pages_are_checked_too(tmp_path, pages, want, said):
    for name, text in pages.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    build = tmp_path / "build"
    build.mkdir()
    r = run_checker(tmp_path / "README.md", build)
    assert r.returncode == want, r.stdout + r.stderr
    assert said in r.stdout, r.stdout
