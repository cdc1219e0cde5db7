// The pieces of the ray-query walk that are plain integer arithmetic, as the
// lowered shader computes them.
#pragma once

#include <cstdint>

inline constexpr uint32_t KO_RQ_NO_NODE = 0xffffffffu;

// The node a walk takes next when coming back up from child `prev` of a node
// whose test returned first child `first` and order word `w`; KO_RQ_NO_NODE
// when prev was the last child or is not among the hit children.
uint32_t ko_rq_next_child(uint32_t w, uint32_t first, uint32_t prev);

// Takes the next child from a stack entry (x, y): the node, the entry's new
// order word, and whether the entry is used up.
uint32_t ko_rq_pop(uint32_t x, uint32_t y, uint32_t *new_y, bool *used_up);
