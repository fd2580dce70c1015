"""Receiver bring-up on the PHY model: planted duty-cycle thresholds, IQ
position and slicer levels, found by t24_scope_init; then the exit."""
import csrmap
import phymodel
import t24_Vistra_0v3 as tv

model = phymodel.PhyModel(gates=True)
model.set_inputs(0, rate=0, dfe_bypass=0)
model.plant_dac_threshold(0, 18, 237)
model.plant_dac_threshold(0, 17, 275)
model.plant_iqc_index(0, 40)
model.set_eye(0, centre=32.0)
model.plant_alignment(0, depth=3, offset=1)  # the correlator's bit is two unit intervals on
model.plant_slicer(0, 33, zero_1x=250, zero_0x=262)
model.plant_slicer(0, 34, zero_1x=245, zero_0x=270, half_opening=37, sigma=5)
board = model.board()
regfile = csrmap.CsrMap()
regfile.bind(board)
regfile.asr("RAWLANE0_FSM_FSM_OVRD_CTL", 0x0123)

scope = tv.t24_Vistra(regfile)  # debug on: bring-up prints each result
board.clear_trace()
scope.t24_scope_init()
print("planted: DCC 237/275, IQ position 40, slicer zeros even 250/262, odd 245/270")
print("stored: iqc_code %d, phs_code %d, patterns %s, slicer codes even %d/%d, odd %d/%d (%d board accesses)" % (
    scope.iqc_code, scope.phs_code, list(scope.pttrn_list), scope.cal_slc_evn_1x_code, scope.cal_slc_evn_0x_code,
    scope.cal_slc_odd_1x_code, scope.cal_slc_odd_0x_code, len(board.trace)))
scope.t24_exit_scope()
print("exit: FSM override restored to 0x%04x" % regfile.agr("RAWLANE0_FSM_FSM_OVRD_CTL"))
