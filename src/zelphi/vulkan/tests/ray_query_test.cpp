// Ray-query lowering: the order-word arithmetic, the corpus's ray-query
// shaders lowered and valid, and the lowered walk run by the IR interpreter
// over BVHs of a host model of the node-test instruction, against a brute
// force over every triangle.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "compiler/pyr/interp/pyr_interp.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/tests/spirv_driver_options.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "util/ralloc.h"
#include "zelphi/vulkan/ko_compile.h"
#include "zelphi/vulkan/ko_pyr_lower_ray_query.h"
#include "pyr_validate.h"
#include "ko_ray_query_kit.h"

namespace ray_query_test {

namespace {

using namespace rq_kit;

TEST(RayQueryOrderWord, NextChildAndPopVisitEveryHitChildOnce) {
  std::mt19937 rng(7);
  const uint32_t first = 1000;
  for (int round = 0; round < 400; round++) {
    std::vector<uint32_t> all = {0, 1, 2, 3, 4, 5, 6, 7};
    std::shuffle(all.begin(), all.end(), rng);
    const uint32_t n = 1 + rng() % 8;
    std::vector<uint32_t> slots(all.begin(), all.begin() + n);
    const uint32_t w = order_word(slots);
    // Coming down takes the child at the top position.
    EXPECT_EQ(first + ((w >> (w & 31)) & 7), first + slots[0]);
    // Coming back up from each child gives the next one, none after the last.
    for (uint32_t j = 0; j < n; j++)
      EXPECT_EQ(ko_rq_next_child(w, first, first + slots[j]), j + 1 < n ? first + slots[j + 1] : KO_RQ_NO_NODE)
          << std::hex << w << " " << j;
    // A child the re-test no longer hits ends the node, whatever its slot.
    for (uint32_t j = n; j < 8; j++) EXPECT_EQ(ko_rq_next_child(w, first, first + all[j]), KO_RQ_NO_NODE) << w;
    // A node that is not a child at all (a left instance) does the same.
    EXPECT_EQ(ko_rq_next_child(w, first, first + 8 + rng() % 100), KO_RQ_NO_NODE);
    EXPECT_EQ(ko_rq_next_child(w, first, first - 1 - rng() % 100), KO_RQ_NO_NODE);
    // A stack entry pushed after taking the first child pops the rest in order.
    uint32_t y = w;
    for (uint32_t j = 1; j < n; j++) {
      bool used = false;
      EXPECT_EQ(ko_rq_pop(first, y, &y, &used), first + slots[j]);
      EXPECT_EQ(used, j + 1 == n);
    }
  }
}

// ---------------------------------------------------------------------------



bool has_rq(pyr_shader *s) {
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic) continue;
        if (!strncmp(pyr_intrinsic_infos[pyr_instr_as_intrinsic(instr)->intrinsic].name, "rq_", 3)) return true;
      }
    }
  }
  return false;
}

struct RayQueryCorpus : GlslTypes {};

TEST_F(RayQueryCorpus, LoweredShadersAreValidAndFreeOfQueries) {
  REQUIRE_CORPUS();
  unsigned lowered = 0;
  for (const CorpusModule &m : corpus()) {
    if (m.path.find("rayQuery") == std::string::npos && m.path.find("rayquery") == std::string::npos &&
        m.path.find("RayQuery") == std::string::npos)
      continue;
    Translated t;
    translate(t, m.words, stage_of(m.stage), m.entry.c_str());
    if (!t.shader || !has_rq(t.shader)) continue;
    SCOPED_TRACE(m.path);
    EXPECT_TRUE(ko_pyr_lower_ray_queries(t.shader));
    EXPECT_PYR_VALID(t.shader);
    EXPECT_FALSE(has_rq(t.shader));
    lowered++;
  }
  EXPECT_GE(lowered, 4u);
}

// ---------------------------------------------------------------------------
// A host model of the node test over trees the test builds.

struct Box {
  vec3f lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
  void add(vec3f p) {
    lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
    hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
  }
  void add(const Box &b) {
    add(b.lo);
    add(b.hi);
  }
};

struct Tri {
  vec3f v[3];
  uint32_t id;
  bool opaque;
};

struct Node {
  bool leaf = false;
  uint32_t first = 0, count = 0; // children of an internal node
  std::vector<Box> boxes;        // per child
  int tri = -1, instance = -1;   // leaves
  Box box;
};

