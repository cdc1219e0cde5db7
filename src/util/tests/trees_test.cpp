// Red-black and interval trees against std::multimap, the scheduling graph,
// and the address heap against a byte-by-byte model.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "util/dag.h"
#include "util/ralloc.h"
#include "util/rb_tree.h"
#include "util/vma.h"

namespace trees_test {

namespace {

struct Rec {
  rb_node node;
  int key;
  uint32_t count; // augmented: nodes in the subtree
};

// Lets null through, so the ends of a walk need no separate test.
Rec *rec(rb_node *n) { return n ? rb_node_data(Rec, n, node) : nullptr; }

// Uses only the stored counts of the two children, so after a change the tree must call it from
// the lowest affected node upwards.
void update_count(rb_node *n) {
  rec(n)->count = 1 + (n->left ? rec(n->left)->count : 0) + (n->right ? rec(n->right)->count : 0);
}

// Returns the black height; checks links, colours and the augmentation.
template <class Aug> int check_subtree(const rb_node *n, const rb_node *parent, Aug aug) {
  // An empty subtree counts as one black level, so a single black node has height 2.
  if (!n) return 1;
  EXPECT_EQ(rb_node_parent(n), parent);
  if (!rb_node_is_black(n)) {
    EXPECT_TRUE(!n->left || rb_node_is_black(n->left)) << "red node with a red child";
    EXPECT_TRUE(!n->right || rb_node_is_black(n->right)) << "red node with a red child";
  }
  // The check trusts the children's stored values at this node; the recursion then verifies those,
  // so a wrong value anywhere is reported.
  aug(n);
  int l = check_subtree(n->left, n, aug), r = check_subtree(n->right, n, aug);
  EXPECT_EQ(l, r) << "unequal black heights";
  return l + (rb_node_is_black(n) ? 1 : 0);
}

template <class Aug> void check_tree(const rb_tree &t, Aug aug) {
  EXPECT_TRUE(!t.root || rb_node_is_black(t.root));
  check_subtree(t.root, nullptr, aug);
}

// Descends to a free slot and leaves linking and rebalancing to the tree. Only a strictly smaller
// key goes left, so a new record lands after existing equal keys, the same place multimap::emplace
// gives it. On an empty tree parent stays null.
void insert_key(rb_tree *t, Rec *r, rb_augmented_callback cb) {
  rb_node *parent = nullptr, *cur = t->root;
  bool left = false;
  while (cur) {
    parent = cur;
    left = r->key < rec(cur)->key;
    cur = left ? cur->left : cur->right;
  }
  rb_augmented_tree_insert_at(t, parent, &r->node, left, cb);
}

TEST(RbTree, SmallTreeShapeAndWalk) {
  rb_tree t;
  rb_tree_init(&t);
  Rec r[3] = {};
  // Appending 1, 2, 3 on the right would form a chain, so the third insert must rotate: 2 becomes
  // the black root with two red children. The first append passes a null parent because the tree
  // has no last node yet.
  for (int i = 0; i < 3; i++) {
    r[i].key = i + 1;
    rb_augmented_tree_insert_at(&t, rb_tree_last(&t), &r[i].node, false, nullptr);
  }
  EXPECT_EQ(t.root, &r[1].node);
  EXPECT_TRUE(rb_node_is_black(t.root));
  EXPECT_FALSE(rb_node_is_black(&r[0].node));
  EXPECT_FALSE(rb_node_is_black(&r[2].node));
  std::vector<int> walk;
  for (rb_node *n = rb_tree_first(&t); n; n = rb_node_next(n)) walk.push_back(rec(n)->key);
  EXPECT_EQ(walk, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rb_node_prev(rb_tree_first(&t)), nullptr);

  // A node with two children is replaced by its successor.
  rb_augmented_tree_remove(&t, &r[1].node, nullptr);
  EXPECT_EQ(t.root, &r[2].node);
  EXPECT_EQ(t.root->left, &r[0].node);
  check_tree(t, [](const rb_node *) {});
}

TEST(RbTree, RandomInsertsAndRemovalsAgainstMultimap) {
  std::mt19937 rng(1234);
  for (bool augmented : {false, true}) {
    SCOPED_TRACE(augmented ? "augmented" : "plain");
    rb_augmented_callback cb = augmented ? update_count : nullptr;
    // The tree links nodes by address, so the pool gets its full size up front and is never
    // resized.
    std::vector<Rec> pool(600);
    std::vector<Rec *> spare;
    for (Rec &r : pool) spare.push_back(&r);
    std::multimap<int, Rec *> model;
    rb_tree t;
    rb_tree_init(&t);
    for (int step = 0; step < 3000; step++) {
      // Inserts win 55 times in 100, so the tree slowly grows while removals still hit it
      // throughout. An empty model forces an insert and an exhausted pool forces a removal.
      bool insert = !spare.empty() && (model.empty() || rng() % 100 < 55);
      if (insert) {
        Rec *r = spare.back();
        spare.pop_back();
        r->key = int(rng() % 200); // many equal keys
        insert_key(&t, r, cb);
        model.emplace(r->key, r);
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        // Insert and remove get the same callback, since the counts stay right only if both
        // maintain them.
        rb_augmented_tree_remove(&t, &it->second->node, cb);
        spare.push_back(it->second);
        // Erased last, because the iterator supplies the record in the two lines before it.
        model.erase(it);
      }
      check_tree(t, [&](const rb_node *n) {
        if (!augmented) return;
        uint32_t want = 1 + (n->left ? rec(n->left)->count : 0) + (n->right ? rec(n->right)->count : 0);
        EXPECT_EQ(rec(const_cast<rb_node *>(n))->count, want);
      });
      // Equal keys keep their insertion order in both.
      std::vector<Rec *> forward, backward, want;
      for (rb_node *n = rb_tree_first(&t); n; n = rb_node_next(n)) forward.push_back(rec(n));
      for (rb_node *n = rb_tree_last(&t); n; n = rb_node_prev(n)) backward.push_back(rec(n));
      for (auto &kv : model) want.push_back(kv.second);
      // Compares record addresses rather than keys, so two equal keys in swapped order would fail.
      // The backward walk checks the predecessor steps separately.
      ASSERT_EQ(forward, want) << "step " << step;
      std::reverse(backward.begin(), backward.end());
      ASSERT_EQ(backward, want) << "step " << step;
      // The structural checks record failures without stopping the loop; leaving here keeps one
      // fault from being reported at every later step.
      if (testing::Test::HasFailure()) return;
    }
  }
}

uinterval_node *inode(rb_node *n) { return rb_node_data(uinterval_node, n, node); }

// The same interval has to go to both the first and the next call, since it limits the whole walk.
// The result keeps the tree's order so that callers can compare it directly.
std::vector<uinterval_node *> overlapping(const rb_tree &t, uinterval i) {
  std::vector<uinterval_node *> out;
  for (uinterval_node *n = uinterval_tree_first(&t, i); n; n = uinterval_node_next(n, i)) out.push_back(n);
  return out;
}

TEST(IntervalTree, SearchesInStartOrder) {
  rb_tree t;
  rb_tree_init(&t);
  uinterval_node n[3] = {};
  n[0].interval = {0, 4};
  n[1].interval = {6, 9};
  n[2].interval = {3, 7};
  for (auto &x : n) uinterval_tree_insert(&t, &x);
  EXPECT_EQ(overlapping(t, {5, 5}), (std::vector<uinterval_node *>{&n[2]}));
  // Both ends are inclusive: [4, 6] touches [0, 4] at 4 and [6, 9] at 6. The result follows the
  // starts 0, 3, 6, not the insertion order.
  EXPECT_EQ(overlapping(t, {4, 6}), (std::vector<uinterval_node *>{&n[0], &n[2], &n[1]}));
  EXPECT_TRUE(overlapping(t, {10, 12}).empty());
  rb_tree empty;
  rb_tree_init(&empty);
  EXPECT_EQ(uinterval_tree_first(&empty, {0, 100}), nullptr);
}

TEST(IntervalTree, RandomAgainstBruteForce) {
  std::mt19937 rng(99);
  std::vector<uinterval_node> pool(300);
  std::vector<uinterval_node *> spare;
  for (auto &n : pool) spare.push_back(&n);
  std::multimap<uint32_t, uinterval_node *> model;
  rb_tree t;
  rb_tree_init(&t);
  for (int step = 0; step < 1500; step++) {
    if (!spare.empty() && (model.empty() || rng() % 100 < 60)) {
      uinterval_node *n = spare.back();
      spare.pop_back();
      // A quarter of the intervals may be up to 299 long. These reach far past their start, so a
      // search must follow max_end into subtrees whose starts lie well before the query.
      uint32_t s = rng() % 1000, len = rng() % 4 ? rng() % 20 : rng() % 300;
      n->interval = {s, s + len};
      uinterval_tree_insert(&t, n);
      model.emplace(s, n);
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      uinterval_tree_remove(&t, it->second);
      spare.push_back(it->second);
      model.erase(it);
    }
    check_tree(t, [](const rb_node *rn) {
      uinterval_node *n = inode(const_cast<rb_node *>(rn));
      uint32_t m = n->interval.end;
      // max_end is the largest end in the whole subtree, so the node's own end and the children's
      // stored maxima are enough to recompute it.
      if (rn->left) m = std::max(m, inode(rn->left)->max_end);
      if (rn->right) m = std::max(m, inode(rn->right)->max_end);
      EXPECT_EQ(n->max_end, m);
    });
    for (int q = 0; q < 4; q++) {
      // Starts go up to 1099 although stored starts stay below 1000, so some queries can be
      // reached only by long intervals or by none.
      uint32_t s = rng() % 1100, e = s + rng() % 50;
      std::vector<uinterval_node *> want;
      for (auto &kv : model)
        if (kv.second->interval.start <= e && kv.second->interval.end >= s) want.push_back(kv.second);
      ASSERT_EQ(overlapping(t, {s, e}), want) << "step " << step << " query [" << s << "," << e << "]";
    }
    if (testing::Test::HasFailure()) return;
  }
}

struct Node {
  dag_node dag; // first: the callbacks cast back
  char name;
};

// data is the caller's string; each visited node adds one letter, which turns a traversal into a
// word that can be compared.
void record(dag_node *n, void *data) {
  static_cast<std::string *>(data)->push_back(reinterpret_cast<Node *>(n)->name);
}

// Shows the nodes that have no parent, in list order, which is also the order in which traversal
// starts from them.
std::string heads(dag *d) {
  std::string s;
  list_for_each_entry(dag_node, n, &d->heads, link) s.push_back(reinterpret_cast<Node *>(n)->name);
  return s;
}

TEST(Dag, EdgesPruningAndBottomUpOrder) {
  void *ctx = ralloc_context(nullptr);
  dag *d = dag_create(ctx);
  Node n[4] = {};
  for (int i = 0; i < 4; i++) {
    n[i].name = char('A' + i);
    dag_init_node(d, &n[i].dag);
  }
  Node &a = n[0], &b = n[1], &c = n[2];
  dag_add_edge_max_data(&a.dag, &b.dag, 0);
  dag_add_edge_max_data(&a.dag, &c.dag, 3);
  dag_add_edge_max_data(&a.dag, &c.dag, 7);
  // Repeated edges from A to C merge into one holding the largest value: 3, then 7, then 5 leaves
  // 7. C's parent count rises once for A and once for B.
  dag_add_edge_max_data(&a.dag, &c.dag, 5);
  dag_add_edge_max_data(&b.dag, &c.dag, 1);
  EXPECT_EQ(util_dynarray_num_elements(&a.dag.edges, dag_edge), 2u);
  EXPECT_EQ(util_dynarray_element(&a.dag.edges, dag_edge, 1)->data, 7u);
  EXPECT_EQ(c.dag.parent_count, 2u);
  EXPECT_EQ(heads(d), "AD");

  std::string order;
  dag_traverse_bottom_up(d, record, &order);
  // The walk starts at head A, follows its first edge to B and from there to C, so C is emitted
  // first, then B, then A. C is not repeated through A's second edge, and the separate head D
  // comes last.
  EXPECT_EQ(order, "CBAD");
  // Every walk visits each node again, once.
  order.clear();
  dag_traverse_bottom_up(d, record, &order);
  EXPECT_EQ(order, "CBAD");

  dag_prune_head(d, &a.dag);
  // B lost its only parent and joins the end of the head list, behind D. C still has B as a
  // parent, so it is not a head yet.
  EXPECT_EQ(heads(d), "DB");
  EXPECT_EQ(c.dag.parent_count, 1u);
  // Pruning clears the child pointer but keeps the array slot, so code that walks the edges of a
  // pruned node must expect null children.
  EXPECT_EQ(util_dynarray_element(&a.dag.edges, dag_edge, 1)->child, nullptr);
  dag_prune_head(d, &b.dag);
  EXPECT_EQ(heads(d), "DC");
  order.clear();
  dag_traverse_bottom_up(d, record, &order);
  EXPECT_EQ(order, "DC");
  ralloc_free(ctx);
}

TEST(Dag, LatestEdgeAddsEachChildOnce) {
  void *ctx = ralloc_context(nullptr);
  dag *d = dag_create(ctx);
  Node n[3] = {};
  for (int i = 0; i < 3; i++) {
    n[i].name = char('A' + i);
    dag_init_node(d, &n[i].dag);
  }
  Node &a = n[0], &b = n[1], &c = n[2];
  // Each repeated edge here directly follows the earlier one to the same child. The larger value
  // wins in either order: 4 then 2 keeps 4, and 1 then 6 gives 6.
  dag_add_edge_max_data_latest(&a.dag, &b.dag, 4);
  dag_add_edge_max_data_latest(&a.dag, &b.dag, 2);
  dag_add_edge_max_data_latest(&a.dag, &c.dag, 1);
  dag_add_edge_max_data_latest(&a.dag, &c.dag, 6);
  EXPECT_EQ(util_dynarray_num_elements(&a.dag.edges, dag_edge), 2u);
  EXPECT_EQ(util_dynarray_element(&a.dag.edges, dag_edge, 0)->data, 4u);
  EXPECT_EQ(util_dynarray_element(&a.dag.edges, dag_edge, 1)->data, 6u);
  EXPECT_EQ(b.dag.parent_count, 1u);
  EXPECT_EQ(c.dag.parent_count, 1u);
  EXPECT_EQ(heads(d), "A");
  ralloc_free(ctx);
}

TEST(Dag, RandomGraphsVisitChildrenFirst) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    void *ctx = ralloc_context(nullptr);
    dag *d = dag_create(ctx);
    std::vector<Node> nodes(40);
    for (auto &x : nodes) dag_init_node(d, &x.dag);
    // Edges only from lower to higher indices keep it acyclic.
    for (int e = 0; e < 80; e++) {
      size_t i = rng() % nodes.size(), j = rng() % nodes.size();
      if (i != j) dag_add_edge_max_data(&nodes[std::min(i, j)].dag, &nodes[std::max(i, j)].dag, rng() % 4);
    }
    std::vector<dag_node *> seen;
    // The callback captures nothing, so it converts to a plain function pointer, and the vector
    // travels through the data argument.
    dag_traverse_bottom_up(d, [](dag_node *n, void *v) {
      static_cast<std::vector<dag_node *> *>(v)->push_back(n);
    }, &seen);
    // Equal sizes, together with finding every node in the loop below, prove that each was visited
    // exactly once.
    ASSERT_EQ(seen.size(), nodes.size());
    for (auto &x : nodes) {
      size_t at = std::find(seen.begin(), seen.end(), &x.dag) - seen.begin();
      ASSERT_LT(at, seen.size());
      dag_foreach_edge(edge, &x.dag) {
        size_t child_at = std::find(seen.begin(), seen.end(), edge->child) - seen.begin();
        EXPECT_LT(child_at, at);
      }
    }
    // Frees what was allocated under the context; the nodes themselves belong to the vector.
    ralloc_free(ctx);
  }
}

