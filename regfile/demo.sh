#!/usr/bin/env bash
# regfile/demo.sh <build-dir>: the register file on the simulated PHY board.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 - <<'PY'
import csrmap
import eyeboard

board = eyeboard.Board()
regs = csrmap.CsrMap(log=True, logfile="demo.log")
print("built-in map: %d names in reg_dict, %d in reg_dict_m" % (len(regs.reg_dict), len(regs.reg_dict_m)))
regs.bind(board)
print("SC1_LD_VAL after reset:", hex(regs.agr("LANE0_RX_STAT_LD_VAL_1_SC1_LD_VAL")))
regs.asr("LANE0.RX_STAT_LD_VAL_1.SC1_START", 1)
print("word 0x1100 after setting SC1_START:", hex(board.peek(0x1100)))
regs.delayed_write = 1
regs.asr("LANE0_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL", 0x55)
regs.asr("LANE0_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL", 3)
regs.flush()
regs.delayed_write = 0
regs.agr("NOSUCH")
print("board trace:")
for kind, address, data in board.trace:
    print("  %s 0x%04x 0x%04x" % (kind, address, data))
import logging
logging.getLogger().handlers[0].flush()
print("access log (demo_reg.log):")
print("".join("  " + line for line in open("demo_reg.log")), end="")
PY
