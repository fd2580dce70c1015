// Module images: load, lookup by name, launch, garbled images, architecture.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"
#include "test_env.h"

// Declared extern "C", so these arrays and their lengths are linked in from another translation
// unit; the kv320 image is the one ImageForAnotherArchitectureRefusesToLaunch loads.
extern "C" unsigned char hxrt_test_image[];
extern "C" unsigned int hxrt_test_image_len;
extern "C" unsigned char hxrt_test_image_kv320[];
extern "C" unsigned int hxrt_test_image_kv320_len;

namespace {

using Modules = hxtest::CleanRuntime;

// The image is loaded, two kernels are found by name, and 5000 words are filled through test_fill;
// each word must equal its index plus 3.
TEST_F(Modules, GoodImageLoadsAndItsKernelsRun) {
  hxModule_t m = nullptr;
  ASSERT_EQ(hxModuleLoadData(&m, hxrt_test_image), hxSuccess);
  hxFunction_t fill = nullptr, empty = nullptr;
  ASSERT_EQ(hxModuleGetFunction(&fill, m, "test_fill"), hxSuccess);
  ASSERT_EQ(hxModuleGetFunction(&empty, m, "test_empty"), hxSuccess);
  const uint64_t n = 5000;
  uint32_t* d = nullptr;
  ASSERT_EQ(hxMalloc(reinterpret_cast<void**>(&d), n * 4), hxSuccess);
  uint32_t base = 3;
  uint64_t count = n;
  void* args[] = {&d, &count, &base};
  // The grid is (5000 + 1023) / 1024 = 5 blocks of 1024 threads, which is enough for 5000
  // elements. args holds pointers to the argument values in kernel order.
  ASSERT_EQ(hxModuleLaunchKernel(fill, (n + 1023) / 1024, 1, 1, 1024, 1, 1, 0, nullptr, args, nullptr), hxSuccess);
  // The check below still expects i + 3, so the launch took the value of base when it was queued,
  // not when it ran.
  base = 999;  // captured already
  // This launch goes on the same default stream as the fill, and the device-wide wait after it
  // covers both.
  ASSERT_EQ(hxModuleLaunchKernel(empty, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), hxSuccess);
  ASSERT_EQ(hxDeviceSynchronize(), hxSuccess);
  std::vector<uint32_t> h(n);
  ASSERT_EQ(hxMemcpy(h.data(), d, n * 4, hxMemcpyDeviceToHost), hxSuccess);
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(h[i], i + 3) << i;
  // Passing both the argument array and the extra array is refused, not merged.
  EXPECT_EQ(hxModuleLaunchKernel(fill, 1, 1, 1, 1, 1, 1, 0, nullptr, args, args), hxErrorNotSupported);
  EXPECT_EQ(hxFree(d), hxSuccess);
  // A second load of the same image is an independent module.
  hxModule_t m2 = nullptr;
  ASSERT_EQ(hxModuleLoadData(&m2, hxrt_test_image), hxSuccess);
  // Each load of the image gives a distinct handle, and each handle is unloaded on its own.
  EXPECT_NE(m, m2);
  EXPECT_EQ(hxModuleUnload(m2), hxSuccess);
  EXPECT_EQ(hxModuleUnload(m), hxSuccess);
  // Unloading m makes the function handles taken from it unknown, and a second unload of the same
  // module is refused the same way.
  EXPECT_EQ(hxModuleLaunchKernel(fill, 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr), hxErrorInvalidResourceHandle);
  EXPECT_EQ(hxModuleUnload(m), hxErrorInvalidResourceHandle);
}

TEST_F(Modules, UnknownNameIsNotFound) {
  hxModule_t m = nullptr;
  ASSERT_EQ(hxModuleLoadData(&m, hxrt_test_image), hxSuccess);
  hxFunction_t f = nullptr;
  // A failed lookup also becomes the thread's last error.
  EXPECT_EQ(hxModuleGetFunction(&f, m, "no_such_kernel"), hxErrorNotFound);
  EXPECT_EQ(hxGetLastError(), hxErrorNotFound);
  // Names the module's dependencies export are no kernels of the module.
  EXPECT_EQ(hxModuleGetFunction(&f, m, "malloc"), hxErrorNotFound);
  EXPECT_EQ(hxModuleGetFunction(&f, m, "stdout"), hxErrorNotFound);
  EXPECT_EQ(hxModuleUnload(m), hxSuccess);
}

// hxModuleLoadData gets no length, so the loader must judge each variant from its bytes alone; m
// has to stay null when it refuses.
TEST_F(Modules, GarbledImagesAreRejected) {
  std::vector<unsigned char> img(hxrt_test_image, hxrt_test_image + hxrt_test_image_len);
  hxModule_t m = nullptr;
  // A flipped byte in the shared object.
  auto bad = img;
  // Bit 0x40 of the middle byte is flipped while the start of the image is left as it was, so the
  // refusal rests on the body.
  bad[bad.size() / 2] ^= 0x40;
  EXPECT_EQ(hxModuleLoadData(&m, bad.data()), hxErrorInvalidImage);
  EXPECT_EQ(m, nullptr);
  // A wrong magic.
  bad = img;
  // This replaces the first of the eight magic bytes that ImageLengthIsExported checks.
  bad[0] = 'X';
  EXPECT_EQ(hxModuleLoadData(&m, bad.data()), hxErrorInvalidImage);
  // Text that is no image at all.
  std::vector<unsigned char> text(256, 'A');
  // These are 256 bytes of 'A', with no magic at all.
  EXPECT_EQ(hxModuleLoadData(&m, text.data()), hxErrorInvalidImage);
  // A consistent header around bytes that are no shared object.
  bad = img;
  // Every byte from offset 64 on is overwritten with i * 7, cut to one byte; the first 64 bytes
  // are kept as the header.
  for (size_t i = 64; i < bad.size(); ++i) bad[i] = static_cast<unsigned char>(i * 7);
  // A 64-bit xor-then-multiply hash of the new body is written into the 8 header bytes at offset
  // 24, so the header agrees with the body and only the body's content can get it rejected.
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 64; i < bad.size(); ++i) {
    h ^= bad[i];
    h *= 0x100000001b3ull;
  }
  std::memcpy(bad.data() + 24, &h, 8);
  EXPECT_EQ(hxModuleLoadData(&m, bad.data()), hxErrorInvalidImage);
  // A null image counts as a bad argument, not as a bad image.
  EXPECT_EQ(hxModuleLoadData(&m, nullptr), hxErrorInvalidValue);
}