// Edge arrays grow in blocks the dag shares: interleaved parents that
// outgrow several blocks keep every edge, in order, with its largest data.
TEST(Dag, ManyEdgesKeepOrderAndData) {
  void *ctx = ralloc_context(nullptr);
  dag *d = dag_create(ctx);
  std::vector<Node> nodes(700);
  for (auto &x : nodes) dag_init_node(d, &x.dag);
  const size_t parents = 3;
  // The parents take turns for each child, so their arrays grow alternately and none can simply
  // extend in place to the end.
  for (size_t c = parents; c < nodes.size(); c++)
    for (size_t p = 0; p < parents; p++) {
      dag_add_edge_max_data(&nodes[p].dag, &nodes[c].dag, c % 5);
      dag_add_edge_max_data(&nodes[p].dag, &nodes[c].dag, c % 7);
    }
  for (size_t p = 0; p < parents; p++) {
    ASSERT_EQ(util_dynarray_num_elements(&nodes[p].dag.edges, dag_edge), nodes.size() - parents);
    size_t c = parents;
    dag_foreach_edge(edge, &nodes[p].dag) {
      EXPECT_EQ(edge->child, &nodes[c].dag);
      // Each edge was added twice and must keep the larger value: for c = 13 the remainders are 3
      // and 6, so 6 remains.
      EXPECT_EQ(edge->data, std::max(c % 5, c % 7));
      c++;
    }
  }
  EXPECT_EQ(nodes[parents].dag.parent_count, parents);
  ralloc_free(ctx);
}

