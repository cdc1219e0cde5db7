#include "util/dag.h"

#include <string.h>

#include "util/ralloc.h"

dag *dag_create(void *mem_ctx) {
  dag *d = rzalloc(mem_ctx, dag);
  if (!d) util_out_of_memory("dag_create");
  list_inithead(&d->heads);
  return d;
}

void dag_reset(dag *d) {
  list_inithead(&d->heads);
  d->node_count = 0;
}

void dag_init_node(dag *d, dag_node *node) {
  util_dynarray_init(&node->edges, d);
  node->visited = 0;
  list_addtail(&node->link, &d->heads);
  d->node_count++;
}

// Doubles a node's edge array (four edges at first) in the dag's spare
// edges; the old array stays with the dag's memory.
void dag_grow_edges(util_dynarray *a) {
  dag *d = static_cast<dag *>(a->owner);
  const uint32_t have = a->capacity / sizeof(dag_edge), want = have ? 2 * have : 4;
  if (d->spare_count < want) {
    const uint32_t block = want > 256 ? want : 256;
    d->spare = ralloc_array(d, dag_edge, block);
    if (!d->spare) util_out_of_memory("dag_add_edge_max_data");
    d->spare_count = block;
  }
  dag_edge *edges = d->spare;
  d->spare += want;
  d->spare_count -= want;
  if (a->size) memcpy(edges, a->data, a->size);
  a->data = edges;
  a->capacity = want * sizeof(dag_edge);
}

void dag_add_edge_max_data(dag_node *parent, dag_node *child, uint64_t data) {
  // The latest edges first: a child is usually added again right away.
  dag_edge *edges = static_cast<dag_edge *>(parent->edges.data);
  for (size_t k = util_dynarray_num_elements(&parent->edges, dag_edge); k-- > 0;) {
    if (edges[k].child == child) {
      if (data > edges[k].data) edges[k].data = data;
      return;
    }
  }
  dag_append_edge(parent, child, data);
}

void dag_prune_head(dag *d, dag_node *node) {
  list_del(&node->link);
  list_inithead(&node->link);
  dag_foreach_edge(edge, node) {
    if (!edge->child) continue;
    if (--edge->child->parent_count == 0) list_addtail(&edge->child->link, &d->heads);
    edge->child = nullptr;
    edge->data = 0;
  }
}

void dag_traverse_bottom_up(dag *d, void (*cb)(dag_node *node, void *data), void *data) {
  // A node is visited when it carries this traversal's number. The walk
  // goes depth first with each node's next edge kept, so that a node with
  // many children scans its edges once; children go in edge order.
  struct frame {
    dag_node *node;
    uint32_t next;
  };
  const uint32_t mark = ++d->traversals;
  frame *stack = d->node_count ? ralloc_array(d, frame, d->node_count) : nullptr;
  if (d->node_count && !stack) util_out_of_memory("dag_traverse_bottom_up");
  list_for_each_entry(dag_node, head, &d->heads, link) {
    if (head->visited == mark) continue;
    uint32_t top = 0;
    stack[top++] = frame{head, 0};
    while (top) {
      frame *f = &stack[top - 1];
      const dag_edge *edges = static_cast<const dag_edge *>(f->node->edges.data);
      const uint32_t count = util_dynarray_num_elements(&f->node->edges, dag_edge);
      while (f->next < count && (!edges[f->next].child || edges[f->next].child->visited == mark)) f->next++;
      if (f->next < count) {
        stack[top++] = frame{edges[f->next++].child, 0};
        continue;
      }
      cb(f->node, data);
      f->node->visited = mark;
      top--;
    }
  }
  ralloc_free(stack);
}
