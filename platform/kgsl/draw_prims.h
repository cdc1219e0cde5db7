// Coverage of points and lines on fixed-point window coordinates by the
// Vulkan rules: the diamond-exit pixels of Bresenham lines, wide ones as
// runs in the minor direction, and the sample test of a convex polygon
// (rectangular lines, point squares) by the top-left rule.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace ksim {

// The pixels a Bresenham line from a to b produces: those whose diamond
// |x - xc| + |y - yc| < 1/2 the segment enters, except the one holding b.
// Ties are broken as if both ends moved by a vanishing amount in the minor
// direction's positive sense. A width above 1.5 shifts the segment by
// (w - 1) / 2 against that sense and produces a run of w pixels in the minor
// direction for each one (w the width rounded). Coordinates have `one`
// units a pixel (even).
void diamond_exit_pixels(int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t one, uint32_t width,
                         std::vector<std::pair<int32_t, int32_t>> &out);

// A convex polygon with its corners in either winding; a point is inside
// when it is on the inner side of every edge, or on an edge that is a top
// or left one. Fewer than three corners or no area covers nothing.
struct convex_area {
  int64_t x[4], y[4];
  int n = 0;
  bool contains(int64_t px, int64_t py) const;
  // The box around the corners.
  void bounds(int64_t &x0, int64_t &y0, int64_t &x1, int64_t &y1) const;
};

// The rectangle of a line of `width` pixels from a to b (`one` units a
// pixel): its long sides half the width from the segment, its short sides
// through the ends; corners rounded to the grid.
convex_area line_rectangle(int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t one, float width);

} // namespace ksim
