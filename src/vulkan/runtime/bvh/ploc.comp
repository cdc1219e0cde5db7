#version 460
// Parallel locally-ordered clustering of the sorted active leaves by
// persistent workgroups. Phases alternate: a merge phase pairs clusters that
// are each other's nearest neighbour (smallest union surface area within 16
// places) into new IR internal nodes, a compaction phase packs the survivors.
// Tasks of 1024 clusters are drawn from a global counter; the workgroup that
// draws the first number past the current phase opens the next once every
// task of the phase is done.
#extension GL_GOOGLE_include_directive : require
#include "build_interface.glsl"

#define TASK 1024u
#define RADIUS 16u

layout(local_size_x = 1024) in;

layout(push_constant) uniform ploc_args {
  uint64_t bvh;
  uint64_t prefix_scan_partitions;
  uint64_t header;
  uint64_t ids_0;
  uint64_t ids_1;
  uint internal_node_offset;
};

// The boxes of the task's clusters and of 2 x RADIUS on each side.
shared float boxes[(TASK + 4u * RADIUS) * 6u];
shared uint scan[TASK];
shared uint s_task, s_phase, s_start, s_survivors;

uint round_index;
uint cluster_count;
uint window_lo;

uint cluster_id(uint c) { return round_index == 0u ? u32_array(ids_0).v[2u * c] : u32_array(ids_0).v[c]; }

vk_aabb shared_box(uint c) {
  const uint at = (c - window_lo) * 6u;
  return vk_aabb(vec3(boxes[at], boxes[at + 1u], boxes[at + 2u]), vec3(boxes[at + 3u], boxes[at + 4u], boxes[at + 5u]));
}

float area(vk_aabb b) {
  const vec3 e = b.hi - b.lo;
  return e.x * e.y + e.y * e.z + e.z * e.x;
}

// The cost's bits with the offset to the neighbour in the low five bits:
// the lowest truncated cost wins, a tie the most negative offset.
uint encode(float cost, int offset) {
  return (floatBitsToUint(cost) & ~31u) | uint(offset + 16 - (offset > 0 ? 1 : 0));
}
int decode_offset(uint word) {
  const int code = int(word & 31u);
  return code < 16 ? code - 16 : code - 15;
}

uint nearest(uint c) {
  const vk_aabb b = shared_box(c);
  const float inf = uintBitsToFloat(0x7f800000u);
  uint best = encode(inf, c == 0u ? 1 : -1);
  const uint lo = c >= RADIUS ? c - RADIUS : 0u, hi = min(cluster_count - 1u, c + RADIUS);
  for (uint j = lo; j <= hi; j++) {
    if (j == c) continue;
    best = min(best, encode(area(box_union(b, shared_box(j))), int(j) - int(c)));
  }
  // Neighbours pair up when nothing is cheaper, so equal boxes still merge.
  const uint partner = (c & 1u) != 0u ? c - 1u : c + 1u;
  if (partner < cluster_count) {
    const uint w = encode(area(box_union(b, shared_box(partner))), int(partner) - int(c));
    if ((w & ~31u) <= (best & ~31u)) return partner;
  }
  return uint(int(c) + decode_offset(best));
}

// Exclusive prefix sums of scan[] over the workgroup, leaving the total in
// s_survivors.
uint workgroup_exclusive_sum(uint lid, uint v) {
  scan[lid] = v;
  barrier();
  for (uint d = 1u; d < TASK; d *= 2u) {
    const uint add = lid >= d ? scan[lid - d] : 0u;
    barrier();
    scan[lid] += add;
    barrier();
  }
  if (lid == TASK - 1u) s_survivors = scan[lid];
  barrier();
  return scan[lid] - v;
}

void merge(uint lid, uint base) {
  window_lo = base >= 2u * RADIUS ? base - 2u * RADIUS : 0u;
  const uint window_hi = min(cluster_count, base + TASK + 2u * RADIUS);
  for (uint c = window_lo + lid; c < window_hi; c += TASK) {
    const vk_aabb b = load_box(node_address(bvh, cluster_id(c)));
    const uint at = (c - window_lo) * 6u;
    boxes[at] = b.lo.x;
    boxes[at + 1u] = b.lo.y;
    boxes[at + 2u] = b.lo.z;
    boxes[at + 3u] = b.hi.x;
    boxes[at + 4u] = b.hi.y;
    boxes[at + 5u] = b.hi.z;
  }
  barrier();

  ir_header h = ir_header(header);
  u32_array next = u32_array(ids_1);
  const uint t = base + lid;
  bool survives = false;
  if (t < cluster_count) {
    const uint m = nearest(t);
    const uint id = cluster_id(t);
    if (nearest(m) != t) {
      next.v[t] = id;
      survives = true;
    } else if (t < m) {
      const uint index = atomicAdd(h.ir_internal_node_count, 1u);
      store_internal_node(bvh, internal_node_offset + IR_BOX_NODE_SIZE * index, box_union(shared_box(t), shared_box(m)),
                          id, cluster_id(m));
      next.v[t] = ir_internal_id(internal_node_offset, index);
      next.v[m] = INVALID_NODE;
      survives = true;
    }
  }
  workgroup_exclusive_sum(lid, survives ? 1u : 0u);
  if (lid == 0u) {
    u32_array p = u32_array(prefix_scan_partitions);
    const uint part = base / TASK;
    p.v[2u * part] = s_survivors;
    p.v[2u * part + 1u] = part == 0u ? s_survivors : INVALID_NODE;
    if (base == 0u) h.task_counts[(s_phase + 1u) & 1u] = cluster_count;
  }
}