struct Tree {
  uint64_t bvh = 0; // node-array address
  std::vector<Node> nodes;
  std::vector<uint32_t> parent;
  uint32_t depth = 0;
};

bool slab(const Box &b, const Ray &r, float *t_enter) {
  const float lo[3] = {b.lo.x, b.lo.y, b.lo.z}, hi[3] = {b.hi.x, b.hi.y, b.hi.z};
  return slab(lo, hi, r, t_enter);
}

bool hit_tri(const Tri &tri, const Ray &r, float *t, float *u, float *v, bool *back) {
  return hit_tri(tri.v, r, t, u, v, back);
}

struct Instance {
  uint32_t blas;
  float otw[3][4], wto[3][4];
  uint32_t custom, sbt;
};

struct Scene {
  static constexpr uint64_t kBase = 0x100000;
  std::vector<Tri> tris; // every BLAS's triangles, by index
  std::vector<Tree> blas;
  std::vector<Instance> instances;
  Tree tlas;
  uint64_t tlas_address = 0;
  pyr_interp_buffer memory;
  std::mt19937 rng{11};

  float rnd(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

  // Children of a node get consecutive indices; skewed splits make deep trees.
  uint32_t build(Tree &t, std::vector<int> leaves, uint32_t at, uint32_t depth, bool instances_) {
    t.depth = std::max(t.depth, depth);
    Node &n = t.nodes[at];
    if (leaves.size() == 1) {
      n.leaf = true;
      (instances_ ? n.instance : n.tri) = leaves[0];
      n.box = instances_ ? instance_box(leaves[0]) : tri_box(tris[leaves[0]]);
      return at;
    }
    const uint32_t k = 2 + rng() % std::min<uint32_t>(3, uint32_t(leaves.size()) - 1);
    std::vector<std::vector<int>> parts(k);
    const bool skew = rng() % 8 != 0;
    for (size_t i = 0; i < leaves.size(); i++) {
      size_t p = skew ? std::min<size_t>(i, k - 1) : i % k;
      parts[p].push_back(leaves[i]);
    }
    const uint32_t first = uint32_t(t.nodes.size());
    t.nodes.resize(first + k);
    t.parent.resize(first + k);
    t.nodes[at].first = first;
    t.nodes[at].count = k;
    Box all;
    std::vector<Box> boxes(k);
    for (uint32_t c = 0; c < k; c++) {
      t.parent[first + c] = at;
      build(t, parts[c], first + c, depth + 1, instances_);
      boxes[c] = t.nodes[first + c].box;
      all.add(boxes[c]);
    }
    t.nodes[at].boxes = boxes;
    t.nodes[at].box = all;
    return at;
  }

  static Box tri_box(const Tri &t) {
    Box b;
    for (const vec3f &v : t.v) b.add(v);
    return b;
  }
  Box instance_box(int i) {
    const Instance &in = instances[i];
    const Box ob = blas[in.blas].nodes[0].box;
    Box b;
    for (int c = 0; c < 8; c++) {
      vec3f p = {c & 1 ? ob.hi.x : ob.lo.x, c & 2 ? ob.hi.y : ob.lo.y, c & 4 ? ob.hi.z : ob.lo.z};
      b.add(mat_mult(in.otw, p, true));
    }
    // Rounding of the transforms must not cut the box.
    b.lo = {b.lo.x - 1e-3f, b.lo.y - 1e-3f, b.lo.z - 1e-3f};
    b.hi = {b.hi.x + 1e-3f, b.hi.y + 1e-3f, b.hi.z + 1e-3f};
    return b;
  }

  void put32(uint64_t addr, uint32_t v) { memcpy(&memory.data[addr - kBase], &v, 4); }
  void put64(uint64_t addr, uint64_t v) { memcpy(&memory.data[addr - kBase], &v, 8); }
  void putf(uint64_t addr, float v) { memcpy(&memory.data[addr - kBase], &v, 4); }

  // Header, instance descriptors, parent links, then 64-byte nodes.
  void place(Tree &t, uint64_t base, uint32_t instance_count, uint64_t *end) {
    const uint32_t n = uint32_t(t.nodes.size());
    const uint64_t off = (128 + 128 * instance_count + 4 * n + 63) & ~63ull;
    t.bvh = base + off;
    put64(base + 24, t.bvh);
    put64(base + 80, base);
    for (uint32_t i = 0; i < n; i++) {
      put32(t.bvh - 4 * (i + 1), i ? t.parent[i] : KO_RQ_NO_NODE);
      if (t.nodes[i].tri >= 0) put32(t.bvh + 64 * i + 40, tris[t.nodes[i].tri].id % 3);
    }
    *end = (t.bvh + 64 * n + 255) & ~255ull;
  }

  // Stacked scenes put the triangles in layers across the rays, so that most
  // boxes on a path are hit and the ring stack overflows.
  bool stacked = false, all_non_opaque = false;

  void make(unsigned blas_count, unsigned tris_per_blas, unsigned instance_count, bool stacked_ = false) {
    stacked = stacked_;
    memory.address = kBase;
    memory.data.assign(1 << 20, 0);
    for (unsigned b = 0; b < blas_count; b++) {
      std::vector<int> leaves;
      for (unsigned i = 0; i < tris_per_blas; i++) {
        const float spread = stacked ? 1 : 4, size = stacked ? 4 : 1, depth = stacked ? 0.2f : 1;
        vec3f c = {rnd(-spread, spread), rnd(-spread, spread), rnd(-4, 4)};
        Tri t;
        for (vec3f &v : t.v) v = {c.x + rnd(-size, size), c.y + rnd(-size, size), c.z + rnd(-depth, depth)};
        t.id = i;
        t.opaque = !all_non_opaque && i % 3 != 0;
        leaves.push_back(int(tris.size()));
        tris.push_back(t);
      }
      Tree tr;
      tr.nodes.resize(1);
      tr.parent.resize(1);
      build(tr, leaves, 0, 1, false);
      blas.push_back(tr);
    }
    for (unsigned i = 0; i < instance_count; i++) {
      Instance in = {};
      in.blas = i % blas_count;
      // A rotation about z with a scale and a translation, and its inverse.
      const float a = rnd(0, 6.28f), s = rnd(0.5f, 2), c = std::cos(a), n = std::sin(a);
      const float far = stacked ? 0.5f : 6;
      const vec3f tr = {rnd(-far, far), rnd(-far, far), rnd(-far, far)};
      const float otw[3][4] = {{s * c, -s * n, 0, tr.x}, {s * n, s * c, 0, tr.y}, {0, 0, s, tr.z}};
      memcpy(in.otw, otw, sizeof(otw));
      const float wto[3][4] = {{c / s, n / s, 0, -(c * tr.x + n * tr.y) / s},
                               {-n / s, c / s, 0, -(-n * tr.x + c * tr.y) / s},
                               {0, 0, 1 / s, -tr.z / s}};
      memcpy(in.wto, wto, sizeof(wto));
      in.custom = 0x100 + i;
      in.sbt = 0x10 + i;
      instances.push_back(in);
    }
    std::vector<int> leaves;
    for (unsigned i = 0; i < instance_count; i++) leaves.push_back(int(i));
    tlas.nodes.resize(1);
    tlas.parent.resize(1);
    build(tlas, leaves, 0, 1, true);

    tlas_address = kBase;
    uint64_t end = 0;
    place(tlas, tlas_address, instance_count, &end);
    std::vector<uint64_t> blas_address;
    for (Tree &t : blas) {
      blas_address.push_back(end);
      place(t, end, 0, &end);
    }
    for (unsigned i = 0; i < instance_count; i++) {
      const uint64_t d = tlas_address + 128 + 128 * i;
      const Instance &in = instances[i];
      put64(d + 0, blas[in.blas].bvh);
      put32(d + 8, in.custom);
      put32(d + 12, in.sbt);
      for (int r = 0; r < 3; r++)
        for (int k = 0; k < 4; k++) {
          putf(d + 16 + 16 * r + 4 * k, in.wto[r][k]);
          putf(d + 80 + 16 * r + 4 * k, in.otw[r][k]);
        }
    }
  }

  const Tree *tree_at(uint64_t bvh) const {
    if (bvh == tlas.bvh) return &tlas;
    for (const Tree &t : blas)
      if (t.bvh == bvh) return &t;
    return nullptr;
  }

  // The node test: children hit ordered nearest first, or the leaf's hit.
  void test_node(const uint32_t in[12], uint32_t out[5]) const {
    memset(out, 0, 20);
    const Tree *t = tree_at(uint64_t(in[0]) | uint64_t(in[1]) << 32);
    if (!t || in[2] >= t->nodes.size()) return;
    const Ray r = node_test_ray(in);
    const Node &n = t->nodes[in[2]];
    if (!n.leaf) {
      std::vector<std::pair<float, uint32_t>> hits;
      for (uint32_t c = 0; c < n.count; c++) {
        float te;
        if (slab(n.boxes[c], r, &te)) hits.push_back({te, c});
      }
      std::stable_sort(hits.begin(), hits.end());
      out[1] = n.first;
      out[0] = uint32_t(hits.size()) << 4;
      if (!hits.empty()) {
        std::vector<uint32_t> slots;
        for (auto &h : hits) slots.push_back(h.second);
        out[3] = order_word(slots);
      }
      return;
    }
    out[0] = 1u << 9;
    if (n.instance >= 0) {
      float te;
      out[0] |= 1u << 8 | (slab(n.box, r, &te) ? 1u << 4 : 0);
      out[1] = uint32_t(n.instance);
      return;
    }
    const Tri &tri = tris[n.tri];
    float tt, u, v;
    bool back;
    out[1] = tri.id;
    if (!hit_tri(tri, r, &tt, &u, &v, &back)) return;
    out[0] |= 1u << 4 | (tri.opaque ? 0 : 1u << 10) | (back ? 1u << 12 : 0);
    memcpy(&out[2], &tt, 4);
    memcpy(&out[3], &u, 4);
    memcpy(&out[4], &v, 4);
  }

  struct Hit {
    bool any = false;
    float t = 0;
    uint32_t prim = 0, instance = 0, geometry = 0;
  };

  // Triangles of every instance the ray hits, with no hit committed.
  uint32_t count_hits(const Ray &world) const {
    uint32_t n = 0;
    for (const Instance &in : instances) {
      const Ray r = {mat_mult(in.wto, world.o, true), mat_mult(in.wto, world.d, false), world.tmin, world.tmax};
      for (const Node &node : blas[in.blas].nodes) {
        float tt, u, v;
        bool back;
        n += node.tri >= 0 && hit_tri(tris[node.tri], r, &tt, &u, &v, &back);
      }
    }
    return n;
  }

  // Every triangle of every instance, in object space as the walk sees it.
  Hit brute_force(const Ray &world) const {
    Hit best;
    float tmax = world.tmax;
    for (uint32_t i = 0; i < instances.size(); i++) {
      const Instance &in = instances[i];
      Ray r = {mat_mult(in.wto, world.o, true), mat_mult(in.wto, world.d, false), world.tmin, tmax};
      const Tree &t = blas[in.blas];
      for (const Node &n : t.nodes) {
        if (n.tri < 0) continue;
        float tt, u, v;
        bool back;
        r.tmax = tmax;
        if (hit_tri(tris[n.tri], r, &tt, &u, &v, &back)) {
          tmax = tt;
          best = {true, tt, tris[n.tri].id, i, tris[n.tri].id % 3};
        }
      }
    }
    return best;
  }
};

struct RayQueryWalk : GlslTypes {
  // The driver's query optimizations run first unless `bare`.
  bool bare = false;
  void run(Scene &sc, unsigned ray_count, uint32_t ray_flags, std::vector<Ray> *rays_out,
           std::vector<std::array<uint32_t, 8>> *results, bool confirm = true) {
    const uint64_t rays = Scene::kBase + 0xc0000, out = Scene::kBase + 0xe0000;
    std::vector<Ray> rays_v;
    for (unsigned i = 0; i < ray_count; i++) {
      // Rays from outside the scene towards points inside it.
      const float spread = sc.stacked ? 1 : 20, aim = sc.stacked ? 1 : 8;
      vec3f o = {sc.rnd(-spread, spread), sc.rnd(-spread, spread), 25};
      vec3f target = {sc.rnd(-aim, aim), sc.rnd(-aim, aim), sc.rnd(-aim, aim)};
      Ray r = {o, sub(target, o), 0.0f, i % 5 == 4 ? 0.5f : 1e30f};
      rays_v.push_back(r);
      const float w[8] = {r.o.x, r.o.y, r.o.z, r.tmin, r.d.x, r.d.y, r.d.z, r.tmax};
      memcpy(&sc.memory.data[rays - Scene::kBase + 32 * i], w, 32);
    }
    pyr_shader *s = walk_shader(sc.tlas_address, rays, out, ray_count, ray_flags, confirm);
    if (!bare) {
      pyr_opt_ray_queries(s);
      pyr_opt_ray_query_ranges(s);
      EXPECT_PYR_VALID(s);
    }
    ASSERT_TRUE(ko_pyr_lower_ray_queries(s));
    EXPECT_PYR_VALID(s);
    EXPECT_FALSE(has_rq(s));
    pyr_interp_memory mem;
    mem.buffers.push_back(sc.memory);
    pyr_interp_config config;
    config.ray_intersection = [&](const uint32_t in[12], uint32_t o[5]) { sc.test_node(in, o); };
    config.subgroup_size = 8;
    const pyr_interp_result r = pyr_interp_run(s, config, mem);
    // Only the committed fields of rays without a hit are undefined.
    ASSERT_TRUE(r.ok()) << r.message;
    for (unsigned i = 0; i < ray_count; i++) {
      std::array<uint32_t, 8> v;
      memcpy(v.data(), &mem.buffers[0].data[out - Scene::kBase + 32 * i], 32);
      results->push_back(v);
    }
    *rays_out = rays_v;
    ralloc_free(s);
  }
};

TEST_F(RayQueryWalk, ClosestHitsMatchBruteForceThroughDeepTreesAndInstances) {
  for (const bool stacked : {false, true}) {
    bare = !stacked;
    SCOPED_TRACE(stacked ? "stacked, query optimizations first" : "scattered, lowering alone");
    Scene sc;
    sc.make(2, 48, 5, stacked);
    for (const Tree &t : sc.blas) ASSERT_GT(t.depth, 8u); // beyond the ring stack
    std::vector<Ray> rays;
    std::vector<std::array<uint32_t, 8>> res;
    run(sc, 48, 0, &rays, &res);
    unsigned hits = 0;
    for (size_t i = 0; i < rays.size(); i++) {
      SCOPED_TRACE(i);
      const Scene::Hit h = sc.brute_force(rays[i]);
      ASSERT_EQ(res[i][0], h.any ? 1u : 0u);
      if (!h.any) continue;
      hits++;
      float t;
      memcpy(&t, &res[i][1], 4);
      EXPECT_FLOAT_EQ(t, h.t);
      EXPECT_EQ(res[i][2], h.prim);
      EXPECT_EQ(res[i][3], h.instance);
      EXPECT_EQ(res[i][4], h.geometry);
      EXPECT_EQ(res[i][5], 0x100 + h.instance); // custom index from the descriptor
      EXPECT_EQ(res[i][7], 0x10 + h.instance);  // binding-table offset
    }
    EXPECT_GT(hits, 10u);
    EXPECT_LT(hits, rays.size());
  }
}

// Without commits the walk reports every triangle the ray hits once, also
// where the ring stack has overflowed and parent links lead back up.
TEST_F(RayQueryWalk, EveryCandidateIsReportedOnce) {
  Scene sc;
  sc.all_non_opaque = true;
  sc.make(2, 48, 5, true);
  std::vector<Ray> rays;
  std::vector<std::array<uint32_t, 8>> res;
  run(sc, 32, 0, &rays, &res, false);
  unsigned most = 0;
  for (size_t i = 0; i < rays.size(); i++) {
    const uint32_t n = sc.count_hits(rays[i]);
    EXPECT_EQ(res[i][6], n) << i;
    EXPECT_EQ(res[i][0], 0u) << i; // nothing committed
    most = std::max(most, n);
  }
  EXPECT_GT(most, 20u);
}

TEST_F(RayQueryWalk, FlagsReadBackAndTerminateOnFirstHitStopsAtTheFirstCommit) {
  Scene sc;
  sc.make(2, 48, 5);
  std::vector<Ray> rays;
  std::vector<std::array<uint32_t, 8>> res;
  const uint32_t flags = 0x1 | 0x4 | 0x800; // opaque, terminate on first hit, a high flag
  run(sc, 48, flags, &rays, &res);
  unsigned hits = 0;
  for (size_t i = 0; i < rays.size(); i++) {
    EXPECT_EQ(res[i][6], flags);
    const Scene::Hit h = sc.brute_force(rays[i]);
    EXPECT_EQ(res[i][0], h.any ? 1u : 0u) << i;
    if (!h.any) continue;
    hits++;
    // Any hit may end the walk, never one nearer than the closest.
    float t;
    memcpy(&t, &res[i][1], 4);
    EXPECT_GE(t, h.t) << i;
  }
  EXPECT_GT(hits, 0u);
}

} // namespace

} // namespace ray_query_test
