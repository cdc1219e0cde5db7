/*
 * Creates, updates and destroys video session parameters, keeping codec parameter sets in
 * self-contained records. The Vulkan entry points convert handles and call the plain functions.
 * Create takes the codec from the session, finds that codec's create info in the pNext chain and
 * merges the given H.264 or H.265 sets with those of a template, while update only appends. Both
 * store sets through the copy_set overloads, which copy a standard structure and then redirect its
 * pointers into the record. The arrays get their final size in create, and the counts beside them
 * tell which records are filled.
 */
#include "vulkan/runtime/vk_video.h"

#include <cstring>

#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"

static_assert(sizeof(vk_video_h264_sps) == 1952 && sizeof(vk_video_h264_pps) == 512);
static_assert(sizeof(vk_video_h265_vps) == 1200 && sizeof(vk_video_h265_sps) == 8848 &&
              sizeof(vk_video_h265_pps) == 1912);

template <typename T>
static const T *find(const void *chain, VkStructureType type) {
  return static_cast<const T *>(vk_find_struct_const(chain, type));
}

// Reads a flag by its position in the 32-bit flags structure, so one helper serves the flags of
// each codec. Bit 0 is the least significant bit of the word: for the word 0x4000, bit 14 gives
// true and bit 15 false.
template <typename Flags>
static bool flag_bit(const Flags &flags, unsigned bit) {
  static_assert(sizeof(Flags) == sizeof(uint32_t));
  uint32_t word;
  memcpy(&word, &flags, sizeof(word));
  return (word >> bit) & 1;
}

// An optional part is copied when present; a part that is not copied is
// cleared rather than left pointing into the application's memory.
template <typename T>
static const T *copy_part(T *dst, const T *src, bool present) {
  // A set flag with a null pointer counts as absent too. dst is not written then, so only the
  // returned pointer tells whether it holds anything.
  if (!present || !src) return nullptr;
  *dst = *src;
  return dst;
}

// For parts that readers may dereference without a test: the result is never null, and a missing
// source reads as all zeros.
template <typename T>
static const T *copy_or_zero(T *dst, const T *src) {
  if (src)
    *dst = *src;
  else
    memset(dst, 0, sizeof(*dst));
  return dst;
}

static void deep_copy_h264_sps(vk_video_h264_sps *dst, const StdVideoH264SequenceParameterSet *src) {
  // This also copies the application's pointers, so each one must be redirected or cleared below
  // before the record is used.
  dst->base = *src;
  // A u8 count: the 256-entry array always has room.
  const uint8_t count = src->num_ref_frames_in_pic_order_cnt_cycle;
  // The offsets are int32_t, so a count of 3 copies 12 bytes. With a count of 0 the pointer is
  // cleared even if the application gave one.
  if (src->pOffsetForRefFrame && count) {
    memcpy(dst->offsets_for_ref_frame, src->pOffsetForRefFrame, count * sizeof(int32_t));
    dst->base.pOffsetForRefFrame = dst->offsets_for_ref_frame;
  } else {
    dst->base.pOffsetForRefFrame = nullptr;
  }
  dst->base.pScalingLists = copy_part(&dst->scaling_lists, src->pScalingLists, flag_bit(src->flags, 14));
  dst->base.pSequenceParameterSetVui = copy_part(&dst->vui, src->pSequenceParameterSetVui, flag_bit(src->flags, 15));
  // Copying the VUI brought along the application's HRD pointer, which must be redirected or
  // cleared as well.
  if (dst->base.pSequenceParameterSetVui)
    dst->vui.pHrdParameters = copy_part(&dst->vui_hrd_parameters, src->pSequenceParameterSetVui->pHrdParameters, true);
}

static void deep_copy_h264_pps(vk_video_h264_pps *dst, const StdVideoH264PictureParameterSet *src) {
  dst->base = *src;
  dst->base.pScalingLists = copy_part(&dst->scaling_lists, src->pScalingLists, flag_bit(src->flags, 7));
}

