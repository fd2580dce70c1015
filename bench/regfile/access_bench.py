"""CsrMap construction and name-based access, each against a plain-Python floor
measured in the same run (best of several rounds, so background load counts
least)."""
import csrmap
import eyeboard
from benchlib import best_of, report
from eye.register import Register

ROUNDS = 15


def best(fn, inner):
    return best_of(fn, ROUNDS, inner)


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
    report("CsrMap() construction", build * 1e3, "floor: 1,421 Register + 2 dict inserts each", base * 1e3, "ms",
           at_most=1.5)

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
    report("agr (one field read)", t_agr * 1e6, "bare board.readreg call", t_bare * 1e6, "us")
    report("asr (one field write: read and write of the word)", t_asr * 1e6, "bare board.readreg call",
           t_bare * 1e6, "us")


if __name__ == "__main__":
    main()
