// For walks of BVHs by the lowered ray query under the IR interpreter: a
// compute shader that runs one query per invocation over rays read from
// memory, and the ray arithmetic host models of the node test use.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"

namespace rq_kit {

// The order word of hit children given by slot, the first to visit first.
inline uint32_t order_word(const std::vector<uint32_t> &slots) {
  const uint32_t n = uint32_t(slots.size());
  uint32_t w = 8 + 3 * (n - 1);
  for (uint32_t j = 0; j < n; j++) w |= slots[j] << (8 + 3 * (n - 1 - j));
  return w;
}

struct vec3f {
  float x, y, z;
};

struct Ray {
  vec3f o, d;
  float tmin, tmax;
};

inline vec3f sub(vec3f a, vec3f b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline vec3f cross(vec3f a, vec3f b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline float dot(vec3f a, vec3f b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The ray of a node test's source words: origin, tmin, direction, tmax.
inline Ray node_test_ray(const uint32_t in[12]) {
  float f[8];
  memcpy(f, &in[3], 32);
  return {{f[0], f[1], f[2]}, {f[4], f[5], f[6]}, f[3], f[7]};
}

// Ray against box: whether it enters within [tmin, tmax], and where.
inline bool slab(const float lo[3], const float hi[3], const Ray &r, float *t_enter) {
  float t0 = r.tmin, t1 = r.tmax;
  const float o[3] = {r.o.x, r.o.y, r.o.z}, d[3] = {r.d.x, r.d.y, r.d.z};
  for (int a = 0; a < 3; a++) {
    const float inv = 1.0f / d[a];
    float n = (lo[a] - o[a]) * inv, f = (hi[a] - o[a]) * inv;
    if (n > f) std::swap(n, f);
    t0 = std::max(t0, n);
    t1 = std::min(t1, f);
  }
  *t_enter = t0;
  return t0 <= t1;
}

// Ray against triangle: t, barycentrics and back face.
inline bool hit_tri(const vec3f tri_v[3], const Ray &r, float *t, float *u, float *v, bool *back) {
  const vec3f e1 = sub(tri_v[1], tri_v[0]), e2 = sub(tri_v[2], tri_v[0]);
  const vec3f p = cross(r.d, e2);
  const float det = dot(e1, p);
  if (std::fabs(det) < 1e-12f) return false;
  const float inv = 1.0f / det;
  const vec3f s = sub(r.o, tri_v[0]);
  *u = dot(s, p) * inv;
  if (*u < 0 || *u > 1) return false;
  const vec3f q = cross(s, e1);
  *v = dot(r.d, q) * inv;
  if (*v < 0 || *u + *v > 1) return false;
  *t = dot(e2, q) * inv;
  *back = det < 0;
  return *t >= r.tmin && *t < r.tmax;
}

// Rows of a 3 x 4 matrix applied as the lowered shader does.
inline vec3f mat_mult(const float rows[3][4], vec3f v, bool translate) {
  float r[3];
  for (int i = 0; i < 3; i++) {
    float s = v.x * rows[i][0];
    s = std::fma(v.y, rows[i][1], s);
    s = std::fma(v.z, rows[i][2], s);
    r[i] = translate ? s + rows[i][3] : s;
  }
  return {r[0], r[1], r[2]};
}

// out[i] = (committed type, t, primitive, instance id, geometry, custom index,
// flags, binding-table offset) of ray i read from the ray buffer, every
// candidate confirmed; without confirming, word 6 counts the candidates.
inline pyr_shader *walk_shader(uint64_t tlas, uint64_t rays, uint64_t out, uint32_t count, uint32_t ray_flags,
                               bool confirm) {
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "walk");
  b.shader->info.workgroup_size[0] = uint16_t(count);
  b.shader->info.workgroup_size[1] = b.shader->info.workgroup_size[2] = 1;
  pyr_def *idx = pyr_u2uN(&b, pyr_load_system_value(&b, pyr_intrinsic_load_local_invocation_index, 0, 1, 32), 64);
  pyr_def *at = pyr_iadd(&b, pyr_imm_intN_t(&b, rays, 64), pyr_imul_imm(&b, idx, 32));
  pyr_def *o = _pyr_build_load_global(&b, 4, 32, at, {.align_mul = 16});
  pyr_def *d = _pyr_build_load_global(&b, 4, 32, pyr_iadd_imm(&b, at, 16), {.align_mul = 16});
  pyr_variable *q = pyr_local_variable_create(b.impl, &glsl_type_builtin_uint64_t, "q");
  q->data.ray_query = 1;
  auto qd = [&] { return &pyr_build_deref_var(&b, q)->def; };
  _pyr_build_rq_initialize(&b, qd(), pyr_imm_intN_t(&b, tlas, 64), pyr_imm_int(&b, int32_t(ray_flags)),
                           pyr_imm_int(&b, 0xff), pyr_trim_vector(&b, o, 3), pyr_channel(&b, o, 3),
                           pyr_trim_vector(&b, d, 3), pyr_channel(&b, d, 3));
  pyr_variable *seen = pyr_local_variable_create(b.impl, &glsl_type_builtin_uint, "seen");
  pyr_store_var(&b, seen, pyr_imm_int(&b, 0), 1);
  pyr_loop *loop = pyr_push_loop(&b);
  pyr_if *done = pyr_push_if(&b, pyr_inot(&b, _pyr_build_rq_proceed(&b, qd())));
  pyr_jump(&b, pyr_jump_break);
  pyr_pop_if(&b, done);
  if (confirm)
    _pyr_build_rq_confirm_intersection(&b, qd());
  else
    pyr_store_var(&b, seen, pyr_iadd_imm(&b, pyr_load_var(&b, seen), 1), 1);
  pyr_pop_loop(&b, loop);
  auto load = [&](uint32_t value) { return _pyr_build_rq_load(&b, 1, 32, qd(), {.ray_query_value = value, .committed = 1}); };
  pyr_def *r1[4] = {load(0), load(1), load(6), load(3)};
  pyr_def *r2[4] = {load(5), load(2), confirm ? load(15) : pyr_load_var(&b, seen), load(4)};
  pyr_def *dst = pyr_iadd(&b, pyr_imm_intN_t(&b, out, 64), pyr_imul_imm(&b, idx, 32));
  _pyr_build_store_global(&b, pyr_vec(&b, r1, 4), dst, {.write_mask = 0xf, .align_mul = 16});
  _pyr_build_store_global(&b, pyr_vec(&b, r2, 4), pyr_iadd_imm(&b, dst, 16), {.write_mask = 0xf, .align_mul = 16});
  return b.shader;
}

} // namespace rq_kit
