// The lowered ray query walks what the encoder wrote: a bottom-level
// structure of triangles and a top-level one of its instances are encoded on
// the simulated GPU, then the IR interpreter runs the walk with a node test
// that reads those bytes (compressed child boxes, leaves, instance
// descriptors), and the closest hits match a brute force over every
// triangle of every instance. The null structure yields no hit.
#include <algorithm>
#include <array>

#include "ko_bvh_gpu_fixture.h"
#include "compiler/pyr/interp/pyr_interp.h"
#include "util/ralloc.h"
#include "zelphi/vulkan/ko_compile.h"
#include "zelphi/vulkan/ko_pyr_lower_ray_query.h"
#include "ko_ray_query_kit.h"

namespace bvh_walk_test {

namespace {

using namespace rq_kit;

// The node-test instruction over the bytes of the structures.
struct NodeTest {
  const pyr_interp_buffer *mem;
  template <typename T> bool read(uint64_t address, T *out) const {
    if (address < mem->address || address + sizeof(T) > mem->address + mem->data.size()) return false;
    memcpy(out, mem->data.data() + (address - mem->address), sizeof(T));
    return true;
  }
  void operator()(const uint32_t in[12], uint32_t out[5]) const {
    memset(out, 0, 20);
    const uint64_t bvh = uint64_t(in[0]) | uint64_t(in[1]) << 32;
    uint8_t node[64];
    if (!read(bvh + 64ull * in[2], &node)) return;
    const Ray r = node_test_ray(in);
    uint32_t type;
    memcpy(&type, node + 60, 4);
    if (!(type & KO_NODE_LEAF)) {
      ko_internal_node n;
      memcpy(&n, node, 64);
      std::vector<std::pair<float, uint32_t>> hits;
      for (uint32_t c = 0; c < n.child_count; c++) {
        float lo[3], hi[3], te;
        ko_internal_node_child_box(n, c, lo, hi);
        if (slab(lo, hi, r, &te)) hits.push_back({te, c});
      }
      std::stable_sort(hits.begin(), hits.end());
      out[0] = uint32_t(hits.size()) << 4;
      out[1] = n.id;
      std::vector<uint32_t> slots;
      for (auto &h : hits) slots.push_back(h.second);
      if (!slots.empty()) out[3] = order_word(slots);
      return;
    }
    ko_leaf_node leaf;
    memcpy(&leaf, node, 64);
    out[0] = 1u << 9;
    out[1] = leaf.id;
    if (type & KO_NODE_INSTANCE) {
      float te;
      out[0] |= 1u << 8 | (slab(leaf.coords[0], &leaf.coords[0][0] + 3, r, &te) ? 1u << 4 : 0);
      return;
    }
    const vec3f v[3] = {{leaf.coords[0][0], leaf.coords[0][1], leaf.coords[0][2]},
                        {leaf.coords[1][0], leaf.coords[1][1], leaf.coords[1][2]},
                        {leaf.coords[2][0], leaf.coords[2][1], leaf.coords[2][2]}};
    float t, u, w;
    bool back;
    if (!hit_tri(v, r, &t, &u, &w, &back)) return;
    out[0] |= 1u << 4 | (type & KO_NODE_NOT_OPAQUE ? 1u << 10 : 0) | (back ? 1u << 12 : 0);
    memcpy(&out[2], &t, 4);
    memcpy(&out[3], &u, 4);
    memcpy(&out[4], &w, 4);
  }
};

class BvhWalk : public BvhGpu {
protected:
  void SetUp() override { BvhGpu::start("740"); }

