// Concurrent binning: the decision per pass with its refusal reasons, the
// start and thread-synchronisation packets, and the markers of the control
// list that submission walks backwards to patch thread-control words.
#include "zelphi/vulkan/ko_concurrent_binning.h"

#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_lrz.h"

namespace {

void pkt7(ko_cs *cs, uint32_t op, std::initializer_list<uint32_t> payload) {
  ko_cs_emit_pkt7(cs, op, uint32_t(payload.size()));
  for (uint32_t v : payload) ko_cs_emit_dword(cs, v);
}

void thread_control(ko_cs *cs, uint32_t v) { pkt7(cs, KO_CP_THREAD_CONTROL, {v}); }

// The BR thread's pseudo-register that tells BV how far it may run ahead.
void cb_state(ko_cs *cs, uint32_t v) { pkt7(cs, KO_CP_SET_PSEUDO_REG, {0x82000000, 4, v}); }

void refuse_reason(ko_cmd_buffer *cmd, const char *reason) {
  if (!cmd->state.rp.concurrent_binning_disable_reason) cmd->state.rp.concurrent_binning_disable_reason = reason;
}

const char *refusal(const ko_cmd_buffer *cmd, bool disable) {
  if (disable) return "disable_cb";
  const ko_lrz_state &lrz = cmd->state.lrz;
  if (lrz.image_view) {
    if (!(lrz.flags & KO_LRZ_FAST_CLEAR)) return "LRZ fast clear disabled";
    const zpl_lrz_layout &l = lrz.image_view->image->lrz_layout;
    if (l.lrz_fc_size < l.lrz_fc_total_size) return "partial LRZ fast clear";
  }
  return ko_concurrent_binning_allowed(cmd->device) ? nullptr : "globally disabled";
}

// A skipping no-op header over the rest of a block, filled in at its end.
uint32_t *block_header(ko_cs *cs) {
  ko_cs_ensure_space(cs, 1);
  uint32_t *h = cs->cur;
  ko_cs_emit_dword(cs, ko_pkt7_hdr(KO_CP_NOP, 0));
  return h;
}

} // namespace

void ko7_write_and_wait_onchip_timestamp(ko_cs *cs, uint32_t slot) {
  pkt7(cs, KO_CP_EVENT_WRITE, {0x09200001, slot});
  pkt7(cs, 0x14, {0x12, slot, 0});
}

template <chip CHIP> bool ko7_emit_concurrent_binning_start(ko_cmd_buffer *cmd, ko_cs *cs, bool disable) {
  const char *reason = refusal(cmd, disable);
  if (!reason) return true;
  refuse_reason(cmd, reason);
  thread_control(cs, 0x08000001);
  cb_state(cs, 0);
  cmd->state.cb_disabled_for_pass = true;
  ko_cb_control_stop(cmd);
  return false;
}

template <chip CHIP> void ko7_emit_concurrent_binning(ko_cmd_buffer *cmd, ko_cs *cs) {
  thread_control(cs, 3);
  pkt7(cs, KO_CP_SET_CTXSWITCH_IB, {0x20000001});
  cb_state(cs, 4);
  thread_control(cs, 2);
  pkt7(cs, KO_CP_WAIT_TIMED, {0x33, 5, 0, 0, 0xffffffff, 0});
  ko_lrz_cb_begin(cmd, cs);
}

