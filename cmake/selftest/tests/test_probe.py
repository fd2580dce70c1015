import sys

import _suite_probe


def test_module_loads_in_debian_interpreter():
    assert _suite_probe.add(2, 3) == 5
    assert _suite_probe.interpreter() == sys.executable
    assert sys.executable.startswith("/usr/bin/python3")
