"""codecmill's Y4M encode on the FFmpeg back end at a width that is no
multiple of 32 (854x480), against a reference run alternately with it: the
ffmpeg tool on the same file with the same libx264 settings (preset faster, one
thread, no B-frames, CRF 23, high profile, a key picture every 250), and, when
CODECMILL_BENCH_BASELINE names another build's codecmill, that one. The figure
is the median over the alternating pairs of the CPU time (user plus system);
the pairs' quartiles of the ratio and the page faults of both sides are
printed beside it."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchlib  # noqa: E402

MILL = sys.argv[1]
BASELINE = os.environ.get("CODECMILL_BENCH_BASELINE", "")
PAIRS = int(os.environ.get("CODECMILL_BENCH_ROUNDS", "7"))
FRAMES = 150
SIZE = "854x480"
SAME_SETTINGS = ["-preset", "faster", "-rcm", "crf", "-rcv", "23", "-p", "high", "-g", "250"]


def mill_job(binary, clip, work):
    return [binary, "-i", clip, "-c:v", "h264_qvenc", "-l", "1000000", "-csvchl", os.path.join(work, "chl.csv"),
            "-csvall", os.path.join(work, "all.csv")] + SAME_SETTINGS


def compare(label, new, reference_name, reference, at_most=None):
    """Runs `new` and `reference` in PAIRS alternating pairs; prints the median
    CPU time of each beside the other."""
    runs = {"new": [], "ref": []}
    for r in range(PAIRS):
        order = (("new", new), ("ref", reference))
        for name, cmd in (order if r % 2 == 0 else order[::-1]):
            _, cpu, faults = benchlib.run_measured([cmd])
            runs[name].append((cpu, faults))
    ratios = sorted(n[0] / f[0] for n, f in zip(runs["new"], runs["ref"]))
    new_cpu = statistics.median(c for c, _ in runs["new"])
    ref_cpu = statistics.median(c for c, _ in runs["ref"])
    # A figure where more is better: pictures per CPU second.
    benchlib.report(label, FRAMES / new_cpu, reference_name, FRAMES / ref_cpu, "pictures/CPU s",
                    at_least=None if at_most is None else 1 / at_most)
    quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
    print("  cpu s (median of %d pairs): codecmill %.2f, %s %.2f; cpu ratio per pair: median %.3f, IQR %.3f-%.3f"
          % (PAIRS, new_cpu, reference_name, ref_cpu, statistics.median(ratios), quartiles[0], quartiles[2]))
    print("  page faults (median): codecmill %d, %s %d" % (statistics.median(f for _, f in runs["new"]),
                                                         reference_name,
                                                         statistics.median(f for _, f in runs["ref"])), flush=True)


def main():
    work = tempfile.mkdtemp(prefix="codecmill_y4m_bench_")
    try:
        clip = os.path.join(work, "bench.y4m")
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=%s:rate=25" % SIZE, "-frames:v", str(FRAMES), "-pix_fmt", "yuv420p", clip],
                       check=True)
        print("codecmill: %d Y4M pictures of %s encoded (H.264), median of %d alternating pairs"
              % (FRAMES, SIZE, PAIRS), flush=True)
        ffjob = ["ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1", "-i", clip, "-c:v", "libx264",
                 "-preset", "faster", "-threads", "1", "-bf", "0", "-f", "null", "-"]
        compare("codecmill_y4m_encode", mill_job(MILL, clip, work), "ffmpeg", ffjob)
        if BASELINE:
            compare("codecmill_y4m_encode_vs_baseline", mill_job(MILL, clip, work), "baseline codecmill",
                    mill_job(BASELINE, clip, work), at_most=1.05)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
