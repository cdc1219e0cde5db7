// The simulated GPU's fixed-function tessellator against the Vulkan
// tessellator rules: how many vertices and primitives each domain, spacing
// and set of levels makes (counted by hand from the rules), that the
// triangles tile the domain exactly once in the winding asked for, the
// points of fractional edges, and the levels that discard a patch.
#include <gtest/gtest.h>

#include <ombrel/kgsl_sim.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

namespace tessellator_test {

namespace {

struct patch {
  int result = -2;
  std::vector<float> uv;
  std::vector<uint32_t> idx;
};

patch tessellate(uint32_t domain, uint32_t spacing, uint32_t output, std::vector<float> outer,
                 std::vector<float> inner) {
  outer.resize(4, 0);
  inner.resize(2, 0);
  patch p;
  p.uv.resize(2 * 8192);
  p.idx.resize(3 * 16384);
  uint32_t nv = 0, ni = 0;
  p.result = ombrel_kgsl_tessellate(domain, spacing, output, outer.data(), inner.data(), p.uv.data(), 8192, &nv,
                                    p.idx.data(), uint32_t(p.idx.size()), &ni);
  p.uv.resize(2 * nv);
  p.idx.resize(ni);
  return p;
}

double area(const patch &p, size_t t) {
  const float *a = &p.uv[2 * p.idx[t]], *b = &p.uv[2 * p.idx[t + 1]], *c = &p.uv[2 * p.idx[t + 2]];
  return ((double)a[0] * b[1] - (double)b[0] * a[1] + (double)b[0] * c[1] - (double)c[0] * b[1] +
          (double)c[0] * a[1] - (double)a[0] * c[1]) /
         2;
}

bool inside(const patch &p, size_t t, double x, double y) {
  const float *v[3] = {&p.uv[2 * p.idx[t]], &p.uv[2 * p.idx[t + 1]], &p.uv[2 * p.idx[t + 2]]};
  int pos = 0, neg = 0;
  for (int k = 0; k < 3; k++) {
    const float *a = v[k], *b = v[(k + 1) % 3];
    const double e = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
    pos += e > 0;
    neg += e < 0;
  }
  return !(pos && neg);
}

// Domain 0 quads, 1 triangles; spacing 0 equal, 2 fractional odd, 3
// fractional even; the vertices and triangles the rules make.
struct triangles_case {
  uint32_t domain, spacing;
  std::vector<float> outer, inner;
  uint32_t vertices, triangles;
};
const triangles_case kTriangles[] = {
    // Inner grid 2 x 3, outer edges of 2, 3, 4, 5 segments: 6 + 4 + 10
    // vertices; 4 in the grid, (2 + 2) + (3 + 1) + (4 + 2) + (5 + 1) around.
    {0, 0, {2, 3, 4, 5}, {3, 4}, 20, 24},
    // Every level one: the quad as two triangles.
    {0, 0, {1, 1, 1, 1}, {1, 1}, 4, 2},
    // Inner levels of one with an outer level above: each counts as two
    // segments, a single centre vertex joined to every outer vertex.
    {0, 0, {1, 2, 1, 3}, {1, 1}, 8, 7},
    // Fractional odd: every level 1.5 makes 3 segments.
    {0, 2, {1.5f, 1.5f, 1.5f, 1.5f}, {1.5f, 1.5f}, 16, 18},
    // Fractional even: 2.5 and 3.5 make 4, 2 makes 2, 3 makes 4.
    {0, 3, {2.5f, 2, 3.5f, 4}, {2.5f, 3}, 23, 30},
    // Triangles: outer edges of 1, 2, 3; inner 4 gives one ring of 2
    // segments a side and the centre: 6 + 6 + 1 vertices, (1 + 2) + (2 + 2)
    // + (3 + 2) + 6 triangles.
    {1, 0, {1, 2, 3}, {4}, 13, 18},
    {1, 0, {1, 1, 1}, {1}, 3, 1},
    // Inner 3: the inner triangle is not subdivided and is one triangle.
    {1, 0, {2, 2, 2}, {3}, 9, 10},
    // Inner one with outer above: two segments, the centre alone.
    {1, 0, {2, 1, 1}, {1}, 5, 4},
    {1, 3, {2.5f, 2.5f, 2.5f}, {2.5f}, 19, 24},
    // Fractional odd 3.5 is 5 segments: rings of 3 and 1 segments.
    // 11 + 9 + 3 vertices; (3 + 3) + (3 + 3) + (5 + 3) + 3 x (3 + 1) + 1 triangles.
    {1, 2, {1.5f, 3, 4.7f}, {3.5f}, 23, 33},
};

TEST(Tessellator, TrianglesTileTheDomainOnceInTheirWinding) {
  for (const triangles_case &c : kTriangles)
    for (uint32_t output : {2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "domain " << c.domain << " spacing " << c.spacing << " outer "
                                        << c.outer[0] << " inner " << c.inner[0] << " output " << output);
      const patch p = tessellate(c.domain, c.spacing, output, c.outer, c.inner);
      ASSERT_EQ(p.result, 0);
      EXPECT_EQ(p.uv.size() / 2, c.vertices);
      ASSERT_EQ(p.idx.size() % 3, 0u);
      EXPECT_EQ(p.idx.size() / 3, c.triangles);
      // No vertex twice.
      std::set<std::pair<float, float>> seen;
      for (size_t k = 0; k < p.uv.size(); k += 2) EXPECT_TRUE(seen.insert({p.uv[k], p.uv[k + 1]}).second);
      double total = 0;
      for (size_t t = 0; t < p.idx.size(); t += 3) {
        const double a = area(p, t);
        EXPECT_TRUE(output == 3 ? a > 0 : a < 0) << "triangle " << t / 3 << " has area " << a;
        total += a;
      }
      EXPECT_NEAR(std::fabs(total), c.domain == 0 ? 1.0 : 0.5, 1e-5);
      // Points off every edge lie in exactly one triangle.
      for (int i = 0; i < 23; i++)
        for (int j = 0; j < 23; j++) {
          const double x = (i + 0.37) / 23, y = (j + 0.61) / 23;
          if (c.domain == 1 && x + y >= 1) continue;
          int n = 0;
          for (size_t t = 0; t < p.idx.size(); t += 3) n += inside(p, t, x, y);
          EXPECT_EQ(n, 1) << "at (" << x << ", " << y << ")";
        }
    }
}

// Points on the u = 0 edge of a quad, in v order.
std::vector<float> left_edge(const patch &p) {
  std::vector<float> v;
  for (size_t k = 0; k < p.uv.size(); k += 2)
    if (p.uv[k] == 0) v.push_back(p.uv[k + 1]);
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Tessellator, FractionalEdgesHaveTwoEqualShorterSegments) {
  // Level 2.5, fractional even: four segments, two of 1/2.5 and two equal
  // shorter ones; level 1.5, fractional odd: three, one of 1/1.5.
  const patch even = tessellate(0, 3, 3, {2.5f, 2, 2, 2}, {2, 2});
  ASSERT_EQ(even.result, 0);
  const std::vector<float> e = left_edge(even);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_NEAR(e[1] - e[0], 0.4, 1e-6);
  EXPECT_NEAR(e[4] - e[3], 0.4, 1e-6);
  EXPECT_NEAR(e[2] - e[1], e[3] - e[2], 1e-6);
  EXPECT_LT(e[2] - e[1], 0.4);
  const patch odd = tessellate(0, 2, 3, {1.5f, 1, 1, 1}, {1, 1});
  ASSERT_EQ(odd.result, 0);
  const std::vector<float> o = left_edge(odd);
  ASSERT_EQ(o.size(), 4u);
  EXPECT_NEAR(o[2] - o[1], 1 / 1.5, 1e-6);
  EXPECT_NEAR(o[1] - o[0], o[3] - o[2], 1e-6);
  // A whole level divides evenly whatever the spacing.
  const patch whole = tessellate(0, 3, 3, {4, 2, 2, 2}, {2, 2});
  const std::vector<float> w = left_edge(whole);
  ASSERT_EQ(w.size(), 5u);
  for (size_t k = 0; k < 5; k++) EXPECT_NEAR(w[k], k / 4.0, 1e-6);
  // Equal spacing rounds a fraction up to whole equal segments.
  const patch equal = tessellate(0, 0, 3, {2.2f, 2, 2, 2}, {2, 2});
  const std::vector<float> q = left_edge(equal);
  ASSERT_EQ(q.size(), 4u);
  for (size_t k = 0; k < 4; k++) EXPECT_NEAR(q[k], k / 3.0, 1e-6);
}

TEST(Tessellator, IsolinesAndPoints) {
  // Three lines at v = 0, 1/3, 2/3 (none at v = 1), each of four segments.
  const patch lines = tessellate(2, 0, 1, {3, 4}, {});
  ASSERT_EQ(lines.result, 0);
  EXPECT_EQ(lines.uv.size() / 2, 15u);
  EXPECT_EQ(lines.idx.size(), 24u);
  std::set<float> vs;
  for (size_t k = 0; k < lines.uv.size(); k += 2) vs.insert(lines.uv[k + 1]);
  EXPECT_EQ(vs, (std::set<float>{0.0f, 1.0f / 3, 2.0f / 3}));
  for (size_t k = 0; k < lines.idx.size(); k += 2)
    EXPECT_EQ(lines.uv[2 * lines.idx[k] + 1], lines.uv[2 * lines.idx[k + 1] + 1]);
  // The first level counts lines with equal spacing whatever the spacing.
  EXPECT_EQ(tessellate(2, 3, 1, {2.5f, 2}, {}).uv.size() / 2, 9u);
  // Point mode: each distinct vertex once.
  const patch points = tessellate(0, 0, 0, {2, 3, 4, 5}, {3, 4});
  ASSERT_EQ(points.result, 0);
  EXPECT_EQ(points.uv.size() / 2, 20u);
  EXPECT_EQ(points.idx.size(), 20u);
  EXPECT_EQ(tessellate(2, 0, 0, {3, 4}, {}).idx.size(), 15u);
}

TEST(Tessellator, OuterLevelsNotAboveZeroDiscardThePatch) {
  const float nan = std::nanf("");
  EXPECT_EQ(tessellate(0, 0, 3, {1, 1, 0, 1}, {4, 4}).result, 1);
  EXPECT_EQ(tessellate(0, 0, 3, {1, 1, 1, -2}, {4, 4}).result, 1);
  EXPECT_EQ(tessellate(1, 2, 3, {nan, 1, 1}, {2}).result, 1);
  EXPECT_EQ(tessellate(2, 0, 1, {2, 0}, {}).result, 1);
  // Levels past the domain's count, and inner levels, do not discard.
  EXPECT_EQ(tessellate(1, 0, 3, {1, 1, 1, 0}, {0}).result, 0);
  EXPECT_EQ(tessellate(2, 0, 1, {1, 1, 0, 0}, {0, 0}).result, 0);
  // Levels above 64 clamp to 64.
  const patch big = tessellate(2, 0, 1, {1, 1000}, {});
  EXPECT_EQ(big.uv.size() / 2, 65u);
}

} // namespace

} // namespace tessellator_test
