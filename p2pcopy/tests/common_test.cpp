// Device table, keys, versions, page sizes, links and memory sizes.
#include <errno.h>

#include "sim_fixture.h"
#include "testkit/capture.h"

using namespace sdmatest;
using quillsim::Simulator;

namespace {

// Init sorts the device table by PCI location text, so 0000:09:00.0 (node 2, gpu_id 1002, drm_id
// 129) moves ahead of 0000:0a:00.0, and card 0 then selects that first entry.
TEST_F(SimTest, InitBuildsTableSortedByLocation) {
  // Node 1 sits at 0a, node 2 at 09: the table puts the 09 device first.
  cfg.topo.gpus[0].location = "0000:0a:00.0";
  cfg.topo.gpus[1].location = "0000:09:00.0";
  start_and_init();
  ASSERT_EQ(qv_nums, 2);
  EXPECT_STREQ(qv_device[0].location, "0000:09:00.0");
  EXPECT_EQ(qv_device[0].node, 2u);
  EXPECT_EQ(qv_device[0].gpu_id, 1002u);
  EXPECT_EQ(qv_device[1].node, 1u);
  EXPECT_GE(qv_device[0].fd, 0);
  EXPECT_EQ(card_id, 0);
  EXPECT_EQ(gpu_id, 1002u);
  EXPECT_EQ(drm_id, 129u);
  EXPECT_TRUE(logged("After sort: Device[0] soc_name:qv100, gpu_id: 1002, location: 0000:09:00.0, drm_id: 129"));
  EXPECT_TRUE(logged("[common/src/common.cpp:"));
  EXPECT_TRUE(logged("] [info] test init with card:0, gpu_id:1002, drm_id:129\n"));
  EXPECT_TRUE(logged("case running on hw env"));
  EXPECT_TRUE(logged("Host rc snoop supported = 1"));
  // Three total nodes with one CPU node (NUM_CPU reads 1 below) leave two devices.
  EXPECT_TRUE(logged("Get total 3 nodes, get 2 qv devices."));
  EXPECT_EQ(get_gpu_id_by_node_id(1), 1001);
  EXPECT_EQ(get_gpu_id_by_node_id(2), -1);
  EXPECT_EQ(get_gpu_id_by_node_id(-1), -1);
  EXPECT_EQ(get_node_id_by_gpu_id(1001), 1);
  EXPECT_EQ(get_node_id_by_gpu_id(7), -1);
  // The descriptor for gpu 1001 is the one stored at index 1, where the sort placed node 1.
  EXPECT_EQ(get_drm_fd_by_gpu_id(1001), qv_device[1].fd);
}

// When num_cpu_nodes equals num_total_nodes, no GPU node is left. device_info_init then returns -1
// without logging an error, and the device count stays 0.
TEST_F(SimTest, AsManyCpuNodesAsTotalFailsWithoutMessage) {
  start();
  write(QUILL_LAYOUT_PROPERTIES, "num_cpu_nodes 3\nnum_total_nodes 3\nsupport_rc_snoop 1\nplatform_env 0\n");
  ASSERT_EQ(open_quill(&quill_fd), 0);
  EXPECT_EQ(device_info_init(), -1);
  EXPECT_FALSE(logged("[error]"));
  EXPECT_EQ(qv_nums, 0);
}

// With two devices only indices 0 and 1 are valid. A refused index makes test_init unwind, so
// quill_fd is back to -1.
TEST_F(SimTest, CardIdFromEnvironment) {
  start();
  setenv("QUILL_CARD_ID", "3", 1);
  EXPECT_EQ(test_init(), -1);
  EXPECT_TRUE(logged("card id invalidate, must be 0 ~ 1"));
  EXPECT_EQ(quill_fd, -1);
  test_exit();
  // In the default topology the second sorted entry, card 1, is gpu_id 1002.
  setenv("QUILL_CARD_ID", "1", 1);
  ASSERT_EQ(test_init(), 0);
  EXPECT_EQ(card_id, 1);
  EXPECT_EQ(gpu_id, 1002u);
  test_exit();
  // Text a plain conversion would misread as card 1 is refused, not run on card 1.
  struct Case {
    const char* value;
    int card;  // -1: refused
  } cases[] = {{" 1", 1}, {"", 0}, {"0", 0}, {"1abc", -1}, {"4294967297", -1}, {"-1", -1}, {"x", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("QUILL_CARD_ID '") + c.value + "'");
    setenv("QUILL_CARD_ID", c.value, 1);
    if (c.card < 0) {
      EXPECT_EQ(test_init(), -1);
      EXPECT_TRUE(logged(std::string("QUILL_CARD_ID '") + c.value + "' is not a card index"));
      EXPECT_EQ(quill_fd, -1);
    } else {
      ASSERT_EQ(test_init(), 0);
      EXPECT_EQ(card_id, c.card);
    }
    // Each case exits so the next test_init starts with nothing open.
    test_exit();
  }
}

// A failed first render node must leave no descriptor open and none closed twice. A second
// test_exit after a failed init must also close nothing invalid.
TEST_F(SimTest, NoDoubleCloseAfterFailedFirstEntry) {
  start();
  sim->fail_open("/dev/dri/renderD128");  // the first GPU's render node
  EXPECT_NE(test_init(), 0);
  EXPECT_TRUE(logged("[open_drm failed, fd is -1"));
  EXPECT_TRUE(logged("failed to init device info: -1"));
  EXPECT_EQ(sim->bad_closes(), 0u);
  EXPECT_EQ(sim->live_descriptors(), 0u);
  EXPECT_EQ(quill_fd, -1);
  test_exit();
  test_exit();
  EXPECT_EQ(sim->bad_closes(), 0u);
}

// When the second render node fails, the first render node and the driver descriptor are each
// closed exactly once.
TEST_F(SimTest, FailedSecondEntryClosesOnlyTheFirst) {
  start();
  sim->fail_open("/dev/dri/renderD129");
  EXPECT_NE(test_init(), 0);
  EXPECT_EQ(sim->bad_closes(), 0u);
  EXPECT_EQ(sim->live_descriptors(), 0u);
}

// After exit the table pointer is null and the count is zero. A repeated exit is a no-op.
TEST_F(SimTest, ExitAfterInitClosesEverythingOnce) {
  start_and_init();
  EXPECT_EQ(sim->live_descriptors(), 3u);  // driver node and two render nodes
  test_exit();
  EXPECT_EQ(sim->live_descriptors(), 0u);
  test_exit();
  EXPECT_EQ(sim->bad_closes(), 0u);
  EXPECT_EQ(qv_device, nullptr);
  EXPECT_EQ(qv_nums, 0);
}

// The engine lookup stops at the first line whose key begins with num_sdma_engines, so
// num_sdma_engines_x gives 4 rather than the later 2.
TEST_F(SimTest, KeyLookupIsPrefixFirstMatch) {
  start_and_init();
  write(nodes() + "/1/properties",
        "drm_render_minor 128\nisa_major 9\nnum_sdma_engines_x 4\nnum_sdma_engines 2\n"
        "num_sdma_queues_per_engine 8\n");
  uint32_t engines = 0, queues = 0;
  int idx = qv_device[0].node == 1 ? 0 : 1;
  ASSERT_EQ(layout_sysfs_get_sdma_props(idx, &engines, &queues), 0);
  EXPECT_EQ(engines, 4u);
  EXPECT_EQ(queues, 8u);
  uint32_t v = 0;
  EXPECT_EQ(get_field_value_with_path(QUILL_LAYOUT_PROPERTIES, "NUM_CPU", &v), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(get_field_value_with_path(QUILL_LAYOUT_PROPERTIES, "absent_key", &v), -1);
  EXPECT_EQ(get_field_value_with_path("/no/such/file", "x", &v), -1);
  // Index 5 is past the two-entry table, so the call returns -1.
  EXPECT_EQ(layout_sysfs_get_sdma_props(5, &engines, &queues), -1);
  // Once the engine keys are gone from the file, the props read fails and logs the missing key.
  write(nodes() + "/1/properties", "drm_render_minor 128\n");
  EXPECT_EQ(layout_sysfs_get_sdma_props(idx, &engines, &queues), -1);
  EXPECT_TRUE(logged("get num_sdma_engines properties error"));
}

// The 1000-byte word is split into pieces, so the key/value pairs shift and "key" never pairs with
// 7.
TEST_F(SimTest, OverlongWordsAreCut) {
  start();
  write("/tmpprops", std::string(1000, 'k') + " 5\nkey 7\n");
  uint32_t v = 0;
  // The long word is read in 255-byte pieces: the pairs shift, nothing overflows.
  EXPECT_EQ(get_field_value_with_path("/tmpprops", "key", &v), -1);
  // A 600-digit value cannot be read as a single number, so the lookup fails instead of returning
  // something.
  write("/tmpprops", "key " + std::string(600, '9') + "\n");
  EXPECT_EQ(get_field_value_with_path("/tmpprops", "key", &v), -1);
}

// platform_env 1 sets oduna_qemu_env and switches the environment message to qemu.
TEST_F(SimTest, PlatformEnvAndQemuMessage) {
  cfg.topo.platform_env = 1;
  start_and_init();
  EXPECT_EQ(oduna_qemu_env, 1u);
  EXPECT_TRUE(logged("case running on qemu env"));
  // A value that is not numeric makes the check return -1.
  write(QUILL_LAYOUT_PROPERTIES, "platform nope\n");
  uint32_t v = 0;
  EXPECT_EQ(oduna_qemu_env_check(&v), -1);
  write(QUILL_LAYOUT_PROPERTIES, "other 3\nplatform 9\n");
  EXPECT_EQ(oduna_qemu_env_check(&v), 0);  // the file's key, over its length, starts "platform_env"
  EXPECT_EQ(v, 9u);
}

// Only version 1.0 is accepted. Minor 1 fails init, which closes the driver descriptor again.
TEST_F(SimTest, VersionMustBeOneZero) {
  cfg.topo.version_minor = 1;
  start();
  EXPECT_EQ(test_init(), -1);
  EXPECT_TRUE(logged("quill ioctl version 1 not compatible with KMD"));
  EXPECT_TRUE(logged("failed to check ioctl version: -1"));
  EXPECT_EQ(quill_fd, -1);
}

// A failed version request returns -1 and never reaches the compatibility message.
TEST_F(SimTest, VersionRequestFailureIsReturnedSilently) {
  start();
  ASSERT_EQ(open_quill(&quill_fd), 0);
  sim->fail_request(QUILL_IOC_GET_VERSION, 1, EIO);
  EXPECT_EQ(check_ioctl_version(), -1);
  EXPECT_FALSE(logged("not compatible"));
}

// A 4096-byte host page gives a 16384-byte doorbell page, which is four host pages.
TEST_F(SimTest, PageSizes) {
  start_and_init();
  EXPECT_EQ(host_page_size, 4096);
  EXPECT_EQ(doorbell_page_size, 16384);
  EXPECT_TRUE(logged("host pagesize=0x1000."));
}

// A 65536-byte host page gives 131072, which is only two host pages.
TEST_F(SimTest, LargePageSize) {
  cfg.topo.page_size = 65536;
  start_and_init();
  EXPECT_EQ(host_page_size, 65536);
  EXPECT_EQ(doorbell_page_size, 131072);
}

TEST_F(SimTest, LinksDirectAndIndirect) {
  start_and_init();
  // GPUs 0 and 1 are joined by a direct link and also reach each other indirectly. A GPU paired
  // with itself reports 0.
  EXPECT_EQ(gpus_support_qvlink(0, 1), 1);
  EXPECT_EQ(gpus_support_p2p(1, 0), 1);
  EXPECT_EQ(gpus_support_qvlink(0, 0), 0);
  EXPECT_EQ(num_subdirs((nodes() + "/1").c_str(), ""), 6);  // 3 files, 2 link dirs and properties
  EXPECT_EQ(num_subdirs((nodes() + "/1").c_str(), "direct"), 1);
  // A directory that does not exist counts as zero entries rather than an error.
  EXPECT_EQ(num_subdirs("/nowhere", ""), 0);
}

// A link whose properties lack a "to" key is skipped. Adding "to 2" makes the same link count.
TEST_F(SimTest, LinkWithoutToKeyIsSkipped) {
  cfg.topo.gpus[0].direct_links = {};
  start_and_init();
  int i = qv_device[0].node == 1 ? 0 : 1;
  std::string dir = sim->root() + nodes() + "/1/direct_links/7";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  write(nodes() + "/1/direct_links/7/properties", "type 11\nfrom 1\n");
  EXPECT_EQ(gpus_support_qvlink(i, 1 - i), 0);
  write(nodes() + "/1/direct_links/7/properties", "type 11\nfrom 1\nto 2\n");
  EXPECT_EQ(gpus_support_qvlink(i, 1 - i), 1);
}

// Without the indirect_links directory the p2p check returns 0 and logs the path with its trailing
// slash.
TEST_F(SimTest, MissingLinkDirectoryLogs) {
  start_and_init();
  ASSERT_EQ(system(("rm -rf " + sim->root() + nodes() + "/1/indirect_links").c_str()), 0);
  int i = qv_device[0].node == 1 ? 0 : 1;
  EXPECT_EQ(gpus_support_p2p(i, 1 - i), 0);
  EXPECT_TRUE(logged("open " + nodes() + "/1/indirect_links/ failed"));
}

// The visible size 16 MiB + 12345 bytes rounds down to 16 MiB. The 48 MiB total is already whole
// and is logged in MB.
TEST_F(SimTest, MemorySizes) {
  cfg.topo.gpus[0].vram_bytes = 48ull << 20;
  cfg.topo.gpus[0].vis_vram_bytes = (16ull << 20) + 12345;
  start_and_init();
  EXPECT_EQ(mem_vram_total, 48ull << 20);
  EXPECT_EQ(mem_vis_vram_total, 16ull << 20);  // rounded down to 2 MiB
  EXPECT_TRUE(logged("mem_vram_total 48 MB"));
}

// 1000 bytes rounds down to zero, which init rejects; it returns -1 with the driver descriptor
// closed.
TEST_F(SimTest, ZeroMemorySizeFails) {
  start();
  write("/sys/bus/pci/devices/0000:09:00.0/mem_vram_total", "1000\n");  // below one 2 MiB granule
  EXPECT_EQ(test_init(), -1);
  EXPECT_TRUE(logged("[ERROR] invalid memory size:"));
  EXPECT_TRUE(logged("get memory size info failed"));
  EXPECT_EQ(quill_fd, -1);
}

// A missing memory file fails init, and the log names the exact sysfs path.
TEST_F(SimTest, MissingMemoryFileLogsPath) {
  start();
  unlink(path("/sys/bus/pci/devices/0000:09:00.0/mem_info_xtt_total").c_str());
  EXPECT_EQ(test_init(), -1);
  EXPECT_TRUE(logged("open /sys/bus/pci/devices/0000:09:00.0/mem_info_xtt_total failed"));
}

// The VM ranges are requested once across both inits. The aperture pointer is not reset: the next
// address is a + 0x200000.
TEST_F(SimTest, SecondInitKeepsRangesAndBumpPointer) {
  start_and_init();
  uint64_t a = get_va(1, XVM_APERTURE);
  test_exit();
  ASSERT_EQ(test_init(), 0);
  EXPECT_EQ(sim->requests(QUILL_IOC_GET_PROCESS_VM_RANGES).size(), 1u);
  uint64_t b = get_va(1, XVM_APERTURE);
  EXPECT_EQ(b, a + 0x200000);
}

// Each aperture range is logged in a fixed order: wsm, private, hidden_private, xvm, mcu, xpu,
// ccxvm.
TEST_F(SimTest, VmRangesLoggedInOrder) {
  start_and_init();
  std::string t = log_text();
  size_t w = t.find("wsm 0x"), p = t.find("private 0x"), h = t.find("hidden_private 0x"), x = t.find("xvm 0x"),
         m = t.find("mcu 0x"), u = t.find("xpu 0x"), c = t.find("ccxvm 0x");
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(w, p);
  EXPECT_LT(p, h);
  EXPECT_LT(h, x);
  EXPECT_LT(x, m);
  EXPECT_LT(m, u);
  EXPECT_LT(u, c);
  EXPECT_TRUE(logged("xvm_start = 0x100000000000, xvm_end = 0x1fffffffffff"));
}

// isa_major 10 marks only that device as k900 series and sets the hidden private start to
// 0x3000000000.
TEST_F(SimTest, K900SetsHiddenAperture) {
  cfg.topo.gpus[1].isa_major = 10;
  start_and_init();
  EXPECT_EQ(k900_private_hidden_start, 0x3000000000ull);
  EXPECT_TRUE(logged("k900_private_hidden_start = 0x3000000000"));
  int k = qv_device[0].isa_major == 10 ? 0 : 1;
  EXPECT_EQ(qv_device[k].k900_series, 1u);
  EXPECT_EQ(qv_device[1 - k].k900_series, 0u);
  EXPECT_TRUE(chip_is_qvk900_series(&qv_device[k]));
}

// Three EINTR and two EAGAIN failures are all retried, so the five failures plus the final success
// make six requests.
TEST_F(SimTest, RequestWrapperRetriesInterruptions) {
  start_and_init();
  sim->clear_requests();
  sim->burst(QUILL_IOC_GET_VERSION, EINTR, 3);
  sim->burst(QUILL_IOC_GET_VERSION, EAGAIN, 2);
  EXPECT_EQ(check_ioctl_version(), 0);
  EXPECT_EQ(sim->requests(QUILL_IOC_GET_VERSION).size(), 6u);
}

// Descriptor 987 is not open, so the wrapper returns -1 with errno EBADF and logs the process
// message.
TEST_F(SimTest, RequestWrapperReportsBadDescriptor) {
  start_and_init();
  quill_version_args v{};
  EXPECT_EQ(quill_ioctl(987, QUILL_IOC_GET_VERSION, &v), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(logged("[error] QUILL file descriptor not valid in this process"));
}

// A request number the driver does not know fails with ENOTTY.
TEST_F(SimTest, UnknownRequestIsRefused) {
  start_and_init();
  uint64_t x = 0;
  EXPECT_EQ(quill_ioctl(quill_fd, _IOWR('K', 0x55, uint64_t), &x), -1);
  EXPECT_EQ(errno, ENOTTY);
}

// A failed driver open prints one line to stderr and also logs the -1 result.
TEST_F(SimTest, OpenFailurePrintsToStderr) {
  start();
  sim->fail_open("/dev/quill");
  testkit::Capture capture(testkit::Stream::err);
  EXPECT_EQ(test_init(), -1);
  EXPECT_EQ(capture.text(), "Failed to open quill\n");
  EXPECT_TRUE(logged("failed to open quill: -1"));
}

}  // namespace
