// Video session parameters: merging by id, update limits and deep copies
// that survive the application's structures.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "runtime_fixture.h"
#include "vulkan/runtime/vk_video.h"

namespace video_test {

namespace {

// Runs each test against one hand-built session and destroys whatever parameters objects were
// made. Every test must call start() first, because TearDown() finishes the session's base without
// checking that it was set up.
class VideoParams : public RuntimeFixture {
protected:
  void TearDown() override {
    // Parameters go before the session and the session before the fixture's device, the reverse of
    // the order in which they were made.
    for (auto *p : made) vk_video_session_parameters_destroy(p, nullptr);
    vk_object_base_finish(&session.base);
    RuntimeFixture::TearDown();
  }

  void start(VkVideoCodecOperationFlagBitsKHR op) {
    // The session is a plain member set up by hand; the code under test sees it through its
    // handle, so it must keep its address for the whole test.
    vk_object_base_init(&device, &session.base, VK_OBJECT_TYPE_VIDEO_SESSION_KHR);
    session.op = op;
    session.luma_bit_depth = 8;
    session.chroma_bit_depth = 8;
  }

  // chain becomes the pNext of the create info and carries the codec-specific struct. A null tmpl
  // means no template.
  VkResult create(const void *chain, vk_video_session_parameters **out,
                  vk_video_session_parameters *tmpl = nullptr) {
    VkVideoSessionParametersCreateInfoKHR ci = {VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_CREATE_INFO_KHR, chain};
    ci.videoSession = vk_video_session_to_handle(&session);
    ci.videoSessionParametersTemplate = tmpl ? vk_video_session_parameters_to_handle(tmpl) : VK_NULL_HANDLE;
    VkResult r = vk_video_session_parameters_create(&device, &ci, nullptr, out);
    // Only successful creations are recorded, so a refused one leaves nothing for TearDown() to
    // destroy.
    if (r == VK_SUCCESS) made.push_back(*out);
    return r;
  }

