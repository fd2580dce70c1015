# The modules never choose a matplotlib back end; the tests run on Agg.
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import pytest  # noqa: E402


@pytest.fixture(autouse=True)
def _close_figures(tmp_path, monkeypatch):
    # Files the tests write (PNGs, logs) land in a directory of their own.
    monkeypatch.chdir(tmp_path)
    plt.close("all")
    yield
    plt.close("all")
