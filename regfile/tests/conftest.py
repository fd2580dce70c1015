import logging

import pytest


@pytest.fixture(autouse=True)
def _restore_root_logger():
    """The access log takes over the root logger; give it back after each test."""
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    yield
    for h in root.handlers[:]:
        if h not in handlers:
            root.removeHandler(h)
            h.close()
    for h in handlers:
        if h not in root.handlers:
            root.addHandler(h)
    root.setLevel(level)


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


class Driver:
    """A board driver that records its calls."""

    def __init__(self, words=None):
        self.words = dict(words or {})
        self.calls = []

    def writereg(self, address, data):
        self.calls.append(("W", address, data))
        self.words[address] = data

    def readreg(self, address):
        self.calls.append(("R", address))
        return self.words.get(address, 0)

    def wr(self, address, data):
        self.calls.append(("wr", address, data))

    def rd(self, address):
        self.calls.append(("rd", address))
        return 0x55


@pytest.fixture
def driver():
    return Driver()