void compact(uint lid, uint base) {
  ir_header h = ir_header(header);
  const uint t = base + lid;
  const uint entry = t < cluster_count ? u32_array(ids_1).v[t] : INVALID_NODE;
  const uint rank = workgroup_exclusive_sum(lid, entry != INVALID_NODE ? 1u : 0u);
  if (lid == 0u) {
    // Decoupled look-back: the aggregates of earlier partitions are final,
    // so the walk never waits; a published inclusive sum ends it early.
    u32_array p = u32_array(prefix_scan_partitions);
    const uint part = base / TASK;
    uint prefix = 0u;
    for (int q = int(part) - 1; q >= 0; q--) {
      const uint inclusive = p.v[2 * q + 1];
      if (inclusive != INVALID_NODE) {
        prefix += inclusive;
        break;
      }
      prefix += p.v[2 * q];
    }
    memoryBarrierBuffer();
    p.v[2u * part + 1u] = prefix + s_survivors;
    s_start = prefix;
    if (base + TASK >= cluster_count) {
      const uint total = prefix + s_survivors;
      h.task_counts[(s_phase + 1u) & 1u] = total;
      if (total == 1u) h.next_phase_exit_flag = 1u;
    }
  }
  barrier();
  if (entry != INVALID_NODE) u32_array(ids_0).v[s_start + rank] = entry;
}

uint ceil_tasks(uint count) { return (count + TASK - 1u) / TASK; }

void main() {
  const uint lid = gl_LocalInvocationID.x;
  ir_header h = ir_header(header);
  const uint n = h.active_leaf_count;

  if (n <= 2u) {
    if (gl_GlobalInvocationID.x != 0u) return;
    vk_aabb box = empty_box();
    uint children[2] = {INVALID_NODE, INVALID_NODE};
    round_index = 0u;
    for (uint c = 0u; c < n; c++) {
      children[c] = cluster_id(c);
      box = box_union(box, load_box(node_address(bvh, children[c])));
    }
    const uint index = atomicAdd(h.ir_internal_node_count, 1u);
    store_internal_node(bvh, internal_node_offset + IR_BOX_NODE_SIZE * index, box, children[0], children[1]);
    return;
  }

  if (lid == 0u) {
    atomicCompSwap(h.task_counts[0], INVALID_NODE, n);
    atomicCompSwap(h.current_phase_end_counter, INVALID_NODE, ceil_tasks(n));
  }
  bool first = true;
  for (;;) {
    if (lid == 0u) {
      if (!first) {
        memoryBarrierBuffer();
        atomicAdd(h.task_done_counter, 1u);
      }
      uint task = atomicAdd(h.task_started_counter, 1u);
      for (;;) {
        memoryBarrierBuffer();
        const uint phase = atomicOr(h.phase_index, 0u);
        if (phase == INVALID_NODE) {
          task = INVALID_NODE;
          break;
        }
        const uint end = atomicOr(h.current_phase_end_counter, 0u);
        if (task < end) {
          memoryBarrierBuffer();
          s_phase = atomicOr(h.phase_index, 0u);
          s_start = atomicOr(h.current_phase_start_counter, 0u);
          break;
        }
        if (task != end) continue;
        // The first number past the phase opens the next one.
        while (atomicOr(h.task_done_counter, 0u) != end) {}
        memoryBarrierBuffer();
        if (atomicOr(h.next_phase_exit_flag, 0u) != 0u) {
          atomicExchange(h.phase_index, INVALID_NODE);
          task = INVALID_NODE;
          break;
        }
        const uint next = atomicOr(h.task_counts[(phase + 1u) & 1u], 0u);
        atomicExchange(h.current_phase_start_counter, end);
        atomicExchange(h.phase_index, phase + 1u);
        memoryBarrierBuffer();
        atomicAdd(h.current_phase_end_counter, ceil_tasks(next));
      }
      s_task = task;
    }
    first = false;
    barrier();
    const uint task = s_task;
    if (task == INVALID_NODE) return;
    const uint phase = s_phase, base = (task - s_start) * TASK;
    round_index = phase / 2u;
    cluster_count = h.task_counts[phase & 1u];
    barrier();
    if ((phase & 1u) == 0u)
      merge(lid, base);
    else
      compact(lid, base);
    memoryBarrierBuffer();
    barrier();
  }
}
