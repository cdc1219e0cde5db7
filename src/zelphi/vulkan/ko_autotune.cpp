// The autotuner's configuration, render-pass keys, histories and mode choice.
#include "zelphi/vulkan/ko_autotune.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <xxhash.h>

#include "util/log.h"
#include "util/os_misc.h"
#include "util/os_time.h"
#include "util/rand_xor.h"
#include "util/u_debug.h"
#include "zelphi/common/zp_perfcntr.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"

using at = ko_autotune;

// Turns a render pass into a hash key, finds the history under that key and picks tiled or direct
// rendering from it. get_optimal_mode attaches a measurement entry to the command buffer's current
// batch; process later folds that entry's results into the same history, which steers later
// choices for the key. The configuration is one atomic word that is read without a lock.
// histories_lock guards the map of histories, and counted handles keep a history from being reaped
// while an entry still points at it.
int64_t (*ko_autotune::now)() = os_time_get_nano;

namespace {

constexpr int64_t MS = 1000000, SEC = 1000 * MS;
// A soft limit: the map may grow past it between reaps, and histories in use are kept even then.
constexpr size_t MAX_HISTORIES = 1024;

struct named {
  const char *setting, *printed;
};
// Indexed by the algorithm enum's values: parse_config casts the index to an algorithm and
// to_string looks names up by it, so the order must match the enum.
constexpr named ALGOS[] = {{"bandwidth", "BANDWIDTH"},
                           {"profiled", "PROFILED"},
                           {"profiled_imm", "PROFILED_IMM"},
                           {"prefer_sysmem", "PREFER_SYSMEM"},
                           {"prefer_gmem", "PREFER_GMEM"}};
constexpr debug_control MOD_FLAGS[] = {
    {"big_gmem", at::BIG_GMEM}, {"tune_small", at::TUNE_SMALL}, {"preempt_optimize", at::PREEMPT_OPTIMIZE}, {}};
// Runs parallel to MOD_BITS, entry for entry; the trailing spaces separate the names in to_string.
constexpr named MOD_PRINTED[] = {{nullptr, "BIG_GMEM "}, {nullptr, "TUNE_SMALL "}, {nullptr, "PREEMPT_OPTIMIZE "}};
constexpr uint8_t MOD_BITS[] = {at::BIG_GMEM, at::TUNE_SMALL, at::PREEMPT_OPTIMIZE};
constexpr named METRIC_PRINTED[] = {{nullptr, "SAMPLES "}, {nullptr, "TS "}, {nullptr, "TS_TILE "}};
constexpr uint8_t METRIC_BITS[] = {at::SAMPLES, at::TS, at::TS_TILE};

// The metrics follow from the algorithm and flags alone, so they are never set separately.
// BANDWIDTH with PREEMPT_OPTIMIZE gives 0x2 | 0x4 | 0x8 = 0xe; the two PREFER algorithms measure
// nothing by themselves.
uint8_t metric_for(at::algorithm algo, uint8_t mods) {
  uint8_t m = 0;
  if (algo == at::BANDWIDTH) m = at::SAMPLES;
  else if (algo == at::PROFILED || algo == at::PROFILED_IMM) m = at::TS;
  if (mods & at::PREEMPT_OPTIMIZE) m |= at::TS | at::TS_TILE;
  return m;
}

// v = x the first time, then (1 - w)·v + w·x, replaced whole so that
// readers on other threads never see a torn value.
void add_average(std::atomic<double> &v, double w, double x) {
  double old = v.load(std::memory_order_relaxed);
  // A failed exchange reloads `old`, so the average is recomputed from the other thread's value
  // and no sample is lost. With w = 0.1, an old 100 and a new 200 give 110.
  while (!v.compare_exchange_weak(old, std::isnan(old) ? x : (1 - w) * old + w * x)) {
  }
}

// The command buffer's own attachment list wins over the framebuffer's. Null when there is no
// framebuffer or the index lies past its attachments.
const ko_image_view *attachment_view(const ko_cmd_buffer *cmd, const ko_framebuffer *fb, uint32_t a) {
  if (cmd->state.attachments) return static_cast<const ko_image_view *const *>(cmd->state.attachments)[a];
  return fb && a < fb->attachment_count ? fb->attachments[a] : nullptr;
}

} // namespace

