# Tests left out of a cross-build's test run (the aarch64 build, whose tests
# run under qemu-user): each line names a suite, the GoogleTest patterns it
# leaves out and why. add_gtest_suite does not register these tests at all.
#
# qemu-user runs one foreign program; a process it starts with exec runs on the
# host's kernel as it is, so an aarch64 program cannot start another aarch64
# program (without binfmt_misc, which a build does not set up). GoogleTest's
# "threadsafe" death tests re-execute the test program itself, so they cannot
# run either.
macro(suite_emulator_exclude suite reason)
  list(APPEND SUITE_EMULATOR_EXCLUDE_${suite} ${ARGN})
endmacro()

# Death tests (the "threadsafe" style re-executes the test program).
suite_emulator_exclude(hxruntime_test "death test" "RuntimeExit.*")
suite_emulator_exclude(hxvideo_test "death test" "VpuDecoderDeathTest.*")
suite_emulator_exclude(gemmgauge_test "death tests" "GemmGaugeDeath.*")
suite_emulator_exclude(sdmap2p_copytest_test "death test" "CopyTestOptions.HelpAndBadOptionsEndTheProcess")

# Tests that start an aarch64 program of the build as a child process.
suite_emulator_exclude(sdmap2p_layer_test "starts the import and host helpers" "CrossProcessTest.*")
suite_emulator_exclude(sdmap2p_copytest_test "starts sdmap2p_server"
                       "ServerTest.*" "RemoteTest.*" "CrossHostTest.CopyLandsInTheServerHostsMemory"
                       "CrossHostTest.HalvoImportNeedsThePeersBase")
suite_emulator_exclude(bandwidth_stress_test "starts linkstorm and netstorm" "*")
suite_emulator_exclude(vidrig_jpeg_tests "starts vidrig" "JpegDecode.NoOptionsDecodesTestJpegOnceAndWritesNothing"
                       "JpegDecode.ProgramEndings" "JpegDecode.HelpListsEveryOption" "JpegEncode.NamesAndTags"
                       "JpegEncode.FailedCallsAbortWithTheGuardsReport" "JpegEncodeHelp.*"
                       "VidrigDispatch.ProgramRunsTheChosenTool")
suite_emulator_exclude(vidrig_video_program_tests "starts vidrig" "*")
suite_emulator_exclude(physpoke_tests "starts physpoke and physpoke_image" "Physpoke.ImageDriverRunsTheOptionsOnAFile"
                       "Physpoke.AccessPastTheImageIsRefusedBeforeMapping" "Physpoke.RandomArgumentVectorsEndWithAStatus"
                       "PhyspokeProgram.*")

# Work sized for a native CPU: emulated it takes minutes, beyond any sensible
# timeout (the same code runs on shorter inputs in the other tests).
suite_emulator_exclude(tensorrate_test "full-length FMA chains" "Tensorrate.DefaultModeLaunchesTheLongChains")
suite_emulator_exclude(vidrig_video_tests "every mode with several channels of software codecs"
                       "VideoChannels.FourModesSeveralChannelsEach")