// Copies an H.265 HRD structure and its two sub-layer parts into storage inside the record, and
// sets *dst_ptr to the copy or to null. The VPS passes a pointer field of its base, the SPS one
// inside its copied VUI.
static void copy_hrd(StdVideoH265HrdParameters *hrd, StdVideoH265SubLayerHrdParameters *nal,
                     StdVideoH265SubLayerHrdParameters *vcl, const StdVideoH265HrdParameters *src,
                     const StdVideoH265HrdParameters **dst_ptr) {
  *dst_ptr = copy_part(hrd, src, true);
  if (!*dst_ptr) return;
  hrd->pSubLayerHrdParametersNal = copy_part(nal, src->pSubLayerHrdParametersNal, true);
  hrd->pSubLayerHrdParametersVcl = copy_part(vcl, src->pSubLayerHrdParametersVcl, true);
}

static void deep_copy_h265_vps(vk_video_h265_vps *dst, const StdVideoH265VideoParameterSet *src) {
  dst->base = *src;
  dst->base.pDecPicBufMgr = copy_or_zero(&dst->dec_pic_buf_mgr, src->pDecPicBufMgr);
  copy_hrd(&dst->hrd, &dst->hrd_nal, &dst->hrd_vcl, src->pHrdParameters, &dst->base.pHrdParameters);
  dst->base.pProfileTierLevel = copy_or_zero(&dst->tier_level, src->pProfileTierLevel);
}

bool vk_video_deep_copy_h265_sps(vk_video_h265_sps *dst, const StdVideoH265SequenceParameterSet *src) {
  const uint32_t strps = src->num_short_term_ref_pic_sets;
  // Tested before the first write, so a refused set leaves dst untouched. Exactly the maximum is
  // accepted, as it just fills the array.
  if (strps > STD_VIDEO_H265_MAX_SHORT_TERM_REF_PIC_SETS) return false;
  dst->base = *src;
  dst->base.pProfileTierLevel = copy_or_zero(&dst->tier_level, src->pProfileTierLevel);
  dst->base.pDecPicBufMgr = copy_or_zero(&dst->dec_pic_buf_mgr, src->pDecPicBufMgr);
  dst->base.pScalingLists = copy_part(&dst->scaling_lists, src->pScalingLists, flag_bit(src->flags, 5));
  // Only the first strps entries are written. A count without an array gives that many zeroed
  // sets, and entries past the count keep whatever the record held.
  if (src->pShortTermRefPicSet)
    memcpy(dst->short_term_ref_pic_set, src->pShortTermRefPicSet, strps * sizeof(StdVideoH265ShortTermRefPicSet));
  else
    memset(dst->short_term_ref_pic_set, 0, strps * sizeof(StdVideoH265ShortTermRefPicSet));
  // Set even for a count of 0, so readers must go by the count and not by the pointer.
  dst->base.pShortTermRefPicSet = dst->short_term_ref_pic_set;
  dst->base.pLongTermRefPicsSps = copy_part(&dst->long_term_ref_pics_sps, src->pLongTermRefPicsSps, true);
  dst->base.pSequenceParameterSetVui = copy_part(&dst->vui, src->pSequenceParameterSetVui, true);
  // Must follow the VUI copy, which would otherwise overwrite the redirected HRD pointer with the
  // application's.
  if (dst->base.pSequenceParameterSetVui)
    copy_hrd(&dst->hrd, &dst->hrd_nal, &dst->hrd_vcl, src->pSequenceParameterSetVui->pHrdParameters,
             &dst->vui.pHrdParameters);
  dst->base.pPredictorPaletteEntries =
      copy_part(&dst->palette_entries, src->pPredictorPaletteEntries, flag_bit(src->flags, 28));
  return true;
}

static void deep_copy_h265_pps(vk_video_h265_pps *dst, const StdVideoH265PictureParameterSet *src) {
  dst->base = *src;
  dst->base.pScalingLists = copy_part(&dst->scaling_lists, src->pScalingLists, flag_bit(src->flags, 19));
  dst->base.pPredictorPaletteEntries =
      copy_part(&dst->palette_entries, src->pPredictorPaletteEntries, flag_bit(src->flags, 28));
}