template <chip CHIP> bool ko7_emit_concurrent_binning_gmem(ko_cmd_buffer *cmd, ko_cs *cs, bool hw_binning) {
  const ko_cmd_state &s = cmd->state;
  const bool blocked = s.rp.has_prim_generated_query || s.rp.has_prim_counter_query ||
                       s.prims_generated_query_outside_pass || s.xfb_query_running_before_rp ||
                       s.prim_counters_running != 0;
  if (blocked) refuse_reason(cmd, "xfb/prim-gen/prim-counters/vtx-stats query is running");
  if (!hw_binning) refuse_reason(cmd, "hw binning disabled");
  const bool allowed = ko7_emit_concurrent_binning_start<CHIP>(cmd, cs, blocked || !hw_binning);
  if (!allowed) return false;
  ko7_emit_concurrent_binning<CHIP>(cmd, cs);
  ko_cb_control_add(cmd, {KO_CB_START_MARKER, nullptr, 0, 0});
  if (!ko_debug(KO_DEBUG_FORCECB)) {
    ko7_write_and_wait_onchip_timestamp(cs, 1);
    thread_control(cs, 1);
    ko7_write_and_wait_onchip_timestamp(cs, 0);
    thread_control(cs, 2);
    // A secondary wraps the test in its own condition.
    const bool secondary = cmd->vk.level == VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    if (secondary) pkt7(cs, KO_CP_COND_REG_EXEC, {0x100c0000, 4});
    pkt7(cs, KO_CP_COND_REG_EXEC, {0x21000000, 0x01000001, 0xb});
    ko7_write_and_wait_onchip_timestamp(cs, 3);
    cb_state(cs, 0);
    pkt7(cs, KO_CP_EVENT_WRITE, {0x09200001, 2});
    thread_control(cs, 1);
    pkt7(cs, 0x14, {0x12, 2, 0});
    pkt7(cs, KO_CP_COND_REG_EXEC, {0x21000000, 0x01000003, 4});
    cb_state(cs, 0);
  }
  thread_control(cs, 3);
  pkt7(cs, KO_CP_COND_REG_EXEC, {0x10880000, 5});
  thread_control(cs, 2);
  pkt7(cs, KO_CP_SET_VISIBILITY_OVERRIDE, {4});
  // The thread-control packet of a later switch, kept inside a no-op.
  pkt7(cs, KO_CP_NOP, {ko_pkt7_hdr(KO_CP_THREAD_CONTROL, 1), 0x08000001});
  return true;
}

template <chip CHIP> void ko7_emit_concurrent_binning_sysmem(ko_cmd_buffer *cmd, ko_cs *cs) {
  if (!ko7_emit_concurrent_binning_start<CHIP>(cmd, cs, false)) {
    ko_lrz_sysmem_begin<CHIP>(cmd, cs);
    return;
  }
  // Both blocks in one buffer, so that each header's count covers its block.
  ko_cs_ensure_space(cs, 512);
  // Block 1, kept when the next pass bins concurrently: this pass renders
  // on BR once BV has passed it.
  uint32_t *h1 = block_header(cs);
  uint32_t *start1 = cs->cur;
  ko7_emit_concurrent_binning<CHIP>(cmd, cs);
  pkt7(cs, KO_CP_RESOURCE_LIST, {2});
  ko_lrz_sysmem_begin<CHIP>(cmd, cs);
  ko_lrz_after_bv<CHIP>(cmd, cs);
  pkt7(cs, KO_CP_EVENT_WRITE, {0x09200001, 1});
  pkt7(cs, KO_CP_RESOURCE_LIST, {0xf});
  thread_control(cs, 1);
  pkt7(cs, 0x14, {0x12, 1, 0});
  ko_lrz_before_sysmem_br<CHIP>(cmd, cs);
  const uint32_t skip1 = ko_pkt7_hdr(KO_CP_NOP, uint32_t(cs->cur - start1));
  // Block 2, kept otherwise.
  uint32_t *h2 = block_header(cs);
  uint32_t *start2 = cs->cur;
  thread_control(cs, 0x08000001);
  cb_state(cs, 0);
  ko_lrz_sysmem_begin<CHIP>(cmd, cs);
  const uint32_t skip2 = ko_pkt7_hdr(KO_CP_NOP, uint32_t(cs->cur - start2));
  // In error the headers may lie in a buffer the stream left.
  if (cs->error != VK_SUCCESS) return;
  assert(h1 >= cs->start && "the blocks outgrew their reservation");
  *h1 = skip1;
  ko_cb_control_add(cmd, {KO_CB_PATCH_SITE, h1, ko_pkt7_hdr(KO_CP_NOP, 0), skip1});
  ko_cb_control_add(cmd, {KO_CB_PATCH_SITE, h2, skip2, ko_pkt7_hdr(KO_CP_NOP, 0)});
}

#define KO_INSTANTIATE(CHIP)                                                                                       \
  template bool ko7_emit_concurrent_binning_start<CHIP>(ko_cmd_buffer *, ko_cs *, bool);                          \
  template void ko7_emit_concurrent_binning<CHIP>(ko_cmd_buffer *, ko_cs *);                                       \
  template bool ko7_emit_concurrent_binning_gmem<CHIP>(ko_cmd_buffer *, ko_cs *, bool);                           \
  template void ko7_emit_concurrent_binning_sysmem<CHIP>(ko_cmd_buffer *, ko_cs *);
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE
