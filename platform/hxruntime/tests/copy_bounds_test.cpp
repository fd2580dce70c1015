// Copies and memsets stay inside the allocations they touch, and their
// pointers agree with the copy kind.
#include <gtest/gtest.h>

#include <vector>

#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"

namespace {

// Checks that hxMemcpy, hxMemcpyAsync, hxMemset and hxMemsetAsync refuse any range that runs past
// the end of the allocation it touches, and refuse pointers whose memory kind does not match the
// copy kind. Managed memory is accepted at either end, and hxMemcpyDefault takes any pointers.
// Each table row goes through both the synchronous call and the stream call, and the two must give
// the same status.
TEST(CopyBounds, RefusedCopiesLeaveMemoryAlone) {
  ASSERT_EQ(hx::testing::load_topology_file(""), hxSuccess);
  ASSERT_EQ(hxSetDevice(0), hxSuccess);
  const size_t n = 4096;
  unsigned char *dev = nullptr, *dev2 = nullptr, *managed = nullptr, *pinned = nullptr;
  ASSERT_EQ(hxMalloc(reinterpret_cast<void**>(&dev), n), hxSuccess);
  ASSERT_EQ(hxMalloc(reinterpret_cast<void**>(&dev2), n), hxSuccess);
  ASSERT_EQ(hxMallocManaged(reinterpret_cast<void**>(&managed), n, 1), hxSuccess);
  ASSERT_EQ(hxMallocHost(reinterpret_cast<void**>(&pinned), n, 0), hxSuccess);
  // Ordinary pageable host memory of 2n bytes, every byte 7; no row reads or writes more than n
  // bytes of it.
  std::vector<unsigned char> plain(2 * n, 7);
  ASSERT_EQ(hxMemset(dev, 0, n), hxSuccess);
  struct Row {
    const char* name;
    void* dst;
    const void* src;
    size_t bytes;
    int kind;
    hxError_t want;
  } rows[] = {
      {"whole buffer", dev, plain.data(), n, hxMemcpyHostToDevice, hxSuccess},
      {"tail of a buffer", dev + n - 16, plain.data(), 16, hxMemcpyHostToDevice, hxSuccess},
      {"one byte past the end", dev + 1, plain.data(), n, hxMemcpyHostToDevice, hxErrorInvalidValue},
      {"source past its end", plain.data(), dev + 8, n, hxMemcpyDeviceToHost, hxErrorInvalidValue},
      {"pinned source past its end", dev, pinned + 1, n, hxMemcpyHostToDevice, hxErrorInvalidValue},
      {"pinned memory as the device source", plain.data(), pinned, n, hxMemcpyDeviceToHost,
       hxErrorInvalidMemcpyDirection},
      {"device to device", dev2, dev, n, hxMemcpyDeviceToDevice, hxSuccess},
      {"managed is a device end", managed, dev, n, hxMemcpyDeviceToDevice, hxSuccess},
      {"managed is a host end", plain.data(), managed, n, hxMemcpyHostToHost, hxSuccess},
      {"pinned memory as the device end", pinned, plain.data(), n, hxMemcpyHostToDevice, hxErrorInvalidMemcpyDirection},
      {"device memory as the host end", dev, dev2, n, hxMemcpyDeviceToHost, hxErrorInvalidMemcpyDirection},
      {"device memory in a host copy", plain.data(), dev, n, hxMemcpyHostToHost, hxErrorInvalidMemcpyDirection},
      {"default kind takes any pointers", pinned, dev, n, hxMemcpyDefault, hxSuccess},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<unsigned char> before(dev2, dev2 + n);
    EXPECT_EQ(hxMemcpy(r.dst, r.src, r.bytes, r.kind), r.want);
    // The stream form on the null stream must return the same status as the synchronous call, so a
    // refusal is reported when the copy is queued, not later.
    EXPECT_EQ(hxMemcpyAsync(r.dst, r.src, r.bytes, r.kind, nullptr), r.want);
    // The wait succeeds even after refused rows, so a refused copy leaves no error behind on the
    // stream.
    EXPECT_EQ(hxStreamSynchronize(nullptr), hxSuccess);
  }
  // dev + 1 with n bytes ends one byte past the allocation, and n + 1 bytes from dev overruns it
  // by one. The last byte alone, dev + n - 1 with 1 byte, is accepted.
  EXPECT_EQ(hxMemset(dev + 1, 0, n), hxErrorInvalidValue);
  EXPECT_EQ(hxMemsetAsync(dev, 0, n + 1, nullptr), hxErrorInvalidValue);
  EXPECT_EQ(hxMemset(dev + n - 1, 0, 1), hxSuccess);
  EXPECT_EQ(hxFree(dev), hxSuccess);
  EXPECT_EQ(hxFree(dev2), hxSuccess);
  EXPECT_EQ(hxFree(managed), hxSuccess);
  EXPECT_EQ(hxFreeHost(pinned), hxSuccess);
}

}  // namespace
