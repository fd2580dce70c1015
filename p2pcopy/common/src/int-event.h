/* Interrupt events of sdmap2p. */
#ifndef SDMAP2P_INT_EVENT_H
#define SDMAP2P_INT_EVENT_H

#include "memory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Null until the first type-0 create_event or an event_page_init call, and null again after
   event_page_exit. */
QV_EXPORT extern device_memory* event_page;
QV_EXPORT extern uint8_t auto_reset;

/* Hidden. create_event calls it when a type-0 event is created and no page exists yet. */
QV_HIDDEN int event_page_init(void);
QV_EXPORT int event_page_exit(void);
QV_EXPORT int create_event(uint32_t* id, uint32_t type);
QV_EXPORT int destroy_event(uint32_t id);
QV_EXPORT int set_event(uint32_t id);
QV_EXPORT int reset_event(uint32_t id);
QV_EXPORT int wait_event(uint32_t id);
QV_EXPORT int wait_event_data(uint32_t id, void* data);
QV_EXPORT int wait_multiple_events(const uint32_t* ids, int n);
QV_EXPORT int wait_multiple_events_timeout(const uint32_t* ids, int n, int seconds);
QV_EXPORT int trigger_int(uint32_t a, uint32_t b, uint32_t c);

#ifdef __cplusplus
}
#endif

#endif
