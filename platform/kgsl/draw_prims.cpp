// Coverage of points and lines: diamond-exit Bresenham pixels and the
// top-left sample test of convex polygons, on fixed-point coordinates.
#include "draw_prims.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ksim {

namespace {

int64_t floor_div(int64_t n, int64_t d) {
  if (d < 0) n = -n, d = -d;
  return n >= 0 ? n / d : -((-n + d - 1) / d);
}

// Whether point (pu, pv) lies in the open diamond of pixel (c, r) with the
// point moved by a vanishing amount towards +v.
bool in_diamond(int64_t pu, int64_t pv, int64_t c, int64_t r, int64_t one) {
  const int64_t half = one / 2, cu = c * one + half, cv = r * one + half;
  const int64_t d = std::llabs(pu - cu) + std::llabs(pv - cv);
  return d < half || (d == half && pv < cv);
}

int64_t edge(int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t px, int64_t py) {
  return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

} // namespace

void diamond_exit_pixels(int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t one, uint32_t width,
                         std::vector<std::pair<int32_t, int32_t>> &out) {
  // In a frame whose u axis is the major one.
  const bool x_major = std::llabs(bx - ax) >= std::llabs(by - ay);
  int64_t au = x_major ? ax : ay, av = x_major ? ay : ax, bu = x_major ? bx : by, bv = x_major ? by : bx;
  const int64_t du = bu - au, dv = bv - av;
  if (du == 0) return;
  const uint32_t w = std::max(1u, width);
  // Wide lines: the lowest of each run comes from the shifted segment.
  const int64_t shift = int64_t(w - 1) * one / 2;
  av -= shift;
  bv -= shift;
  const int64_t half = one / 2, s = du > 0 ? 1 : -1;
  const auto produce = [&](int64_t c, int64_t r) {
    if (in_diamond(bu, bv, c, r, one)) return; // the exit rule
    for (uint32_t k = 0; k < w; k++) {
      const int32_t cu = int32_t(c), cv = int32_t(r + k);
      out.push_back(x_major ? std::make_pair(cu, cv) : std::make_pair(cv, cu));
    }
  };
  const int64_t c0 = std::min(floor_div(au, one), floor_div(bu, one)) - 1,
                c1 = std::max(floor_div(au, one), floor_div(bu, one)) + 1;
  for (int64_t c = c0; c <= c1; c++) {
    const int64_t u = c * one + half, t = (u - au) * s;
    if (t >= 0 && t <= du * s) {
      // The segment crosses the column's centre line: the diamond there is
      // the only one of the column it can enter (the slope is at most 1).
      produce(c, floor_div(av * du + (u - au) * dv, du * one));
    } else if (t < 0 && std::llabs(u - au) < half) {
      // It starts past the centre line, moving away: only the diamond that
      // holds its start.
      const int64_t r = floor_div(av, one);
      for (int64_t k = r - 1; k <= r + 1; k++)
        if (in_diamond(au, av, c, k, one)) produce(c, k);
    }
  }
}

bool convex_area::contains(int64_t px, int64_t py) const {
  if (n < 3) return false;
  int64_t area = 0;
  for (int k = 1; k + 1 < n; k++) area += edge(x[0], y[0], x[k], y[k], x[k + 1], y[k + 1]);
  if (area == 0) return false;
  for (int k = 0; k < n; k++) {
    // Walk the corners so that the inside is on the positive side.
    const int a = area > 0 ? k : (n - k) % n, b = area > 0 ? (k + 1) % n : (n - k - 1) % n;
    const int64_t e = edge(x[a], y[a], x[b], y[b], px, py);
    const int64_t dx = x[b] - x[a], dy = y[b] - y[a];
    const bool top_or_left = (dy == 0 && dx > 0) || dy < 0;
    if (e < 0 || (e == 0 && !top_or_left)) return false;
  }
  return true;
}

void convex_area::bounds(int64_t &x0, int64_t &y0, int64_t &x1, int64_t &y1) const {
  x0 = *std::min_element(x, x + n);
  x1 = *std::max_element(x, x + n);
  y0 = *std::min_element(y, y + n);
  y1 = *std::max_element(y, y + n);
}

convex_area line_rectangle(int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t one, float width) {
  convex_area q;
  const double dx = double(bx - ax), dy = double(by - ay), len = std::hypot(dx, dy);
  if (len == 0) return q;
  const double h = 0.5 * width * double(one) / len;
  const int64_t nx = std::llround(-dy * h), ny = std::llround(dx * h);
  const int64_t cx[4] = {ax + nx, bx + nx, bx - nx, ax - nx}, cy[4] = {ay + ny, by + ny, by - ny, ay - ny};
  for (int k = 0; k < 4; k++) q.x[k] = cx[k], q.y[k] = cy[k];
  q.n = 4;
  return q;
}

} // namespace ksim
