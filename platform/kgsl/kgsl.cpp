// The KGSL node's requests: properties, contexts, memory objects and their
// mappings, sparse bindings, submissions, timestamp waits and events.
#include "sim.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ksim {

// The result is cut to 255 characters; vsnprintf terminates it in either case.
std::string text(const char *fmt, ...) {
  char b[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  return b;
}

namespace {

// new_object masks the requested flags with this, so other bits are dropped silently and do not
// come back in the flags reported to the caller.
constexpr uint64_t known_flags = KGSL_ABI_MEMFLAGS_GPU_READ_ONLY | KGSL_ABI_MEMFLAGS_CACHE_MASK |
                                 KGSL_ABI_MEMFLAGS_USE_CPU_MAP | KGSL_ABI_MEMFLAGS_IO_COHERENT |
                                 0x00ffff00u /* memory type and alignment */ |
                                 KGSL_ABI_MEMFLAGS_VIRTUAL | KGSL_ABI_MEMFLAGS_VIRTUAL_NO_ZERO;
constexpr uint64_t compiler_address = 0x1fffffffff000ull;
constexpr uint32_t max_array = 65536;

using lock = std::unique_lock<std::mutex>;

// The dma-bufs of this host are memory files (the allocator nodes' and
// gralloc's); a regular file, a pipe or a socket is refused as the kernel
// refuses what is not a dma-buf.
bool is_dmabuf(int fd) {
  char link[64], target[16];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target);
  // readlink does not terminate its result, so the length is checked before the seven bytes are
  // compared. A longer target is cut at 16 bytes, which is enough for the prefix.
  return n >= 7 && memcmp(target, "/memfd:", 7) == 0;
}

uint32_t take_id(state &s) {
  // Ids given back by free_object are used up before the counter moves on.
  if (!s.free_ids.empty()) {
    uint32_t id = *s.free_ids.begin();
    s.free_ids.erase(s.free_ids.begin());
    return id;
  }
  return s.next_id++;
}

// Whether [a, a + size), with `guard` bytes on either side, touches no object.
bool range_free(state &s, uint64_t a, uint64_t size, uint64_t guard) {
  // Objects in the space do not overlap, so only the first one at or after a and the one before it
  // can be in the way. With a guard of 0x1000 and an object at 0x10000 of size 0x2000, a = 0x12000
  // is refused since 0x13000 > a, while 0x13000 passes.
  auto it = s.space.lower_bound(a);
  if (it != s.space.end() && it->first < a + size + guard) return false;
  if (it != s.space.begin()) {
    auto p = std::prev(it);
    if (p->first + p->second->size + guard > a) return false;
  }
  return true;
}

// A GPU address for size bytes: the next one after the last allocation, else
// the first gap; 0 when the address space is full. Large objects get 64 KiB
// alignment, and a guard page separates neighbours so overruns fault.
uint64_t va_alloc(state &s, uint64_t size) {
  const uint64_t align = size >= 0x10000 ? 0x10000 : page, end = va_base + va_size;
  // The size is compared with end - a, after a is known to be no greater than end, so the sum
  // cannot overflow.
  auto fits = [&](uint64_t a) { return a >= va_base && a <= end && size <= end - a && range_free(s, a, size, page); };
  uint64_t a = align_up(s.cursor, align);
  if (!fits(a)) {
    a = va_base;
    // Walks the objects in address order, keeping a just past the guard page of the last one
    // passed. With 4 KiB pages, a = 0x13000 and size 0x20000, the aligned start is 0x20000, so the
    // next object must start at 0x41000 or later for the gap to do.
    for (auto &[start, o] : s.space) {
      if (start + o->size + page <= a) continue;
      if (align_up(a, align) + size + page <= start) break;
      a = std::max(a, start + o->size + page);
    }
    // The walk leaves a unaligned, and it may have run off the end of the last object, so the
    // aligned address is checked once more.
    a = align_up(a, align);
    if (!fits(a)) return 0;
  }
  // Moving on past the guard page puts off the reuse of freed ranges while there is room ahead, so
  // a stale access is more likely to meet a tombstone than a new object.
  s.cursor = a + size + page;
  return a;
}

// The number of freed ranges remembered; beyond it bury drops the one at the front of the order.
constexpr size_t tombstone_limit = 4096;

void unplace(state &s, gpu_object &o) {
  // The entry goes only if it still names this object, as another one may have been placed at the
  // address since. Address 0 means the object has no place.
  auto it = s.space.find(o.gpu_address);
  if (o.gpu_address && it != s.space.end() && it->second == &o) s.space.erase(it);
}

// Takes the object's range out of the address space, remembering whose it
// was for later faults.
void bury(state &s, gpu_object &o) {
  unplace(s, o);
  if (!o.gpu_address) return;
  s.tombstones[o.gpu_address] = {o.id, o.size};
  s.tombstone_order.push_back(o.gpu_address);
  if (s.tombstone_order.size() > tombstone_limit) {
    s.tombstones.erase(s.tombstone_order.front());
    s.tombstone_order.pop_front();
  }
}

// Tombstones that overlap the new range are dropped, or a fault there could be blamed on the
// earlier object. The step back catches one that starts below the range and reaches into it. The
// caller must have made sure that the range is free of live objects.
void place(state &s, gpu_object &o) {
  auto it = s.tombstones.lower_bound(o.gpu_address);
  if (it != s.tombstones.begin() && std::prev(it)->first + std::prev(it)->second.second > o.gpu_address) --it;
  while (it != s.tombstones.end() && it->first < o.gpu_address + o.size) it = s.tombstones.erase(it);
  s.space[o.gpu_address] = &o;
}

// Whether a job queued before sequence number `seq` is still to retire.
bool pending_before(state &s, uint64_t seq) {
  // Only the front job of each context is looked at, which relies on every queue being in sequence
  // order.
  for (auto &[id, c] : s.contexts)
    if (!c->queue.empty() && c->queue.front()->seq < seq) return true;
  return false;
}

// Gives up the ranges of freed objects over [a, a + size): a CPU mapping the
// host placed there must not fail for them.
void evict_freed(state &s, uint64_t a, uint64_t size) {
  for (auto it = s.freed.begin(); it != s.freed.end();) {
    gpu_object &o = **it;
    if (o.gpu_address < a + size && a < o.gpu_address + o.size) {
      // The burial comes before the erase: the space holds raw pointers, and erasing may drop the
      // last reference to the object.
      bury(s, o);
      it = s.freed.erase(it);
    } else {
      ++it;
    }
  }
}

int new_object(state &s, node &n, uint64_t size, uint64_t flags, bool is_virtual, int import_fd,
               std::shared_ptr<gpu_object> *out) {
  auto o = std::make_shared<gpu_object>();
  // From here the object owns the descriptor, so every failing return below closes an imported one
  // through the destructor. Callers must not close it themselves.
  o->fd = import_fd;
  if (size == 0) return -EINVAL;
  // Makes one chosen allocation fail: with a countdown of 3, two succeed, the third returns
  // alloc_error, and the countdown then rests at 0, which turns it off. Imports and zero sizes do
  // not count.
  if (import_fd < 0 && s.alloc_countdown && --s.alloc_countdown == 0) return -s.alloc_error;
  if (size > va_size) return -ENOMEM;
  // The size was checked against va_size first, so rounding up to a page works on a bounded value.
  o->size = align_up(size, page);
  o->flags = flags & known_flags;
  o->is_virtual = is_virtual;
  o->owner = n.serial;
  if (!is_virtual) {
    if (o->fd < 0) {
      o->fd = memfd_create("kgsl-object", MFD_CLOEXEC);
      if (o->fd < 0 || ftruncate(o->fd, (off_t)o->size) != 0) return -ENOMEM;
    }
    // The mapping is shared, so the simulator and the CPU mappings that kgsl_mmap makes of the
    // same descriptor see the same bytes.
    void *p = ksim_libc()->mmap(nullptr, o->size, PROT_READ | PROT_WRITE, MAP_SHARED, o->fd, 0);
    if (p == MAP_FAILED) {
      // A dma-buf opened read-only: the GPU may only read it.
      p = ksim_libc()->mmap(nullptr, o->size, PROT_READ, MAP_SHARED, o->fd, 0);
      if (p == MAP_FAILED) return -ENOMEM;
      o->flags |= KGSL_ABI_MEMFLAGS_GPU_READ_ONLY;
    }
    o->map = (uint8_t *)p;
  }
  // An object with USE_CPU_MAP keeps address 0 here and gets its GPU address from its first
  // mapping in kgsl_mmap.
  if (!(o->flags & KGSL_ABI_MEMFLAGS_USE_CPU_MAP)) {
    o->gpu_address = va_alloc(s, o->size);
    if (!o->gpu_address) return -ENOMEM;
    place(s, *o);
  }
  // Nothing after this step can return an error, so a failed creation uses up no id and leaves no
  // entry in the tables.
  o->id = take_id(s);
  s.objects[o->id] = o;
  *out = o;
  return 0;
}

int free_object(state &s, uint32_t id) {
  auto it = s.objects.find(id);
  if (it == s.objects.end()) return -EINVAL;
  std::shared_ptr<gpu_object> o = it->second;
  s.objects.erase(it);
  s.free_ids.insert(id);
  // While any job is queued, a placed object keeps its range but loses its memory, so a job that
  // still touches it can be told what it hit. release_freed takes the range away later. The id is
  // free for reuse at once in both cases.
  if (o->gpu_address && s.space.count(o->gpu_address) && pending_before(s, s.next_seq)) {
    o->freed = true;
    // Jobs with a lower sequence number were queued before the free; describe_miss and
    // release_freed both compare against this.
    o->freed_seq = s.next_seq;
    o->binds.clear();
    if (o->map) munmap(o->map, o->size);
    // Clearing the map and the descriptor keeps the destructor from releasing them a second time.
    o->map = nullptr;
    if (o->fd >= 0) ksim_libc()->close(o->fd);
    o->fd = -1;
    s.freed.push_back(o);
  } else {
    bury(s, *o);
  }
  return 0;
}

// Reads an array of records of the given stride; a shorter stride is an
// older, shorter record, and the missing tail reads as zero.
template <class T> int read_array(uint64_t ptr, uint64_t count, uint64_t stride, std::vector<T> *out) {
  out->clear();
  if (count == 0) return 0;
  // These limits bound the temporary buffer to 65536 * 4096 bytes, which is 256 MiB, and keep the
  // product from overflowing.
  if (count > max_array || stride == 0 || stride > 4096) return -EINVAL;
  std::vector<uint8_t> raw(count * stride);
  if (int e = copy_in(raw.data(), ptr, raw.size())) return e;
  out->resize(count);
  for (size_t i = 0; i < count; i++) {
    memset(&(*out)[i], 0, sizeof(T));
    // With a 16-byte T, a stride of 8 fills the first half and leaves the rest zero, while a
    // stride of 32 takes 16 bytes and skips the unknown tail.
    memcpy(&(*out)[i], raw.data() + i * stride, std::min<uint64_t>(stride, sizeof(T)));
  }
  return 0;
}

int bind_ops(state &s, const gpu_object &target, const std::vector<kgsl_abi_bind_range> &ranges,
             std::vector<bind_op> *ops) {
  if (!target.is_virtual || ranges.empty()) return -EINVAL;
  for (const kgsl_abi_bind_range &r : ranges) {
    // The length is tested before it is subtracted, so the last test cannot wrap. For a target of
    // 0x4000 bytes and a length of 0x2000, the offset may be at most 0x2000. Or-ing offset and
    // length checks the page alignment of both at once.
    if (r.length == 0 || ((r.target_offset | r.length) & (page - 1)) || r.length > target.size ||
        r.target_offset > target.size - r.length)
      return -EINVAL;
    if (r.op == KGSL_ABI_BIND_OP_BIND) {
      // The operation holds a reference to the child, so the object stays alive until a queued
      // bind has been applied, even if its id is freed meanwhile.
      std::shared_ptr<gpu_object> child = object_by_id(s, r.child_id);
      if (!child || child->is_virtual || (r.child_offset & (page - 1)) || r.length > child->size ||
          r.child_offset > child->size - r.length)
        return -EINVAL;
      ops->push_back({r.target_offset, r.length, child, r.child_offset});
    } else if (r.op == KGSL_ABI_BIND_OP_UNBIND) {
      // A null child marks the range as unbound.
      ops->push_back({r.target_offset, r.length, nullptr, 0});
    } else {
      return -EINVAL;
    }
  }
  return 0;
}

int read_syncs(uint64_t ptr, uint32_t count, uint32_t size, job *j) {
  std::vector<kgsl_abi_sync_point> points;
  if (int e = read_array(ptr, count, size, &points)) return e;
  for (const kgsl_abi_sync_point &p : points) {
    if (p.type == KGSL_ABI_SYNC_TIMESTAMP) {
      kgsl_abi_sync_timestamp t;
      if (p.size < sizeof t) return -EINVAL;
      if (int e = copy_in(&t, p.priv_ptr, sizeof t)) return e;
      // The context is only recorded here, not looked up, so an unknown id does not fail the
      // submission at this point.
      j->deps.push_back({false, t.context_id, t.timestamp, -1});
    } else if (p.type == KGSL_ABI_SYNC_FENCE) {
      kgsl_abi_sync_fence f;
      if (p.size < sizeof f) return -EINVAL;
      if (int e = copy_in(&f, p.priv_ptr, sizeof f)) return e;
      // The job gets its own copy of the fence, so the caller may close the original as soon as
      // the request returns.
      int fd = f.fd < 0 ? -1 : ksim_libc()->fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return -EINVAL;
      j->deps.push_back({true, 0, 0, fd});
    } else {
      return -EINVAL;
    }
  }
  return 0;
}

// The length comes from the static type, and get_property compares it exactly with the caller's
// size, so the type of each value is part of the interface. That is why the ray-tracing flag is
// widened to 32 bits.
template <class T> std::vector<uint8_t> bytes_of(const T &v) {
  const uint8_t *p = (const uint8_t *)&v;
  return std::vector<uint8_t>(p, p + sizeof v);
}

int get_property(state &s, node &n, uint64_t arg) {
  kgsl_abi_property p;
  if (int e = copy_in(&p, arg, sizeof p)) return e;
  std::vector<uint8_t> value;
  lock g(s.m);
  // A configured failure wins over a configured value, and that wins over the model's own. The
  // reset status is left out of the configured values because its answer depends on a context id
  // that the caller passes in.
  if (auto f = s.property_failures.find(p.id); f != s.property_failures.end()) return -f->second;
  if (auto v = s.property_values.find(p.id); v != s.property_values.end() && p.id != KGSL_ABI_PROP_RESET_STATUS) {
    value = v->second;
  } else {
    const gpu_model &gpu = n.gpu;
    switch (p.id) {
    case KGSL_ABI_PROP_DEVICE_INFO: {
      kgsl_abi_device_info info{};
      info.chip_id = gpu.chip_id;
      info.mmu_enabled = 1;
      info.gmem_base = gmem_base;
      // Builds the decimal model number from the top three bytes of the chip id: 0x07030001 gives
      // 7 * 100 + 3 * 10 + 0 = 730.
      info.gpu_id = ((gpu.chip_id >> 24) & 0xff) * 100 + ((gpu.chip_id >> 16) & 0xff) * 10 + ((gpu.chip_id >> 8) & 0xff);
      info.gmem_size = gpu.gmem_size;
      value = bytes_of(info);
      break;
    }
    case KGSL_ABI_PROP_GMEM_BASE: value = bytes_of(gmem_base); break;
    case KGSL_ABI_PROP_UBWC_HIGHEST_BANK_BIT: value = bytes_of(gpu.highest_bank_bit); break;
    case KGSL_ABI_PROP_UBWC_VERSION: value = bytes_of(gpu.ubwc_version); break;
    case KGSL_ABI_PROP_VA_SIZE: value = bytes_of(va_size); break;
    case KGSL_ABI_PROP_RAYTRACING: value = bytes_of((uint32_t)n.raytracing); break;
    case KGSL_ABI_PROP_COMPILER_ADDRESS: value = bytes_of(compiler_address); break;
    case KGSL_ABI_PROP_RESET_STATUS: {
      uint32_t id;
      // The value buffer carries the context id in and the status out, so its size is checked
      // before it is read.
      if (p.size != sizeof id) return -EINVAL;
      if (int e = copy_in(&id, p.value_ptr, sizeof id)) return e;
      context *c = context_by_id(s, id);
      if (!c) return -EINVAL;
      value = bytes_of(c->reset_status);
      break;
    }
    default:
      return -EINVAL;
    }
  }
  // The size has to match exactly; a larger buffer is refused as well as a smaller one.
  if (p.size != value.size()) return -EINVAL;
  return copy_out(p.value_ptr, value.data(), value.size());
}

int gpu_command(state &s, node &n, uint64_t arg) {
  kgsl_abi_gpu_command c;
  if (int e = copy_in(&c, arg, sizeof c)) return e;
  // The job is built from the caller's arrays before the lock is taken, so a bad pointer or record
  // is refused with no shared state touched.
  auto j = std::make_unique<job>();
  std::vector<kgsl_abi_command_object> objs;
  if (int e = read_array(c.cmdlist_ptr, c.cmd_count, c.cmd_size, &objs)) return e;
  for (const kgsl_abi_command_object &o : objs) {
    if (!(o.flags & KGSL_ABI_CMDOBJ_IB)) continue;
    // Command buffers are counted in 4-byte words, so an odd size is an error. An empty buffer is
    // accepted and left out of the job.
    if ((o.size & 3) || o.size > 4ull * max_ib_dwords) return -EINVAL;
    if (o.size) j->ibs.push_back({o.gpu_address, o.size});
  }
  // read_array clears the vector first, so the command list is gone from it. The object list
  // serves only to find the profiling buffer; if several entries qualify, the last one counts.
  if (int e = read_array(c.objlist_ptr, c.obj_count, c.obj_size, &objs)) return e;
  for (const kgsl_abi_command_object &o : objs)
    if ((c.flags & KGSL_ABI_CMD_PROFILING) && (o.flags & KGSL_ABI_OBJLIST_PROFILING) == KGSL_ABI_OBJLIST_PROFILING &&
        o.size >= sizeof(kgsl_abi_profiling_buffer))
      j->profiling_address = o.gpu_address + o.offset;
  if (int e = read_syncs(c.synclist_ptr, c.sync_count, c.sync_size, j.get())) return e;
  {
    lock g(s.m);
    context *ctx = context_by_id(s, c.context_id);
    // A context belongs to the node that created it, and another node gets the same error as for
    // an unknown id.
    if (!ctx || ctx->owner != n.serial) return -EINVAL;
    if (ctx->faulted) return -EDEADLK;
    queue_job(s, *ctx, std::move(j));
    // Read under the same lock as the queueing, before another submission to this context can move
    // it on.
    c.timestamp = ctx->submitted;
  }
  return copy_out(arg, &c, sizeof c);
}

int aux_command(state &s, node &n, uint64_t arg) {
  kgsl_abi_aux_command a;
  if (int e = copy_in(&a, arg, sizeof a)) return e;
  std::vector<kgsl_abi_aux_entry> entries;
  if (int e = read_array(a.cmdlist_ptr, a.entry_count, a.entry_size, &entries)) return e;
  // Only bind requests are supported, and one without entries is an error, not an empty success.
  if (entries.empty() || !(a.flags & KGSL_ABI_AUX_BIND)) return -EINVAL;
  std::vector<std::pair<uint32_t, std::vector<kgsl_abi_bind_range>>> binds;
  for (const kgsl_abi_aux_entry &en : entries) {
    kgsl_abi_aux_bind b;
    if (en.type != KGSL_ABI_AUX_ENTRY_BIND || en.size < sizeof b) return -EINVAL;
    if (int e = copy_in(&b, en.priv_ptr, sizeof b)) return e;
    binds.emplace_back(b.target_id, std::vector<kgsl_abi_bind_range>());
    if (b.range_count == 0) return -EINVAL;
    // The ranges are read straight into the pair just added, so each target keeps its own list in
    // the caller's order.
    if (int e = read_array(b.ranges_ptr, b.range_count, b.range_size, &binds.back().second)) return e;
  }
  auto j = std::make_unique<job>();
  if (a.flags & KGSL_ABI_AUX_SYNC)
    if (int e = read_syncs(a.synclist_ptr, a.sync_count, a.sync_size, j.get())) return e;
  {
    lock g(s.m);
    context *ctx = context_by_id(s, a.context_id);
    if (!ctx || ctx->owner != n.serial) return -EINVAL;
    if (ctx->faulted) return -EDEADLK;
    // Targets and ranges are resolved now, under the lock, and applied when the job runs. Since
    // queueing comes after the loop, one bad range refuses the whole request and no part of it is
    // queued.
    for (auto &[target_id, ranges] : binds) {
      std::shared_ptr<gpu_object> target = object_by_id(s, target_id);
      if (!target) return -EINVAL;
      j->binds.push_back({target, {}});
      if (int e = bind_ops(s, *target, ranges, &j->binds.back().ops)) return e;
    }
    queue_job(s, *ctx, std::move(j));
    a.timestamp = ctx->submitted;
  }
  return copy_out(arg, &a, sizeof a);
}

int wait_timestamp(state &s, uint64_t arg) {
  kgsl_abi_wait_timestamp w;
  if (int e = copy_in(&w, arg, sizeof w)) return e;
  // The deadline is fixed once, so wakeups for other timestamps do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(w.timeout_ms);
  lock g(s.m);
  if (!context_by_id(s, w.context_id)) return -EINVAL;
  for (;;) {
    // The context is looked up again after each wakeup because it may have been dropped while the
    // lock was released; a vanished context counts as done. Unlike the check above the loop, this
    // lookup still finds a detached context, so a wait already begun goes on while its queued work
    // drains.
    auto it = s.contexts.find(w.context_id);
    if (it == s.contexts.end() || ts_at_or_after(it->second->retired, w.timestamp)) return 0;
    if (w.timeout_ms == KGSL_ABI_WAIT_FOREVER)
      s.retired_cv.wait(g);
    else if (s.retired_cv.wait_until(g, deadline) == std::cv_status::timeout) {
      // The timestamp may have retired just as the time ran out, so it is checked once more before
      // the timeout is reported.
      it = s.contexts.find(w.context_id);
      return it == s.contexts.end() || ts_at_or_after(it->second->retired, w.timestamp) ? 0 : -ETIMEDOUT;
    }
  }
}

int timestamp_event(state &s, uint64_t arg) {
  kgsl_abi_timestamp_event ev;
  if (int e = copy_in(&ev, arg, sizeof ev)) return e;
  if (ev.type != KGSL_ABI_TIMESTAMP_EVENT_FENCE || ev.priv_length < sizeof(int32_t)) return -EINVAL;
  // An eventfd stands in for the fence: its counter starts at 0, so it is not readable until it is
  // signalled.
  int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return -errno;
  {
    lock g(s.m);
    context *c = context_by_id(s, ev.context_id);
    if (!c) {
      ksim_libc()->close(fd);
      return -EINVAL;
    }
    // The event keeps its own copy, so signalling still works after the caller has closed the
    // descriptor it was given.
    int mine = ksim_libc()->fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (mine < 0) {
      ksim_libc()->close(fd);
      return -EMFILE;
    }
    c->events.push_back({ev.timestamp, mine});
    // The timestamp may have retired before the event was added, so the events are checked right
    // away and not only at the next retirement.
    retire_signal_events(*c);
  }
  int32_t out = fd;
  if (int e = copy_out(ev.priv_ptr, &out, sizeof out)) {
    ksim_libc()->close(fd);
    return e;
  }
  return 0;
}

// Creates an object and hands the caller's record back, filled by `fill`; the
// object goes again when the record cannot be written.
template <class R, class F>
int create(state &s, node &n, uint64_t arg, R &rec, uint64_t size, uint64_t flags, bool is_virtual, int fd, F fill) {
  std::shared_ptr<gpu_object> o;
  {
    lock g(s.m);
    if (int e = new_object(s, n, size, flags, is_virtual, fd, &o)) return e;
  }
  // The callbacks capture the caller's record by reference, so it has to be filled before it is
  // copied out. The local reference keeps the object alive here although the lock is no longer
  // held.
  fill(*o);
  if (int e = copy_out(arg, &rec, sizeof rec)) {
    lock g(s.m);
    free_object(s, o->id);
    return e;
  }
  return 0;
}

} // namespace

