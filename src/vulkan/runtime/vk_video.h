// Video session parameters: a driver-independent store of codec parameter
// sets, deep-copied so the application's memory can be released.
#pragma once

#include <cstdint>

#include <vk_video/vulkan_video_codec_av1std.h>
#include <vk_video/vulkan_video_codec_av1std_encode.h>
#include <vk_video/vulkan_video_codec_h264std.h>
#include <vk_video/vulkan_video_codec_h265std.h>
#include <vulkan/vulkan.h>

#include "vulkan/runtime/vk_object.h"

// What parameters take from the session they are made for. This system's
// driver makes no video sessions; the record is the part a session would
// share with its parameters.
struct vk_video_session {
  vk_object_base base;
  VkVideoCodecOperationFlagBitsKHR op;
  uint32_t luma_bit_depth;
  uint32_t chroma_bit_depth;
  // H.264 encode only.
  uint32_t h264_enc_profile_idc;
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_video_session, base, VkVideoSessionKHR, VK_OBJECT_TYPE_VIDEO_SESSION_KHR)

// Each record holds the standard structure followed by copies of what it
// points to, its pointers redirected into the record.
struct vk_video_h264_sps {
  StdVideoH264SequenceParameterSet base;
  int32_t offsets_for_ref_frame[256];
  StdVideoH264ScalingLists scaling_lists;
  StdVideoH264SequenceParameterSetVui vui;
  StdVideoH264HrdParameters vui_hrd_parameters;
};

struct vk_video_h264_pps {
  StdVideoH264PictureParameterSet base;
  StdVideoH264ScalingLists scaling_lists;
};

struct vk_video_h265_vps {
  StdVideoH265VideoParameterSet base;
  StdVideoH265DecPicBufMgr dec_pic_buf_mgr;
  StdVideoH265HrdParameters hrd;
  StdVideoH265SubLayerHrdParameters hrd_nal;
  StdVideoH265SubLayerHrdParameters hrd_vcl;
  StdVideoH265ProfileTierLevel tier_level;
};

struct vk_video_h265_sps {
  StdVideoH265SequenceParameterSet base;
  StdVideoH265ProfileTierLevel tier_level;
  StdVideoH265DecPicBufMgr dec_pic_buf_mgr;
  StdVideoH265ScalingLists scaling_lists;
  StdVideoH265ShortTermRefPicSet short_term_ref_pic_set[STD_VIDEO_H265_MAX_SHORT_TERM_REF_PIC_SETS];
  StdVideoH265LongTermRefPicsSps long_term_ref_pics_sps;
  StdVideoH265SequenceParameterSetVui vui;
  StdVideoH265HrdParameters hrd;
  StdVideoH265SubLayerHrdParameters hrd_nal;
  StdVideoH265SubLayerHrdParameters hrd_vcl;
  StdVideoH265PredictorPaletteEntries palette_entries;
};

struct vk_video_h265_pps {
  StdVideoH265PictureParameterSet base;
  StdVideoH265ScalingLists scaling_lists;
  StdVideoH265PredictorPaletteEntries palette_entries;
};

struct vk_video_av1_seq_hdr {
  StdVideoAV1SequenceHeader base;
  StdVideoAV1ColorConfig color_config;
  StdVideoAV1TimingInfo timing_info;
};

#define VK_VIDEO_AV1_MAX_OPERATING_POINTS 32

struct vk_video_session_parameters {
  vk_object_base base;
  VkVideoCodecOperationFlagBitsKHR op;
  uint32_t luma_bit_depth;
  uint32_t chroma_bit_depth;
  union {
    struct {
      uint32_t max_sps_count, max_pps_count;
      uint32_t sps_count, pps_count;
      vk_video_h264_sps *sps;
      vk_video_h264_pps *pps;
      uint32_t profile_idc; // encode only
    } h264;
    struct {
      uint32_t max_vps_count, max_sps_count, max_pps_count;
      uint32_t vps_count, sps_count, pps_count;
      vk_video_h265_vps *vps;
      vk_video_h265_sps *sps;
      vk_video_h265_pps *pps;
    } h265;
    struct {
      vk_video_av1_seq_hdr seq_hdr;
      StdVideoEncodeAV1OperatingPointInfo operating_points[VK_VIDEO_AV1_MAX_OPERATING_POINTS];
      uint32_t operating_point_count;
      StdVideoEncodeAV1DecoderModelInfo decoder_model_info;
      bool decoder_model_info_present;
    } av1;
  };
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_video_session_parameters, base, VkVideoSessionParametersKHR,
                               VK_OBJECT_TYPE_VIDEO_SESSION_PARAMETERS_KHR)

VkResult vk_video_session_parameters_create(vk_device *device, const VkVideoSessionParametersCreateInfoKHR *info,
                                            const VkAllocationCallbacks *alloc, vk_video_session_parameters **out);
VkResult vk_video_session_parameters_update(vk_video_session_parameters *params,
                                            const VkVideoSessionParametersUpdateInfoKHR *update);
void vk_video_session_parameters_destroy(vk_video_session_parameters *params, const VkAllocationCallbacks *alloc);

// False when the SPS names more short-term reference picture sets than the
// record holds; nothing is meaningful in dst then.
bool vk_video_deep_copy_h265_sps(vk_video_h265_sps *dst, const StdVideoH265SequenceParameterSet *src);
