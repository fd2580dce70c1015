"""CsrMap construction and name-based access, each against a plain-Python floor
measured in the same run (best of several rounds, so background load counts
least)."""
import time

import csrmap
import eyeboard
from eye.register import Register

ROUNDS = 15


def best(fn, inner):
    times = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        times.append((time.perf_counter() - t0) / inner)
    return min(times)


def main():
    # floor: the same 1,421 Register objects (the map's addresses and masks)
    # and two dictionary inserts each, in plain Python
    ref = csrmap.CsrMap()
    items = [(r.address, r.mask, k, m) for (k, r), m in zip(ref.reg_dict.items(), ref.reg_dict_m)]
    assert len(items) == 1421

    def floor():
        d1, d2 = {}, {}
        for address, mask, k1, k2 in items:
            reg = Register(address, mask)
            d1[k1] = reg
            d2[k2] = reg

    build = best(csrmap.CsrMap, 10)
    base = best(floor, 10)
    ratio = build / base
    print("CsrMap() construction      %8.3f ms" % (build * 1e3))
    print("floor: 1,421 Register + 2 dict inserts each %8.3f ms" % (base * 1e3))
    print("ratio construction/floor   %8.2f  (target <= 1.5) %s" % (ratio, "OK" if ratio <= 1.5 else "ABOVE TARGET"))

    board = eyeboard.Board()
    board.tracing = False
    c = csrmap.CsrMap()
    c.bind(board)
    agr, asr = c.agr, c.asr
    name = "LANE0_RX_STAT_STAT_CNT_3_STAT_CNT_3"
    wname = "LANE0_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL"
    n = 2000
    t_agr = best(lambda: [agr(name) for _ in range(n)], 1) / n
    t_asr = best(lambda: [asr(wname, 0x55) for _ in range(n)], 1) / n
    rd = board.readreg
    t_bare = best(lambda: [rd(0x110c) for _ in range(n)], 1) / n
    print("agr (one field read)       %8.3f us" % (t_agr * 1e6))
    print("asr (one field write)      %8.3f us" % (t_asr * 1e6))
    print("bare board.readreg call    %8.3f us" % (t_bare * 1e6))
    print("ratio agr/bare             %8.1f" % (t_agr / t_bare))
    print("ratio asr/bare             %8.1f  (read and write of the word)" % (t_asr / t_bare))


if __name__ == "__main__":
    main()
