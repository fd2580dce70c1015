"""codecmill against the ffmpeg tool on the same generated clip, in the same run.

The encoder settings of both sides are the same: libx264 preset faster, one
thread, no B-frames, and the ffmpeg tool's own libx264 defaults (CRF 23, high
profile, a key frame every 250 pictures), which codecmill is given as -rcm crf
-rcv 23 -p high -g 250. The figure is the wall time of the whole job; the user
plus system CPU time of both sides is printed beside it."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchlib  # noqa: E402

MILL = sys.argv[1]
ROUNDS = int(os.environ.get("CODECMILL_BENCH_ROUNDS", "3"))
FRAMES = 150
SIZE = "1280x720"
SAME_SETTINGS = ["-preset", "faster", "-rcm", "crf", "-rcv", "23", "-p", "high", "-g", "250"]


def main():
    work = tempfile.mkdtemp(prefix="codecmill_bench_")
    try:
        clip = os.path.join(work, "bench.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=%s:rate=25" % SIZE, "-frames:v", str(FRAMES), "-pix_fmt", "yuv420p", "-c:v",
                        "libx264", "-preset", "veryfast", "-crf", "20", "-bf", "0", "-threads", "1", clip],
                       check=True)
        ffjob = ["ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1", "-i", clip, "-c:v", "libx264",
                 "-preset", "faster", "-threads", "1", "-bf", "0", "-f", "null", "-"]
        print("codecmill: %d pictures of %s, decode and re-encode (H.264), best of %d alternating runs"
              % (FRAMES, SIZE, ROUNDS), flush=True)
        for n in (1, 2, 4, 8):
            mill = [MILL, "-i", clip, "-decoder_rp", str(n), "-c:v", "h264_qvenc", "-encoder_rp", str(n), "-l",
                    "1000000", "-csvchl", os.path.join(work, "chl.csv"), "-csvall", os.path.join(work, "all.csv")]
            mill += SAME_SETTINGS
            best = {"mill": (float("inf"), 0.0), "ffmpeg": (float("inf"), 0.0)}
            for r in range(ROUNDS):
                order = (("mill", [mill]), ("ffmpeg", [ffjob] * n))
                for name, cmds in (order if r % 2 == 0 else order[::-1]):
                    wall, cpu, _ = benchlib.run_measured(cmds)
                    if wall < best[name][0]:
                        best[name] = (wall, cpu)
            (mw, mc), (fw, fc) = best["mill"], best["ffmpeg"]
            label = "codecmill_1dec_1enc" if n == 1 else "codecmill_%dch" % n
            reference = "ffmpeg" if n == 1 else "%d parallel ffmpeg" % n
            # A rate: pictures per second over all channels.
            benchlib.report(label, n * FRAMES / mw, reference, n * FRAMES / fw, "pictures/s",
                            at_least=0.95 if n == 1 else 1.0)
            print("  cpu s: codecmill %.2f, %s %.2f (ratio %.3f)" % (mc, reference, fc, fc / mc if mc else 0),
                  flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