// BANDWIDTH with BIG_GMEM packs to 0x20200: algorithm 0, mod flags 0x2, metric flags 0x2.
at::config_t at::config_t::make(algorithm algo, uint8_t mods) {
  return {uint32_t(algo) | uint32_t(mods) << 8 | uint32_t(metric_for(algo, mods)) << 16};
}

bool at::config_t::disable(mod_flag f) {
  // Read before the assignment below replaces the whole word.
  const bool was = has(f);
  *this = make(algo(), mod_flags() & ~f);
  return was;
}

// Gives, for example, "Algorithm: BANDWIDTH, Mod Flags: 0x2 (BIG_GMEM ), Metric Flags: 0x2
// (SAMPLES )".
std::string at::config_t::to_string() const {
  char buf[32];
  std::string s = "Algorithm: ";
  s += algo() < std::size(ALGOS) ? ALGOS[algo()].printed : "UNKNOWN";
  snprintf(buf, sizeof(buf), ", Mod Flags: 0x%x (", mod_flags());
  s += buf;
  for (size_t i = 0; i < std::size(MOD_BITS); i++)
    if (mod_flags() & MOD_BITS[i]) s += MOD_PRINTED[i].printed;
  snprintf(buf, sizeof(buf), "), Metric Flags: 0x%x (", metric_flags());
  s += buf;
  for (size_t i = 0; i < std::size(METRIC_BITS); i++)
    if (metric_flags() & METRIC_BITS[i]) s += METRIC_PRINTED[i].printed;
  return s + ")";
}

at::config_t at::parse_config(const char *algo_text, const char *flags_text, uint8_t supported, bool startup) {
  algorithm algo = BANDWIDTH;
  // An empty text counts as unset and keeps BANDWIDTH without a warning. Names must match exactly,
  // including case.
  if (algo_text && *algo_text) {
    bool known = false;
    for (size_t i = 0; i < std::size(ALGOS); i++)
      if (!strcmp(algo_text, ALGOS[i].setting)) algo = algorithm(i), known = true;
    if (!known) zuna_logw("Unknown KO_AUTOTUNE_ALGO '%s', using default", algo_text);
    if (startup) zuna_logi("KO_AUTOTUNE_ALGO=%u (%s)", unsigned(algo), algo_text);
  }
  uint8_t mods = 0;
  if (flags_text) {
    mods = uint8_t(parse_debug_string(flags_text, MOD_FLAGS));
    if (startup) zuna_logi("KO_AUTOTUNE_FLAGS=0x%x (%s)", mods, flags_text);
    // Warns with the full value before masking: 0xa against a supported 0x6 is logged as 0xa and
    // becomes 0x2.
    if (mods & ~supported) {
      zuna_logw("Unsupported KO_AUTOTUNE_FLAGS=0x%x, supported flags: 0x%x", mods, supported);
      mods &= supported;
    }
  }
  return config_t::make(algo, mods);
}

// Only the first call reads the settings; the device and `supported` of later calls have no effect
// on the word.
at::config_t at::get_env_config(ko_device *device, uint8_t supported) {
  static std::once_flag once;
  static config_t word;
  std::call_once(once, [&] {
    const char *algo = os_get_option("KO_AUTOTUNE_ALGO");
    // The instance's option is a fallback for the algorithm alone; the flags have no such
    // fallback.
    if (!algo && device && device->physical_device) algo = device->physical_device->instance->autotune_algo;
    word = parse_config(algo, os_get_option("KO_AUTOTUNE_FLAGS"), supported, ko_debug(KO_DEBUG_STARTUP));
  });
  if (ko_debug(KO_DEBUG_STARTUP)) zuna_logi("KO_AUTOTUNE: %s", word.to_string().c_str());
  return word;
}

