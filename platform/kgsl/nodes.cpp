// The simulated device nodes: which paths they answer, the descriptors they
// hand out, the dma-buf allocators, and the hooks the C-library wrappers call.
#include "sim.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>

namespace ksim {

namespace {

// Descriptors handed out by the simulator. The identity of the real file
// behind each one catches a number that was closed behind our back (a raw
// system call, close_range) and reused for an unrelated file.
struct fd_entry {
  // Several descriptors can share one node after a dup; the node's own count tells how many
  // entries here point at it.
  std::shared_ptr<node> n;
  dev_t dev;
  ino_t ino;
};

struct fd_table {
  std::mutex lock;
  std::unordered_map<int, fd_entry> fds;
  // Follows the size of the map, so that lookup and ksim_before_close can skip the lock while no
  // simulated descriptor is open.
  std::atomic<int> count{0};
};

fd_table &table() {
  // Allocated once and never freed, so hooks that still run while the process tears down its
  // static objects find a live table.
  static fd_table *t = new fd_table;
  return *t;
}

// Forgets fd; returns its node when that was the node's last descriptor.
std::shared_ptr<node> remove_fd(int fd) {
  fd_table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.fds.find(fd);
  if (it == t.fds.end()) return nullptr;
  std::shared_ptr<node> n = it->second.n;
  t.fds.erase(it);
  t.count.fetch_sub(1, std::memory_order_release);
  // The node's descriptor count changes only under the table lock. The node goes back to the
  // caller so that node_release runs after this lock is dropped.
  return --n->fds == 0 ? n : nullptr;
}

void add_fd(int fd, const std::shared_ptr<node> &n) {
  struct stat st;
  // Goes through ksim_libc, not the hooked call: the identity stored must be that of the real
  // file, not the made-up one ksim_fstat reports.
  if (ksim_libc()->fstat(fd, &st) != 0) return;
  // A stale entry for this number belongs to a file that is gone.
  if (std::shared_ptr<node> last = remove_fd(fd)) node_release(*last);
  fd_table &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  t.fds.emplace(fd, fd_entry{n, st.st_dev, st.st_ino});
  t.count.fetch_add(1, std::memory_order_release);
  n->fds++;
}

std::shared_ptr<node> lookup(int fd) {
  fd_table &t = table();
  if (fd < 0 || t.count.load(std::memory_order_acquire) == 0) return nullptr;
  // The entry is copied out so that the fstat below runs without the lock, and the shared pointer
  // keeps the node alive for the caller even if another thread closes the descriptor meanwhile.
  fd_entry e;
  {
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.fds.find(fd);
    if (it == t.fds.end()) return nullptr;
    e = it->second;
  }
  struct stat st;
  // A number that no longer opens at all fails here too and loses its entry like a reused one.
  if (ksim_libc()->fstat(fd, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino) return e.n;
  if (std::shared_ptr<node> last = remove_fd(fd)) node_release(*last);
  return nullptr;
}

const char *kgsl_path = "/dev/kgsl-3d0";
const char *heap_path = "/dev/dma_heap/system";
const char *ion_path = "/dev/ion";

int fail(int err) {
  errno = err;
  return -1;
}

void atfork_prepare() {
  // Both locks are held across the fork, so the child never inherits one locked by a thread it
  // does not have, nor a half-changed table. The table lock is taken before the simulator's.
  table().lock.lock();
  sim().m.lock();
}

void atfork_parent() {
  sim().m.unlock();
  table().lock.unlock();
}

// The child has no worker thread; its first submission starts one.
void atfork_child() {
  state &s = sim();
  // Still under the simulator lock. Closing the wake descriptor affects only the child's copy; the
  // parent's worker keeps its own.
  s.worker_running = false;
  if (s.wake_fd >= 0) ksim_libc()->close(s.wake_fd);
  s.wake_fd = -1;
  s.m.unlock();
  table().lock.unlock();
}

int open_node(node_kind kind, int flags) {
  auto n = std::make_shared<node>();
  n->kind = kind;
  // The settings are read at every open, so a changed environment applies to the nodes opened
  // afterwards. Unset and empty both mean "heap".
  const char *dmabuf = getenv("OMBREL_KGSL_DMABUF");
  std::string allocator = dmabuf && *dmabuf ? dmabuf : "heap";
  if (allocator != "heap" && allocator != "ion" && allocator != "ion-legacy" && allocator != "none") {
    fprintf(stderr, "ombrel kgsl: unknown OMBREL_KGSL_DMABUF \"%s\"\n", allocator.c_str());
    return fail(ENODEV);
  }
  switch (kind) {
  case node_kind::kgsl: {
    if (!gpu_from_setting(getenv("OMBREL_KGSL_GPU"), &n->gpu)) {
      fprintf(stderr, "ombrel kgsl: unknown OMBREL_KGSL_GPU \"%s\"\n", getenv("OMBREL_KGSL_GPU"));
      return fail(ENODEV);
    }
    const char *rt = getenv("OMBREL_KGSL_RAYTRACING");
    // On unless the setting is exactly "0"; an empty string leaves it on.
    n->raytracing = !(rt && strcmp(rt, "0") == 0);
    break;
  }
  case node_kind::dma_heap:
    // An allocator that is not the selected one looks like a device that does not exist, so a
    // caller probing the paths moves on to the next. With "none" both allocator paths fail this
    // way.
    if (allocator != "heap") return fail(ENOENT);
    break;
  case node_kind::ion:
    if (allocator != "ion" && allocator != "ion-legacy") return fail(ENOENT);
    n->ion_legacy = allocator == "ion-legacy";
    break;
  }
  // Indexed by the node kind, so the order must follow the enum.
  static const char *names[] = {"kgsl-3d0", "dma_heap-system", "ion"};
  // A memfd gives a real descriptor number from the kernel and an inode of its own, which is the
  // identity lookup checks. Of the open flags only close-on-exec has an effect.
  int fd = memfd_create(names[(int)kind], (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
  if (fd < 0) return -1;
  {
    // The lock ends with this block, before add_fd takes the table lock; holding both in this
    // order would go against atfork_prepare and could deadlock.
    std::lock_guard<std::mutex> g(sim().m);
    n->serial = sim().next_serial++;
  }
  add_fd(fd, n);
  return fd;
}

// Uses up one planned failure of the request, if there is one. An entry holds the errno and how
// many calls are left to fail: with a count of 2 the next two calls fail and the third runs
// normally.
bool take_failure(unsigned long request, int *err) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.failures.find(request);
  if (it == s.failures.end()) return false;
  *err = it->second.first;
  if (--it->second.second == 0) s.failures.erase(it);
  return true;
}

// Returns a descriptor or a negative errno. The size is rounded up to whole pages: 5000 bytes with
// 4096-byte pages make a file of 8192.
int new_memfd(uint64_t length, bool cloexec) {
  if (length == 0) return -EINVAL;
  int fd = memfd_create("dmabuf", cloexec ? MFD_CLOEXEC : 0);
  if (fd < 0) return -errno;
  if (ftruncate(fd, (off_t)align_up(length, page)) != 0) {
    // Saved first, since the close may change errno.
    int err = errno;
    ksim_libc()->close(fd);
    return -err;
  }
  return fd;
}

} // namespace

state &sim() {
  static state *s = [] {
    // Registered together with the creation of the state, hence exactly once and before anyone can
    // hold its lock.
    pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
    return new state;
  }();
  return *s;
}

// Copies within this process through the kernel, so that a bad address from the caller comes back
// as an error instead of raising a signal.
static int vm_copy(void *local, uint64_t remote, size_t n, bool to_remote) {
  // An empty copy succeeds whatever the address, so this comes before the null check.
  if (n == 0) return 0;
  if (remote == 0) return -EFAULT;
  struct iovec l = {local, n}, r = {(void *)(uintptr_t)remote, n};
  ssize_t done = to_remote ? process_vm_writev(getpid(), &l, 1, &r, 1, 0)
                           : process_vm_readv(getpid(), &l, 1, &r, 1, 0);
  // A copy that stops part of the way, as at the end of a mapping, counts as a fault too.
  if (done == (ssize_t)n) return 0;
  if (done < 0 && (errno == ENOSYS || errno == EPERM)) {
    // No checked copy here: trust the address as the C library would.
    if (to_remote)
      memcpy(r.iov_base, local, n);
    else
      memcpy(local, r.iov_base, n);
    return 0;
  }
  return -EFAULT;
}

int copy_in(void *dst, uint64_t src, size_t n) { return vm_copy(dst, src, n, false); }
// The const_cast is sound because vm_copy only reads its local side when copying to the remote
// one.
int copy_out(uint64_t dst, const void *src, size_t n) { return vm_copy(const_cast<void *>(src), dst, n, true); }

// Names carry no prefix, as gpu_from_setting strips it before comparing. The third column is the
// tile memory size in bytes: 0x300000, or 3 MiB, for "740".
static const gpu_model models[] = {
    {"618", 0x06010800, 0x80000, 3, 14},  {"630", 0x06030000, 0x100000, 3, 15},
    {"640", 0x06040000, 0x100000, 3, 15}, {"650", 0x06050000, 0x100000, 4, 16},
    {"660", 0x06060000, 0x180000, 4, 16}, {"663", 0x06060300, 0x180000, 4, 16},
    {"680", 0x06080000, 0x200000, 3, 16}, {"690", 0x06090000, 0x200000, 4, 16},
    {"702", 0x07000200, 0x40000, 2, 15},  {"730", 0x07030001, 0x200000, 4, 16},
    {"740", 0x43050a01, 0x300000, 4, 16}, {"750", 0x43051401, 0x300000, 5, 16},
    {"810", 0x44010000, 0x90000, 5, 15},  {"830", 0x44050001, 0x400000, 5, 16},
};

// Needs an exact match and leaves the output alone without one. A custom chip id given in hex is
// therefore found only if the table has it too.
bool gpu_from_chip(uint32_t chip_id, gpu_model *out) {
  for (const gpu_model &m : models)
    if (m.chip_id == chip_id) {
      *out = m;
      return true;
    }
  return false;
}

// Takes a model name with or without prefix ("a740" and "740" are the same), or a hex chip id with
// an optional size, as in "0x43050a01:0x300000". Unset or empty selects 740.
bool gpu_from_setting(const char *setting, gpu_model *out) {
  std::string v = setting && *setting ? setting : "740";
  if (v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0) {
    char *end;
    unsigned long long chip = strtoull(v.c_str(), &end, 16);
    // Without a size: enough for the cache areas of every model the
    // driver's device table describes.
    unsigned long long gmem = 0x800000;
    // Base 0 lets the size be decimal or hex. Moving the end pointer on makes the check below
    // refuse trailing characters after either number.
    if (*end == ':') gmem = strtoull(end + 1, &end, 0);
    if (*end || chip == 0 || chip > 0xffffffffull || gmem == 0) return false;
    *out = {"custom", (uint32_t)chip, gmem, 4, 16};
    return true;
  }
  if (v.rfind("ZP", 0) == 0 || v.rfind("zp", 0) == 0)
    v = v.substr(2);
  else if (!v.empty() && (v[0] == 'a' || v[0] == 'A'))
    v = v.substr(1);
  for (const gpu_model &m : models)
    if (v == m.name) {
      *out = m;
      return true;
    }
  return false;
}

// ---- dma-buf allocators -------------------------------------------------

int heap_ioctl(node &n, unsigned long request, uint64_t arg) {
  // Every path returns 0 or a negative errno, which ksim_ioctl turns into -1 and errno.
  if (n.kind == node_kind::dma_heap) {
    if (request != DMA_HEAP_ABI_IOCTL_ALLOC) return -ENOTTY;
    dma_heap_abi_alloc a;
    if (int e = copy_in(&a, arg, sizeof a)) return e;
    if ((a.fd_flags & ~(uint32_t)(O_RDWR | O_CLOEXEC | O_WRONLY)) || a.heap_flags) return -EINVAL;
    int fd = new_memfd(a.length, a.fd_flags & O_CLOEXEC);
    if (fd < 0) return fd;
    a.fd = (uint32_t)fd;
    // The caller never learns the number if this copy fails, so the descriptor is closed here or
    // it would leak.
    if (int e = copy_out(arg, &a, sizeof a)) {
      ksim_libc()->close(fd);
      return e;
    }
    return 0;
  }

  if (!n.ion_legacy) {
    if (request != ION_ABI_IOCTL_ALLOC) return -ENOTTY;
    ion_abi_alloc a;
    if (int e = copy_in(&a, arg, sizeof a)) return e;
    if (!(a.heap_mask & ION_ABI_SYSTEM_HEAP_MASK)) return -ENODEV;
    int fd = new_memfd(a.length, true);
    if (fd < 0) return fd;
    a.fd = fd;
    if (int e = copy_out(arg, &a, sizeof a)) {
      ksim_libc()->close(fd);
      return e;
    }
    return 0;
  }

  // Guards the node's handle map and handle counter for the whole request.
  std::lock_guard<std::mutex> g(sim().m);
  switch (request) {
  case ION_ABI_IOCTL_LEGACY_ALLOC: {
    ion_abi_legacy_alloc a;
    if (int e = copy_in(&a, arg, sizeof a)) return e;
    if (!(a.heap_mask & ION_ABI_SYSTEM_HEAP_MASK)) return -ENODEV;
    int fd = new_memfd(a.length, true);
    if (fd < 0) return fd;
    a.handle = n.next_handle++;
    if (int e = copy_out(arg, &a, sizeof a)) {
      ksim_libc()->close(fd);
      return e;
    }
    // Entered only after the caller has the handle, so a failed copy leaves no entry behind; the
    // number it used is just skipped. From here the handle owns the descriptor.
    n.ion_handles[a.handle] = fd;
    return 0;
  }
  case ION_ABI_IOCTL_LEGACY_SHARE: {
    ion_abi_legacy_share a;
    if (int e = copy_in(&a, arg, sizeof a)) return e;
    auto it = n.ion_handles.find(a.handle);
    if (it == n.ion_handles.end()) return -EINVAL;
    // Each share hands out a new descriptor that the caller owns, so buffers already shared
    // outlive the freeing of the handle.
    a.fd = ksim_libc()->fcntl(it->second, F_DUPFD_CLOEXEC, 0);
    if (a.fd < 0) return -errno;
    if (int e = copy_out(arg, &a, sizeof a)) {
      ksim_libc()->close(a.fd);
      return e;
    }
    return 0;
  }
  case ION_ABI_IOCTL_LEGACY_FREE: {
    ion_abi_legacy_free a;
    if (int e = copy_in(&a, arg, sizeof a)) return e;
    auto it = n.ion_handles.find(a.handle);
    if (it == n.ion_handles.end()) return -EINVAL;
    ksim_libc()->close(it->second);
    n.ion_handles.erase(it);
    return 0;
  }
  default:
    return -ENOTTY;
  }
}

} // namespace ksim

using namespace ksim;

extern "C" {

int ksim_open(const char *path, int flags, int *claimed) {
  // Returning with the claimed flag untouched tells the wrapper that the path is not ours. Once
  // the flag is set, the result stands, a failure included.
  if (!path || path[0] != '/' || strncmp(path, "/dev/", 5) != 0) return 0;
  node_kind kind;
  if (strcmp(path, kgsl_path) == 0)
    kind = node_kind::kgsl;
  else if (strcmp(path, heap_path) == 0)
    kind = node_kind::dma_heap;
  else if (strcmp(path, ion_path) == 0)
    kind = node_kind::ion;
  else
    return 0;
  *claimed = 1;
  return open_node(kind, flags);
}

int ksim_ioctl(int fd, unsigned long request, void *arg, int *claimed) {
  std::shared_ptr<node> n = lookup(fd);
  if (!n) return 0;
  *claimed = 1;
  int err;
  // Planned failures are spent only by calls on simulated descriptors, and before the request has
  // any effect.
  if (take_failure(request, &err)) return fail(err);
  int r = n->kind == node_kind::kgsl ? kgsl_ioctl(*n, request, (uint64_t)(uintptr_t)arg)
                                     : heap_ioctl(*n, request, (uint64_t)(uintptr_t)arg);
  return r < 0 ? fail(-r) : r;
}

void *ksim_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset, int *claimed) {
  std::shared_ptr<node> n = lookup(fd);
  if (!n) return nullptr;
  *claimed = 1;
  // Only the GPU node can be mapped. The dma-bufs are plain memfds that never enter the table, so
  // their mappings are not claimed here.
  if (n->kind != node_kind::kgsl) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  int err = 0;
  void *p = kgsl_mmap(*n, addr, length, prot, flags, offset, &err);
  if (p == MAP_FAILED) errno = err;
  return p;
}

// The nodes look like the character devices they stand for.
int ksim_fstat(int fd, struct stat *st, int *claimed) {
  std::shared_ptr<node> n = lookup(fd);
  if (!n) return 0;
  *claimed = 1;
  // The real call fills in the remaining fields, such as the inode, before the ones that show a
  // device are replaced.
  if (ksim_libc()->fstat(fd, st) != 0) return -1;
  static const unsigned majors[] = {508, 253, 10};
  st->st_mode = S_IFCHR | 0666;
  st->st_size = 0;
  st->st_rdev = makedev(majors[(int)n->kind], 0);
  return 0;
}

off_t ksim_lseek(int fd, int *claimed) {
  if (!lookup(fd)) return 0;
  *claimed = 1;
  errno = ESPIPE;
  return -1;
}

void ksim_before_close(int fd) {
  // Must run before the real close: afterwards another thread could get the same number, and its
  // new entry would be the one removed.
  if (fd < 0 || table().count.load(std::memory_order_acquire) == 0) return;
  if (std::shared_ptr<node> last = remove_fd(fd)) node_release(*last);
}

void ksim_after_dup(int oldfd, int newfd) {
  // The new number counts as one more descriptor of the same node, which is released only when the
  // last of them goes.
  if (std::shared_ptr<node> n = lookup(oldfd)) add_fd(newfd, n);
}

} // extern "C"
