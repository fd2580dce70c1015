import datetime
import io
import os
import re
import sys

import pytest

import runjournal
from runjournal import RunJournal

STAMP = r"\d\d:\d\d:\d\d\.\d{6}"
END = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}"
ELAPSED = r"(\d+ days?, )?\d+:\d\d:\d\d(\.\d{6})?"


@pytest.fixture
def scan(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "argv", ["/home/user/tests/scan.py"])
    return tmp_path


def read(path):
    with open(path) as f:
        return f.read()


def test_default_log_name_and_header(scan):
    j = RunJournal()
    assert os.path.isdir("logs")
    assert re.fullmatch(r"\d{8}-\d{6}\.\d{6}_scan\.log", j.logname)
    assert j.logname == j.init_timestamp_str + "_scan.log"
    assert j.init_timestamp_str == j.init_timestamp.strftime("%Y%m%d-%H%M%S.%f")
    assert isinstance(j.init_timestamp, datetime.datetime)
    assert j.script_name == "scan"
    assert j.stdout is sys.stdout
    with j:
        pass
    assert os.listdir("logs") == [j.logname]
    text = read(os.path.join("logs", j.logname))
    lines = text.split("\n")
    assert lines[0] == "scan"
    assert lines[1] == str(j.init_timestamp)


def test_log_layout_and_console(scan, capsys):
    j = RunJournal("run.log")
    assert not hasattr(j, "logname")
    with j as target:
        assert target is None
        assert sys.stdout is j
        print("first line")
        print("a\nb")
        j.write("tail without newline")
    assert sys.stdout is j.stdout
    assert capsys.readouterr().out == "first line\na\nb\ntail without newline"
    text = read("run.log")
    m = re.fullmatch(
        rf"scan\n(?P<start>.+)\n"
        rf"first line\n(?P<s1>{STAMP})>\t"
        rf"a\n(?P<s2>{STAMP})>\tb\n(?P<s3>{STAMP})>\t"
        rf"tail without newline"
        rf"\n\n(?P<end>{END})\n(?P<elapsed>{ELAPSED})\n",
        text,
    )
    assert m, text
    assert m["start"] == str(j.init_timestamp)
    assert m["end"] == j.exit_timestamp_str
    assert re.fullmatch(END, j.exit_timestamp_str)
    assert isinstance(j.exit_timestamp, datetime.datetime)


def test_write_rules(scan):
    console = io.StringIO()
    j = RunJournal("w.log")
    j.stdout = console
    assert j.write("plain") is None
    j.write("\n")
    j.write("x\ny\n")
    assert j.flush() is None
    text = read("w.log")
    body = text.split("\n", 2)[2]
    assert re.fullmatch(rf"plain\n{STAMP}>\tx\n({STAMP})>\ty\n\1>\t", body), body
    assert console.getvalue() == "plain\nx\ny\n"
    with pytest.raises(TypeError):
        j.write(b"bytes")
    j.__exit__(None, None, None)


def test_exception_is_journalled_and_passes_through(scan):
    before = sys.stdout
    with pytest.raises(ZeroDivisionError):
        with RunJournal("err.log"):
            print("about to fail")
            1 / 0
    assert sys.stdout is before
    text = read("err.log")
    tb = text.index("Traceback (most recent call last):\n")
    assert text.index("about to fail") < tb
    m = re.search(rf"ZeroDivisionError: division by zero\n\n\n({END})\n({ELAPSED})\n\Z", text)
    assert m, text
    assert "1 / 0" in text[tb:]


def test_normal_exit_has_no_traceback(scan):
    before = sys.stdout
    with RunJournal("ok.log"):
        print("fine")
    assert sys.stdout is before
    assert "Traceback" not in read("ok.log")


def test_appending_keeps_both_runs(scan):
    for word in ("one", "two"):
        with RunJournal("twice.log"):
            print(word)
    text = read("twice.log")
    assert text.count("scan\n") == 2
    assert text.index("one") < text.index("two")


def test_missing_directory_is_created(scan):
    with RunJournal(os.path.join("deep", "er", "j.log")):
        print("x")
    assert os.path.isfile(os.path.join("deep", "er", "j.log"))


def test_logs_as_a_plain_file_makes_the_constructor_raise(scan):
    with open("logs", "w") as f:
        f.write("not a directory")
    before = sys.stdout
    with pytest.raises(OSError):
        RunJournal()
    assert sys.stdout is before


@pytest.mark.parametrize(
    "argv0, name",
    [("scan.py", "scan"), ("./scan.py", "scan"), ("C:\\tests\\scan.py", "scan"), ("my.scan.py", "my")],
)
def test_script_name(scan, monkeypatch, argv0, name):
    monkeypatch.setattr(sys, "argv", [argv0])
    j = RunJournal("n.log")
    assert j.script_name == name
    j.__exit__(None, None, None)


def test_second_exit_fails_on_the_closed_file(scan):
    j = RunJournal("c.log")
    with j:
        pass
    with pytest.raises(ValueError):
        j.__exit__(None, None, None)
    assert sys.stdout is j.stdout


class _ShiftedClock(datetime.datetime):
    """Local time that starts on a whole second and then falls back an hour."""

    readings = []

    @classmethod
    def now(cls, tz=None):
        return cls.readings.pop(0) if cls.readings else datetime.datetime(2026, 10, 25, 2, 0, 0, 5)


def test_elapsed_time_survives_a_clock_change(scan, monkeypatch):
    _ShiftedClock.readings = [datetime.datetime(2026, 10, 25, 2, 59, 59)]
    monkeypatch.setattr(datetime, "datetime", _ShiftedClock)
    j = RunJournal("dst.log")
    with j:
        pass
    text = read("dst.log")
    lines = text.split("\n")
    # A start on a whole second has no fraction; the end line always has six digits.
    assert lines[1] == "2026-10-25 02:59:59"
    assert lines[-3] == "2026-10-25 02:00:00.000005"
    # Wall time went back an hour; the elapsed time did not.
    assert re.fullmatch(r"0:00:0\d(\.\d{6})?", lines[-2]), lines[-2]


def test_module_exports_the_class():
    assert runjournal.RunJournal is RunJournal
    assert RunJournal.__module__ == "runjournal"


def test_logs_made_meanwhile_by_another_script_is_no_error(scan, monkeypatch):
    # Another script starting at the same moment creates "logs" between the
    # journal's look and its mkdir.
    os.mkdir("logs")
    with monkeypatch.context() as m:
        m.setattr(os.path, "exists", lambda path: False)
        j = RunJournal()
    j.__exit__(None, None, None)
    assert os.listdir("logs") == [j.logname]
