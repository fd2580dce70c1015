# Tests left out of a cross-build's test run (the aarch64 build, whose tests
# run under qemu-user): each line names a suite, the GoogleTest patterns it
# leaves out and why. add_gtest_suite does not register these tests at all.
#
# qemu-user runs one foreign program; a process it starts with exec runs on the
# host's kernel as it is, so an aarch64 program cannot exec another aarch64
# program (without binfmt_misc, which a build does not set up). Tests that
# start a program of the build do so through suite_test_program's scripts,
# which run it under the emulator; GoogleTest's "threadsafe" death tests
# re-execute the test program itself by its own path, so they cannot run.
macro(suite_emulator_exclude suite reason)
  list(APPEND SUITE_EMULATOR_EXCLUDE_${suite} ${ARGN})
endmacro()

# Death tests (the "threadsafe" style re-executes the test program).
suite_emulator_exclude(hxruntime_test "death test" "RuntimeExit.*")
suite_emulator_exclude(hxvideo_test "death tests" "VpuDecoderDeathTest.*" "VpuEncoderDeathTest.*")
suite_emulator_exclude(gemmgauge_test "death tests" "GemmGaugeDeath.*")
suite_emulator_exclude(sdmap2p_copytest_test "death test" "CopyTestOptions.HelpAndBadOptionsEndTheProcess")
suite_emulator_exclude(vidrig_jpeg_tests "death test" "VidrigDispatch.NoArgumentsEndTheProcess")
suite_emulator_exclude(vidrig_jpeg_tests "death tests" "JpegFileOpen.*")

# Preloads an aarch64 library into the program it starts: the host's shell and
# emulator in between refuse it on standard error, which the test reads.
suite_emulator_exclude(bandwidth_stress_test "aarch64 LD_PRELOAD" "StressJobStart.*")
suite_emulator_exclude(vidrig_video_program_tests "aarch64 LD_PRELOAD" "VideoProgram.AThreadThatCannotStartEndsTheRun"
                       "VideoProgram.MemoryThatRunsOutEndsTheRunWithALine"
                       "VideoProgram.AnAllocationTheCodecLosesFailsTheRun")
suite_emulator_exclude(osfaults_test "aarch64 LD_PRELOAD" "AllocFault.*")
suite_emulator_exclude(vidrig_jpeg_tests "aarch64 LD_PRELOAD" "JpegOutOfMemory.*")
suite_emulator_exclude(codecmill_run_tests "aarch64 LD_PRELOAD" "CodecmillRun.ThreadsAndMemoryThatCannotBeHadEndTheRun")
suite_emulator_exclude(physpoke_tests "aarch64 LD_PRELOAD" "Physpoke.ImageDriverNeedsNoMemoryOfItsOwn")

# Runs the program under an address-space limit the emulator cannot start in.
suite_emulator_exclude(vidrig_jpeg_tests "address-space limit" "JpegThreads.ThreadThatCannotStartEndsTheRun")

# Work sized for a native CPU: emulated it takes minutes, beyond any sensible
# timeout (the same code runs on shorter inputs in the other tests).
suite_emulator_exclude(tensorrate_test "full-length FMA chains" "Tensorrate.DefaultModeLaunchesTheLongChains")
suite_emulator_exclude(vidrig_video_tests "every mode with several channels of software codecs"
                       "VideoChannels.FourModesSeveralChannelsEach")
suite_emulator_exclude(codecmill_run_tests "eight decoders and a slow HEVC encoder, three runs"
                       "CodecmillRun.TheLastPictureReachesTheEncoderWithSeveralDecoders")
# Starts physpoke_image with random options for 60 s and wants at least 50
# runs: an emulated start takes one to two seconds on a busy machine.
suite_emulator_exclude(physpoke_tests "fifty program starts in a minute" "Physpoke.RandomArgumentVectorsEndWithAStatus")
