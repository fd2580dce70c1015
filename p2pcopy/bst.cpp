// The copy server's tree of per-connection records.
#include "bst.h"

#include <stdlib.h>

#include <atomic>

namespace {
// Running total of device-memory bytes held for connections: bst_hold_bytes adds to it, and
// free_node_mem subtracts each released buffer's size. Being atomic, adds and subtracts need no
// lock.
std::atomic<uint64_t> g_held{0};
}

extern "C" {

uint64_t bst_held_bytes(void) { return g_held.load(); }
void bst_hold_bytes(uint64_t bytes) { g_held.fetch_add(bytes); }

// Walks a pointer to the link that would hold the key, so the same store attaches the new node
// whether the tree is empty (the slot is the local `root`, which is returned) or not. A duplicate
// key or a failed calloc leaves the tree unchanged and returns the same root. calloc leaves
// has_memory 0 and both children null.
mem_node* insert_node(mem_node* root, int key) {
  mem_node** slot = &root;
  while (*slot) {
    if (key == (*slot)->key) return root;
    slot = key < (*slot)->key ? &(*slot)->left : &(*slot)->right;
  }
  mem_node* n = static_cast<mem_node*>(calloc(1, sizeof(mem_node)));
  if (!n) return root;
  n->key = key;
  *slot = n;
  return root;
}

mem_node* search_node(mem_node* root, int key) {
  while (root && root->key != key) root = key < root->key ? root->left : root->right;
  return root;
}

mem_node* find_min_value_node(mem_node* node) {
  while (node && node->left) node = node->left;
  return node;
}

// Exchanges every payload field but leaves key, left and right in place, so the nodes keep their
// tree positions; delete_node moves the key itself.
void swap_node_data(mem_node* a, mem_node* b) {
  mem_node t = *a;
  a->device = b->device;
  a->export_handle = b->export_handle;
  a->pages = b->pages;
  a->has_memory = b->has_memory;
  a->req_size = b->req_size;
  a->buffer = b->buffer;
  b->device = t.device;
  b->export_handle = t.export_handle;
  b->pages = t.pages;
  b->has_memory = t.has_memory;
  b->req_size = t.req_size;
  b->buffer = t.buffer;
}

mem_node* delete_node(mem_node* root, int key) {
  if (!root) return nullptr;
  if (key < root->key) {
    root->left = delete_node(root->left, key);
    return root;
  }
  if (key > root->key) {
    root->right = delete_node(root->right, key);
    return root;
  }
  if (!root->left || !root->right) {
    mem_node* child = root->left ? root->left : root->right;
    free_node(root);
    return child;
  }
  // Two children: take the in-order successor's key and payload; the
  // successor, now carrying this node's payload, is removed (and freed) below.
  mem_node* succ = find_min_value_node(root->right);
  root->key = succ->key;
  swap_node_data(root, succ);
  // The successor is the right subtree's minimum, so it has no left child and this call removes it
  // through the one-child branch, freeing the payload it now carries. Example: deleting 5
  // (children 3 and 8, where 8 has left child 6) gives the node key 6 with 6's payload, then drops
  // the old 6 node holding 5's payload.
  root->right = delete_node(root->right, succ->key);
  return root;
}

// Releases the export handle first, then the device buffer and its VA range, and takes the
// buffer's size off the held total. It then frees the page list and the descriptor and zeroes the
// fields, so a second call finds nothing to release.
void free_node_mem(mem_node* node) {
  if (!node) return;
  device_memory* buf = node->buffer;
  if (node->export_handle) free_device_memory(node->export_handle);
  if (buf) {
    put_memory(buf, static_cast<int>(node->device), -1);
    put_va_at(buf->gpu_va, buf->size, XVM_APERTURE);
    g_held.fetch_sub(buf->size);
  }
  free(node->pages);
  free(buf);
  node->export_handle = 0;
  node->pages = nullptr;
  node->buffer = nullptr;
  node->has_memory = 0;
}

void free_node(mem_node* node) {
  if (!node) return;
  // Only a node whose has_memory is exactly 1 has its buffer released; any other value frees just
  // the node.
  if (node->has_memory == 1) free_node_mem(node);
  free(node);
}

mem_node* clear_tree(mem_node* root) {
  if (!root) return nullptr;
  // Post-order: both children are cleared before free_node(root), because the child links are read
  // from the node that is freed. The nullptr return lets callers write `root = clear_tree(root)`.
  clear_tree(root->left);
  clear_tree(root->right);
  free_node(root);
  return nullptr;
}

}  // extern "C"