// NaN marks an empty average, so the first sample is taken whole instead of being pulled towards
// zero. Samples of 1000 and 2000 leave slow at 1100 and fast at 1500.
void at::time_estimator::add(double x) {
  slow = std::isnan(slow) ? x : 0.9 * slow + 0.1 * x;
  fast = std::isnan(fast) ? x : 0.5 * fast + 0.5 * x;
  count++;
}

// With slow 1100 and fast 1500 the gap is 36% of slow, so the result is 1100 + 0.3 * 400 = 1220.
// Without samples both are 0, the comparison with NaN is false, and the last line returns 0.
uint64_t at::time_estimator::estimate() const {
  const double s = double(std::isnan(slow) ? 0 : uint64_t(slow));
  const double f = double(std::isnan(fast) ? 0 : uint64_t(fast));
  // Close values take the fast one; a jump moves only part of the way.
  if (std::fabs(f - s) / s < 0.3) return uint64_t(f);
  return uint64_t(s + (f - s) * 0.3);
}

// Callers build the handle while holding histories_lock, so the reaper, which takes it
// exclusively, cannot erase the history between lookup and count.
at::rp_history_handle::rp_history_handle(rp_history *h) : h_(h) {
  h_->refs.fetch_add(1);
  h_->last_use.store(now());
}

at::rp_history_handle::~rp_history_handle() {
  // A moved-from handle holds null and owns no reference.
  if (!h_) return;
  // Stamped before the count drops: once it reaches zero, the reaper may free the history.
  h_->last_use.store(now());
  h_->refs.fetch_sub(1);
}

// Adjusts the percentage of executions sent to direct rendering, after a new sample;
// get_optimal_mode draws against it. Once locked, it no longer changes.
void at::rp_history::update_profiled(bool immediate) {
  auto &p = profiled_algo;
  if (p.locked) return;
  const uint64_t s = sysmem_time.count, g = gmem_time.count;
  const uint64_t es = sysmem_time.estimate(), eg = gmem_time.estimate();
  // Takes one direct sample, then one GMEM sample, then locks to the faster mode; a tie goes to
  // direct rendering.
  if (immediate) {
    if (!s) p.sysmem_probability = 100;
    else if (!g) p.sysmem_probability = 0;
    else p.locked = true, p.sysmem_probability = es > eg ? 0 : 100;
    return;
  }
  if (s < 5 || g < 5) {
    // Warm-up: mostly measure the mode with fewer samples.
    p.warmup = true;
    p.sysmem_probability = s < g ? 80 : 20;
    return;
  }
  // Leaving the warm-up restarts from an even split, since 80 or 20 only reflected missing
  // samples.
  if (p.warmup) p.warmup = false, p.sysmem_probability = 50;
  uint32_t &prob = p.sysmem_probability;
  // Moves in steps of 5, then of 1 near the ends: 50 falls to 5 in nine steps and to 1 in four
  // more. It stops at 1 or 99, not 0 or 100, so the losing mode still gets measured now and then
  // until the lock.
  if (eg < es) prob = prob >= 6 && prob <= 95 ? std::max(prob - 5, 5u) : std::max(prob, 2u) - 1;
  else if (es < eg) prob = prob >= 5 && prob <= 94 ? std::min(prob + 5, 95u) : std::min(prob + 1, 99u);
  else return;
  const bool sysmem_won = es < eg;
  const int64_t t = now();
  // A change of winner restarts the 30 seconds that the lock below requires.
  if (!p.winner_set || p.sysmem_won != sysmem_won) p.since = t;
  p.winner_set = true, p.sysmem_won = sysmem_won;
  if (prob != 99 && prob != 1) return;
  const uint64_t slower = std::max(es, eg), faster = std::min(es, eg);
  // Locks only on a clear, lasting win. 20000 against 15000 is a 33% gap and above the floor of
  // 19200, so it passes once both modes have 15 samples. Testing `faster` first avoids a division
  // by zero.
  if (faster && (slower - faster) * 100 / faster >= 30 && slower >= 75 * 256 && s >= 15 && g >= 15 &&
      t - p.since >= 30 * SEC) {
    p.locked = true;
    prob = eg < es ? 0 : 100;
  }
}

