// tellis.h - system-management library of the card platform (CPU stand-in).
//
// Cards, dies and interconnect links come from the same topology
// configuration as the runtime (HX_TOPOLOGY, see platform/hxruntime/README.md).
// tellisInit reads it; calling tellisInit again re-reads it when the
// environment names another file. Every call returns tellisReturn_t
// (TELLIS_SUCCESS = 0). Card numbers count cards, not dies; the runtime's
// device numbers count dies (device = card * dies + die).
//
// Link positions 1..7 of a card. On a card with two dies the positions belong
// to the dies' links: positions 1..3 are links 1..3 of die 0, positions 4..6
// links 1..3 of die 1, position 7 is link 8 of die 1.
#ifndef TELLIS_H
#define TELLIS_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TELLIS_API __attribute__((visibility("default")))
#else
#define TELLIS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tellisReturn {
  TELLIS_SUCCESS = 0,
  TELLIS_ERROR_UNINITIALIZED = 1,     // tellisInit was not called or failed
  TELLIS_ERROR_INVALID_ARGUMENT = 2,  // null pointer, card, die or link out of range
  TELLIS_ERROR_NOT_FOUND = 3,         // no link at that position
  TELLIS_ERROR_CONFIG = 4,            // topology or fault configuration unreadable or malformed
  TELLIS_ERROR_AFFINITY = 5,          // sched_setaffinity refused the CPU set
  TELLIS_ERROR_MEMORY = 6,            // memory the call needs cannot be had
  TELLIS_ERROR_UNKNOWN = 999          // default code of injected faults
} tellisReturn_t;

#define TELLIS_ODUNALINK_MAX 7

// Link information of one card.
typedef struct tellisOdunaLinkInfo {
  uint32_t card;                         // 0: card number
  uint32_t linkCount;                    // 4: link positions of the card (7)
  uint32_t upMask;                       // 8: bit i-1 set when link i has a remote end
  uint32_t maxWidth;                     // 12: widest width the links support (16)
  uint32_t speedMts;                     // 16: lane rate in MT/s
  uint32_t reserved[2];                  // 20
  uint32_t width[TELLIS_ODUNALINK_MAX];  // 28..55: width of links 1..7 (0: no link)
  uint32_t reserved2[2];                 // 56
} tellisOdunaLinkInfo_t;

// Far end of one link (also the record of a die's link).
typedef struct tellisOdunaLinkRemoteInfo {
  uint32_t remoteCard;   // 0: card at the far end
  uint32_t remoteLink;   // 4: its link position
  char remoteBusId[16];  // 8: its PCI bus id, "0000:BB:00.0"
  uint32_t width;        // 24: link width
  uint32_t speedMts;     // 28: lane rate in MT/s
  uint32_t state;        // 32: 1 up
  uint32_t remoteDie;    // 36: die at the far end
} tellisOdunaLinkRemoteInfo_t;
typedef tellisOdunaLinkRemoteInfo_t tellisDieOdunaLinkRemoteInfo_t;

TELLIS_API tellisReturn_t tellisInit(void);
TELLIS_API tellisReturn_t tellisGetDeviceCount(uint32_t* cards);
TELLIS_API tellisReturn_t tellisGetDeviceDieCount(uint32_t card, uint32_t* dies);
TELLIS_API tellisReturn_t tellisGetOdunaLinkInfo(uint32_t card, tellisOdunaLinkInfo_t* info);
// link: position 1..7.
TELLIS_API tellisReturn_t tellisGetOdunaLinkRemoteInfo(uint32_t card, uint32_t link, tellisOdunaLinkRemoteInfo_t* info);
// die: 0.. dies-1; link: 1..3, or 8 on die 1 (see above).
TELLIS_API tellisReturn_t tellisGetDieOdunaLinkRemoteInfo(uint32_t card, uint32_t die, uint32_t link,
                                                          tellisDieOdunaLinkRemoteInfo_t* info);
// Binds the calling thread to the CPUs near runtime device `dev`
// (sched_setaffinity with the device's CPU list).
TELLIS_API tellisReturn_t tellisSetCpuAffinity(uint32_t dev);
TELLIS_API const char* tellisGetErrorString(tellisReturn_t code);  // never null

#ifdef __cplusplus
}
static_assert(sizeof(tellisOdunaLinkInfo_t) == 64, "link information record is 64 bytes");
static_assert(offsetof(tellisOdunaLinkInfo_t, width) == 28, "link widths start at byte 28");
static_assert(offsetof(tellisOdunaLinkInfo_t, width) + sizeof(uint32_t) * 7 == 56, "link widths end at byte 55");
static_assert(sizeof(tellisOdunaLinkRemoteInfo_t) == 40, "remote record is 40 bytes");
static_assert(offsetof(tellisOdunaLinkRemoteInfo_t, remoteCard) == 0, "remote card at byte 0");
static_assert(offsetof(tellisOdunaLinkRemoteInfo_t, remoteDie) == 36, "remote die at byte 36");
#endif

#endif  // TELLIS_H
