// The file notifier through a file's life: missing, created, written,
// replaced, deleted, and its directory removed.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/os_file_notify.h"

namespace os_file_notify_test {

namespace {

// The flags of one callback. All three false means a plain write, or a change to another name in
// the directory.
struct event {
  bool created, deleted, dir_deleted;
  bool operator==(const event &o) const {
    return created == o.created && deleted == o.deleted && dir_deleted == o.dir_deleted;
  }
};

// Collects callbacks for the test to wait on. They may arrive while the test thread is reading, so
// both `events` and `path` are guarded by `lock`. A recorder must outlive its notifier, which
// holds a bare pointer to it.
struct recorder {
  std::mutex lock;
  std::vector<event> events;
  std::string path;

  static void cb(void *data, const char *path, bool created, bool deleted, bool dir_deleted) {
    auto *r = static_cast<recorder *>(data);
    std::lock_guard<std::mutex> g(r->lock);
    // Only the latest path is kept, copied into the string so that it stays usable after the
    // callback returns.
    r->path = path;
    r->events.push_back({created, deleted, dir_deleted});
  }
  size_t size() {
    std::lock_guard<std::mutex> g(lock);
    return events.size();
  }
  // Waits (at most about two seconds) for an event like `want` after index
  // `from`; returns the index after it, or 0.
  size_t wait_for(size_t from, event want) {
    for (int i = 0; i < 2000; i++) {
      {
        // The lock is held for the scan only and released before the sleep; otherwise the callback
        // would be shut out for most of the wait.
        std::lock_guard<std::mutex> g(lock);
        // Events that do not match are skipped, so extra notifications do no harm. A match at
        // index 0 returns 1, which keeps 0 free to mean a timeout and lets the result serve as the
        // next `from`.
        for (size_t j = from; j < events.size(); j++)
          if (events[j] == want) return j + 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }
};

// Opening with "w" truncates before the text is written, so one call may cause several
// notifications. A failed ASSERT here leaves only this helper, not the calling test.
void write_file(const std::string &path, const char *text) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text, f);
  fclose(f);
}

const event written = {false, false, false}, created = {true, false, false}, deleted = {false, true, false},
            dir_gone = {false, false, true};

TEST(FileNotifier, FollowsTheFileThroughItsLife) {
  char tmpl[] = "/tmp/ombrel_notify_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, path = dir + "/debug.txt";

  recorder rec;
  const char *error = nullptr;
  os_file_notifier *n = os_file_notifier_create(path.c_str(), recorder::cb, &rec, &error);
  ASSERT_NE(n, nullptr) << error;

  // The notifier reports the starting state by itself, and for a missing file that is a deletion.
  // Index 1 means it was the very first event.
  size_t at = rec.wait_for(0, deleted); // missing at the start
  ASSERT_EQ(at, 1u);
  write_file(path, "gmem");
  // The assignment is intended: 0 fails the test, and another value moves `at` past the matched
  // event, so that each step looks only at later ones.
  ASSERT_TRUE(at = rec.wait_for(at, created));
  write_file(path, "sysmem");
  ASSERT_TRUE(at = rec.wait_for(at, written));
  // Other names in the directory are reported without flags, and do not
  // disturb the watch.
  write_file(dir + "/other", "x");
  write_file(path, "again");
  ASSERT_TRUE(at = rec.wait_for(at, written));

  // Replaced by a rename, as editors save: watched again afterwards.
  write_file(dir + "/tmp", "new");
  // The rename puts a different file under the watched name, so a watch tied to the old file would
  // no longer see edits. The write that follows checks this.
  ASSERT_EQ(rename((dir + "/tmp").c_str(), path.c_str()), 0);
  ASSERT_TRUE(at = rec.wait_for(at, created));
  // Starting from the current count leaves out the events recorded so far, which also include
  // plain writes.
  size_t before = rec.size();
  write_file(path, "edited");
  ASSERT_TRUE(rec.wait_for(before, written));

  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(at = rec.wait_for(at, deleted));
  {
    // The notifier is still running, so reading `path` needs the lock.
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ(rec.path, path);
  }

  // rmdir needs an empty directory. Removing "other" may add an event of its own, which the wait
  // below passes over.
  unlink((dir + "/other").c_str());
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  ASSERT_TRUE(rec.wait_for(at, dir_gone));
  // Destroyed while `rec` still exists, as the callback uses it.
  os_file_notifier_destroy(n);
}

TEST(FileNotifier, ExistingFileAndDestroyStopsCallbacks) {
  char tmpl[] = "/tmp/ombrel_notify_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, path = dir + "/f";
  write_file(path, "x");

  recorder rec;
  os_file_notifier *n = os_file_notifier_create(path.c_str(), recorder::cb, &rec, nullptr);
  ASSERT_NE(n, nullptr);
  // An existing file is announced at once as a plain write, not as a creation.
  ASSERT_EQ(rec.wait_for(0, written), 1u); // present at the start
  os_file_notifier_destroy(n);
  // The count is taken after the destroy call, so events that came before it are allowed. The
  // later write and unlink must add none, and the short sleep gives a late callback time to show
  // up.
  size_t count = rec.size();
  write_file(path, "y");
  unlink(path.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rec.size(), count);
  rmdir(dir.c_str());
  // Destroying a null notifier must be harmless.
  os_file_notifier_destroy(nullptr);
}

TEST(FileNotifier, CreationErrors) {
  recorder rec;
  // PATH_MAX is 4096 on Linux, so 5000 characters are over the limit.
  std::string too_long(5000, 'a');
  struct {
    std::string path;
    const char *message;
  } cases[] = {
      {"", "File path is empty"},
      {"/" + too_long, "File path is longer than PATH_MAX"},
      {"/nonexistent_ombrel_dir/file", "The folder containing the watched file doesn't exist"},
      {"/proc/self/status/x", "Failed to add inotify watch for file"},
  };
  // Each row fails at a different stage. In the last one the parent exists but is a regular file,
  // so the folder check passes and adding the watch fails.
  for (const auto &c : cases) {
    // Reset for each row, so that a message left by the previous row cannot satisfy the check.
    const char *error = nullptr;
    EXPECT_EQ(os_file_notifier_create(c.path.c_str(), recorder::cb, &rec, &error), nullptr) << c.path;
    EXPECT_STREQ(error, c.message) << c.path;
  }
  // A failed creation must not call back, not even to report the starting state.
  EXPECT_EQ(rec.size(), 0u);

  // A bare file name is watched in the current directory.
  os_file_notifier *n = os_file_notifier_create("ombrel_notify_missing_file", recorder::cb, &rec, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(rec.wait_for(0, deleted), 1u);
  os_file_notifier_destroy(n);
}

} // namespace

} // namespace os_file_notify_test
