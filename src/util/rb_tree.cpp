/*
 * Balances intrusive red-black trees and builds an interval tree on them. The low bit of a node's
 * parent word is its colour, 1 for black, and a null child counts as black. Insertion and removal
 * first relink nodes, then restore the colour rules by recolouring and rotating. An optional
 * callback recomputes data that depends on a subtree, children before parents. The interval tree
 * uses it to maintain max_end, which lets a search pass over subtrees that end too early.
 */
#include "util/rb_tree.h"

#include <initializer_list>

namespace {

bool is_black(const rb_node *n) { return !n || rb_node_is_black(n); }
bool is_red(const rb_node *n) { return !is_black(n); }
void set_black(rb_node *n) { n->parent |= 1; }
void set_red(rb_node *n) { n->parent &= ~uintptr_t(1); }
void set_colour(rb_node *n, bool black) { black ? set_black(n) : set_red(n); }
// Keeps the colour bit, so relinking never recolours a node.
void set_parent(rb_node *n, rb_node *p) {
  n->parent = reinterpret_cast<uintptr_t>(p) | (n->parent & 1);
}

rb_node *leftmost(rb_node *n) {
  while (n->left) n = n->left;
  return n;
}
rb_node *rightmost(rb_node *n) {
  while (n->right) n = n->right;
  return n;
}

// Puts `to` where `from` hangs from its parent (or the root).
void replace_child(rb_tree *tree, rb_node *parent, rb_node *from, rb_node *to) {
  if (!parent)
    tree->root = to;
  else if (parent->left == from)
    parent->left = to;
  else
    parent->right = to;
}

// Returns a reference, so one body of code can read and write either side and serve both mirror
// cases.
rb_node *&child(rb_node *n, bool right) { return right ? n->right : n->left; }

// A left rotation when `left` is set: x's right child takes x's place.
void rotate(rb_tree *tree, rb_node *x, bool left, rb_augmented_callback update) {
  // y must exist. Its inner subtree moves to x, which keeps the order of the nodes.
  rb_node *y = child(x, left), *p = rb_node_parent(x);
  child(x, left) = child(y, !left);
  if (child(y, !left)) set_parent(child(y, !left), x);
  replace_child(tree, p, x, y);
  set_parent(y, p);
  child(y, !left) = x;
  set_parent(x, y);
  if (update) {
    // x now hangs below y, so its data must be current before y's is computed.
    update(x);
    update(y);
  }
}

void update_to_root(rb_node *n, rb_augmented_callback update) {
  if (update)
    for (; n; n = rb_node_parent(n)) update(n);
}

void insert_repair(rb_tree *tree, rb_node *z, rb_augmented_callback update) {
  rb_node *p;
  while (is_red(p = rb_node_parent(z))) {
    rb_node *g = rb_node_parent(p); // a red node is never the root
    bool right = p == g->right;     // the side of the parent
    rb_node *u = child(g, !right);
    // With a red uncle, recolouring is enough here, but g turns red and may clash with its own
    // parent, so the repair resumes there.
    if (is_red(u)) {
      set_black(p);
      set_black(u);
      set_red(g);
      z = g;
      continue;
    }
    // z is an inner grandchild. This rotation makes it an outer one, the shape the last rotation
    // needs.
    if (z == child(p, !right)) {
      z = p;
      rotate(tree, z, !right, update);
      p = rb_node_parent(z);
    }
    set_black(p);
    set_red(g);
    rotate(tree, g, right, update);
  }
  // The recolouring may have reached the root, and a first node is inserted red.
  set_black(tree->root);
}

// `x` (possibly null) took the place of a removed black node below `p`.
void remove_repair(rb_tree *tree, rb_node *x, rb_node *p, rb_augmented_callback update) {
  // Paths through x are one black node short of those through its sibling w, so w cannot be null.
  while (x != tree->root && is_black(x)) {
    bool right = x != p->left; // the side of x
    rb_node *w = child(p, !right);
    // Rotating a red sibling up gives x a black sibling, as the cases below require.
    if (is_red(w)) {
      set_black(w);
      set_red(p);
      rotate(tree, p, !right, update);
      w = child(p, !right);
    }
    if (is_black(w->left) && is_black(w->right)) {
      // Reddening w evens out the two sides, and the shortage moves up to p.
      set_red(w);
      x = p;
      p = rb_node_parent(x);
      continue;
    }
    // The red nephew is the inner one; the rotation brings a red node to the outer side.
    if (is_black(child(w, !right))) {
      set_black(child(w, right));
      set_red(w);
      rotate(tree, w, right, update);
      w = child(p, !right);
    }
    // w takes over p's place and colour, and p becomes an extra black on x's side. That settles
    // the shortage, so x is set to the root to end the loop.
    set_colour(w, rb_node_is_black(p));
    set_black(p);
    set_black(child(w, !right));
    rotate(tree, p, !right, update);
    x = tree->root;
  }
  // Blackening a red x makes up for the removed black node. x is null when the tree is now empty.
  if (x) set_black(x);
}

} // namespace

rb_node *rb_tree_first(const rb_tree *tree) { return tree->root ? leftmost(tree->root) : nullptr; }
rb_node *rb_tree_last(const rb_tree *tree) { return tree->root ? rightmost(tree->root) : nullptr; }

rb_node *rb_node_next(const rb_node *node) {
  // The successor is the leftmost node on the right or, failing that, the first ancestor reached
  // from its left side.
  if (node->right) return leftmost(node->right);
  rb_node *p;
  while ((p = rb_node_parent(node)) && node == p->right) node = p;
  return p;
}