// Runs when the last reference goes, which can be later than the free if a queued bind still holds
// the object.
gpu_object::~gpu_object() {
  if (map) munmap(map, size);
  if (fd >= 0) ksim_libc()->close(fd);
}

// The last object starting at or below the address is the only one that can contain it. The whole
// range must fit: in an object at 0x1000 of size 0x1000, 8 bytes at 0x1ff8 are found and 16 are
// not. Freed objects are still in the space but give null.
gpu_object *object_at(state &s, uint64_t address, uint64_t bytes) {
  auto it = s.space.upper_bound(address);
  if (it == s.space.begin()) return nullptr;
  gpu_object *o = std::prev(it)->second;
  uint64_t off = address - o->gpu_address;
  return !o->freed && off < o->size && bytes <= o->size - off ? o : nullptr;
}

// Tries the explanations from the most to the least specific: an object that holds the start
// address, a tombstone that does, the nearest object below, the nearest above, and at last none at
// all.
std::string describe_miss(state &s, uint64_t address, uint64_t bytes, bool write) {
  char text[224];
  int n = snprintf(text, sizeof text, "%s 0x%llx..0x%llx ", write ? "write" : "read", (unsigned long long)address,
                   (unsigned long long)(address + bytes));
  auto object = [](uint32_t id, uint64_t start, uint64_t size) {
    char b[64];
    snprintf(b, sizeof b, "object %u [0x%llx, +0x%llx)", id, (unsigned long long)start, (unsigned long long)size);
    return std::string(b);
  };
  std::string head(text, size_t(n));
  auto it = s.space.upper_bound(address);
  const gpu_object *below = it == s.space.begin() ? nullptr : std::prev(it)->second;
  if (below && address - below->gpu_address < below->size) {
    // The object was freed with work queued. A running job with a sequence number below freed_seq
    // had been submitted before the free; a later one was submitted after it.
    if (below->freed)
      return head + "in " + object(below->id, below->gpu_address, below->size) + " freed " +
             (s.running && s.running->seq < below->freed_seq ? "while the submission was pending"
                                                              : "before the submission");
    return head + "runs past the end of " + object(below->id, below->gpu_address, below->size);
  }
  auto t = s.tombstones.upper_bound(address);
  // The tombstone before the upper bound starts at or below the address, so the unsigned
  // difference cannot wrap.
  if (t != s.tombstones.begin() && address - std::prev(t)->first < std::prev(t)->second.second) {
    --t;
    return head + "in " + object(t->second.first, t->first, t->second.second) + " freed before the submission";
  }
  if (below) {
    // For an object at 0x10000 of size 0x1000 and an access at 0x11800, this reports 0x800 past
    // the end.
    snprintf(text, sizeof text, "outside every object, 0x%llx past the end of ",
             (unsigned long long)(address - below->gpu_address - below->size));
    return head + text + object(below->id, below->gpu_address, below->size);
  }
  if (it != s.space.end()) {
    snprintf(text, sizeof text, "outside every object, 0x%llx before ", (unsigned long long)(it->first - address));
    return head + text + object(it->second->id, it->first, it->second->size);
  }
  return head + "outside every object";
}

