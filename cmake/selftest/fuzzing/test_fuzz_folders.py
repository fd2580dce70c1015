"""cmake/Fuzzing.cmake's suite_add_fuzz_folders in a small checkout: which
<folder>/fuzz and <folder>/<sub>/fuzz folders it adds, wherever the checkout
lies. The checkout names no language, so no compiler is needed; its fuzz
folders only name themselves in the list the run script reads."""
import os
import pathlib
import shutil
import subprocess

import pytest

FUZZING = pathlib.Path(__file__).resolve().parents[2] / "Fuzzing.cmake"

TOP = """cmake_minimum_required(VERSION 3.25)
project(fuzzfolders NONE)
# Fuzzing.cmake asks for clang; this checkout compiles nothing.
set(CMAKE_C_COMPILER_ID Clang)
set(CMAKE_CXX_COMPILER_ID Clang)
include(cmake/Fuzzing.cmake)
suite_add_fuzz_folders()
"""


def checkout(root, folders):
    """A checkout at `root` whose fuzz folders (relative paths) each put
    their own path in the fuzz target list."""
    (root / "cmake").mkdir(parents=True)
    shutil.copy(FUZZING, root / "cmake" / "Fuzzing.cmake")
    (root / "CMakeLists.txt").write_text(TOP)
    for rel in folders:
        (root / rel).mkdir(parents=True)
        (root / rel / "CMakeLists.txt").write_text(
            'set_property(GLOBAL APPEND PROPERTY SUITE_FUZZ_LIST "%s")\n' % rel)
    return root


@pytest.mark.parametrize("parent", ["builds/x", "build", "build-fuzz", "plain"],
                         ids=["under builds", "under build", "under build-fuzz", "elsewhere"])
def test_fuzz_folders_of_a_checkout_under_a_build_folder_are_added(tmp_path, parent):
    root = checkout(tmp_path / parent / "suite", [
        "tool/fuzz", "group/part/fuzz",
        # The checkout's own build folders hold no fuzz folder of the suite.
        "build/tool/fuzz", "build-fuzz/tool/fuzz", "builds/tool/fuzz",
    ])
    out = tmp_path / "out"
    proc = subprocess.run(["cmake", "-S", str(root), "-B", str(out)], capture_output=True, text=True,
                          env=dict(os.environ, CMAKE_GENERATOR="Unix Makefiles"), timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert (out / "fuzz-targets.txt").read_text().split() == ["group/part/fuzz", "tool/fuzz"]
