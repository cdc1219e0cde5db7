// Intrusive red-black tree with an optional augmentation callback, and the
// interval tree of u32 ranges built on it. The tree owns none of its nodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct rb_node {
  // Address of the parent (none for the root) with the colour in bit 0:
  // 1 black, 0 red.
  uintptr_t parent;
  rb_node *left;
  rb_node *right;
};

struct rb_tree {
  rb_node *root;
};

// Recomputes a node's augmented data from itself and its children.
typedef void (*rb_augmented_callback)(rb_node *node);

static inline void rb_tree_init(rb_tree *tree) { tree->root = nullptr; }
static inline rb_node *rb_node_parent(const rb_node *node) {
  return reinterpret_cast<rb_node *>(node->parent & ~uintptr_t(1));
}
static inline bool rb_node_is_black(const rb_node *node) { return node->parent & 1; }

rb_node *rb_tree_first(const rb_tree *tree);
rb_node *rb_tree_last(const rb_tree *tree);
rb_node *rb_node_next(const rb_node *node);
rb_node *rb_node_prev(const rb_node *node);

// Links `node` as the left or right child of `parent` (which must have no
// such child), or as the root when `parent` is null, and rebalances.
void rb_augmented_tree_insert_at(rb_tree *tree, rb_node *parent, rb_node *node, bool insert_left,
                                 rb_augmented_callback update);
void rb_augmented_tree_remove(rb_tree *tree, rb_node *node, rb_augmented_callback update);

#define rb_node_data(type, node, field) \
  reinterpret_cast<type *>(reinterpret_cast<char *>(node) - offsetof(type, field))

// Both ends inclusive.
struct uinterval {
  uint32_t start;
  uint32_t end;
};

struct uinterval_node {
  rb_node node;
  uinterval interval;
  uint32_t max_end; // largest end in the node's subtree
};

// Orders by start; equal starts go after the existing ones. Starts compare
// by the sign of their 32-bit difference, so they must lie within 2^31 of
// each other.
void uinterval_tree_insert(rb_tree *tree, uinterval_node *node);
void uinterval_update_max(rb_node *node);

// Overlapping nodes in start order.
uinterval_node *uinterval_tree_first(const rb_tree *tree, uinterval interval);
uinterval_node *uinterval_node_next(const uinterval_node *node, uinterval interval);

static inline void uinterval_tree_remove(rb_tree *tree, uinterval_node *node) {
  rb_augmented_tree_remove(tree, &node->node, uinterval_update_max);
}