// Raises the tile divisor while the longest tile takes too long and lowers it when tiles are
// short. Between 7200 and 28800 the level holds, which keeps it from swinging back and forth.
void at::rp_history::update_gmem_tile(uint64_t longest_tile) {
  auto &m = preempt_mode;
  m.tile_time.add(double(longest_tile));
  const int64_t t = now();
  // The sample above is kept even when no decision is due yet.
  if (t < m.next_eval || m.tile_time.count <= 5) return;
  const uint64_t e = m.tile_time.estimate();
  if (!m.active) {
    if (e > 28800) m.active = true, m.no_deactivate_before = t + 30 * SEC;
    m.next_eval = t + 100 * MS;
  } else if (e > 28800 && m.divisor_level < 6) {
    m.no_decrease_before = t + 10 * SEC;
    // Old times belong to the previous divisor, so the average starts over and needs six new
    // samples before the next decision.
    m.tile_time.reset();
    m.divisor_level++;
    m.next_eval = t + 500 * MS;
  } else if (e >= 7200 || m.divisor_level < 2 || t < m.no_decrease_before) {
    m.next_eval = t + 100 * MS;
    // Tracking switches off only from level 1, so a higher divisor has to step down first.
    if (e < 2880 && m.divisor_level == 1 && t >= m.no_deactivate_before) m.active = false;
  } else {
    m.no_deactivate_before = t + 30 * SEC;
    m.tile_time.reset();
    m.divisor_level--;
    m.next_eval = t + 500 * MS;
  }
}

bool (*ko_autotune::preemption_capable)(const ko_device *) = [](const ko_device *) { return false; };

ko_autotune::ko_autotune(ko_device *dev) : device(dev) {
  supported_mod_flags = BIG_GMEM | TUNE_SMALL;
  if (preemption_capable(dev)) supported_mod_flags |= PREEMPT_OPTIMIZE;
  // Needs supported_mod_flags settled above, because unsupported flags are masked out there.
  config.store(get_env_config(dev, supported_mod_flags).word);
  ko_bo_suballocator_init(&suballoc, dev, 0x20000, KO_BO_ALLOC_INTERNAL_RESOURCE, "autotune_suballoc");
  mtx_init(&suballoc.lock, mtx_plain);
  if (supported_mod_flags & PREEMPT_OPTIMIZE) reserve_counters();
  if (supported_mod_flags & PREEMPT_OPTIMIZE) init_reset_rp_hash_draw_state();
  last_reap = now();
}

// `device` stays null, so the destructor skips the suballocator, counters and streams that were
// never set up.
ko_autotune::ko_autotune() : config(config_t::make(BANDWIDTH, 0).word), last_reap(now()) {}

ko_autotune::~ko_autotune() {
  // Must come first, even without a device: members are destroyed in reverse order, so `histories`
  // would go before `pending`, and the entries' handles would then write to freed histories.
  pending.clear();
  if (!device) return;
  ko_bo_suballocator_finish(&suballoc);
  for (const zp_perfcntr_counter *c : counters)
    if (c) zp_perfcntr_release(device->perfcntr_state, c);
  for (auto &e : fence_streams) ko_cs_finish(&e->cs);
  mtx_destroy(&suballoc.lock);
}

void ko_autotune::disable_preempt_optimize() {
  uint32_t old = config.load();
  config_t c;
  // Recomputed from the reloaded word on each retry, so a concurrent change to the configuration
  // is not overwritten.
  do c.word = old, c.disable(PREEMPT_OPTIMIZE);
  while (!config.compare_exchange_weak(old, c.word));
}