// Free bytes of a small address space, one flag per byte.
struct HeapModel {
  uint64_t base;
  std::vector<bool> free;

  bool range_free(uint64_t r, uint64_t n) const {
    // A range that leaves the modelled space counts as not free, which also keeps the index below
    // within the vector.
    if (r < base || r + n > base + free.size()) return false;
    for (uint64_t i = r; i < r + n; i++)
      if (!free[i - base]) return false;
    return true;
  }
  // The highest (or lowest) aligned start of a free range.
  uint64_t expect(uint64_t n, uint64_t a, bool high) const {
    // 0 stands for no fit, as in the heap's own result, so the model needs a base above 0.
    uint64_t best = 0;
    // Rounds the base up by division, which also works for alignments that are not powers of two:
    // base 1000 with alignment 48 starts at 1008.
    for (uint64_t r = (base + a - 1) / a * a; r + n <= base + free.size(); r += a)
      if (range_free(r, n)) {
        best = r;
        // Going upwards, the first fit is the lowest; when allocating high, the loop runs on and
        // the last fit remains.
        if (!high) break;
      }
    return best;
  }
  void mark(uint64_t r, uint64_t n, bool f) {
    for (uint64_t i = r; i < r + n; i++) free[i - base] = f;
  }
};

// Comparing with maximal runs means that two touching holes left unmerged are an error, as is a
// hole of size zero.
void check_holes(const util_vma_heap &h, const HeapModel &m) {
  // Holes are the maximal free runs, highest first, and sum to free_size.
  std::vector<std::pair<uint64_t, uint64_t>> want, got;
  for (size_t i = 0; i < m.free.size();) {
    if (!m.free[i]) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < m.free.size() && m.free[j]) j++;
    want.emplace_back(m.base + i, j - i);
    i = j;
  }
  std::reverse(want.begin(), want.end());
  uint64_t sum = 0;
  list_for_each_entry(util_vma_hole, hole, &h.holes, link) {
    got.emplace_back(hole->offset, hole->size);
    sum += hole->size;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(h.free_size, sum);
}