// Turns freed objects into tombstones once every job queued before their free has retired. The
// caller holds the lock, and bury has to run before the erase, which may destroy the object.
void release_freed(state &s) {
  for (auto it = s.freed.begin(); it != s.freed.end();) {
    if (!pending_before(s, (*it)->freed_seq)) {
      bury(s, **it);
      it = s.freed.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<gpu_object> object_by_id(state &s, uint32_t id) {
  auto it = s.objects.find(id);
  return it == s.objects.end() ? nullptr : it->second;
}

// A detached context looks unknown to new requests although it stays in the table until its work
// is done.
context *context_by_id(state &s, uint32_t id) {
  auto it = s.contexts.find(id);
  return it == s.contexts.end() || it->second->detached ? nullptr : it->second.get();
}

// Returns 0 or a negative errno. Most requests copy their record in, work under the lock and copy
// the record out after releasing it, so a slow or bad user pointer does not hold up the others.
int kgsl_ioctl(node &n, unsigned long request, uint64_t arg) {
  state &s = sim();
  switch (request) {
  case KGSL_ABI_IOCTL_DEVICE_GETPROPERTY:
    return get_property(s, n, arg);

  case KGSL_ABI_IOCTL_CONTEXT_CREATE: {
    kgsl_abi_context_create c;
    if (int e = copy_in(&c, arg, sizeof c)) return e;
    {
      lock g(s.m);
      auto ctx = std::make_unique<context>();
      ctx->id = c.context_id = s.next_context++;
      ctx->owner = n.serial;
      ctx->chip_id = n.gpu.chip_id;
      ctx->gpu = n.gpu;
      // std::move is only a cast, and the pointer changes hands inside the assignment, after
      // ctx->id has been read for the key.
      s.contexts[ctx->id] = std::move(ctx);
    }
    return copy_out(arg, &c, sizeof c);
  }

  case KGSL_ABI_IOCTL_CONTEXT_DESTROY: {
    kgsl_abi_context_destroy c;
    if (int e = copy_in(&c, arg, sizeof c)) return e;
    lock g(s.m);
    context *ctx = context_by_id(s, c.context_id);
    if (!ctx || ctx->owner != n.serial) return -EINVAL;
    ctx->detached = true; // queued work still runs; the worker drops it after
    reap_detached(s);
    if (s.worker_running) wake_worker(s);
    return 0;
  }

  case KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID: {
    kgsl_abi_gpumem_alloc_id a;
    if (int e = copy_in(&a, arg, sizeof a)) return e;
    // Objects from this request have backing memory even if the virtual flag is set. The flags and
    // the size go back as new_object settled them, with unsupported bits gone and the size rounded
    // up to pages.
    return create(s, n, arg, a, a.size, a.flags, false, -1, [&](const gpu_object &o) {
      a.id = o.id;
      a.flags = (uint32_t)o.flags;
      a.mmap_size = o.size;
      a.gpu_address = o.gpu_address;
    });
  }

  case KGSL_ABI_IOCTL_GPUOBJ_ALLOC: {
    kgsl_abi_gpuobj_alloc a;
    if (int e = copy_in(&a, arg, sizeof a)) return e;
    return create(s, n, arg, a, a.size, a.flags, a.flags & KGSL_ABI_MEMFLAGS_VIRTUAL, -1, [&](const gpu_object &o) {
      // The reply has no GPU address; the caller gets it through GPUOBJ_INFO.
      a.id = o.id;
      a.mmap_size = o.size;
    });
  }

  case KGSL_ABI_IOCTL_GPUMEM_FREE_ID: {
    kgsl_abi_gpumem_free_id f;
    if (int e = copy_in(&f, arg, sizeof f)) return e;
    lock g(s.m);
    return free_object(s, f.id);
  }

  case KGSL_ABI_IOCTL_GPUOBJ_FREE: {
    kgsl_abi_gpuobj_free f;
    if (int e = copy_in(&f, arg, sizeof f)) return e;
    if (f.flags) return -EINVAL; // deferred frees are not offered
    lock g(s.m);
    return free_object(s, f.id);
  }

  case KGSL_ABI_IOCTL_GPUMEM_GET_INFO: {
    kgsl_abi_gpumem_get_info i;
    if (int e = copy_in(&i, arg, sizeof i)) return e;
    {
      lock g(s.m);
      // Id 0 selects the lookup by GPU address. The raw pointer outlives the temporary reference
      // because the object table holds another and the lock is kept.
      gpu_object *o = i.id ? object_by_id(s, i.id).get() : object_at(s, i.gpu_address, 1);
      if (!o) return -EINVAL;
      i.gpu_address = o->gpu_address;
      i.id = o->id;
      i.flags = (uint32_t)o->flags;
      i.size = i.mmap_size = o->size;
      i.user_address = o->user_address;
    }
    return copy_out(arg, &i, sizeof i);
  }

  case KGSL_ABI_IOCTL_GPUOBJ_INFO: {
    kgsl_abi_gpuobj_info i;
    if (int e = copy_in(&i, arg, sizeof i)) return e;
    {
      lock g(s.m);
      std::shared_ptr<gpu_object> o = object_by_id(s, i.id);
      if (!o) return -EINVAL;
      i.gpu_address = o->gpu_address;
      i.flags = o->flags;
      i.size = o->size;
      i.va_length = o->is_virtual ? o->size : 0;
      i.va_address = o->user_address;
    }
    return copy_out(arg, &i, sizeof i);
  }

  case KGSL_ABI_IOCTL_GPUOBJ_IMPORT: {
    kgsl_abi_gpuobj_import im;
    if (int e = copy_in(&im, arg, sizeof im)) return e;
    kgsl_abi_import_dmabuf d;
    if (im.type != KGSL_ABI_IMPORT_DMABUF || im.priv_length < sizeof d) return -EINVAL;
    if (int e = copy_in(&d, im.priv_ptr, sizeof d)) return e;
    struct stat st;
    if (d.fd < 0 || ksim_libc()->fstat(d.fd, &st) != 0) return -EBADF;
    if (!is_dmabuf(d.fd) || st.st_size <= 0) return -EINVAL;
    // The caller keeps its own descriptor. The copy belongs to the new object from here on, and
    // new_object releases it on failure too.
    int fd = ksim_libc()->fcntl(d.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -EINVAL;
    return create(s, n, arg, im, (uint64_t)st.st_size, im.flags, false, fd, [&](const gpu_object &o) { im.id = o.id; });
  }

  case KGSL_ABI_IOCTL_GPUMEM_BIND_RANGES: {
    kgsl_abi_gpumem_bind_ranges b;
    if (int e = copy_in(&b, arg, sizeof b)) return e;
    if (b.flags) return -EINVAL; // asynchronous binds are not offered
    std::vector<kgsl_abi_bind_range> ranges;
    if (b.range_count == 0) return -EINVAL;
    if (int e = read_array(b.ranges_ptr, b.range_count, b.range_size, &ranges)) return e;
    lock g(s.m);
    std::shared_ptr<gpu_object> target = object_by_id(s, b.id);
    std::vector<bind_op> ops;
    if (!target) return -EINVAL;
    // All ranges are checked before the first is applied, so a request with one bad range leaves
    // the target's bindings as they were.
    if (int e = bind_ops(s, *target, ranges, &ops)) return e;
    for (const bind_op &op : ops) apply_bind(*target, op);
    return 0;
  }

  case KGSL_ABI_IOCTL_GPU_COMMAND:
    return gpu_command(s, n, arg);
  case KGSL_ABI_IOCTL_GPU_AUX_COMMAND:
    return aux_command(s, n, arg);
  case KGSL_ABI_IOCTL_WAIT_TIMESTAMP:
    return wait_timestamp(s, arg);
  case KGSL_ABI_IOCTL_TIMESTAMP_EVENT:
    return timestamp_event(s, arg);
  default:
    return -ENOTTY;
  }
}

void *kgsl_mmap(node &n, void *addr, size_t length, int prot, int flags, off_t offset, int *err) {
  state &s = sim();
  lock g(s.m);
  // The offset carries the object's id in pages, not a position: with 4 KiB pages, offset 0x3000
  // names object 3. An unaligned offset names nothing.
  std::shared_ptr<gpu_object> o = (offset & (page - 1)) ? nullptr : object_by_id(s, (uint32_t)(offset / page));
  // The last test refuses offsets whose page number does not fit 32 bits; the cast above would
  // otherwise cut them down to the id of some other object.
  if (!o || length == 0 || length > o->size || (uint64_t)offset / page > UINT32_MAX) {
    *err = EINVAL;
    return MAP_FAILED;
  }
  // A virtual object has no memory of its own, so the caller gets an inaccessible reservation,
  // with only MAP_FIXED kept from its flags. Other objects are mapped from the start of their
  // file, since the offset has already been used as the id.
  void *p = o->is_virtual
                ? ksim_libc()->mmap(addr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | (flags & MAP_FIXED), -1, 0)
                : ksim_libc()->mmap(addr, length, prot, flags, o->fd, 0);
  if (p == MAP_FAILED) {
    *err = errno;
    return MAP_FAILED;
  }
  // The first mapping fixes the GPU address to the CPU address. Later mappings leave it alone and
  // change only user_address.
  if ((o->flags & KGSL_ABI_MEMFLAGS_USE_CPU_MAP) && !o->gpu_address) {
    uint64_t a = (uint64_t)(uintptr_t)p;
    // The whole object is claimed, not just the mapped length, which may be shorter.
    evict_freed(s, a, o->size);
    // CPU mappings may sit back to back; they only must not overlap.
    if (!range_free(s, a, o->size, 0)) {
      munmap(p, length);
      *err = ENOMEM;
      return MAP_FAILED;
    }
    o->gpu_address = a;
    place(s, *o);
  }
  o->user_address = (uint64_t)(uintptr_t)p;
  return p;
}

void node_release(node &n) {
  state &s = sim();
  lock g(s.m);
  for (auto &[id, fd] : n.ion_handles) ksim_libc()->close(fd);
  n.ion_handles.clear();
  // Other kinds of node own no contexts or objects here, so the handles closed above are all they
  // have to release.
  if (n.kind != node_kind::kgsl) return;
  // Contexts are only detached, so their queued jobs still count as pending below, and the ranges
  // of the objects freed next stay known until those jobs retire.
  for (auto &[id, c] : s.contexts)
    if (c->owner == n.serial) c->detached = true;
  // The ids are gathered first because free_object erases from the table, which would break an
  // iteration over it.
  std::vector<uint32_t> owned;
  for (auto &[id, o] : s.objects)
    if (o->owner == n.serial) owned.push_back(id);
  for (uint32_t id : owned) free_object(s, id);
  reap_detached(s);
  if (s.worker_running) wake_worker(s);
}

} // namespace ksim
