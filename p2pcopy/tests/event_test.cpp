// Event page and event requests.
#include <errno.h>

#include "ring_helpers.h"

using namespace sdmatest;

namespace {

using EventTest = RingTest;

// Only the first event create carries the event page handle; later creates send 0. Both ask for
// auto-reset on node 0.
TEST_F(EventTest, FirstCreateSendsThePageHandle) {
  sim->clear_requests();
  uint32_t a = 0, b = 0;
  ASSERT_EQ(create_event(&a, 0), 0);
  ASSERT_EQ(create_event(&b, 0), 0);
  auto c = sim->requests(QUILL_IOC_CREATE_EVENT);
  ASSERT_EQ(c.size(), 2u);
  auto first = record<quill_create_event_args>(c[0].in);
  auto second = record<quill_create_event_args>(c[1].in);
  ASSERT_NE(event_page, nullptr);
  EXPECT_EQ(first.event_page_handle, event_page->handle);
  EXPECT_NE(first.event_page_handle, 0u);
  EXPECT_EQ(second.event_page_handle, 0u);
  EXPECT_EQ(first.auto_reset, 1u);
  EXPECT_EQ(first.node_id, 0u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(logged("create event type 0 ID 0x"));
  EXPECT_TRUE(logged("for event page."));
  // The page: eight host pages, mapped for both GPUs, processor-mapped through entry 0.
  EXPECT_EQ(event_page->size, 8u * 4096);
  // The page is allocated on device 0 with queue flags and mapped at its own GPU address.
  auto alloc = record<quill_alloc_memory_args>(sim->requests(QUILL_IOC_ALLOC_GPU_MEMORY)[0].in);
  EXPECT_EQ(alloc.gpu_id, qv_device[0].gpu_id);
  EXPECT_EQ(alloc.flags, MEM_FLAGS_QUEUE);
  auto map = record<quill_map_memory_args>(sim->requests(QUILL_IOC_MAP_GPU_MEMORY)[0].in);
  EXPECT_EQ(map.n_devices, 2u);
  EXPECT_EQ(map.va_addr, event_page->gpu_va);
  EXPECT_NE(event_page->cpu_addr, nullptr);
  EXPECT_EQ(destroy_event(a), 0);
  EXPECT_EQ(destroy_event(b), 0);
}

// Type 1 events need no page, so no allocation is made and the handle is 0.
TEST_F(EventTest, TypeOneMakesNoPage) {
  sim->clear_requests();
  uint32_t id = 0;
  ASSERT_EQ(create_event(&id, 1), 0);
  EXPECT_EQ(event_page, nullptr);
  auto c = record<quill_create_event_args>(sim->requests(QUILL_IOC_CREATE_EVENT)[0].in);
  EXPECT_EQ(c.event_page_handle, 0u);
  EXPECT_EQ(c.event_type, 1u);
  EXPECT_TRUE(sim->requests(QUILL_IOC_ALLOC_GPU_MEMORY).empty());
  EXPECT_EQ(destroy_event(id), 0);
}

// A third GPU, copied from the second with a new id, location and render minor, makes the page map
// cover three devices.
TEST_F(EventTest, ThreeGpusAllMapThePage) {
  cfg.topo.gpus.push_back(cfg.topo.gpus[1]);
  cfg.topo.gpus[2].gpu_id = 1003;
  cfg.topo.gpus[2].location = "0000:0b:00.0";
  cfg.topo.gpus[2].drm_minor = 130;
  // restart rebuilds the simulator so init sees the three-GPU topology.
  restart();
  ASSERT_EQ(test_init(), 0);
  uint32_t id = 0;
  ASSERT_EQ(create_event(&id, 0), 0);
  auto map = sim->requests(QUILL_IOC_MAP_GPU_MEMORY)[0];
  auto m = record<quill_map_memory_args>(map.in);
  EXPECT_EQ(m.n_devices, 3u);
  EXPECT_EQ(destroy_event(id), 0);
}

// A zero count or a null id array is rejected before any request is sent.
TEST_F(EventTest, WaitMultipleArgumentChecks) {
  uint32_t ids[3] = {};
  sim->clear_requests();
  EXPECT_EQ(wait_multiple_events_timeout(ids, 0, 5), -1);
  EXPECT_EQ(wait_multiple_events_timeout(nullptr, 2, 5), -1);
  EXPECT_TRUE(logged("wait multiple events input args error."));
  EXPECT_TRUE(sim->requests().empty());
}

// The timeout is given in seconds and sent in ms, so 7 becomes 7000. wait_for_all is 1.
TEST_F(EventTest, WaitMultipleAsksForSecondsTimesThousand) {
  uint32_t ids[3];
  for (auto& id : ids) {
    ASSERT_EQ(create_event(&id, 0), 0);
    ASSERT_EQ(set_event(id), 0);
  }
  EXPECT_TRUE(logged("set event 0x"));
  EXPECT_EQ(wait_multiple_events_timeout(ids, 3, 7), 0);
  auto w = record<quill_wait_events_args>(sim->requests(QUILL_IOC_WAIT_EVENTS).back().in);
  EXPECT_EQ(w.timeout_ms, 7000u);
  EXPECT_EQ(w.num_events, 3u);
  EXPECT_EQ(w.wait_for_all, 1u);
  // Auto-reset: a second wait times out (30 s scaled down).
  sim->set_timeout_scale(0.001);
  // A timeout returns 1, which is distinct from -1 for a failed request.
  EXPECT_EQ(wait_multiple_events(ids, 3), 1);
  EXPECT_TRUE(logged("wait multi event timeout."));
  for (auto id : ids) EXPECT_EQ(destroy_event(id), 0);
}

// 5,000,000 s × 1000 = 5e9 ms exceeds 32 bits. It is capped to 0xFFFFFFFF instead of wrapping to
// 705032704.
TEST_F(EventTest, LongWaitsAreCappedNotWrapped) {
  uint32_t id = 0;
  ASSERT_EQ(create_event(&id, 0), 0);
  ASSERT_EQ(set_event(id), 0);
  EXPECT_EQ(wait_multiple_events_timeout(&id, 1, 5000000), 0);  // 5e9 ms does not fit 32 bits
  EXPECT_EQ(record<quill_wait_events_args>(sim->requests(QUILL_IOC_WAIT_EVENTS).back().in).timeout_ms, 0xFFFFFFFFu);
  EXPECT_EQ(destroy_event(id), 0);
}

// The default single wait sends 30000 ms. It returns 1 on timeout and -1 when the request fails.
TEST_F(EventTest, WaitOneTimesOutAndFails) {
  uint32_t id = 0;
  ASSERT_EQ(create_event(&id, 0), 0);
  sim->set_timeout_scale(0.001);
  EXPECT_EQ(wait_event(id), 1);
  EXPECT_TRUE(logged("wait event " + std::to_string(id) + " timeout."));
  sim->fail_request(QUILL_IOC_WAIT_EVENTS, 1, EIO);
  EXPECT_EQ(wait_event(id), -1);
  EXPECT_TRUE(logged("wait event " + std::to_string(id) + " failed."));
  ASSERT_EQ(set_event(id), 0);
  // The buffer is prefilled with 0xFF so the check proves wait_event_data wrote the event id at
  // byte 56.
  uint8_t data[64];
  memset(data, 0xFF, sizeof data);
  EXPECT_EQ(wait_event_data(id, data), 0);
  uint32_t got;
  memcpy(&got, data + 56, 4);
  EXPECT_EQ(got, id);
  auto w = record<quill_wait_events_args>(sim->requests(QUILL_IOC_WAIT_EVENTS).back().in);
  EXPECT_EQ(w.timeout_ms, 30000u);
  EXPECT_EQ(destroy_event(id), 0);
}

// After a reset, a wait times out. Once destroyed, the id fails destroy, set and reset, each with
// its own log line.
TEST_F(EventTest, ResetAndFailures) {
  uint32_t id = 0;
  ASSERT_EQ(create_event(&id, 0), 0);
  ASSERT_EQ(set_event(id), 0);
  ASSERT_EQ(reset_event(id), 0);
  EXPECT_TRUE(logged("reset event 0x"));
  sim->set_timeout_scale(0.001);
  EXPECT_EQ(wait_event(id), 1);
  EXPECT_EQ(destroy_event(id), 0);
  EXPECT_EQ(destroy_event(id), -1);
  EXPECT_TRUE(logged("destroy event failed -1"));
  EXPECT_EQ(set_event(id), -1);
  EXPECT_TRUE(logged("failed"));
  EXPECT_EQ(reset_event(id), -1);
  EXPECT_TRUE(logged("failed, Invalid argument."));
  sim->fail_request(QUILL_IOC_CREATE_EVENT, 1, ENOSPC);
  EXPECT_EQ(create_event(&id, 0), -1);
  EXPECT_TRUE(logged("create event failed -1"));
}

// A failed page map keeps no page, no allocation and no GPU address (xvm_start unchanged). The
// next create therefore builds the page afresh.
TEST_F(EventTest, FailedPageKeepsNothing) {
  sim->fail_request(QUILL_IOC_MAP_GPU_MEMORY, 1, EINVAL);
  uint64_t top = xvm_start;
  uint32_t id = 0;
  EXPECT_EQ(create_event(&id, 0), -1);
  EXPECT_EQ(event_page, nullptr);
  EXPECT_EQ(sim->live_allocations(), 0u);
  EXPECT_EQ(xvm_start, top);
  EXPECT_EQ(create_event(&id, 0), 0);
  EXPECT_EQ(destroy_event(id), 0);
}

// trigger_int passes its three arguments with an all-ones mask, a fixed 1 and the current gpu_id.
// The signal satisfies the following wait.
TEST_F(EventTest, TriggerInterruptSignals) {
  uint32_t id = 0;
  ASSERT_EQ(create_event(&id, 0), 0);
  sim->clear_requests();
  ASSERT_EQ(trigger_int(id, 2, 3), 0);
  auto t = record<quill_trigger_int_args>(sim->requests(QUILL_IOC_TRIGGER_INT)[0].in);
  EXPECT_EQ(t.arg0, id);
  EXPECT_EQ(t.arg1, 2u);
  EXPECT_EQ(t.arg2, 3u);
  EXPECT_EQ(t.mask, 0xFFFFFFFFu);
  EXPECT_EQ(t.one, 1u);
  EXPECT_EQ(t.gpu_id, gpu_id);
  EXPECT_EQ(wait_event(id), 0);
  sim->fail_request(QUILL_IOC_TRIGGER_INT, 1, EIO);
  EXPECT_EQ(trigger_int(1, 2, 3), -1);
  EXPECT_TRUE(logged("trigger int failed -1"));
  EXPECT_EQ(destroy_event(id), 0);
}

// The event page outlives test_exit. A create after re-init reuses it and so sends handle 0. Only
// event_page_exit frees it.
TEST_F(EventTest, PageSurvivesExitUntilReleased) {
  uint32_t id = 0;
  ASSERT_EQ(create_event(&id, 0), 0);
  ASSERT_EQ(destroy_event(id), 0);
  device_memory* page = event_page;
  test_exit();
  EXPECT_EQ(event_page, page);
  ASSERT_EQ(test_init(), 0);
  sim->clear_requests();
  ASSERT_EQ(create_event(&id, 0), 0);
  EXPECT_EQ(record<quill_create_event_args>(sim->requests(QUILL_IOC_CREATE_EVENT)[0].in).event_page_handle, 0u);
  EXPECT_EQ(destroy_event(id), 0);
  EXPECT_EQ(event_page_exit(), 0);
  EXPECT_EQ(event_page, nullptr);
  EXPECT_EQ(sim->live_allocations(), 0u);
}

// Releasing the page after exit sends no request to the closed driver and logs no
// invalid-descriptor error.
TEST_F(EventTest, PageReleasedAfterExitAsksNothingOfTheClosedDriver) {
  uint32_t id = 0;
  ASSERT_EQ(create_event(&id, 0), 0);
  ASSERT_EQ(destroy_event(id), 0);
  test_exit();  // as start_client ends
  const size_t before = sim->requests().size();
  EXPECT_EQ(event_page_exit(), 0);
  EXPECT_EQ(event_page, nullptr);
  EXPECT_EQ(sim->requests().size(), before);
  EXPECT_FALSE(logged("not valid")) << log_text();
}

}  // namespace