TEST(VmaHeap, FixedCases) {
  util_vma_heap h;
  util_vma_heap_init(&h, 4096, 65536);
  uint64_t r = util_vma_heap_alloc(&h, 4096, 4096);
  // The heap covers [4096, 69632), so the highest aligned page starts at 69632 - 4096 = 65536.
  EXPECT_EQ(r, 65536u);
  util_vma_heap_free(&h, r, 4096);
  ASSERT_EQ(list_length(&h.holes), 1u);
  EXPECT_EQ(h.free_size, 65536u);
  h.alloc_high = false;
  EXPECT_EQ(util_vma_heap_alloc(&h, 4096, 4096), 4096u);
  // Freeing free space is refused and leaves the heap as it was.
  util_vma_heap_free(&h, 8192, 4096);
  util_vma_heap_free(&h, 4096, 4096);
  util_vma_heap_free(&h, 4096, 4096);
  EXPECT_EQ(h.free_size, 65536u);
  EXPECT_EQ(list_length(&h.holes), 1u);
  EXPECT_EQ(util_vma_heap_alloc(&h, 0, 1), 0u);
  EXPECT_EQ(util_vma_heap_alloc(&h, 65537, 1), 0u);
  util_vma_heap_finish(&h);

  // The top range of [8, 24) would cross 16; moved down it leaves the hole.
  util_vma_heap_init(&h, 8, 16);
  // A shift of 4 makes blocks of 16 bytes that a range may not cross. [8, 24) then offers only two
  // pieces of 8 bytes, which is why 9 bytes fail although 16 are free.
  h.nospan_shift = 4;
  EXPECT_EQ(util_vma_heap_alloc(&h, 9, 1), 0u);
  EXPECT_EQ(util_vma_heap_alloc(&h, 8, 1), 16u);
  EXPECT_EQ(util_vma_heap_alloc(&h, 4, 1), 12u);
  util_vma_heap_finish(&h);

  // Bottom-up, a spanning range moves up to the block of its last byte.
  util_vma_heap_init(&h, 8, 32);
  h.alloc_high = false;
  h.nospan_shift = 4;
  // From 8, twelve bytes would end at 19 and cross 16, so the range moves to 16. The 8 bytes
  // skipped stay free and serve the next request; the remaining [28, 40) is one byte too short for
  // 13.
  EXPECT_EQ(util_vma_heap_alloc(&h, 12, 1), 16u);
  EXPECT_EQ(util_vma_heap_alloc(&h, 8, 1), 8u);
  EXPECT_EQ(util_vma_heap_alloc(&h, 13, 1), 0u);
  util_vma_heap_finish(&h);

  // A heap may end exactly at the top of the address space.
  util_vma_heap_init(&h, UINT64_MAX - 4095, 4096);
  // The end of this heap is 2^64, which wraps to 0 in 64 bits, so offset plus size cannot be
  // compared naively here.
  EXPECT_EQ(util_vma_heap_alloc(&h, 16, 16), UINT64_MAX - 15);
  EXPECT_EQ(h.free_size, 4080u);
  util_vma_heap_finish(&h);
}

