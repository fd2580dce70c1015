"""cmake/install-deps.sh in a copy of the checkout: where it looks for the
package lists, what it installs, and that it never reads its standard input.
apt-get and sudo are stand-ins on PATH that record what they were asked."""
import os
import pathlib
import shutil
import stat
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "install-deps.sh"
PRESENT = "bash"  # installed on every machine that runs this
MISSING = "suite-deps-test-no-such-package"


def checkout(root, lists):
    """A checkout at `root` holding the script and the given package lists
    (relative path -> its lines)."""
    (root / "cmake").mkdir(parents=True)
    shutil.copy(SCRIPT, root / "cmake" / "install-deps.sh")
    for rel, lines in lists.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(line + "\n" for line in lines))
    return root


def fake_tools(tmp_path):
    """apt-get and sudo that record their arguments in calls.log."""
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    log = tmp_path / "calls.log"
    for name, body in {
        "apt-get": f'echo "apt-get $*" >> {log}\n',
        "sudo": f'echo "sudo" >> {log}\n"$@"\n',
    }.items():
        tool = bin_dir / name
        tool.write_text("#!/bin/sh\n" + body)
        tool.chmod(tool.stat().st_mode | stat.S_IEXEC)
    return bin_dir, log


def run(root, tmp_path, stdin=subprocess.DEVNULL, args=()):
    bin_dir, log = fake_tools(tmp_path)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    proc = subprocess.run(["bash", str(root / "cmake" / "install-deps.sh"), *args], stdin=stdin,
                          capture_output=True, text=True, env=env, timeout=30)
    return proc, (log.read_text() if log.exists() else "")


@pytest.mark.parametrize("parent", ["build", "builds", "build-asan", "plain"],
                         ids=["under build", "under builds", "under build-asan", "elsewhere"])
def test_lists_of_a_checkout_under_a_build_folder_are_read(tmp_path, parent):
    root = checkout(tmp_path / parent / "suite", {
        "packages.apt": [PRESENT],
        "tool/packages.apt": ["# a comment", MISSING],
        # The checkout's own build folders are not searched.
        "build/tool/packages.apt": ["suite-deps-test-from-the-build-folder"],
        "build-asan/packages.apt": ["suite-deps-test-from-the-asan-folder"],
    })
    proc, calls = run(root, tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert f"deps: installing {MISSING}" in proc.stdout
    install = [line for line in calls.splitlines() if line.startswith("apt-get install")]
    assert len(install) == 1
    assert install[0].split()[-1] == MISSING


def test_all_present_installs_nothing(tmp_path):
    root = checkout(tmp_path / "build" / "suite", {"packages.apt": [PRESENT], "a/packages.apt": [PRESENT]})
    proc, calls = run(root, tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == "deps: all 1 packages present"
    assert "apt-get" not in calls


@pytest.mark.parametrize("lists, says", [
    ({}, "deps: no package list found: looked for the packages.apt files under"),
    ({"build/packages.apt": [PRESENT]}, "deps: no package list found"),
    ({"packages.apt": ["# only a comment", ""]}, "deps: the package lists name no package"),
], ids=["no list", "lists only in a build folder", "a list without a package"])
def test_nothing_to_read_is_an_error_that_says_where_it_looked(tmp_path, lists, says):
    root = checkout(tmp_path / "build" / "suite", lists)
    proc, calls = run(root, tmp_path)
    assert proc.returncode != 0
    assert says in proc.stderr
    assert str(root) in proc.stderr
    assert "apt-get" not in calls


def test_named_lists_that_cannot_be_read_are_an_error(tmp_path):
    root = checkout(tmp_path / "suite", {"packages.apt": [PRESENT]})
    proc, _ = run(root, tmp_path, args=[str(tmp_path / "nothing.apt")])
    assert proc.returncode != 0
    assert f"deps: cannot read the package list {tmp_path / 'nothing.apt'}" in proc.stderr


@pytest.mark.parametrize("lists", [{}, {"packages.apt": [PRESENT]}], ids=["no list", "a list"])
def test_standard_input_is_never_read(tmp_path, lists):
    # Standard input held open and never written, as a terminal is: the
    # script ends anyway.
    root = checkout(tmp_path / "build" / "suite", lists)
    read_end, write_end = os.pipe()
    try:
        proc, _ = run(root, tmp_path, stdin=read_end)
    finally:
        os.close(read_end)
        os.close(write_end)
    assert proc.returncode == (0 if lists else 1)