at::rp_history_handle ko_autotune::find_rp_history(uint64_t key) {
  std::shared_lock lock(histories_lock);
  auto it = histories.find(key);
  return it == histories.end() ? rp_history_handle() : rp_history_handle(it->second.get());
}

at::rp_history_handle ko_autotune::find_or_create_rp_history(uint64_t key) {
  if (rp_history_handle h = find_rp_history(key)) return h;
  std::unique_lock lock(histories_lock);
  auto &slot = histories[key];
  // Another thread may have added the key between the shared and the exclusive lock, hence the
  // second test.
  if (!slot) slot = std::make_unique<rp_history>(key, now());
  return rp_history_handle(slot.get());
}

size_t ko_autotune::history_count() {
  std::shared_lock lock(histories_lock);
  return histories.size();
}

void ko_autotune::reap_old_rp_histories() {
  const int64_t t = now();
  if (t - last_reap < 10 * SEC) return;
  last_reap = t;
  if (history_count() <= MAX_HISTORIES) return;
  std::unique_lock lock(histories_lock);
  // Checked again, since the count may have changed before the exclusive lock was taken.
  if (histories.size() <= MAX_HISTORIES) return;
  std::vector<rp_history *> idle;
  for (auto &[key, h] : histories)
    if (!h->refs.load()) idle.push_back(h.get());
  // With 1100 histories of which 50 are idle, the excess is 76 but only 50 can go.
  const size_t n = std::min(histories.size() - MAX_HISTORIES, idle.size());
  auto older = [](const rp_history *a, const rp_history *b) { return a->last_use.load() < b->last_use.load(); };
  // Moves the n least recently used to the front without a full sort.
  std::nth_element(idle.begin(), idle.begin() + n, idle.end(), older);
  for (size_t i = 0; i < n; i++)
    if (!idle[i]->refs.load()) histories.erase(idle[i]->key);
}

// The entry's own configuration tells what was measured, the device's current one what is still
// wanted; both must agree before a value is used.
void ko_autotune::process(const rp_entry &e) {
  if (!e.map || !e.history) return;
  rp_history &h = *e.history.get();
  const config_t dev{config.load()};
  if ((e.config.metric_flags() & SAMPLES) && dev.algo() == BANDWIDTH)
    add_average(h.bandwidth_algo.value, h.bandwidth_algo.weight, double(e.word(16) - e.word(0)));
  if (!(e.config.metric_flags() & TS)) return;
  // Render-pass time plus binning time, so GMEM is charged for its binning too.
  const uint64_t duration = (e.word(32) - e.word(24)) + (e.word(48) - e.word(40));
  if (e.sysmem) {
    h.sysmem_time.add(double(duration));
  } else {
    h.gmem_time.add(double(duration));
    if ((e.config.metric_flags() & TS_TILE) && dev.has(PREEMPT_OPTIMIZE)) {
      uint64_t longest = 0;
      // The longest single tile counts, not the sum. Tile 2 is word(104) - word(96).
      for (uint32_t i = 0; i < e.tile_count; i++) longest = std::max(longest, e.word(72 + 16 * i) - e.word(64 + 16 * i));
      h.update_gmem_tile(longest);
    }
  }
  if (dev.algo() == PROFILED || dev.algo() == PROFILED_IMM) h.update_profiled(dev.algo() == PROFILED_IMM);
}