rb_node *rb_node_prev(const rb_node *node) {
  if (node->left) return rightmost(node->left);
  rb_node *p;
  while ((p = rb_node_parent(node)) && node == p->left) node = p;
  return p;
}

void rb_augmented_tree_insert_at(rb_tree *tree, rb_node *parent, rb_node *node, bool insert_left,
                                 rb_augmented_callback update) {
  node->left = node->right = nullptr;
  node->parent = reinterpret_cast<uintptr_t>(parent); // red
  if (!parent)
    tree->root = node;
  else if (insert_left)
    parent->left = node;
  else
    parent->right = node;
  // The data is brought up to date from the new leaf to the root before any rotation relies on it.
  if (update) update(node);
  update_to_root(parent, update);
  insert_repair(tree, node, update);
}

void rb_augmented_tree_remove(rb_tree *tree, rb_node *z, rb_augmented_callback update) {
  rb_node *x, *x_parent;
  bool removed_black;
  if (!z->left || !z->right) {
    x = z->left ? z->left : z->right;
    x_parent = rb_node_parent(z);
    removed_black = rb_node_is_black(z);
    replace_child(tree, x_parent, z, x);
    if (x) set_parent(x, x_parent);
  } else {
    // The successor takes z's place and colour; its own place loses a node.
    rb_node *y = leftmost(z->right);
    removed_black = rb_node_is_black(y);
    x = y->right;
    if (rb_node_parent(y) == z) {
      // y moves up with its right subtree, so the gap lies directly below y itself.
      x_parent = y;
    } else {
      x_parent = rb_node_parent(y);
      x_parent->left = x;
      if (x) set_parent(x, x_parent);
      y->right = z->right;
      set_parent(y->right, y);
    }
    rb_node *zp = rb_node_parent(z);
    replace_child(tree, zp, z, y);
    y->parent = z->parent; // z's parent and colour
    y->left = z->left;
    set_parent(y->left, y);
  }
  // Starts at the deepest node whose subtree changed; the climb also passes through y in its new
  // place.
  update_to_root(x_parent, update);
  if (removed_black) remove_repair(tree, x, x_parent, update);
}

namespace {

uinterval_node *ival(rb_node *n) { return n ? rb_node_data(uinterval_node, n, node) : nullptr; }
// Compares by signed distance, so order survives wraparound: diff(5, 0xfffffffe) is 7, placing 5
// after it. This needs values less than 2^31 apart.
int32_t diff(uint32_t a, uint32_t b) { return int32_t(a - b); }
bool overlaps(const uinterval_node *n, uinterval i) {
  // Both ends are inclusive: 1 to 4 overlaps 4 to 9.
  return diff(n->interval.start, i.end) <= 0 && diff(n->interval.end, i.start) >= 0;
}
bool reaches(const rb_node *n, uinterval i) {
  return n && diff(ival(const_cast<rb_node *>(n))->max_end, i.start) >= 0;
}

// The first overlapping node of the subtree at `n` in start order.
uinterval_node *search(rb_node *n, uinterval i) {
  if (!reaches(n, i)) return nullptr;
  while (n) {
    uinterval_node *v = ival(n);
    if (diff(v->interval.start, i.end) > 0 && diff(v->interval.end, i.start) >= 0) {
      n = n->left;
    } else if (reaches(n->left, i)) {
      // Going left loses nothing. A node there that ends late enough either overlaps or starts
      // after i.end, and in the latter case so does everything to its right.
      n = n->left;
    } else if (overlaps(v, i)) {
      return v;
    } else if (reaches(n->right, i)) {
      n = n->right;
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

} // namespace

void uinterval_update_max(rb_node *node) {
  uinterval_node *v = ival(node);
  // With an own end of 7 and children reaching 12 and 9, the result is 12. The children must
  // already be up to date.
  uint32_t m = v->interval.end;
  for (rb_node *c : {node->left, node->right})
    if (c && diff(ival(c)->max_end, m) > 0) m = ival(c)->max_end;
  v->max_end = m;
}

void uinterval_tree_insert(rb_tree *tree, uinterval_node *node) {
  rb_node *parent = nullptr, *cur = tree->root;
  bool left = false;
  while (cur) {
    parent = cur;
    // Equal starts go right, so duplicates are kept and follow the earlier ones.
    left = diff(node->interval.start, ival(cur)->interval.start) < 0;
    cur = left ? cur->left : cur->right;
  }
  rb_augmented_tree_insert_at(tree, parent, &node->node, left, uinterval_update_max);
}

uinterval_node *uinterval_tree_first(const rb_tree *tree, uinterval interval) {
  return search(tree->root, interval);
}

// Continues in start order: first the right subtree, then each ancestor reached from its left
// side, followed by that ancestor's right subtree.
uinterval_node *uinterval_node_next(const uinterval_node *node, uinterval interval) {
  rb_node *n = const_cast<rb_node *>(&node->node);
  if (uinterval_node *r = search(n->right, interval)) return r;
  for (;;) {
    rb_node *p = rb_node_parent(n);
    while (p && n == p->right) {
      n = p;
      p = rb_node_parent(n);
    }
    if (!p) return nullptr;
    uinterval_node *v = ival(p);
    if (overlaps(v, interval)) return v;
    // Everything still to come starts no earlier than this ancestor, so nothing further can
    // overlap.
    if (diff(v->interval.start, interval.end) > 0) return nullptr;
    if (uinterval_node *r = search(p->right, interval)) return r;
    n = p;
  }
}
