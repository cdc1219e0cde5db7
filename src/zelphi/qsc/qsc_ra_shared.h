/*
 * The shared-register pass's set of top-level live values by start unit.
 */
#pragma once

#include <stdint.h>

#include <algorithm>
#include <vector>

/* The values in order of start, equal starts in the order they came (what a
 * vector kept sorted by start gives), at a constant cost per change: a chain
 * per start unit below NEAR, linked through the values, with a bit per unit
 * whose chain holds any. Starts from NEAR on (none in a file of 64 units)
 * keep a sorted vector. A value is found again by the start it was added
 * with, which the pass may change before the set is cleared.
 *
 * T has a uint16_t start, a uint16_t placed_at and a T *next_placed. */
template <typename T> struct qsc_shared_placement {
   static constexpr unsigned NEAR = 128;
   T *head[NEAR] = {};
   uint64_t starts[NEAR / 64] = {};
   std::vector<T *> far;

   void add(T *v)
   {
      const unsigned s = v->start;
      v->placed_at = (uint16_t)s;
      v->next_placed = nullptr;
      if (s < NEAR) {
         T **p = &head[s];
         while (*p)
            p = &(*p)->next_placed;
         *p = v;
         starts[s / 64] |= UINT64_C(1) << (s % 64);
         return;
      }
      far.insert(std::upper_bound(far.begin(), far.end(), s, [](unsigned k, const T *h) { return k < h->placed_at; }),
                 v);
   }

   void remove(T *v)
   {
      const unsigned s = v->placed_at;
      if (s < NEAR) {
         T **p = &head[s];
         while (*p != v)
            p = &(*p)->next_placed;
         *p = v->next_placed;
         if (!head[s])
            starts[s / 64] &= ~(UINT64_C(1) << (s % 64));
         return;
      }
      far.erase(std::find(far.begin(), far.end(), v));
   }

   void clear()
   {
      for (unsigned w = 0; w < NEAR / 64; w++) {
         for (uint64_t b = starts[w]; b; b &= b - 1)
            head[w * 64 + (unsigned)__builtin_ctzll(b)] = nullptr;
         starts[w] = 0;
      }
      far.clear();
   }

   /* The first value added at the highest start below NEAR and not above u
    * whose [start, end) covers u, if that start's chain holds one. When the
    * values cover no unit twice, it is the one value covering u. */
   T *last_start_covering(unsigned u) const
   {
      const unsigned top = std::min(u, NEAR - 1);
      for (unsigned w = top / 64 + 1; w-- > 0;) {
         uint64_t b = starts[w];
         if (w == top / 64)
            b &= ~UINT64_C(0) >> (63 - top % 64);
         if (!b)
            continue;
         for (T *v = head[w * 64 + 63 - (unsigned)__builtin_clzll(b)]; v; v = v->next_placed)
            if (v->start <= u && u < v->end)
               return v;
         return nullptr;
      }
      return nullptr;
   }

   /* f(value) for the values that started at lo or above, in order, until
    * f returns false. */
   template <typename F> void foreach_from(unsigned lo, F f) const
   {
      for (unsigned w = lo / 64; w < NEAR / 64; w++) {
         uint64_t b = starts[w];
         if (w == lo / 64)
            b &= ~UINT64_C(0) << (lo % 64);
         for (; b; b &= b - 1)
            for (T *v = head[w * 64 + (unsigned)__builtin_ctzll(b)]; v; v = v->next_placed)
               if (!f(v))
                  return;
      }
      auto it = std::lower_bound(far.begin(), far.end(), lo, [](const T *h, unsigned k) { return h->placed_at < k; });
      for (; it != far.end(); ++it)
         if (!f(*it))
            return;
   }
};

/* The cheapest place of a value of size units (1 to limit, limit at most 64)
 * among those that are multiples of align (1 or 2) and end within limit: the
 * first such place from first (one of them) upwards, then from 0, whose cost
 * is the smallest and below 2^32 - 1; else 0xffff. A live value [start, end)
 * adds its cost to the places in (start - size, end). Only the places that
 * exist keep differences (place p's at d[p + 1], d[0] staying 0), summed in
 * one walk over the aligned places that keeps the best below first and the
 * best from it apart. */
struct qsc_shared_place_costs {
   uint64_t d[67];
   unsigned size, places;

   qsc_shared_place_costs(unsigned size_, unsigned limit) : size(size_), places(limit - size_ + 1)
   {
      std::fill(d, d + places + 2, 0);
   }

   void add(unsigned start, unsigned end, uint64_t cost)
   {
      const unsigned lo = start + 1 > size ? start + 1 - size : 0, hi = std::min(end, places);
      if (lo >= hi)
         return;
      d[lo + 1] += cost;
      d[hi + 1] -= cost;
   }

   unsigned best(unsigned first, unsigned align) const
   {
      return align == 2 ? best_of<2>(first) : best_of<1>(first);
   }

   template <unsigned A> unsigned best_of(unsigned first) const
   {
      unsigned below = 0xffff, from = 0xffff, p = 0;
      uint64_t below_cost = ~0u, from_cost = ~0u, sum = 0;
      /* The differences of the places since the last aligned one. */
      const auto step = [&](unsigned q) { return A == 2 ? d[q] + d[q + 1] : d[q + 1]; };
      for (; p < first; p += A) {
         sum += step(p);
         if (sum < below_cost) {
            below = p;
            below_cost = sum;
         }
      }
      for (; p < places; p += A) {
         sum += step(p);
         if (sum < from_cost) {
            from = p;
            from_cost = sum;
         }
      }
      return below_cost < from_cost ? below : from;
   }
};
