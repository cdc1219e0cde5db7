// Directed acyclic graph of scheduling nodes, embedded in the caller's
// records. Edge arrays belong to the dag's hierarchical context.
#pragma once

#include <stdint.h>

#include "util/list.h"
#include "util/u_dynarray.h"

struct dag_node;

struct dag_edge {
  dag_node *child; // null once pruned
  uint64_t data;
};

struct dag_node {
  list_head link; // in the heads list while the node has no parent
  util_dynarray edges; // of dag_edge
  uint32_t parent_count;
  uint32_t visited; // the last traversal that reached the node
};

struct dag {
  list_head heads; // in the order the nodes became heads
  uint32_t traversals;
  // The spare edges that nodes' edge arrays are carved from (blocks of at
  // least 256): an allocation per node's array cost more than its edges.
  dag_edge *spare;
  uint32_t spare_count;
  uint32_t node_count; // the deepest a walk can go
};

dag *dag_create(void *mem_ctx);
// Forgets every node, for a new graph in the same memory: the spare edges
// stay for the next nodes' edges.
void dag_reset(dag *dag);
// The node (from zeroed memory) joins the heads.
void dag_init_node(dag *dag, dag_node *node);
// One edge per parent and child: adding it again keeps the larger data.
// A node's edges grow only through this call.
void dag_add_edge_max_data(dag_node *parent, dag_node *child, uint64_t data);

// Makes room for one more of the node's edges; out of line, so that the
// edge calls below stay small enough to go in line.
void dag_grow_edges(util_dynarray *edges);

inline void dag_append_edge(dag_node *parent, dag_node *child, uint64_t data) {
  // Unlinking a node that is not a head leaves it linked to itself.
  list_del(&child->link);
  list_inithead(&child->link);
  util_dynarray *a = &parent->edges;
  if (a->capacity - a->size < sizeof(dag_edge)) dag_grow_edges(a);
  static_cast<dag_edge *>(a->data)[a->size / sizeof(dag_edge)] = dag_edge{child, data};
  a->size += sizeof(dag_edge);
  child->parent_count++;
}

// dag_add_edge_max_data for a caller that adds all of a child's edges from
// one parent one after another: only the parent's latest edge can be to the
// child. In line: a scheduler adds one for every dependency it meets.
inline void dag_add_edge_max_data_latest(dag_node *parent, dag_node *child, uint64_t data) {
  const uint32_t size = parent->edges.size;
  if (size) {
    dag_edge *latest = static_cast<dag_edge *>(parent->edges.data) + size / sizeof(dag_edge) - 1;
    if (latest->child == child) {
      if (data > latest->data) latest->data = data;
      return;
    }
  }
  dag_append_edge(parent, child, data);
}
// The node leaves the heads; children left without parents become heads.
void dag_prune_head(dag *dag, dag_node *node);
// Every node reachable from the heads, once, after all of its children.
void dag_traverse_bottom_up(dag *dag, void (*cb)(dag_node *node, void *data), void *data);

#define dag_foreach_edge(edge, node)                                             \
  for (dag_edge *edge = static_cast<dag_edge *>((node)->edges.data),             \
                *edge##__end = edge + util_dynarray_num_elements(&(node)->edges, dag_edge); \
       edge < edge##__end; edge++)
