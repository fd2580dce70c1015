// The shipped shared library as the outside harness loads it: every entry
// point and data object by its plain name, nothing of the test binding, no
// simulator code, and only the C library (and threads) as dependencies.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testkit/preload.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char SDMAP2P_LIB[];

namespace {

const char* const kExports[] = {
    // driver access, device table and topology
    "quill_fd",
    "qv_device",
    "qv_nums",
    "card_id",
    "gpu_id",
    "drm_id",
    "oduna_qemu_env",
    "host_rc_snoop",
    "host_page_size",
    "doorbell_page_size",
    "page_size",
    "xvm_start",
    "xvm_end",
    "k900_private_hidden_start",
    "k900_private_hidden_end",
    "mem_xtt_total",
    "mem_vis_vram_total",
    "mem_vram_total",
    "log_fd",
    "va_mutex",
    "total_case_number",
    "total_passed_count",
    "handle",
    "handle_ptr",
    "mem_ptr",
    "hw_rb_status",
    "mem_info_args",
    "r40_mem_info_args",
    "test_init",
    "test_exit",
    "quill_ioctl",
    "open_quill",
    "close_quill",
    "check_ioctl_version",
    "oduna_qemu_env_check",
    "host_rc_snoop_support_check",
    "get_field_value_with_path",
    "get_gpu_id",
    "get_gpu_properties_by_node",
    "get_gpu_properties",
    "layout_sysfs_get_sdma_props",
    "num_subdirs",
    "gpus_support_p2p",
    "gpus_support_qvlink",
    "get_memory_size_info",
    "chip_is_qvk900_series",
    "open_drm",
    "get_process_vmrange",
    "compare_by_location",
    "device_info_init",
    "device_info_exit",
    "get_drm_fd_by_gpu_id",
    "get_node_id_by_gpu_id",
    "get_gpu_id_by_node_id",
    // memory
    "get_va",
    "put_va",
    "allocate_device_memory",
    "free_device_memory",
    "map_device_memory",
    "map_device_memory_ex",
    "map_device_memory_exex",
    "unmap_device_memory",
    "va_to_pa",
    "va_to_pa_pte",
    "get_memory",
    "put_memory",
    "get_memory_pas",
    "alloc_device_mem",
    "import_shmem",
    // rings
    "ringbug_queue_gpu_va",
    "ringbuf_mem_gpu_va",
    "enable_wptr",
    "set_ringbuf_queue_gpu_va",
    "create_queue",
    "create_normal_ringbuf",
    "create_ccx_ringbuf",
    "create_ringbuf",
    "destroy_ringbuf",
    "submit_packet",
    // packets and copies
    "tv0",
    "tv1",
    "sdma_copy",
    "sdma_copy_use_indirect_buffer",
    "sdma_copy_loop",
    "common_sdma_copy_loop",
    "sdma_copy_poll",
    "common_sdma_copy_poll",
    "build_indirect_buffer_command",
    // events
    "event_page",
    "auto_reset",
    "event_page_exit",
    "create_event",
    "destroy_event",
    "set_event",
    "reset_event",
    "wait_event",
    "wait_event_data",
    "wait_multiple_events",
    "wait_multiple_events_timeout",
    "trigger_int",
    // copy-test options and client
    "parse_opts",
    "print_usage",
    "start_client",
    "check_opts",
    "print_opts",
    "local_p2p_test",
    "update_result_file",
    "create_local_ringbuf",
    "check_local_devices_odunalink",
    "remote_p2p_test",
    "remote_p2p_once",
    "exec_remote_copy",
    "full_addr_test",
    "send_request",
    "recv_response",
    "print_server_err_msg",
    "is_check",
    "switch_mode",
    "g_log_dir",
    // copy server and its tree
    "start_server",
    "start_server_ex",
    "init_tcp_socket",
    "init_epoll_fd",
    "connect_client",
    "handle_message",
    "reply_device_mem",
    "reply_copy_result",
    "reply_err_msg",
    "reply2client",
    "slow_exit",
    "resigter_signal",
    "mem_tree",
    "tree_mutex",
    "is_working",
    "g_tcp_sockfd",
    "g_epollfd",
    "insert_node",
    "delete_node",
    "search_node",
    "find_min_value_node",
    "free_node",
    "free_node_mem",
    "swap_node_data",
    "clear_tree",
};

// Internal to the library: the platform binding and the helpers of each layer.
const char* const kHidden[] = {
    "qv_platform_bind",
    "qv_platform_libc",
    "qv_sys_open",
    "qv_sys_ioctl",
    "qv_log",
    "hw_arch_init",
    "put_va_at",
    "va_allocator_reset",
    "set_sdma_ringbuf_wptr",
    "event_page_init",
    "sdma_copy_cmd_prepare",
    "sdma_fence_cmd_prepare",
    "sdma_interrupt_cmd_sync",
    "sdma_poll_cmd_prepare",
    "sdma_copy_capacity",
    "p2p_open_log",
    "p2p_recv_timeout_ms",
    "p2p_cadence",
    "p2p_mean_rate",
    "bst_held_bytes",
};

std::vector<char> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The section headers of a 64-bit ELF image (none when it is not one).
std::vector<Elf64_Shdr> section_headers(const std::vector<char>& img) {
  if (img.size() < sizeof(Elf64_Ehdr)) return {};
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(img.data());
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return {};
  if (eh->e_shoff + static_cast<uint64_t>(eh->e_shnum) * sizeof(Elf64_Shdr) > img.size()) return {};
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(img.data() + eh->e_shoff);
  return std::vector<Elf64_Shdr>(sh, sh + eh->e_shnum);
}

// DT_NEEDED entries of a 64-bit ELF shared object.
std::vector<std::string> needed(const std::vector<char>& img) {
  std::vector<std::string> out;
  const std::vector<Elf64_Shdr> sh = section_headers(img);
  for (const Elf64_Shdr& s : sh) {
    if (s.sh_type != SHT_DYNAMIC || s.sh_link >= sh.size()) continue;
    const Elf64_Shdr& strs = sh[s.sh_link];
    if (s.sh_offset + s.sh_size > img.size() || strs.sh_offset + strs.sh_size > img.size()) continue;
    const auto* dyn = reinterpret_cast<const Elf64_Dyn*>(img.data() + s.sh_offset);
    for (size_t k = 0; k < s.sh_size / sizeof(Elf64_Dyn) && dyn[k].d_tag != DT_NULL; ++k)
      if (dyn[k].d_tag == DT_NEEDED && dyn[k].d_un.d_val < strs.sh_size)
        out.emplace_back(img.data() + strs.sh_offset + dyn[k].d_un.d_val);
  }
  return out;
}

// The bytes of the sections a process loads (code, data, symbol names),
// without the debug information and notes, which name the build's own paths.
std::string loaded_bytes(const std::vector<char>& img) {
  std::string out;
  for (const Elf64_Shdr& s : section_headers(img))
    if ((s.sh_flags & SHF_ALLOC) && s.sh_type != SHT_NOBITS && s.sh_offset + s.sh_size <= img.size())
      out.append(img.data() + s.sh_offset, s.sh_size);
  return out;
}

bool allowed_dependency(const std::string& lib) {
  for (const char* ok : {"libc.so", "libpthread.so", "ld-linux"})
    if (lib.rfind(ok, 0) == 0) return true;
  if (testkit::sanitizer_build())
    for (const char* ok : {"libasan.so", "libubsan.so", "libtsan.so", "libstdc++.so", "libm.so", "libgcc_s.so"})
      if (lib.rfind(ok, 0) == 0) return true;  // the sanitizer runtimes and what they pull in
  return false;
}

TEST(SdmaLibrary, ExportsEveryEntryPointAndHidesTheRest) {
  void* h = dlopen(SDMAP2P_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  for (const char* name : kExports) EXPECT_NE(dlsym(h, name), nullptr) << name;
  for (const char* name : kHidden) EXPECT_EQ(dlsym(h, name), nullptr) << name;
  dlclose(h);
}

TEST(SdmaLibrary, LinksOnlyTheCLibraryAndThreads) {
  std::vector<char> img = read_file(SDMAP2P_LIB);
  ASSERT_FALSE(img.empty());
  std::vector<std::string> libs = needed(img);
  ASSERT_FALSE(libs.empty());
  for (const std::string& lib : libs) EXPECT_TRUE(allowed_dependency(lib)) << lib;
}

TEST(SdmaLibrary, CarriesNoSimulatorCode) {
  std::vector<char> img = read_file(SDMAP2P_LIB);
  ASSERT_FALSE(img.empty());
  // Only what is loaded: the debug information names the checkout, wherever it lies.
  std::string bytes = loaded_bytes(img);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("quillsim"), std::string::npos);
  EXPECT_EQ(bytes.find("quill-doorbells"), std::string::npos);
  EXPECT_NE(bytes.find("/dev/quill"), std::string::npos);  // the real driver node
  EXPECT_NE(bytes.find("/sys/devices/virtual/quill/quill/layout/properties"), std::string::npos);
}

}  // namespace