// The ids that identify a parameter set when merging.
static uint32_t set_id(const vk_video_h264_sps &s) { return s.base.seq_parameter_set_id; }
// Each record type has an overload beside that of its standard structure, so merge_one can compare
// a stored record with an incoming set.
static uint32_t set_id(const StdVideoH264SequenceParameterSet &s) { return s.seq_parameter_set_id; }
static uint32_t set_id(const vk_video_h264_pps &s) { return s.base.pic_parameter_set_id; }
static uint32_t set_id(const StdVideoH264PictureParameterSet &s) { return s.pic_parameter_set_id; }
static uint32_t set_id(const vk_video_h265_vps &s) { return s.base.vps_video_parameter_set_id; }
static uint32_t set_id(const StdVideoH265VideoParameterSet &s) { return s.vps_video_parameter_set_id; }
static uint32_t set_id(const vk_video_h265_sps &s) { return s.base.sps_seq_parameter_set_id; }
static uint32_t set_id(const StdVideoH265SequenceParameterSet &s) { return s.sps_seq_parameter_set_id; }
static uint32_t set_id(const vk_video_h265_pps &s) { return s.base.pps_pic_parameter_set_id; }
static uint32_t set_id(const StdVideoH265PictureParameterSet &s) { return s.pps_pic_parameter_set_id; }

// One name for all record types keeps the merge and append templates free of codec details. Only
// the H.265 SPS overload can return false.
static bool copy_set(vk_video_h264_sps *d, const StdVideoH264SequenceParameterSet *s) {
  deep_copy_h264_sps(d, s);
  return true;
}
static bool copy_set(vk_video_h264_pps *d, const StdVideoH264PictureParameterSet *s) {
  deep_copy_h264_pps(d, s);
  return true;
}
static bool copy_set(vk_video_h265_vps *d, const StdVideoH265VideoParameterSet *s) {
  deep_copy_h265_vps(d, s);
  return true;
}
static bool copy_set(vk_video_h265_sps *d, const StdVideoH265SequenceParameterSet *s) {
  return vk_video_deep_copy_h265_sps(d, s);
}
static bool copy_set(vk_video_h265_pps *d, const StdVideoH265PictureParameterSet *s) {
  deep_copy_h265_pps(d, s);
  return true;
}

// Short-term reference picture set counts beyond the record's room.
static bool all_valid(const StdVideoH265SequenceParameterSet *sets, uint32_t count) {
  for (uint32_t i = 0; i < count; i++)
    if (sets[i].num_short_term_ref_pic_sets > STD_VIDEO_H265_MAX_SHORT_TERM_REF_PIC_SETS) return false;
  return true;
}

// Add info: an equal id is replaced, a new one appended. Template records:
// only new ids are appended (copied from the template's record, so the
// pointers land in the new one). The arrays hold the application's maximum
// count; more distinct ids than that is an error, never a write past them.
template <typename Rec, typename Std>
static bool merge_one(Rec *records, uint32_t *count, uint32_t max, const Std &set, bool replace) {
  uint32_t j = 0;
  while (j < *count && set_id(records[j]) != set_id(set)) j++;
  if (j < *count) {
    // The result of copy_set can be dropped, here and below: init_h265 has run all_valid over the
    // incoming sets, and a template's records passed the same test before they were stored.
    if (replace) copy_set(&records[j], &set);
    return true;
  }
  // Tested after the search, so a full array still accepts a replacement.
  if (*count >= max) return false;
  copy_set(&records[(*count)++], &set);
  return true;
}

// The application's sets go in first, which lets them win over template sets with the same id.
// Given sets 0 and 1 and a template holding 1 and 2, a max of 3 yields the given 0 and 1 and the
// template's 2. With a max of 2 there is no room for the template's 2, and the merge fails.
template <typename Rec, typename Std>
static bool merge_sets(Rec *records, uint32_t *count, uint32_t max, const Std *sets, uint32_t n,
                       const Rec *tmpl, uint32_t tmpl_count) {
  for (uint32_t i = 0; i < n; i++)
    if (!merge_one(records, count, max, sets[i], true)) return false;
  for (uint32_t i = 0; i < tmpl_count; i++)
    if (!merge_one(records, count, max, tmpl[i].base, false)) return false;
  return true;
}