// Hashes the framebuffer's size and four words per attachment. Repeats within one batch get their
// own keys: the first gets the base hash, the second the base rehashed with seed 1, the third with
// seed 2. With `count` false the result is the key the next counted call would get.
uint64_t ko_autotune::cmd_buf_ctx::generate_rp_key(const ko_render_pass *pass, const ko_framebuffer *fb,
                                                   const ko_cmd_buffer *cmd, bool count) {
  const uint32_t n = pass ? pass->attachment_count : 0;
  const size_t words = 3 + 4 * size_t(n);
  uint32_t stack[3 + 4 * 5] = {};
  std::unique_ptr<uint32_t[]> heap;
  uint32_t *w = stack;
  // Up to five attachments fit on the stack; more need the heap.
  if (n > 5) heap.reset(new uint32_t[words]()), w = heap.get();
  w[0] = fb ? fb->width : 0, w[1] = fb ? fb->height : 0, w[2] = fb ? fb->layers : 0;
  for (uint32_t i = 0; i < n; i++) {
    const ko_image_view *view = attachment_view(cmd, fb, i);
    const ko_render_pass_attachment &a = pass->attachments[i];
    const uint64_t serial = view && view->image ? view->image->id : 0;
    // The view's own identity: stable for the view, distinct between live views.
    const uint32_t view_word = uint32_t(reinterpret_cast<uintptr_t>(view));
    const uint16_t ops = uint16_t(a.load | a.store << 8), stencil = uint16_t(a.load_stencil | a.store_stencil << 8);
    uint32_t *slot = w + 3 + 4 * i;
    // Copied bytewise because the slot is only aligned for 32-bit words.
    memcpy(slot, &serial, 8);
    slot[2] = view_word;
    slot[3] = uint32_t(ops) | uint32_t(stencil) << 16;
  }
  const uint64_t base = XXH3_64bits_withSeed(w, words * 4, 0);
  auto &occurrences = current().occurrences;
  auto it = occurrences.find(base);
  if (it == occurrences.end()) {
    if (count) occurrences.emplace(base, 1);
    return base;
  }
  const uint64_t key = XXH3_64bits_withSeed(&base, 8, it->second);
  if (count) it->second++;
  return key;
}

uint32_t ko_autotune::bandwidth_mode(const rp_history &h, const ko_cmd_buffer *cmd) {
  const ko_cmd_state &s = cmd->state;
  const ko_render_pass *pass = static_cast<const ko_render_pass *>(s.pass);
  const ko_framebuffer *fb = static_cast<const ko_framebuffer *>(s.framebuffer);
  const uint32_t views = pass ? pass->view_count : 0;
  uint32_t pixels = 0;
  if (s.per_view_render_areas) {
    for (uint32_t v = 0; v < std::min(views, uint32_t(KO_MAX_RENDER_AREAS)); v++)
      pixels += s.render_areas[v].extent.width * s.render_areas[v].extent.height;
  } else {
    // Layers and views are not multiplied together; the larger of the two scales the area.
    pixels = s.render_areas[0].extent.width * s.render_areas[0].extent.height * std::max(fb ? fb->layers : 1, views);
  }
  const uint64_t p = pixels, g = pass ? pass->tiled_bandwidth_per_pixel : 0;
  const uint64_t sys = pass ? pass->direct_bandwidth_per_pixel : 0;
  const double avg = h.bandwidth_algo.value.load();
  // No measurement yet counts as zero samples, which leaves only the per-pixel costs to decide.
  const uint32_t samples = std::isnan(avg) ? 0 : uint32_t(avg);
  const ko_render_pass_state &rp = s.rp;
  // Average samples times the average bandwidth per sample over the draws. With d = 10000, p =
  // 1000, g = 8 and sys = 4, GMEM costs (10000 + 88000) / 10 = 9800 against 14000, so it wins;
  // with d = 0 it is 8800 against 4000 and direct rendering wins.
  const uint64_t d = rp.draw_count && samples ? uint64_t(samples) * rp.bandwidth_per_sample_sum / rp.draw_count : 0;
  // GMEM pays its loads and stores with a 10% margin for binning.
  return (d + 11 * p * g) / 10 < d + p * sys ? 1 : 0;
}

