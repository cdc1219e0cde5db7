/*
 * Runs a thread that turns inotify events about one file into callbacks. Creation watches the file
 * for finished writes and its directory for names that come and go, then hands the struct to the
 * thread. From then on only the thread changes the file watch, while the destroying side sets the
 * quit flag and writes the eventfd. The thread polls both descriptors together, so a stop request
 * wakes it even when the file is idle.
 */
#include "util/os_file_notify.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "util/log.h"
#include "util/u_thread.h"

struct os_file_notifier {
  int ifd;      // inotify instance
  int file_wd;  // -1 while the file does not exist
  int dir_wd;
  int efd;      // eventfd that stops the thread
  os_file_notify_cb cb;
  void *data;
  thrd_t thread;
  // Written with release order by destroy and read with acquire order by the thread.
  bool quit;    // atomic
  const char *filename; // within path
  char path[PATH_MAX];
  char dir[PATH_MAX];
};

namespace {

constexpr uint32_t dir_events = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

int notifier_thread(void *p) {
  auto *n = static_cast<os_file_notifier *>(p);
  u_thread_setname("File Notifier");
  // The watches were added before the thread started, so a change made during this first report is
  // already queued and is read afterwards.
  n->cb(n->data, n->path, false, access(n->path, F_OK) != 0, false);

  // Room for several events with names up to NAME_MAX.
  alignas(struct inotify_event) char buf[2720];
  while (!__atomic_load_n(&n->quit, __ATOMIC_ACQUIRE)) {
    struct pollfd fds[2] = {{n->ifd, POLLIN, 0}, {n->efd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      zuna_log(ZUNA_LOG_WARNING, "ZUNA", "Failed to poll on file notifier FDs: %s", strerror(errno));
      return 0;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t value = 0;
      // Reading an eventfd yields its 8-byte counter. Destroy adds 1 to it, and that value ends
      // the thread.
      if (read(n->efd, &value, sizeof(value)) == (ssize_t)sizeof(value) && value == 1) return 0;
    }
    if (!(fds[0].revents & POLLIN)) continue;

    ssize_t len = read(n->ifd, buf, sizeof(buf));
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      zuna_log(ZUNA_LOG_WARNING, "ZUNA", "Failed to read inotify events: %s", strerror(errno));
      return 0;
    }
    for (ssize_t off = 0; off + (ssize_t)sizeof(struct inotify_event) <= len;) {
      auto *ev = reinterpret_cast<const struct inotify_event *>(buf + off);
      // Records vary in length because the name field follows the fixed part. With a 16-byte
      // header and a 16-byte name field, the next event starts 32 bytes on.
      off += (ssize_t)sizeof(struct inotify_event) + ev->len;
      bool created = false, deleted = false;
      // A finished write arrives on the file watch instead, skips this block and is reported with
      // all three flags false.
      if (ev->wd == n->dir_wd) {
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          // The path no longer leads to the watched directory, so no later event could be matched.
          // The thread ends here, but the owner must still call destroy to join it and free the
          // struct.
          n->cb(n->data, n->path, false, false, true);
          return 0;
        }
        if (ev->len && strcmp(ev->name, n->filename) == 0) {
          // A file moved into place (how editors save) counts as created,
          // one moved away as deleted, so the new file is watched again.
          if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
            // The old watch follows the replaced file, not the name. It goes before the new one is
            // added, because adding a watch for the same inode returns the same descriptor, and
            // removing it afterwards would drop the new watch.
            if (n->file_wd >= 0) inotify_rm_watch(n->ifd, n->file_wd);
            n->file_wd = inotify_add_watch(n->ifd, n->path, IN_CLOSE_WRITE);
            if (n->file_wd < 0) {
              zuna_log(ZUNA_LOG_WARNING, "ZUNA", "Failed to add inotify watch for file");
              return 0;
            }
            created = true;
          } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
            // A file that was moved away keeps its watch, and writes at its new location would
            // still be reported without this removal.
            if (n->file_wd >= 0) inotify_rm_watch(n->ifd, n->file_wd);
            n->file_wd = -1;
            deleted = true;
          }
        }
      }
      n->cb(n->data, n->path, created, deleted, false);
    }
  }
  return 0;
}

// Undoes a partly built notifier and returns null for the caller to pass on. Closing the inotify
// descriptor drops its watches too. Only for use while no thread is running on n.
os_file_notifier *fail(os_file_notifier *n, const char **error, const char *message) {
  if (n) {
    if (n->efd >= 0) close(n->efd);
    if (n->ifd >= 0) close(n->ifd);
    free(n);
  }
  if (error) *error = message;
  return nullptr;
}

} // namespace

struct os_file_notifier *os_file_notifier_create(const char *path, os_file_notify_cb cb, void *data,
                                                 const char **error) {
  auto *n = static_cast<os_file_notifier *>(calloc(1, sizeof(os_file_notifier)));
  if (!n) return fail(nullptr, error, "Failed to allocate memory for file notifier");
  // calloc leaves zeros, and 0 is a valid descriptor that fail would close.
  n->ifd = n->efd = n->file_wd = n->dir_wd = -1;

  size_t len = strlen(path);
  if (len == 0) return fail(n, error, "File path is empty");
  if (len >= PATH_MAX) return fail(n, error, "File path is longer than PATH_MAX");
  memcpy(n->path, path, len + 1);

  n->ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (n->ifd < 0) return fail(n, error, "Failed to initialize inotify");

  n->file_wd = inotify_add_watch(n->ifd, n->path, IN_CLOSE_WRITE);
  // A missing file is accepted: file_wd stays -1 until the directory watch reports the name.
  if (n->file_wd < 0 && errno != ENOENT) return fail(n, error, "Failed to add inotify watch for file");

  const char *slash = strrchr(n->path, '/');
  if (slash) {
    // For "/a/b.txt" the slash is at index 2, giving directory "/a" and filename "b.txt".
    size_t dir_len = (size_t)(slash - n->path);
    // A file in the root directory.
    if (dir_len == 0) dir_len = 1;
    memcpy(n->dir, n->path, dir_len);
    n->dir[dir_len] = '\0';
    n->filename = slash + 1;
  } else {
    strcpy(n->dir, ".");
    n->filename = n->path;
  }

  n->dir_wd = inotify_add_watch(n->ifd, n->dir, dir_events | IN_ONLYDIR);
  if (n->dir_wd < 0) {
    if (errno == ENOENT) return fail(n, error, "The folder containing the watched file doesn't exist");
    return fail(n, error, "Failed to add inotify watch for directory");
  }

  n->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (n->efd < 0) return fail(n, error, "Failed to create eventfd");

  // Both must be set before the thread starts, since its first act is to call cb.
  n->cb = cb;
  n->data = data;
  if (u_thread_create(&n->thread, notifier_thread, n) != thrd_success)
    return fail(n, error, "Failed to create file notifier thread");
  return n;
}

void os_file_notifier_destroy(struct os_file_notifier *notifier) {
  if (!notifier) return;
  __atomic_store_n(&notifier->quit, true, __ATOMIC_RELEASE);
  uint64_t one = 1;
  ssize_t r = write(notifier->efd, &one, sizeof(one));
  (void)r;
  // The descriptors and the struct may be released only after the join, as the thread uses them
  // until it returns. Calling destroy from the callback would therefore make the thread wait for
  // itself.
  u_thread_join(notifier->thread, nullptr);
  close(notifier->efd);
  close(notifier->ifd);
  free(notifier);
}
