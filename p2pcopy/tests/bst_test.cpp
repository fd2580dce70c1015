// The server's tree of connection records.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "bst.h"

namespace {

// An in-order walk yields the keys sorted for a binary search tree, so the expected vectors below
// also check the ordering.
std::vector<int> keys_in_order(mem_node* n) {
  if (!n) return {};
  std::vector<int> out = keys_in_order(n->left);
  out.push_back(n->key);
  std::vector<int> r = keys_in_order(n->right);
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST(ConnectionTree, InsertSearchAndDelete) {
  mem_node* root = nullptr;
  for (int k : {50, 30, 70, 20, 40, 60, 80, 35, 45}) root = insert_node(root, k);
  // A duplicate key is ignored, so 40 appears only once below.
  root = insert_node(root, 40);  // an existing key changes nothing
  EXPECT_EQ(keys_in_order(root), (std::vector<int>{20, 30, 35, 40, 45, 50, 60, 70, 80}));
  ASSERT_NE(search_node(root, 45), nullptr);
  EXPECT_EQ(search_node(root, 46), nullptr);
  EXPECT_EQ(find_min_value_node(root)->key, 20);
  // A freshly inserted node starts with no memory flag and a null buffer.
  EXPECT_EQ(search_node(root, 45)->has_memory, 0u);
  EXPECT_EQ(search_node(root, 45)->buffer, nullptr);

  // A node with two children takes its successor's key and payload.
  mem_node* n35 = search_node(root, 35);
  n35->device = 3;
  n35->req_size = 3500;
  mem_node* n30 = search_node(root, 30);
  n30->device = 7;
  // 30 has two children, so it takes the key of its in-order successor, 35. The device and size
  // read back under key 35 are node 35's own (3 and 3500), not 30's device 7.
  root = delete_node(root, 30);
  EXPECT_EQ(keys_in_order(root), (std::vector<int>{20, 35, 40, 45, 50, 60, 70, 80}));
  EXPECT_EQ(search_node(root, 35)->device, 3u);
  EXPECT_EQ(search_node(root, 35)->req_size, 3500u);
  // 99 is not in the tree, so deleting it leaves the tree unchanged.
  for (int k : {50, 20, 80, 99}) root = delete_node(root, k);
  EXPECT_EQ(keys_in_order(root), (std::vector<int>{35, 40, 45, 60, 70}));
  // clear_tree returns null, and the caller stores that as the new root.
  root = clear_tree(root);
  EXPECT_EQ(root, nullptr);
}

TEST(ConnectionTree, SwapMovesThePayloadOnly) {
  mem_node a{}, b{};
  a.key = 1;
  b.key = 2;
  a.device = 1;
  a.export_handle = 11;
  a.has_memory = 1;
  a.req_size = 100;
  b.device = 2;
  b.export_handle = 22;
  // Payload fields move both ways while the keys stay put; b's unset has_memory lands in a as 0.
  swap_node_data(&a, &b);
  EXPECT_EQ(a.key, 1);
  EXPECT_EQ(b.key, 2);
  EXPECT_EQ(a.device, 2u);
  EXPECT_EQ(a.export_handle, 22u);
  EXPECT_EQ(a.has_memory, 0u);
  EXPECT_EQ(b.device, 1u);
  EXPECT_EQ(b.export_handle, 11u);
  EXPECT_EQ(b.has_memory, 1u);
  EXPECT_EQ(b.req_size, 100u);
}

}  // namespace