TEST(VmaHeap, RandomAgainstModel) {
  std::mt19937 rng(42);
  const uint64_t aligns[] = {1, 2, 4, 16, 64, 256, 3, 48};
  // The two bits of config select the direction and the block limit, giving all four combinations.
  for (int config = 0; config < 4; config++) {
    bool high = config & 1;
    uint32_t shift = config & 2 ? 6 : 0;
    SCOPED_TRACE(std::string(high ? "high" : "low") + (shift ? " nospan" : ""));
    HeapModel m{1000, std::vector<bool>(3000, true)};
    util_vma_heap h;
    util_vma_heap_init(&h, m.base, m.free.size());
    h.alloc_high = high;
    h.nospan_shift = shift;
    std::vector<std::pair<uint64_t, uint64_t>> live;
    for (int step = 0; step < 2000; step++) {
      if (live.empty() || rng() % 100 < 55) {
        // Seven in eight requests are at most 40 bytes and the others up to 400, so the 3000 bytes
        // fragment and large requests can fail.
        uint64_t n = 1 + rng() % (rng() % 8 ? 40 : 400), a = aligns[rng() % 8];
        uint64_t r = util_vma_heap_alloc(&h, n, a);
        // The model knows nothing of block limits, so the exact address is predicted only without
        // them; with them, only the properties of a returned range are checked.
        if (!shift) {
          ASSERT_EQ(r, m.expect(n, a, high)) << "step " << step << " n " << n << " a " << a;
        }
        if (r) {
          ASSERT_TRUE(m.range_free(r, n)) << "overlapping range at step " << step;
          ASSERT_EQ(r % a, 0u);
          // Guaranteed for ranges of up to half a block at alignments that divide it.
          if (shift && n <= 32 && a <= 16 && !(a & (a - 1))) {
            // The first and last byte must have the same block number; r + n would wrongly reject
            // a range ending exactly on a boundary.
            EXPECT_EQ(r >> shift, (r + n - 1) >> shift) << "step " << step;
          }
          m.mark(r, n, false);
          live.emplace_back(r, n);
        }
      } else {
        size_t i = rng() % live.size();
        util_vma_heap_free(&h, live[i].first, live[i].second);
        m.mark(live[i].first, live[i].second, true);
        live.erase(live.begin() + long(i));
      }
      check_holes(h, m);
      if (testing::Test::HasFailure()) return;
    }
    util_vma_heap_finish(&h);
  }
}

} // namespace

} // namespace trees_test
