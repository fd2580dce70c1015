/*
 * Options of the copy test: the record the harness presets and `parse_opts`
 * fills from an argument vector, and the full-address result entries.
 */
#ifndef SDMAP2P_OPT_H
#define SDMAP2P_OPT_H

#include <stddef.h>
#include <stdint.h>

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct full_addr_result {
  uint64_t size;   /* chunk bytes */
  uint64_t cost;   /* mean submission time, microseconds */
  float bandwidth; /* MB/s */
  int code;        /* the chunk's test code */
} full_addr_result;

typedef struct p2p_options {
  char* server;              /* -S: IPv4 address text of the copy server; null: local test */
  int local;                 /* -l */
  int peer;                  /* -p */
  int port;                  /* -P */
  int times;                 /* -t: copies per submission */
  int reverse;               /* -r: copy from peer to local */
  uint64_t size;             /* -s: bytes per copy */
  uint64_t mean_cost;        /* out: mean submission time, microseconds */
  float mean_rate;           /* out: mean rate, MB/s */
  int check;                 /* -c */
  int switch_type;           /* -w: 0 normal, 1 quarn, 2 halvo */
  uint64_t remote_base;      /* -b */
  int endless;               /* -e */
  int full_addr;             /* -f */
  full_addr_result* results; /* caller's array for the full-address test */
  int result_count;          /* capacity on entry, entries filled on return */
} p2p_options;

#define P2P_DEFAULT_PORT 9600
#define P2P_DEFAULT_TIMES 1
#define P2P_DEFAULT_SIZE 0x8000000ull
#define P2P_MAX_SIZE 0x40000000ull

QV_EXPORT void parse_opts(int argc, char** argv, p2p_options* opts);
QV_EXPORT void print_usage(const char* prog);

/* The programs' decimal options: the whole text one decimal number from lo
 * to hi (blanks and a sign before it, as atoi takes them). Anything else
 * prints "PROG: OPTION 'TEXT' is not a decimal number from LO to HI" on
 * standard error and gives 0; 1 with the value in *out. */
int p2p_decimal_option(const char* prog, const char* option, const char* text, long long lo, long long hi,
                       long long* out);

#ifdef __cplusplus
}
static_assert(sizeof(full_addr_result) == 24);
static_assert(offsetof(full_addr_result, bandwidth) == 16);
static_assert(offsetof(full_addr_result, code) == 20);
static_assert(sizeof(p2p_options) == 96);
static_assert(offsetof(p2p_options, local) == 8);
static_assert(offsetof(p2p_options, reverse) == 24);
static_assert(offsetof(p2p_options, size) == 32);
static_assert(offsetof(p2p_options, mean_cost) == 40);
static_assert(offsetof(p2p_options, mean_rate) == 48);
static_assert(offsetof(p2p_options, check) == 52);
static_assert(offsetof(p2p_options, switch_type) == 56);
static_assert(offsetof(p2p_options, remote_base) == 64);
static_assert(offsetof(p2p_options, endless) == 72);
static_assert(offsetof(p2p_options, full_addr) == 76);
static_assert(offsetof(p2p_options, results) == 80);
static_assert(offsetof(p2p_options, result_count) == 88);
#endif

#endif