// Fixed rules return first and leave `entry` null, so those passes are neither measured nor given
// a history.
uint32_t ko_autotune::get_optimal_mode(ko_cmd_buffer *cmd, rp_entry **entry, const uint64_t *given) {
  *entry = nullptr;
  const ko_render_pass *pass = static_cast<const ko_render_pass *>(cmd->state.pass);
  const ko_framebuffer *fb = static_cast<const ko_framebuffer *>(cmd->state.framebuffer);
  const ko_render_pass_state &rp = cmd->state.rp;
  if (rp.sysmem_single_prim_mode || (pass && (pass->uses_density_map || pass->has_msrtss_attachments))) return 1;
  config_t c{config.load()};
  uint32_t latency = c.has(PREEMPT_OPTIMIZE) && given ? get_rp_latency_info(*given, true) : 0;
  // Passes of up to four draws render directly unless TUNE_SMALL is set or the given key showed
  // high latency.
  if (!c.has(TUNE_SMALL) && rp.draw_count <= 4 && !(latency & 1)) return 0;
  // Overlapping executions of one recording would share the entry's single result buffer.
  if (cmd->usage_flags & VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT) return 0;
  // -1 means no fixed policy. BIG_GMEM with ten or more draws beats even PREFER_SYSMEM. A policy
  // settles the mode, but the entry is still created.
  int policy = -1;
  if ((c.has(BIG_GMEM) && rp.draw_count > 9) || c.algo() == PREFER_GMEM) policy = 1;
  else if (c.algo() == PREFER_SYSMEM) policy = 0;
  const uint64_t key = given ? *given : cmd->autotune_ctx.generate_rp_key(pass, fb, cmd, true);
  rp_history_handle h = find_or_create_rp_history(key);
  // Taken before the handle moves into the entry, whose reference then keeps the history alive.
  rp_history &hist = *h.get();
  if (c.has(PREEMPT_OPTIMIZE)) {
    if (!given) latency = get_rp_latency_info(key, true);
    // Only passes whose latency was seen high measure their tiles.
    if (!(latency & 1)) c.disable(PREEMPT_OPTIMIZE);
    if (latency & 0x100) hist.preempt_mode.active = true;
  }
  auto e = std::make_unique<rp_entry>();
  e->device = device;
  e->history = std::move(h);
  e->config = c;
  e->draw_count = rp.draw_count;
  *entry = e.get();
  // The batch owns the entry. The caller's raw pointer stays valid as the vector grows, because
  // only the unique_ptr moves.
  cmd->autotune_ctx.current().entries.push_back(std::move(e));
  // Active preemption handling comes first, then the policy, then the algorithm. For the profiled
  // ones, a probability of 80 makes draws 0 to 79 direct and 80 to 99 GMEM; 0 and 100 fix the
  // mode.
  uint32_t mode = 0;
  if (c.has(PREEMPT_OPTIMIZE) && hist.preempt_mode.active) mode = 1;
  else if (policy >= 0) mode = uint32_t(policy);
  else if (c.algo() == PROFILED || c.algo() == PROFILED_IMM)
    mode = rand_xorshift128plus(hist.profiled_algo.rng) % 100 >= hist.profiled_algo.sysmem_probability;
  else if (c.algo() == BANDWIDTH) mode = bandwidth_mode(hist, cmd);
  (*entry)->sysmem = !mode;
  return mode;
}

uint32_t ko_autotune::get_tile_size_divisor(ko_cmd_buffer *cmd) {
  const config_t c{config.load()};
  const ko_render_pass *pass = static_cast<const ko_render_pass *>(cmd->state.pass);
  if (!c.has(PREEMPT_OPTIMIZE) || cmd->state.rp.sysmem_single_prim_mode || (pass && pass->uses_density_map) ||
      (cmd->usage_flags & VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT))
    return 1;
  const ko_framebuffer *fb = static_cast<const ko_framebuffer *>(cmd->state.framebuffer);
  // Not counted, so a counted call for the same pass afterwards still gets this key. The latency
  // query below likewise leaves the repeated flag for get_optimal_mode to consume.
  const uint64_t key = cmd->autotune_ctx.generate_rp_key(pass, fb, cmd, false);
  if (!(get_rp_latency_info(key, false) & 1)) return 1;
  // Looks up without creating: a pass with no history keeps the divisor at 1.
  rp_history_handle h = find_rp_history(key);
  return h ? h->preempt_mode.divisor_level : 1;
}