  // Runs the lowered walk over `count` rays at the structure `tlas`.
  std::vector<std::array<uint32_t, 8>> walk(uint64_t tlas, const std::vector<Ray> &rays) {
    const uint64_t ray_at = alloc(32 * rays.size()), out_at = alloc(32 * rays.size());
    for (size_t i = 0; i < rays.size(); i++) {
      const Ray &r = rays[i];
      const float w[8] = {r.o.x, r.o.y, r.o.z, r.tmin, r.d.x, r.d.y, r.d.z, r.tmax};
      memcpy(map + ray_at + 32 * i, w, 32);
    }
    pyr_interp_memory mem;
    pyr_interp_buffer buf;
    buf.address = base;
    buf.data.assign(map, map + used);
    mem.buffers.push_back(buf);
    pyr_shader *s = walk_shader(tlas, base + ray_at, base + out_at, uint32_t(rays.size()), 0, true);
    EXPECT_TRUE(ko_pyr_lower_ray_queries(s));
    pyr_interp_config config;
    const NodeTest test = {&mem.buffers[0]};
    config.ray_intersection = [&](const uint32_t in[12], uint32_t o[5]) { test(in, o); };
    config.subgroup_size = 8;
    const pyr_interp_result r = pyr_interp_run(s, config, mem);
    EXPECT_TRUE(r.ok()) << r.message;
    ralloc_free(s);
    std::vector<std::array<uint32_t, 8>> res(rays.size());
    for (size_t i = 0; i < rays.size(); i++)
      memcpy(res[i].data(), mem.buffers[0].data.data() + out_at + 32 * i, 32);
    return res;
  }
};

TEST_F(BvhWalk, ClosestHitsOfEncodedStructuresMatchBruteForce) {
  const Built blas = build(VK_GEOMETRY_TYPE_TRIANGLES_KHR, 300, 0, false);
  // Instances of it, each with its box the transformed corners of the
  // bottom-level bounds.
  instance_targets = {blas.address};
  const bvh_ref::Box ob = blas.ir.box(blas.ir.root());
  auto instance = [&](bvh_ref::Ir &ir, uint32_t i) {
    write_leaf(ir, VK_GEOMETRY_TYPE_INSTANCES_KHR, i);
    uint8_t *p = ir.bytes.data() + ir.leaf_size * i;
    float otw[3][4];
    memcpy(otw, p + 40, 48);
    bvh_ref::Box box = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
    for (int c = 0; c < 8; c++) {
      const vec3f corner = {c & 1 ? ob.hi[0] : ob.lo[0], c & 2 ? ob.hi[1] : ob.lo[1], c & 4 ? ob.hi[2] : ob.lo[2]};
      const vec3f w = mat_mult(otw, corner, true);
      const float v[3] = {w.x, w.y, w.z};
      for (int k = 0; k < 3; k++) {
        box.lo[k] = std::fmin(box.lo[k], v[k] - 1e-3f);
        box.hi[k] = std::fmax(box.hi[k], v[k] + 1e-3f);
      }
    }
    memcpy(p, &box, 24);
  };
  const Built tlas = build(VK_GEOMETRY_TYPE_INSTANCES_KHR, 6, 1, false, instance);

  std::vector<Ray> rays;
  for (int i = 0; i < 64; i++) {
    const vec3f o = {rnd(-60, 60), rnd(-60, 60), 120};
    const vec3f target = {rnd(-40, 40), rnd(-40, 40), rnd(-40, 40)};
    rays.push_back({o, sub(target, o), 0.0f, i % 5 == 4 ? 0.6f : 1e30f});
  }
  const std::vector<std::array<uint32_t, 8>> res = walk(tlas.address, rays);

  unsigned hits = 0;
  for (size_t i = 0; i < rays.size(); i++) {
    SCOPED_TRACE(i);
    // Every triangle of every instance in the tree, in object space through
    // the world-to-object matrix the encoder wrote.
    bool any = false;
    float best = rays[i].tmax;
    uint32_t prim = 0, inst = 0, geom = 0;
    for (uint32_t leaf : tlas.active) {
      const uint32_t index = tlas.ir.word(leaf, 88);
      ko_instance_descriptor d;
      memcpy(&d, tlas.at(128 + 128 * index), 128);
      Ray r = {mat_mult(d.wto_matrix, rays[i].o, true), mat_mult(d.wto_matrix, rays[i].d, false), rays[i].tmin, best};
      for (uint32_t t = 0; t < blas.leaves; t++) {
        const uint8_t *p = blas.ir.bytes.data() + 68 * t;
        vec3f v[3];
        memcpy(v, p + 24, 36);
        float tt, u, w;
        bool back;
        r.tmax = best;
        if (!hit_tri(v, r, &tt, &u, &w, &back)) continue;
        any = true;
        best = tt;
        prim = blas.ir.word(68 * t, 60);
        geom = blas.ir.word(68 * t, 64) & 0xffffff;
        inst = index;
      }
    }
    ASSERT_EQ(res[i][0], any ? 1u : 0u);
    if (!any) continue;
    hits++;
    float t;
    memcpy(&t, &res[i][1], 4);
    EXPECT_FLOAT_EQ(t, best);
    EXPECT_EQ(res[i][2], prim);
    EXPECT_EQ(res[i][3], inst);
    EXPECT_EQ(res[i][4], geom);
    EXPECT_EQ(res[i][5], 0x10 + inst);  // custom index
    EXPECT_EQ(res[i][7], 0x100 + inst); // binding-table offset
  }
  EXPECT_GT(hits, 8u);
  EXPECT_LT(hits, rays.size());

  // The null structure: nothing is hit.
  const uint64_t null_at = alloc(KO_NULL_ACCEL_STRUCT_SIZE);
  ko_null_accel_struct_image(base + null_at, map + null_at);
  for (const auto &r : walk(base + null_at, rays)) EXPECT_EQ(r[0], 0u);
}

} // namespace

} // namespace bvh_walk_test