  vk_video_session session = {};
  std::vector<vk_video_session_parameters *> made;
};

// Only the id and the level are set: the id decides what merges, and the level tells afterwards
// which of several sets with one id was kept.
StdVideoH264SequenceParameterSet h264_sps(uint8_t id, uint8_t level) {
  StdVideoH264SequenceParameterSet s = {};
  s.seq_parameter_set_id = id;
  s.level_idc = StdVideoH264LevelIdc(level);
  return s;
}

TEST_F(VideoParams, AddInfoWinsOverTheTemplateForOneId) {
  start(VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR);
  StdVideoH264SequenceParameterSet old_sps = h264_sps(0, 1);
  VkVideoDecodeH264SessionParametersAddInfoKHR add = {VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR,
                                                     nullptr, 1, &old_sps, 0, nullptr};
  VkVideoDecodeH264SessionParametersCreateInfoKHR ci = {
      VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR, nullptr, 4, 4, &add};
  vk_video_session_parameters *tmpl = nullptr;
  ASSERT_EQ(create(&ci, &tmpl), VK_SUCCESS);

  StdVideoH264SequenceParameterSet sps[] = {h264_sps(0, 2), h264_sps(0, 3), h264_sps(5, 4)};
  // ci still points at add, so changing add here changes the next creation. The template already
  // holds its own copy of old_sps.
  add.stdSPSCount = 3;
  add.pStdSPSs = sps;
  vk_video_session_parameters *p = nullptr;
  ASSERT_EQ(create(&ci, &p, tmpl), VK_SUCCESS);
  // Four sets compete: level 1 with id 0 from the template, and from the add info levels 2 and 3
  // with id 0 and level 4 with id 5. Two ids remain.
  ASSERT_EQ(p->h264.sps_count, 2u);
  EXPECT_EQ(p->h264.sps[0].base.level_idc, 3); // the later add-info set with id 0
  EXPECT_EQ(p->h264.sps[1].base.seq_parameter_set_id, 5);
}

TEST_F(VideoParams, UpdatesStopAtTheMaximumCount) {
  start(VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR);
  VkVideoDecodeH264SessionParametersCreateInfoKHR ci = {
      VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR, nullptr, 2, 1, nullptr};
  vk_video_session_parameters *p = nullptr;
  ASSERT_EQ(create(&ci, &p), VK_SUCCESS);
  StdVideoH264SequenceParameterSet sps[] = {h264_sps(1, 0), h264_sps(2, 0), h264_sps(3, 0)};
  VkVideoDecodeH264SessionParametersAddInfoKHR add = {VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR,
                                                     nullptr, 2, sps, 0, nullptr};
  VkVideoSessionParametersUpdateInfoKHR up = {VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_UPDATE_INFO_KHR, &add, 1};
  // The object has room for two sequence sets; ids 1 and 2 fill it exactly.
  EXPECT_EQ(vk_video_session_parameters_update(p, &up), VK_SUCCESS);
  add.stdSPSCount = 1;
  add.pStdSPSs = &sps[2];
  // Id 3 matches no stored set, so it would need a third place. The update is refused and the two
  // stored sets stay.
  EXPECT_EQ(vk_video_session_parameters_update(p, &up), VK_ERROR_TOO_MANY_OBJECTS);
  EXPECT_EQ(p->h264.sps_count, 2u);
  // No add info: nothing to do.
  up.pNext = nullptr;
  EXPECT_EQ(vk_video_session_parameters_update(p, &up), VK_SUCCESS);
}

TEST_F(VideoParams, H265KindsBeforeAFailingOneStayAdded) {
  start(VK_VIDEO_CODEC_OPERATION_DECODE_H265_BIT_KHR);
  VkVideoDecodeH265SessionParametersCreateInfoKHR ci = {
      VK_STRUCTURE_TYPE_VIDEO_DECODE_H265_SESSION_PARAMETERS_CREATE_INFO_KHR, nullptr, 2, 2, 1, nullptr};
  vk_video_session_parameters *p = nullptr;
  ASSERT_EQ(create(&ci, &p), VK_SUCCESS);
  StdVideoH265VideoParameterSet vps = {};
  StdVideoH265SequenceParameterSet sps = {};
  StdVideoH265PictureParameterSet pps[2] = {};
  // Different ids make these two separate picture sets, while the create info allows only one.
  pps[1].pps_pic_parameter_set_id = 1;
  VkVideoDecodeH265SessionParametersAddInfoKHR add = {VK_STRUCTURE_TYPE_VIDEO_DECODE_H265_SESSION_PARAMETERS_ADD_INFO_KHR,
                                                     nullptr, 1, &vps, 1, &sps, 2, pps};
  VkVideoSessionParametersUpdateInfoKHR up = {VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_UPDATE_INFO_KHR, &add, 1};
  EXPECT_EQ(vk_video_session_parameters_update(p, &up), VK_ERROR_TOO_MANY_OBJECTS);
  // Video sets are added first, then sequence sets, then picture sets, with no rollback. The
  // picture sets fail as a group: not even the first, which would have fitted, is stored.
  EXPECT_EQ(p->h265.vps_count, 1u);
  EXPECT_EQ(p->h265.sps_count, 1u);
  EXPECT_EQ(p->h265.pps_count, 0u);
}

TEST_F(VideoParams, Av1EncodeWithoutOperatingPointsStoresTheDefault) {
  start(VK_VIDEO_CODEC_OPERATION_ENCODE_AV1_BIT_KHR);
  VkVideoEncodeAV1SessionParametersCreateInfoKHR ci = {
      VK_STRUCTURE_TYPE_VIDEO_ENCODE_AV1_SESSION_PARAMETERS_CREATE_INFO_KHR};
  vk_video_session_parameters *p = nullptr;
  ASSERT_EQ(create(&ci, &p), VK_SUCCESS);
  ASSERT_EQ(p->av1.operating_point_count, 1u);
  uint8_t expect[sizeof(StdVideoEncodeAV1OperatingPointInfo)] = {};
  // The expected value is written as raw bytes: all zero except for 17 at offset 6. The comparison
  // covers the whole struct, so every byte of the stored default must be defined.
  expect[6] = 17;
  EXPECT_EQ(memcmp(&p->av1.operating_points[0], expect, sizeof(expect)), 0);
}

TEST_F(VideoParams, CopiesSurviveTheApplicationsStructures) {
  start(VK_VIDEO_CODEC_OPERATION_DECODE_H265_BIT_KHR);
  // Each structure gets its own heap block, so it can be released separately once the parameters
  // object exists.
  auto ptl = std::make_unique<StdVideoH265ProfileTierLevel>();
  ptl->general_level_idc = STD_VIDEO_H265_LEVEL_IDC_5_1;
  auto strps = std::make_unique<StdVideoH265ShortTermRefPicSet[]>(3);
  // The marker sits in the last of the three entries, so a copy that stops short is noticed.
  strps[2].num_negative_pics = 7;
  auto palette = std::make_unique<StdVideoH265PredictorPaletteEntries>();
  palette->PredictorPaletteEntries[1][2] = 99;
  auto sps = std::make_unique<StdVideoH265SequenceParameterSet>();
  sps->num_short_term_ref_pic_sets = 3;
  sps->pProfileTierLevel = ptl.get();
  sps->pShortTermRefPicSet = strps.get();
  sps->pPredictorPaletteEntries = palette.get();
  // The pointer alone is not enough: without this flag the palette would count as absent.
  sps->flags.sps_palette_predictor_initializers_present_flag = 1;
  VkVideoDecodeH265SessionParametersAddInfoKHR add = {VK_STRUCTURE_TYPE_VIDEO_DECODE_H265_SESSION_PARAMETERS_ADD_INFO_KHR,
                                                     nullptr, 0, nullptr, 1, sps.get(), 0, nullptr};
  VkVideoDecodeH265SessionParametersCreateInfoKHR ci = {
      VK_STRUCTURE_TYPE_VIDEO_DECODE_H265_SESSION_PARAMETERS_CREATE_INFO_KHR, nullptr, 1, 1, 1, &add};
  vk_video_session_parameters *p = nullptr;
  ASSERT_EQ(create(&ci, &p), VK_SUCCESS);
  // The application's memory goes away.
  memset(ptl.get(), 0xee, sizeof(*ptl));
  // The profile was overwritten before being released, so a pointer that was merely kept would
  // show a wrong level even where freed memory still holds its old content.
  ptl.reset();
  strps.reset();
  palette.reset();
  sps.reset();

  const vk_video_h265_sps &rec = p->h265.sps[0];
  // The stored set points into its own record. Whoever moves or copies such a record must point
  // these members at the new place again.
  ASSERT_EQ(rec.base.pProfileTierLevel, &rec.tier_level);
  EXPECT_EQ(rec.base.pProfileTierLevel->general_level_idc, STD_VIDEO_H265_LEVEL_IDC_5_1);
  EXPECT_EQ(rec.base.pShortTermRefPicSet[2].num_negative_pics, 7);
  ASSERT_NE(rec.base.pPredictorPaletteEntries, nullptr);
  EXPECT_EQ(rec.base.pPredictorPaletteEntries->PredictorPaletteEntries[1][2], 99);
  // Optional structures whose presence flag is clear point nowhere.
  EXPECT_EQ(rec.base.pScalingLists, nullptr);
  // The application left this pointer null, yet the stored set refers to storage in its own
  // record.
  EXPECT_EQ(rec.base.pDecPicBufMgr, &rec.dec_pic_buf_mgr);
}

TEST_F(VideoParams, OverlongCountsAreRefusedAndStoreNothing) {
  start(VK_VIDEO_CODEC_OPERATION_DECODE_H265_BIT_KHR);
  StdVideoH265SequenceParameterSet sps = {};
  // One more than the array limit. The set pointer stays null, so the count has to be rejected
  // before any entry is read.
  sps.num_short_term_ref_pic_sets = STD_VIDEO_H265_MAX_SHORT_TERM_REF_PIC_SETS + 1;
  VkVideoDecodeH265SessionParametersAddInfoKHR add = {VK_STRUCTURE_TYPE_VIDEO_DECODE_H265_SESSION_PARAMETERS_ADD_INFO_KHR,
                                                     nullptr, 0, nullptr, 1, &sps, 0, nullptr};
  VkVideoDecodeH265SessionParametersCreateInfoKHR ci = {
      VK_STRUCTURE_TYPE_VIDEO_DECODE_H265_SESSION_PARAMETERS_CREATE_INFO_KHR, nullptr, 1, 1, 1, &add};
  vk_video_session_parameters *p = nullptr;
  EXPECT_EQ(create(&ci, &p), VK_ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR);

  // Creates an empty object, so that the same add info can be tried through the update path, which
  // must refuse it just as creation did.
  ci.pParametersAddInfo = nullptr;
  ASSERT_EQ(create(&ci, &p), VK_SUCCESS);
  VkVideoSessionParametersUpdateInfoKHR up = {VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_UPDATE_INFO_KHR, &add, 1};
  EXPECT_EQ(vk_video_session_parameters_update(p, &up), VK_ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR);
  EXPECT_EQ(p->h265.sps_count, 0u);
}

} // namespace

} // namespace video_test
