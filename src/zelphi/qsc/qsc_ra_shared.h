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