// A max of 0 still allocates one record, so a null result means that the allocation failed.
// Nothing here clears the array: only records below the matching count may be read.
template <typename Rec>
static bool alloc_array(vk_device *device, const VkAllocationCallbacks *alloc, Rec **array, uint32_t max) {
  *array = static_cast<Rec *>(vk_alloc2(&device->alloc, alloc, sizeof(Rec) * size_t(max ? max : 1), 8,
                                        VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  return *array != nullptr;
}

static bool is_decode(VkVideoCodecOperationFlagBitsKHR op) {
  return op == VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR || op == VK_VIDEO_CODEC_OPERATION_DECODE_H265_BIT_KHR ||
         op == VK_VIDEO_CODEC_OPERATION_DECODE_AV1_BIT_KHR || op == VK_VIDEO_CODEC_OPERATION_DECODE_VP9_BIT_KHR;
}

// A common view of the decode and encode add infos, whose types differ but whose fields match. It
// borrows the application's arrays and owns nothing, so it must not outlive the call.
struct h264_add {
  uint32_t sps_count;
  const StdVideoH264SequenceParameterSet *sps;
  uint32_t pps_count;
  const StdVideoH264PictureParameterSet *pps;
};

struct h265_add {
  uint32_t vps_count;
  const StdVideoH265VideoParameterSet *vps;
  uint32_t sps_count;
  const StdVideoH265SequenceParameterSet *sps;
  uint32_t pps_count;
  const StdVideoH265PictureParameterSet *pps;
};

// A null add info becomes zero counts and null arrays, which the merge and append loops pass over
// without reading.
template <typename T>
static h264_add h264_add_of(const T *a) {
  return a ? h264_add{a->stdSPSCount, a->pStdSPSs, a->stdPPSCount, a->pStdPPSs} : h264_add{};
}

template <typename T>
static h265_add h265_add_of(const T *a) {
  return a ? h265_add{a->stdVPSCount, a->pStdVPSs, a->stdSPSCount, a->pStdSPSs, a->stdPPSCount, a->pStdPPSs}
           : h265_add{};
}

// Afterwards both inner pointers lead into dst. It runs only when the application gave a header;
// otherwise seq_hdr keeps the zeros of the allocation.
static void copy_av1_seq_hdr(vk_video_av1_seq_hdr *dst, const StdVideoAV1SequenceHeader *src) {
  dst->base = *src;
  dst->base.pColorConfig = copy_or_zero(&dst->color_config, src->pColorConfig);
  dst->base.pTimingInfo = copy_or_zero(&dst->timing_info, src->pTimingInfo);
}

// Without the codec's create info there is room for nothing.
template <typename CI>
static VkResult init_h264(vk_video_session_parameters *p, vk_device *device, const VkAllocationCallbacks *alloc,
                          const CI *ci, const vk_video_session_parameters *tmpl) {
  const uint32_t max_sps = ci ? ci->maxStdSPSCount : 0, max_pps = ci ? ci->maxStdPPSCount : 0;
  const h264_add add = h264_add_of(ci ? ci->pParametersAddInfo : nullptr);
  // With a maximum of 0, any template record would fail the merge with too many objects, so the
  // template is left out.
  if (!ci) tmpl = nullptr;
  // Kept for update, which checks its additions against the same limits.
  p->h264.max_sps_count = max_sps;
  p->h264.max_pps_count = max_pps;
  // If the second allocation fails, the first array stays in p and is freed by the destroy call in
  // vk_video_session_parameters_create.
  if (!alloc_array(device, alloc, &p->h264.sps, max_sps) || !alloc_array(device, alloc, &p->h264.pps, max_pps))
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  const bool ok =
      merge_sets(p->h264.sps, &p->h264.sps_count, max_sps, add.sps, add.sps_count, tmpl ? tmpl->h264.sps : nullptr,
                 tmpl ? tmpl->h264.sps_count : 0) &&
      merge_sets(p->h264.pps, &p->h264.pps_count, max_pps, add.pps, add.pps_count, tmpl ? tmpl->h264.pps : nullptr,
                 tmpl ? tmpl->h264.pps_count : 0);
  if (!ok) return VK_ERROR_TOO_MANY_OBJECTS;
  return VK_SUCCESS;
}

template <typename CI>
static VkResult init_h265(vk_video_session_parameters *p, vk_device *device, const VkAllocationCallbacks *alloc,
                          const CI *ci, const vk_video_session_parameters *tmpl) {
  const uint32_t max_vps = ci ? ci->maxStdVPSCount : 0, max_sps = ci ? ci->maxStdSPSCount : 0,
                 max_pps = ci ? ci->maxStdPPSCount : 0;
  const h265_add add = h265_add_of(ci ? ci->pParametersAddInfo : nullptr);
  if (!ci) tmpl = nullptr;
  // Checked before anything is allocated or copied, because merge_one ignores a refused copy and
  // would count a record that was never filled.
  if (!all_valid(add.sps, add.sps_count)) return VK_ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR;
  p->h265.max_vps_count = max_vps;
  p->h265.max_sps_count = max_sps;
  p->h265.max_pps_count = max_pps;
  if (!alloc_array(device, alloc, &p->h265.vps, max_vps) || !alloc_array(device, alloc, &p->h265.sps, max_sps) ||
      !alloc_array(device, alloc, &p->h265.pps, max_pps))
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  const bool ok =
      merge_sets(p->h265.vps, &p->h265.vps_count, max_vps, add.vps, add.vps_count, tmpl ? tmpl->h265.vps : nullptr,
                 tmpl ? tmpl->h265.vps_count : 0) &&
      merge_sets(p->h265.sps, &p->h265.sps_count, max_sps, add.sps, add.sps_count, tmpl ? tmpl->h265.sps : nullptr,
                 tmpl ? tmpl->h265.sps_count : 0) &&
      merge_sets(p->h265.pps, &p->h265.pps_count, max_pps, add.pps, add.pps_count, tmpl ? tmpl->h265.pps : nullptr,
                 tmpl ? tmpl->h265.pps_count : 0);
  if (!ok) return VK_ERROR_TOO_MANY_OBJECTS;
  return VK_SUCCESS;
}

VkResult vk_video_session_parameters_create(vk_device *device, const VkVideoSessionParametersCreateInfoKHR *info,
                                            const VkAllocationCallbacks *alloc, vk_video_session_parameters **out) {
  VK_FROM_HANDLE(vk_video_session, session, info->videoSession);
  VK_FROM_HANDLE(vk_video_session_parameters, tmpl, info->videoSessionParametersTemplate);
  // The zeroed memory matters: the set counts start at 0, and the cleanup at the end finds null
  // for arrays that were never allocated.
  auto *p = static_cast<vk_video_session_parameters *>(vk_object_zalloc(
      device, alloc, sizeof(vk_video_session_parameters), VK_OBJECT_TYPE_VIDEO_SESSION_PARAMETERS_KHR));
  if (!p) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  // op must be set before a failure can reach destroy, which uses it to choose the arrays to free.
  p->op = session->op;
  p->luma_bit_depth = session->luma_bit_depth;
  p->chroma_bit_depth = session->chroma_bit_depth;
  // The codec data shares a union, so a template of another codec would be read through the wrong
  // member. The test is on the whole operation, so a decode template is not used for encode
  // either.
  if (tmpl && tmpl->op != p->op) tmpl = nullptr;

  VkResult result = VK_SUCCESS;
  switch (p->op) {
  case VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR:
    result = init_h264(p, device, alloc,
                       find<VkVideoDecodeH264SessionParametersCreateInfoKHR>(
                           info->pNext, VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR),
                       tmpl);
    break;
  case VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR:
    p->h264.profile_idc = session->h264_enc_profile_idc;
    result = init_h264(p, device, alloc,
                       find<VkVideoEncodeH264SessionParametersCreateInfoKHR>(
                           info->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR),
                       tmpl);
    break;
  case VK_VIDEO_CODEC_OPERATION_DECODE_H265_BIT_KHR:
    result = init_h265(p, device, alloc,
                       find<VkVideoDecodeH265SessionParametersCreateInfoKHR>(
                           info->pNext, VK_STRUCTURE_TYPE_VIDEO_DECODE_H265_SESSION_PARAMETERS_CREATE_INFO_KHR),
                       tmpl);
    break;
  case VK_VIDEO_CODEC_OPERATION_ENCODE_H265_BIT_KHR:
    result = init_h265(p, device, alloc,
                       find<VkVideoEncodeH265SessionParametersCreateInfoKHR>(
                           info->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_SESSION_PARAMETERS_CREATE_INFO_KHR),
                       tmpl);
    break;
  // AV1 has no arrays to allocate: the header sits in the object itself, and the template is not
  // consulted.
  case VK_VIDEO_CODEC_OPERATION_DECODE_AV1_BIT_KHR: {
    auto *ci = find<VkVideoDecodeAV1SessionParametersCreateInfoKHR>(info->pNext, VK_STRUCTURE_TYPE_VIDEO_DECODE_AV1_SESSION_PARAMETERS_CREATE_INFO_KHR);
    if (ci && ci->pStdSequenceHeader) copy_av1_seq_hdr(&p->av1.seq_hdr, ci->pStdSequenceHeader);
    break;
  }
  case VK_VIDEO_CODEC_OPERATION_ENCODE_AV1_BIT_KHR: {
    auto *ci = find<VkVideoEncodeAV1SessionParametersCreateInfoKHR>(info->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_AV1_SESSION_PARAMETERS_CREATE_INFO_KHR);
    if (!ci) break;
    if (ci->pStdSequenceHeader) copy_av1_seq_hdr(&p->av1.seq_hdr, ci->pStdSequenceHeader);
    // 32 points fill the array exactly, and 33 would run past it. With too many, the point count
    // stays 0 and the decoder model is left out too, while creation still succeeds.
    if (ci->stdOperatingPointCount > VK_VIDEO_AV1_MAX_OPERATING_POINTS) {
      // Nothing more is kept.
    } else {
      // A count without an array is treated like a count of 0 and gets the default point.
      if (ci->stdOperatingPointCount && ci->pStdOperatingPoints) {
        memcpy(p->av1.operating_points, ci->pStdOperatingPoints,
               ci->stdOperatingPointCount * sizeof(StdVideoEncodeAV1OperatingPointInfo));
        p->av1.operating_point_count = ci->stdOperatingPointCount;
      } else {
        // One default operating point: every byte 0 but byte 6 (the level).
        memset(&p->av1.operating_points[0], 0, sizeof(p->av1.operating_points[0]));
        reinterpret_cast<uint8_t *>(&p->av1.operating_points[0])[6] = 17;
        p->av1.operating_point_count = 1;
      }
      if (ci->pStdDecoderModelInfo) {
        p->av1.decoder_model_info = *ci->pStdDecoderModelInfo;
        p->av1.decoder_model_info_present = true;
      }
    }
    break;
  }
  default:
    break;
  }

  if (result != VK_SUCCESS) {
    vk_video_session_parameters_destroy(p, alloc);
    return result == VK_ERROR_OUT_OF_HOST_MEMORY ? vk_error(device, result) : result;
  }
  *out = p;
  return VK_SUCCESS;
}

// Adds the whole batch or nothing, as the room is checked before the first copy. Ids are not
// compared as in merge_one, so a repeated id takes a second slot.
template <typename Rec, typename Std>
static VkResult append_sets(Rec *records, uint32_t *count, uint32_t max, const Std *sets, uint32_t n) {
  // The 64-bit sum cannot wrap. In 32 bits, a count of 3 plus 4294967295 would give 2 and pass a
  // max of 4.
  if (uint64_t(*count) + n > max) return VK_ERROR_TOO_MANY_OBJECTS;
  for (uint32_t i = 0; i < n; i++) copy_set(&records[(*count)++], &sets[i]);
  return VK_SUCCESS;
}

VkResult vk_video_session_parameters_update(vk_video_session_parameters *p,
                                            const VkVideoSessionParametersUpdateInfoKHR *update) {
  VkResult result = VK_SUCCESS;
  switch (p->op) {
  case VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR:
  case VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR: {
    // The decode and encode add infos carry different structure types, so the stored op decides
    // which one to look for. A chain without it adds nothing and succeeds.
    h264_add add = p->op == VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR
                       ? h264_add_of(find<VkVideoDecodeH264SessionParametersAddInfoKHR>(update->pNext, VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR))
                       : h264_add_of(find<VkVideoEncodeH264SessionParametersAddInfoKHR>(update->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR));
    result = append_sets(p->h264.sps, &p->h264.sps_count, p->h264.max_sps_count, add.sps, add.sps_count);
    if (result == VK_SUCCESS)
      result = append_sets(p->h264.pps, &p->h264.pps_count, p->h264.max_pps_count, add.pps, add.pps_count);
    break;
  }
  default: {
    h265_add add = is_decode(p->op)
                       ? h265_add_of(find<VkVideoDecodeH265SessionParametersAddInfoKHR>(update->pNext, VK_STRUCTURE_TYPE_VIDEO_DECODE_H265_SESSION_PARAMETERS_ADD_INFO_KHR))
                       : h265_add_of(find<VkVideoEncodeH265SessionParametersAddInfoKHR>(update->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_SESSION_PARAMETERS_ADD_INFO_KHR));
    // Only H.265 parameters have arrays to add to.
    if (p->op != VK_VIDEO_CODEC_OPERATION_DECODE_H265_BIT_KHR && p->op != VK_VIDEO_CODEC_OPERATION_ENCODE_H265_BIT_KHR)
      break;
    // append_sets drops the result of copy_set, so an oversized set must be caught here, before
    // any of the three lists is touched.
    if (!all_valid(add.sps, add.sps_count)) return VK_ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR;
    result = append_sets(p->h265.vps, &p->h265.vps_count, p->h265.max_vps_count, add.vps, add.vps_count);
    if (result == VK_SUCCESS)
      result = append_sets(p->h265.sps, &p->h265.sps_count, p->h265.max_sps_count, add.sps, add.sps_count);
    if (result == VK_SUCCESS)
      result = append_sets(p->h265.pps, &p->h265.pps_count, p->h265.max_pps_count, add.pps, add.pps_count);
    break;
  }
  }
  return result;
}

// The records hold their copies inline, so freeing the arrays releases all the parameter sets.
// Create also calls this for a half-built object.
void vk_video_session_parameters_destroy(vk_video_session_parameters *p, const VkAllocationCallbacks *alloc) {
  vk_device *device = p->base.device;
  switch (p->op) {
  case VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR:
  case VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR:
    vk_free2(&device->alloc, alloc, p->h264.sps);
    vk_free2(&device->alloc, alloc, p->h264.pps);
    break;
  case VK_VIDEO_CODEC_OPERATION_DECODE_H265_BIT_KHR:
  case VK_VIDEO_CODEC_OPERATION_ENCODE_H265_BIT_KHR:
    vk_free2(&device->alloc, alloc, p->h265.vps);
    vk_free2(&device->alloc, alloc, p->h265.sps);
    vk_free2(&device->alloc, alloc, p->h265.pps);
    break;
  // AV1 data lies in the object itself and goes with it.
  default:
    break;
  }
  vk_object_free(device, alloc, p);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateVideoSessionParametersKHR(
    VkDevice _device, const VkVideoSessionParametersCreateInfoKHR *pCreateInfo, const VkAllocationCallbacks *pAllocator,
    VkVideoSessionParametersKHR *pVideoSessionParameters) {
  VK_FROM_HANDLE(vk_device, device, _device);
  vk_video_session_parameters *p = nullptr;
  VkResult result = vk_video_session_parameters_create(device, pCreateInfo, pAllocator, &p);
  if (result != VK_SUCCESS) return result;
  *pVideoSessionParameters = vk_video_session_parameters_to_handle(p);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_UpdateVideoSessionParametersKHR(
    VkDevice, VkVideoSessionParametersKHR videoSessionParameters, const VkVideoSessionParametersUpdateInfoKHR *pUpdateInfo) {
  VK_FROM_HANDLE(vk_video_session_parameters, p, videoSessionParameters);
  return vk_video_session_parameters_update(p, pUpdateInfo);
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyVideoSessionParametersKHR(VkDevice,
                                                                      VkVideoSessionParametersKHR videoSessionParameters,
                                                                      const VkAllocationCallbacks *pAllocator) {
  VK_FROM_HANDLE(vk_video_session_parameters, p, videoSessionParameters);
  // Vulkan allows destroying a null handle, and the function below reads p at once.
  if (!p) return;
  vk_video_session_parameters_destroy(p, pAllocator);
}
