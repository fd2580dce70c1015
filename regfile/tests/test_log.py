import logging
import os
import re

import pytest

import csrmap
from conftest import Driver


def log_files():
    return sorted(os.listdir("logs"))


def test_default_log_file(in_tmp):
    c = csrmap.CsrMap(log=True)
    assert c.log is True
    assert c.logger is logging.getLogger()
    files = log_files()
    assert len(files) == 1
    m = re.fullmatch(r"(\d{8}-\d{6}\.\d{6})_(\d+)_regfile\.log", files[0])
    assert m and m.group(2) == str(id(c))
    assert os.path.getsize(os.path.join("logs", files[0])) == 0
    root = logging.getLogger()
    assert root.level == logging.DEBUG and len(root.handlers) == 1
    h = root.handlers[0]
    assert isinstance(h, logging.FileHandler)
    assert h.formatter._fmt == "%(message)s" and h.formatter.datefmt == "%Y%m%d-%H%M%S.%f"


def test_log_lines(in_tmp):
    d = Driver({0x1100: 0x40})
    c = csrmap.CsrMap(log=True, logfile="run.log")
    c.bind(d)
    c.readreg(0x1100)
    c.writereg(0x1100, 0x8040)
    c.asr("LANE0.RX_STAT_LD_VAL_1.SC1_START", 0)
    c.agr("LANE0_RX_STAT_LD_VAL_1_SC1_START")
    c.asr("NOSUCH", 1)
    c.agr("NOSUCH")
    c.shaddow_read = True
    c.readreg(0x1100)  # shadow hit: no line
    c.shaddow_read = False
    c.delayed_write = True
    c.writereg(0x1101, 0xABC)  # queued: no line
    c.flush()  # no line
    logging.getLogger().handlers[0].flush()
    with open("run_reg.log") as f:
        assert f.read() == ("R:1100:40\nW:1100:8040\n"
                            "asr:LANE0.RX_STAT_LD_VAL_1.SC1_START\nR:1100:8040\nW:1100:40\n"
                            "agr:LANE0_RX_STAT_LD_VAL_1_SC1_START\nR:1100:40\n")
    assert os.path.isdir("logs") and log_files() == []


@pytest.mark.parametrize("logfile,name", [("run.log", "run_reg.log"), ("dir/run", "dir/run_reg"),
                                          ("x.tar.gz", "x.tar_reg.gz"), (".hidden", ".hidden_reg"),
                                          ("a.b/c", "a.b/c_reg")])
def test_log_file_names(in_tmp, logfile, name):
    os.makedirs("dir", exist_ok=True)
    os.makedirs("a.b", exist_ok=True)
    csrmap.CsrMap(log=True, logfile=logfile)
    assert os.path.exists(name)


def test_empty_logfile_uses_default(in_tmp):
    csrmap.CsrMap(log=True, logfile="")
    assert len(log_files()) == 1


def test_existing_logs_left_alone_and_file_appended(in_tmp):
    os.mkdir("logs")
    with open("logs/keep", "w") as f:
        f.write("x")
    with open("run_reg.log", "w") as f:
        f.write("old\n")
    c = csrmap.CsrMap(log=1, logfile="run.log")
    c.logger.info("new")
    logging.getLogger().handlers[0].flush()
    assert open("run_reg.log").read() == "old\nnew\n"
    assert log_files() == ["keep"]


def test_root_logger_takeover(in_tmp):
    root = logging.getLogger()
    mine = logging.StreamHandler()
    root.addHandler(mine)
    a = csrmap.CsrMap(log=True)
    assert mine not in root.handlers
    b = csrmap.CsrMap(log=True)
    assert len(log_files()) == 2 and len(root.handlers) == 1
    d = Driver()
    a.bind(d)
    a.writereg(1, 2)
    b.bind(d)
    b.writereg(3, 4)
    root.handlers[0].flush()
    first, second = log_files()
    texts = {n: open(os.path.join("logs", n)).read() for n in (first, second)}
    bname = [n for n in texts if n.split("_")[1] == str(id(b))][0]
    assert texts[bname] == "W:1:2\nW:3:4\n"


def test_log_set_up_failures(in_tmp):
    root = logging.getLogger()
    mine = logging.StreamHandler()
    root.addHandler(mine)
    root.setLevel(logging.WARNING)
    with pytest.raises(FileNotFoundError):
        csrmap.CsrMap(log=True, logfile="nodir/run.log")
    assert root.handlers == [] and root.level == logging.DEBUG
    os.rmdir("logs")
    open("logs", "w").close()
    with pytest.raises(NotADirectoryError):
        csrmap.CsrMap(log=True)


def test_logged_access_without_logger(in_tmp):
    d = Driver()
    c = csrmap.CsrMap()
    c.bind(d)
    c.log = True
    with pytest.raises(AttributeError, match="^Error : 'logger' is not known$"):
        c.writereg(1, 2)
    assert d.calls == [("W", 1, 2)]


def test_private_log_set_up_is_reachable(in_tmp):
    c = csrmap.CsrMap()
    assert c._CsrMap__initLogging("x.log") is None
    assert c.logger is logging.getLogger() and os.path.exists("x_reg.log")