// The kv320 image loads and resolves names on device 0 but will not launch there. Once the
// topology makes device 2 a kv320 and device 2 is selected, the same function handle launches.
TEST_F(Modules, ImageForAnotherArchitectureRefusesToLaunch) {
  hxModule_t m = nullptr;
  ASSERT_EQ(hxModuleLoadData(&m, hxrt_test_image_kv320), hxSuccess);
  hxFunction_t f = nullptr;
  ASSERT_EQ(hxModuleGetFunction(&f, m, "test_empty"), hxSuccess);
  EXPECT_EQ(hxModuleLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), hxErrorInvalidDeviceFunction);
  ASSERT_EQ(hx::testing::load_topology_text("arch kv210\narch 2 kv320\n"), hxSuccess);
  ASSERT_EQ(hxSetDevice(2), hxSuccess);
  EXPECT_EQ(hxModuleLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), hxSuccess);
  EXPECT_EQ(hxDeviceSynchronize(), hxSuccess);
  EXPECT_EQ(hxModuleUnload(m), hxSuccess);
}

// This checks the layout of the embedded images: longer than the 64-byte header, the magic at
// offset 0, and at offset 32 the architecture name together with its terminating NUL.
TEST_F(Modules, ImageLengthIsExported) {
  EXPECT_GT(hxrt_test_image_len, 64u);
  EXPECT_EQ(std::memcmp(hxrt_test_image, "HXMODIMG", 8), 0);
  EXPECT_EQ(std::memcmp(hxrt_test_image_kv320 + 32, "kv320", 6), 0);
}

}  // namespace
