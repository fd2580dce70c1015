/*
 * The copy server's record per connection: an unbalanced binary search tree
 * keyed by the connection's socket, each node holding that connection's buffer.
 */
#ifndef SDMAP2P_BST_H
#define SDMAP2P_BST_H

#include "memory.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mem_node {
  int key;                  /* the connection's socket */
  uint32_t device;          /* device-table index of the buffer */
  uint64_t export_handle;   /* released with QUILL_IOC_FREE_GPU_MEMORY */
  struct shmem_page* pages; /* SHMEM_PAGE_MAX entries */
  uint32_t has_memory;      /* 1 once a buffer is attached */
  uint32_t req_size;        /* bytes the client asked for (the copy length) */
  device_memory* buffer;
  struct mem_node* left;
  struct mem_node* right;
} mem_node;

QV_EXPORT mem_node* insert_node(mem_node* root, int key);
QV_EXPORT mem_node* search_node(mem_node* root, int key);
QV_EXPORT mem_node* find_min_value_node(mem_node* node);
QV_EXPORT mem_node* delete_node(mem_node* root, int key);
QV_EXPORT void free_node(mem_node* node);
QV_EXPORT void free_node_mem(mem_node* node);
QV_EXPORT void swap_node_data(mem_node* a, mem_node* b);
QV_EXPORT mem_node* clear_tree(mem_node* root);

/* Bytes of device memory held by the tree's buffers (the server's budget). */
QV_HIDDEN uint64_t bst_held_bytes(void);
QV_HIDDEN void bst_hold_bytes(uint64_t bytes);

#ifdef __cplusplus
}
static_assert(sizeof(mem_node) == 56);
static_assert(offsetof(mem_node, export_handle) == 8);
static_assert(offsetof(mem_node, pages) == 16);
static_assert(offsetof(mem_node, has_memory) == 24);
static_assert(offsetof(mem_node, buffer) == 32);
static_assert(offsetof(mem_node, left) == 40);
static_assert(offsetof(mem_node, right) == 48);
#endif

#endif
