// The ROI-resize functions and the first-generation resize streams: the refusals of each call in
// their order, a whole call on both first-generation chips with its record and its release, keep
// ratio, the record of each generation, and the stream pieces (fixed block, stream end, scale
// limits, clipping, chunks).
#include "runtime/resize/roi_resize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/current_march.h"
#include "runtime/base/global_config.h"
#include "runtime/base/status.h"
#include "runtime/base/tests/fake_device_driver.h"
#include "runtime/base/tests/word_buffer_fixture.h"
#include "runtime/resize/q7_roi_resize.h"
#include "runtime/resize/tests/q7_stream_reader.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"

namespace qxdk {
namespace {

// The run instance the wrappers below claim by default. kRi + 1 serves as a second slot, so
// TearDown looks after both ids.
constexpr int32_t kRi = 40;

// Takes rows before columns, and the second group holds sizes, not end positions. Roi(0, 60, 8, 8)
// covers rows 0 .. 7 and columns 60 .. 67, which the refusal text in ScaleLimits prints as (60, 0,
// 67, 7).
qxrt_roi_t Roi(int32_t y, int32_t x, int32_t h, int32_t w) { return qxrt_roi_t{{0, y, x, 0}, {1, h, w, 1}}; }

// Reads the table straight, with no range check, so the id must be a valid index; the illegal id
// 256 must not be passed here.
bool InUse(int32_t ri) { return g_qxrt_run_instances[ri].in_use != 0; }

// The words of a record's stream.
std::vector<Q7Word> StreamOf(const qxrt_funccall_t& record) {
  // The view borrows the record's code memory and copies nothing, so the stream has to be decoded
  // before qxrtRiDestroy releases that memory. The code address is used as a host pointer.
  qxrt_vector_t view{};
  view.element_size = 8;
  view.count = record.instruction_length;
  view.capacity = record.instruction_length;
  view.data = reinterpret_cast<void*>(static_cast<uintptr_t>(record.instruction_address));
  // The decoder is told whether the words are Q7A's, since the two first-generation chips are
  // decoded differently. A second-generation record must not be passed in, as it would be read as
  // Q7.
  return DecodeQ7Stream(view, record.march == QXRT_MARCH_Q7A);
}

// The (address, size) of every store's DDR region.
std::vector<std::pair<uint32_t, uint32_t>> Stores(const std::vector<Q7Word>& words) {
  // A store word carries no DDR region itself; the word directly before it does. The scan
  // therefore starts at 1, which keeps words[i - 1] inside the vector.
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].kind == kQ7Store) out.emplace_back(words[i - 1].fields[kDdrAddr], words[i - 1].fields[kDdrSize]);
  }
  return out;
}

// Fixture for whole calls. The wrappers fill in the arguments a test does not care about, records_
// and count_ receive the results, and the claimed slot stays with the test until it destroys it or
// TearDown does.
class RoiResizeTest : public DeviceMemoryTest {
 protected:
  void SetUp() override {
    DeviceMemoryTest::SetUp();
    // The resize calls change the current march, even when they refuse their input, as the V31
    // check below shows. The value is kept here and put back in TearDown so that it does not leak
    // into other tests.
    saved_march_ = g_qxrt_global_config.march;
  }
  void TearDown() override {
    // A refused call may leave its slot claimed and a failed assertion may skip a destroy. Both
    // ids are released before the base TearDown, which expects every block to have come back.
    for (int32_t id : {kRi, kRi + 1}) {
      if (InUse(id)) {
        EXPECT_EQ(qxrtRiDestroy(static_cast<uint32_t>(id)), qxrtSuccess) << id;
      }
    }
    g_qxrt_global_config.march = saved_march_;
    DeviceMemoryTest::TearDown();
  }

  // Fixes the output at 16 x 16 and the interrupt number at 7, which FeatureMapOnQ7A reads back
  // from the record.
  int32_t FeatureMap(uint32_t march, qxrt_nhwc_t valid, qxrt_nhwc_t aligned, uint32_t in_layout, const qxrt_roi_t& roi,
                     uint32_t out_layout, uint32_t roi_num = 1, int32_t ri = kRi, bool keep_ratio = false) {
    return qxrtBilinearRoiResizeFeatureMap(&records_, &count_, Address(feature_), valid, aligned, in_layout, &roi,
                                           roi_num, 16, 16, out_layout, Address(output_), ri, march, 7, keep_ratio);
  }
  // Describes image_ as 64 rows of 128 bytes with the UV plane right behind them, at 128 * 64 =
  // 8192. The stride is a separate argument so that a test can pass a refused one. The interrupt
  // number is 9.
  int32_t Image(uint32_t march, uint32_t stride, uint32_t pad_mode, const qxrt_roi_t& roi, bool keep_ratio,
                uint32_t pad_y = 0, uint32_t pad_u = 0, uint32_t pad_v = 0, uint32_t dest = 64,
                uint32_t out_layout = 14) {
    return qxrtBilinearRoiResizeImageExt(&records_, &count_, Address(image_), Address(image_) + 128 * 64, 64, 128,
                                         stride, true, pad_mode, &roi, 1, dest, dest, out_layout, Address(output_), kRi,
                                         march, 9, keep_ratio, pad_y, pad_u, pad_v);
  }
  // The address holds as long as the vector is not resized; the tests compare record registers
  // with it after the call.
  static uint64_t Address(std::vector<uint8_t>& v) { return reinterpret_cast<uintptr_t>(v.data()); }

  std::vector<uint8_t> feature_ = std::vector<uint8_t>(64 * 1024, 1);
  // 96 rows of 128 bytes: 64 for the first plane and 32 for the UV plane, which has half as many
  // rows.
  std::vector<uint8_t> image_ = std::vector<uint8_t>(128 * 96, 2);
  // Filled with 0xFF so that zeros written by a keep-ratio call can be told from untouched memory.
  // The size is one 64 x 64 slot of four bytes a pixel.
  std::vector<uint8_t> output_ = std::vector<uint8_t>(64 * 64 * 4, 0xFF);
  qxrt_funccall_t* records_ = nullptr;
  // Starts at a value no call here returns, so the count 0 of a call without regions is seen to be
  // written.
  uint32_t count_ = 5;
  uint32_t saved_march_ = 0;
};

// The InUse checks show on which side of the slot claim a refusal falls. After a late refusal the
// slot stays claimed, and without the destroy that follows, the next call with kRi would fail with
// qxrtErrorRiIsInUse instead of the status under test.
TEST_F(RoiResizeTest, RefusalsInTheirOrder) {
  const qxrt_nhwc_t valid{1, 16, 32, 3};
  const qxrt_nhwc_t aligned{1, 16, 32, 4};
  const qxrt_roi_t roi = Roi(0, 0, 8, 8);
  ::testing::internal::CaptureStderr();
  // No region: count 0, no run instance.
  EXPECT_EQ(FeatureMap(QXRT_MARCH_Q7, valid, aligned, 14, roi, 14, 0), qxrtSuccess);
  EXPECT_EQ(count_, 0u);
  EXPECT_FALSE(InUse(kRi));
  // Shapes refused before the slot is claimed.
  EXPECT_EQ(FeatureMap(QXRT_MARCH_Q7, {1, 16, 32, 4}, aligned, 14, roi, 14), qxrtErrorInvalidResizerParam);
  // An aligned height of 8 is smaller than the valid height of 16, so the feature could not hold
  // its own valid rows.
  EXPECT_EQ(FeatureMap(QXRT_MARCH_Q7, valid, {1, 8, 32, 4}, 14, roi, 14), qxrtErrorInvalidResizerParam);
  EXPECT_FALSE(InUse(kRi));
  std::string log = ::testing::internal::GetCapturedStderr();
  // The run-instance id.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(FeatureMap(QXRT_MARCH_Q7, valid, aligned, 14, roi, 14, 1, 256), qxrtErrorIllegalRIID);
  // Claims the neighbouring slot directly, so the next call meets a legal id that is occupied.
  // That refusal has a code of its own, apart from the one for the illegal id 256.
  ASSERT_EQ(qxrtInternalRiInit(kRi + 1, 0x00FFFFFFFFFFFFFFull), qxrtSuccess);
  EXPECT_EQ(FeatureMap(QXRT_MARCH_Q7, valid, aligned, 14, roi, 14, 1, kRi + 1), qxrtErrorRiIsInUse);
  EXPECT_EQ(qxrtRiDestroy(kRi + 1), qxrtSuccess);
  // A first-generation feature map of three aligned channels: the warning names 4, then 38.
  EXPECT_EQ(FeatureMap(QXRT_MARCH_Q7, valid, {1, 16, 32, 3}, 14, roi, 14), qxrtErrorInvalidResizerParam);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[QXRT WARN]"), std::string::npos);
  EXPECT_NE(log.find("qxrtBilinearRoiResizeFeatureMap can only process input feature with 4 channels. But received "
                     "3-channel input. May cause undefined behavior.\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(InUse(kRi)) << "claimed before the channel check";
  EXPECT_EQ(qxrtRiDestroy(kRi), qxrtSuccess);
  // "V31": aligned w of 131088 is refused, 131072 passes on to the regions (an empty one: 42).
  ::testing::internal::CaptureStderr();
  // 131088 is the next multiple of 16 above 131072, so the size limit is what refuses it and not
  // the alignment.
  EXPECT_EQ(FeatureMap(QXRT_MARCH_V31, {1, 16, 32, 3}, {1, 16, 131088, 3}, 0, roi, 195), qxrtErrorInvalidResizerParam);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("aligned_w can not exceed 131072, but receive 131088\n"), std::string::npos) << log;
  // The march is already switched although the call was refused, so the switch comes before the
  // width check.
  EXPECT_EQ(qxrtInternalGetCurrentMarch(), QXRT_MARCH_V31);
  EXPECT_EQ(qxrtRiDestroy(kRi), qxrtSuccess);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(FeatureMap(QXRT_MARCH_V31, {1, 16, 32, 3}, {1, 16, 131072, 3}, 0, Roi(0, 0, 8, 0), 195),
            qxrtErrorInvalidRoi);
  EXPECT_TRUE(InUse(kRi)) << "left for the caller to destroy";
  EXPECT_EQ(qxrtRiDestroy(kRi), qxrtSuccess);
  // Layouts by march.
  EXPECT_EQ(FeatureMap(QXRT_MARCH_Q7A, valid, aligned, 0, roi, 14), qxrtErrorIllegalLayout);
  EXPECT_EQ(qxrtRiDestroy(kRi), qxrtSuccess);
  // The input layout 14 is accepted on this march, as FeatureMapOnQ7A shows, which leaves the
  // output layout 195 as the reason for the refusal.
  EXPECT_EQ(FeatureMap(QXRT_MARCH_Q7A, valid, aligned, 14, roi, 195), qxrtErrorIllegalLayout);
  EXPECT_EQ(qxrtRiDestroy(kRi), qxrtSuccess);

  // Image calls: the stride, the pad values and mode, keep ratio with padding.
  EXPECT_EQ(Image(QXRT_MARCH_Q7, 1928, 0, roi, false), qxrtErrorInvalidResizerParam);
  // 1928 is 120 * 16 + 8. The stride check comes before the claim, so there is nothing to destroy
  // here, unlike after the pad and keep-ratio refusals below.
  EXPECT_FALSE(InUse(kRi));
  // gtest allows one stderr capture at a time, so each capture is closed before the next one
  // opens. This one has been open since the empty-region call and also holds the text of the
  // layout refusals.
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("image h stride must be aligned to 16, but 1928\n"), std::string::npos) << log;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Image(QXRT_MARCH_Q7, 128, 2, roi, false, 256), qxrtErrorInvalidResizerParam);
  EXPECT_EQ(qxrtRiDestroy(kRi), qxrtSuccess);
  // U and V of 128 and 127 are refused on V3E. Q7A accepts different values, as
  // PadBufferOfConstantPadding does with 100 and 50.
  EXPECT_EQ(Image(QXRT_MARCH_V3E, 128, 2, roi, false, 0, 128, 127, 64, 192), qxrtErrorInvalidResizerParam);
  EXPECT_EQ(qxrtRiDestroy(kRi), qxrtSuccess);
  EXPECT_EQ(Image(QXRT_MARCH_Q7, 128, 3, roi, false), qxrtErrorInvalidResizerParam);
  EXPECT_EQ(qxrtRiDestroy(kRi), qxrtSuccess);
  EXPECT_EQ(Image(QXRT_MARCH_Q7, 128, 1, roi, true), qxrtErrorInvalidResizerParam);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("roiresize pad value overflow. 256 0 0 should be in uint8 range.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("channel UV must have the same pad value, but receive 128 and 127\n"), std::string::npos) << log;
  EXPECT_NE(log.find("roiresize pad mode 3 unsupported.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("only pad zero is supported if keep ratio is true.\n"), std::string::npos) << log;
  EXPECT_EQ(qxrtRiDestroy(kRi), qxrtSuccess);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Image(QXRT_MARCH_Q7, 128, 0, Roi(0, 0, 8, 0), false), qxrtErrorInvalidRoi);
  ::testing::internal::GetCapturedStderr();
  // This slot is left claimed at the end of the test, and TearDown destroys it.
  EXPECT_TRUE(InUse(kRi));
}

// The second generation's image resize goes through the image ROI resize generator: one record
// of its march with a stream of its own.
TEST_F(RoiResizeTest, ImageOnTheSecondGenerationWritesOneRecord) {
  // Each march is paired with an output layout it accepts, 195 for V31 and 192 for V3E. The
  // destroy at the end of each round frees kRi for the next one.
  for (const auto& [march, layout] : {std::pair{QXRT_MARCH_V31, 195u}, std::pair{QXRT_MARCH_V3E, 192u}}) {
    SCOPED_TRACE(march);
    ASSERT_EQ(Image(march, 128, 0, Roi(0, 0, 32, 32), false, 0, 0, 0, 16, layout), qxrtSuccess);
    ASSERT_EQ(count_, 1u);
    EXPECT_EQ(records_[0].march, march);
    EXPECT_GT(records_[0].instruction_length, 0u);
    EXPECT_EQ(qxrtRiDestroy(kRi), qxrtSuccess);
  }
}

// Follows one call from its arguments to the queued record, the stream and the release list. Null
// regions with a count of 0 are an error here, while the feature-map call above succeeds without
// regions. The second call takes kRi with no destroy in between, so the null refusal has to come
// before the claim.
TEST_F(RoiResizeTest, ImageWithKeepRatioOnQ7) {
  // 100 x 50 to 64 x 64: 64 x 32 in the top half of a zeroed slot.
  ASSERT_EQ(
      qxrtBilinearRoiResizeImageKeepRatio(&records_, &count_, Address(image_), Address(image_) + 128 * 64, 64, 128, 128,
                                          true, 0, nullptr, 0, 64, 64, 14, Address(output_), kRi, QXRT_MARCH_Q7, 9),
      qxrtErrorMemoryOverflow);
  const qxrt_roi_t roi = Roi(0, 0, 50, 100);
  ASSERT_EQ(
      qxrtBilinearRoiResizeImageKeepRatio(&records_, &count_, Address(image_), Address(image_) + 128 * 64, 64, 128, 128,
                                          true, 0, &roi, 1, 64, 64, 14, Address(output_), kRi, QXRT_MARCH_Q7, 9),
      qxrtSuccess);
  ASSERT_EQ(count_, 1u);
  // The run instance queues the very array handed to the caller, not a copy, so records_ must not
  // be used after the destroy.
  EXPECT_EQ(g_qxrt_run_instances[kRi].pending_funccalls, records_);
  EXPECT_EQ(g_qxrt_run_instances[kRi].pending_funccall_num, 1u);
  // The record is queued but not started, so these zeros come from the call itself. The whole slot
  // is cleared, not just the lower half that the 64 x 32 picture leaves free.
  EXPECT_EQ(std::vector<uint8_t>(output_.begin(), output_.end()), std::vector<uint8_t>(output_.size(), 0));
  const auto words = StreamOf(*records_);
  // 32 rows of 64 pixels at four bytes are 8192 bytes. The address is 0 and not that of output_,
  // because the record hands over the output base separately in register 1.
  EXPECT_EQ(Stores(words), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 32 * 64 * 4}}));
  EXPECT_EQ(words.size() % 2, 0u);
  EXPECT_EQ(Q7Letters(words).back(), 'E');
  const qxrt_funccall_t& r = *records_;
  EXPECT_EQ(r.format_word, 2u);
  EXPECT_EQ(r.march, QXRT_MARCH_Q7);
  EXPECT_EQ(r.interrupt_number, 9u);
  EXPECT_EQ(r.core_index, 0u);
  EXPECT_NE(r.q7.reg[0], 0u) << "the pad buffer";
  EXPECT_EQ(r.q7.reg[1], Address(output_));
  EXPECT_EQ(r.q7.reg[3], Address(image_));
  EXPECT_EQ(r.q7.reg[4], Address(image_) + 128 * 64);
  EXPECT_EQ(r.ri_id, static_cast<uint32_t>(kRi));
  EXPECT_EQ(r.ri_id_valid, 1u);
  EXPECT_EQ(r.fc_flag, 0u);
  // 37500u / 800 is 46 in integer arithmetic. It is a lower bound, since the rest of the stream
  // may add to the estimate.
  EXPECT_GE(r.estimated_time_us, 37500u / 800) << "the fixed block at 800 MHz";
  // The record, the pad buffer and the code are the run instance's to release.
  const QxrtReleaseList& list = g_qxrt_run_instances[kRi].ptr_to_free_at_next_segment;
  // The entries stand in a fixed order: record, pad buffer, code. The pad buffer's 32 bytes are
  // eight pixels of four bytes, and the code size is the word count times 8. A new allocation in
  // the call shows up here as a changed count.
  ASSERT_EQ(list.count, 3u);
  EXPECT_EQ(list.entries[0].address, reinterpret_cast<uintptr_t>(records_));
  EXPECT_EQ(list.entries[0].kind, kReleaseHost);
  EXPECT_EQ(list.entries[0].size, 1080u);
  EXPECT_EQ(list.entries[1].address, r.q7.reg[0]);
  EXPECT_EQ(list.entries[1].kind, kReleaseDevice);
  EXPECT_EQ(list.entries[1].size, 32u);
  EXPECT_EQ(list.entries[2].address, r.instruction_address);
  EXPECT_EQ(list.entries[2].kind, kReleasePooledCached);
  EXPECT_EQ(list.entries[2].size, r.instruction_length * 8);
  // The destroy releases them all; the fixture's end checks that every block came back.
  EXPECT_EQ(qxrtRiDestroy(kRi), qxrtSuccess);
  EXPECT_FALSE(InUse(kRi));
}

TEST_F(RoiResizeTest, PadBufferOfConstantPadding) {
  // The region begins four rows above and sixteen columns left of the image. Pad mode 2 accepts
  // that and fills the outside from the pad buffer.
  const qxrt_roi_t roi = Roi(-4, -16, 32, 48);
  ASSERT_EQ(Image(QXRT_MARCH_Q7A, 128, 2, roi, false, 200, 100, 50, 16), qxrtSuccess);
  const auto* pad = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(records_->q7.reg[0]));
  // The buffer repeats one pixel eight times, each value less 128 as a signed byte: 200 gives 72,
  // 100 gives -28, stored as 228, and 50 gives -78, stored as 178. The fourth byte stays 0.
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(pad[4 * k], 72);
    EXPECT_EQ(pad[4 * k + 1], 228);
    EXPECT_EQ(pad[4 * k + 2], 178);
    EXPECT_EQ(pad[4 * k + 3], 0);
  }
  EXPECT_EQ(records_->march, QXRT_MARCH_Q7A);
  // With pad mode 1 there is no pad buffer.
  EXPECT_EQ(qxrtRiDestroy(kRi), qxrtSuccess);
  ASSERT_EQ(Image(QXRT_MARCH_Q7A, 128, 1, Roi(0, 0, 32, 48), false, 0, 0, 0, 16), qxrtSuccess);
  EXPECT_EQ(records_->q7.reg[0], 0u);
}

TEST_F(RoiResizeTest, FeatureMapOnQ7A) {
  const qxrt_nhwc_t valid{1, 16, 32, 3};
  const qxrt_nhwc_t aligned{1, 16, 32, 4};
  ASSERT_EQ(FeatureMap(QXRT_MARCH_Q7A, valid, aligned, 14, Roi(0, 0, 8, 8), 14), qxrtSuccess);
  const auto words = StreamOf(*records_);
  // There is one letter for each word, so positions in the string are also indexes into words.
  // Q7A's fixed block takes the first 20, and the twelve letters after it bring the stream to 32.
  const std::string letters = Q7Letters(words);
  // Fixed block, load, resize, store, and the Return that makes the count even.
  EXPECT_EQ(letters.substr(20), "ALCFSOZCATCE");
  // The load takes its base from register 3, where the record holds the feature address checked
  // further down.
  EXPECT_EQ(words[20].fields[kDdrReg], 3u);
  EXPECT_EQ(words[21].fields[kLoadLineBytes], 2u) << "32 bytes in 16-byte units";
  // A full source row is 32 pixels of four bytes, so 128 bytes or 8 units of 16. The line above is
  // just the region's part of it: 8 pixels, 32 bytes.
  EXPECT_EQ(words[21].fields[kLoadDdrStride], 8u);
  const auto runs = Q7Resizes(words);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].out.slice_id, 2u);
  EXPECT_EQ(runs[0].in_shape.width, 8u);
  EXPECT_EQ(runs[0].in_shape.height, 8u);
  EXPECT_EQ(runs[0].out_shape.width, 16u);
  EXPECT_EQ(runs[0].out_shape.row_pitch, 2u);
  // The step maps the first and last output columns to the first and last source columns, in 1/256
  // pixel: (8 - 1) * 256 / (16 - 1) = 119, rounded down.
  EXPECT_EQ(runs[0].step_w, 7u * 256 / 15);
  EXPECT_EQ(Stores(words), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 16 * 16 * 4}}));
  EXPECT_EQ(records_->q7.reg[0], 0u);
  EXPECT_EQ(records_->q7.reg[3], Address(feature_));
  EXPECT_EQ(records_->interrupt_number, 7u);
  EXPECT_EQ(qxrtInternalGetCurrentMarch(), QXRT_MARCH_Q7A);
}

// Calls the record filler directly, without a run instance or a stream. The addresses all differ,
// so a value put into the wrong register is noticed.
TEST(RoiResizeRecordTest, RecordsOfEachGeneration) {
  QxrtResizeRecordInput in{};
  in.code_address = 0x1000;
  in.word_count = 40;
  // Chosen to divide evenly at each clock rate: 1200000 cycles are 1500 us at 800 cycles per us,
  // 1200 at 1000 and 2000 at 600.
  in.cycles = 1200000;
  in.interrupt_number = 3;
  in.ri_id = 5;
  in.output = 0x2000;
  in.source = 0x3000;
  in.uv = 0x4000;
  in.pad_buffer = 0x5000;
  in.image_stride = 1936;
  in.feature_row_bytes = 96;
  // An empty reg_type marks a first-generation row, where six registers are compared; the other
  // rows compare twelve registers and their types.
  struct Case {
    uint32_t march;
    bool image, nv12;
    uint32_t estimate;
    std::vector<uint64_t> reg;
    std::vector<int32_t> reg_type;
  };
  const std::vector<int32_t> unused(12, 255);
  // Strides appear in units of 16 bytes: 1936 / 16 = 121 and 96 / 16 = 6. With nv12 the stride is
  // written twice and the UV address is filled in; without it both places stay 0. The pad buffer
  // appears for the Q7 image but not for the Q7A feature map, although the input carries one each
  // time. Type 256 goes with the addresses, and 255 with registers left at 0.
  const std::vector<Case> cases = {
      {QXRT_MARCH_Q7, true, true, 1500, {0x5000, 0x2000, 0, 0x3000, 0x4000, 0}, {}},
      {QXRT_MARCH_Q7A, false, false, 1200, {0, 0x2000, 0, 0x3000, 0, 0}, {}},
      {QXRT_MARCH_V31,
       false,
       false,
       2000,
       {0, 0x2000, 0, 0x3000, 0, 6, 0, 0, 0, 0, 0, 0},
       {259, 256, 257, 256, 255, 259, 255, 255, 255, 255, 255, 255}},
      {QXRT_MARCH_V3E,
       true,
       true,
       2000,
       {0, 0x2000, 0, 0x3000, 0x4000, 121, 121, 0, 0, 0, 0, 0},
       {255, 256, 255, 256, 256, 259, 259, 255, 255, 255, 255, 255}},
      {QXRT_MARCH_V3S,
       true,
       false,
       2000,
       {0, 0x2000, 0, 0x3000, 0, 121, 0, 0, 0, 0, 0, 0},
       {255, 256, 255, 256, 255, 259, 255, 255, 255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    qxrt_funccall_t record;
    // Registers the filler does not write must compare as 0, so the record is cleared before each
    // round.
    std::memset(&record, 0, sizeof(record));
    in.march = c.march;
    in.image = c.image;
    in.nv12 = c.nv12;
    qxrtInternalFillResizeRecord(&record, in);
    EXPECT_EQ(record.format_word, 2u);
    EXPECT_EQ(record.march, c.march);
    EXPECT_EQ(record.instruction_address, 0x1000u);
    EXPECT_EQ(record.instruction_length, 40u);
    EXPECT_EQ(record.interrupt_number, 3u);
    EXPECT_EQ(record.estimated_time_us, c.estimate) << c.march;
    EXPECT_EQ(record.ri_id, 5u);
    EXPECT_EQ(record.ri_id_valid, 1u);
    if (c.reg_type.empty()) {
      EXPECT_EQ(std::vector<uint64_t>(record.q7.reg, record.q7.reg + 6), c.reg) << c.march;
    } else {
      EXPECT_EQ(std::vector<uint64_t>(record.reg, record.reg + 12), c.reg) << c.march;
      EXPECT_EQ(std::vector<int32_t>(record.reg_type, record.reg_type + 12), c.reg_type) << c.march;
    }
  }
}

TEST(RoiResizeRecordTest, KeepRatioSizes) {
  struct Case {
    uint32_t roi_w, roi_h, shift, dest_w, dest_h, want_w, want_h;
  };
  // The side that needs the stronger reduction sets the scale for both. 100 x 50 into 64 x 64 is
  // limited by its width and gives 64 x 32; 64 x 64 into 32 x 16 is limited by the height and
  // gives 16 x 16. Shifts of 8 and 16 agree on the same input.
  for (const Case& c : {Case{100, 50, 8, 64, 64, 64, 32}, Case{50, 100, 8, 64, 64, 32, 64},
                        Case{100, 50, 16, 64, 64, 64, 32}, Case{64, 64, 8, 32, 16, 16, 16}}) {
    // The size arguments work both ways: the slot size goes in and the fitted size comes out, so
    // they are set anew for each case.
    uint32_t w = c.dest_w;
    uint32_t h = c.dest_h;
    qxrtInternalKeepRatioSize(c.roi_w, c.roi_h, c.shift, &w, &h);
    EXPECT_EQ(w, c.want_w) << c.roi_w << "x" << c.roi_h;
    EXPECT_EQ(h, c.want_h) << c.roi_w << "x" << c.roi_h;
  }
}

// Runs the stream generators on a bare word buffer, with no record and no run instance, so the
// tests see the words and the status alone.
class Q7ResizeStreamTest : public WordBufferTest {
 protected:
  int32_t FeatureRoi(const qxrt_roi_t& roi, uint32_t dest_w, uint32_t dest_h, qxrt_nhwc_t valid, qxrt_nhwc_t aligned,
                     uint64_t* cycles) {
    return qxrt_internal_genRoiResizeInstForOneRoiQ7Q7A(&buffer_, QXRT_MARCH_Q7, valid, aligned, roi, dest_w, dest_h,
                                                        dest_w, 14, 0, cycles);
  }
};

TEST_F(Q7ResizeStreamTest, FixedBlockAndStreamEnd) {
  // Starts at 5 to show that the fixed block adds its cost to the count rather than setting it.
  uint64_t cycles = 5;
  ASSERT_EQ(qxrtInternalEmitFixedBlock(&buffer_, &cycles, QXRT_MARCH_Q7A), qxrtSuccess);
  EXPECT_EQ(buffer_.count, 20u);
  EXPECT_EQ(cycles, 5u + 47500);
  EXPECT_EQ(static_cast<const uint64_t*>(buffer_.data)[1], 0x18078000000001fcu);
  ASSERT_EQ(qxrtInternalEmitFixedBlock(&buffer_, &cycles, QXRT_MARCH_V3E), qxrtSuccess);
  // V3E's block has 18 words after Q7A's 20. An unknown march then fails without appending
  // anything, so the count stays at 38.
  EXPECT_EQ(buffer_.count, 38u);
  EXPECT_EQ(cycles, 5u + 47500) << "no cycles on the second generation";
  EXPECT_EQ(qxrtInternalEmitFixedBlock(&buffer_, &cycles, 0x123456), qxrtErrorFunctionNotImplemented);
  EXPECT_EQ(buffer_.count, 38u);
  // An even count gets a Nop and a Return, an odd one the Return alone.
  ASSERT_EQ(qxrtInternalFinishQ7Q7AInst(&buffer_, true), qxrtSuccess);
  const auto* words = static_cast<const uint64_t*>(buffer_.data);
  EXPECT_EQ(buffer_.count, 40u);
  EXPECT_EQ(words[38], 0u);
  EXPECT_EQ(words[39], 0x2400000000000000u);
  // Dropping the last word makes the count odd again, so a single Return has to fill place 39 and
  // bring it back to 40.
  buffer_.count = 39;
  ASSERT_EQ(qxrtInternalFinishQ7Q7AInst(&buffer_, false), qxrtSuccess);
  EXPECT_EQ(buffer_.count, 40u);
  EXPECT_EQ(static_cast<const uint64_t*>(buffer_.data)[39], 0x2400000000000000u);
}

TEST_F(Q7ResizeStreamTest, ScaleLimits) {
  const qxrt_nhwc_t valid{1, 600, 64, 3};
  const qxrt_nhwc_t aligned{1, 600, 64, 4};
  struct Case {
    int32_t rows;
    uint32_t dest_h;
    int32_t status;
  };
  ::testing::internal::CaptureStderr();
  // The limits are inclusive, and the scale is taken between the end rows. 371 rows to 3 give 370
  // / 2 = 185 and pass; 372 give 371 / 2 = 185.5 and fail, so the comparison must not drop the
  // fraction. Upwards, 2 rows to 257 give 256 / 1 and pass, and 258 give 257 and fail.
  for (const Case& c : {Case{371, 3, qxrtSuccess}, Case{372, 3, qxrtErrorInvalidResizerParam},
                        Case{2, 258, qxrtErrorInvalidResizerParam}, Case{2, 257, qxrtSuccess}}) {
    uint64_t cycles = 0;
    EXPECT_EQ(FeatureRoi(Roi(0, 0, c.rows, 8), 8, c.dest_h, valid, aligned, &cycles), c.status)
        << c.rows << " to " << c.dest_h;
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find("resize scale in H direction invalid. y_max = 371, y_min = 0, dst = 3,  (371 - 0) / (3 - 1) > 185\n"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find("resize scale in H direction invalid. y_max = 1, y_min = 0, dst = 258,  (258 - 1) / (1 - 0) > 256\n"),
      std::string::npos)
      << log;
  // A ROI outside the aligned shape.
  ScopedLogLevel level(1);
  ::testing::internal::CaptureStdout();
  uint64_t cycles = 0;
  // Columns 60 .. 67 run past the aligned width of 64. This message goes to stdout, unlike the
  // scale messages above, which is why the other stream is captured.
  EXPECT_EQ(FeatureRoi(Roi(0, 60, 8, 8), 8, 8, valid, aligned, &cycles), qxrtErrorInvalidRoi);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "Encounter INVALID ROI (60, 0, 67, 7), can not generate roiresize  instruction for this ROI!.\n"),
            std::string::npos);
}

TEST_F(Q7ResizeStreamTest, RoiClippedAtTheRightEdge) {
  uint64_t cycles = 0;
  // Columns 24 .. 31 of a feature 28 pixels wide (aligned 32): the last source column is 27 and
  // the output tile lies one output row (16 / 8 blocks) further in SRAM.
  ASSERT_EQ(FeatureRoi(Roi(0, 24, 4, 8), 16, 4, {1, 4, 28, 3}, {1, 4, 32, 4}, &cycles), qxrtSuccess);
  const auto words = DecodeQ7Stream(buffer_, false);
  const auto runs = Q7Resizes(words);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].out.slice_offset, 2u);
  EXPECT_EQ(runs[0].in_shape.width, 4u) << "columns 24 .. 27";
  // The generator for one region adds no Return; its last word is the store's check, and the store
  // is the word before it. The store has to read from the same offset the resize writes to.
  ASSERT_EQ(words.back().kind, kQ7Check);
  EXPECT_EQ(words[words.size() - 2].fields[kStoreSramOffset], 2u);
}

TEST_F(Q7ResizeStreamTest, WideImageRoisAreCutIntoChunks) {
  // Set to 7 so that the 0 expected after the successful call is known to have been written.
  uint32_t flag = 7;
  uint64_t cycles = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrt_internal_genMimicResizerInstQ7Q7A(&buffer_, &flag, 8, 1024, 1024, 0, 0, 1023, 3, 8193, 2, 14, 0, 1,
                                                   false, 8193, true, &cycles),
            qxrtErrorInvalidResizerParam);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("dest w can not exceed 8192 when using pad nearest.\n"),
            std::string::npos);
  ASSERT_EQ(qxrt_internal_genMimicResizerInstQ7Q7A(&buffer_, &flag, 8, 1024, 1024, 0, 0, 1023, 3, 8192, 2, 14, 0, 1,
                                                   false, 8192, true, &cycles),
            qxrtSuccess);
  EXPECT_EQ(flag, 0u);
  const auto stores = Stores(DecodeQ7Stream(buffer_, true));
  // 8192 is the widest output accepted here, and 4080 + 4080 + 32 makes it up.
  ASSERT_EQ(stores.size(), 3u) << "4080, 4080 and 32 columns";
  EXPECT_EQ(stores[0].first, 0u);
  // Eight pixels of four bytes take 32 bytes, so the second chunk starts 4080 / 8 * 32 = 16320
  // bytes into the row and the third at 32640. The last chunk stores 2 rows * 32 columns * 4 bytes
  // = 256 bytes.
  EXPECT_EQ(stores[1].first, 4080u / 8 * 32);
  EXPECT_EQ(stores[2].first, 2u * 4080 / 8 * 32);
  EXPECT_EQ(stores[2].second, 2u * 32 * 4);
}

TEST_F(Q7ResizeStreamTest, ShortInputFetchAndOddStartRow) {
  uint32_t flag = 0;
  uint64_t cycles = 0;
  // Columns 7 .. 18 of an image 16 wide at scale 1 on "Q7A": the input ends at column 15, so 9 of
  // the 12 output columns lie inside it with a start phase of 7 pixels. The resize writes n + 4 =
  // 13 columns and a fetch takes the 12 of the tile, on the resize's output place. Rows 1 .. 4:
  // the load begins at row 0, so the resize input starts one loaded row (2 blocks) down.
  ASSERT_EQ(qxrt_internal_genMimicResizerInstQ7Q7A_imp(&buffer_, &flag, 8, 16, 16, 7, 1, 18, 4, 12, 4, 14, 0, 0, false,
                                                       12, true, &cycles),
            qxrtSuccess);
  const auto words = DecodeQ7Stream(buffer_, true);
  const std::string letters = Q7Letters(words);
  const size_t fetch = letters.find("FGXC");
  // The position found here is used as an index into words, so the test has to stop if the fetch
  // group is absent.
  ASSERT_NE(fetch, std::string::npos) << letters;
  const auto runs = Q7Resizes(words);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].out_shape.width, 13u);
  EXPECT_EQ(runs[0].in.slice_offset, 2u) << "one loaded row of 16 pixels down";
  EXPECT_EQ(runs[0].in_shape.height, 5u) << "6 loaded rows less the first";
  EXPECT_EQ(runs[0].in_shape.width, 16u);
  // The start phase is in 1/256 pixel: 7 * 256 = 1792.
  EXPECT_EQ(runs[0].x_frac, 1792u);
  // The clipped ROI's output lies one output row further: (12 + 4 rounded up to 8) / 8 blocks.
  EXPECT_EQ(runs[0].out.slice_offset, 2u);
  const auto& address = words[fetch].fields;
  // The fetch reads and writes the same place, so the store that follows needs no other address.
  EXPECT_EQ(address[kInSliceId], runs[0].out.slice_id);
  EXPECT_EQ(address[kInSliceOffset], runs[0].out.slice_offset);
  EXPECT_EQ(address[kOutSliceOffset], runs[0].out.slice_offset);
  // The fetch sizes are stored less one: 12 columns as 11 and 4 rows as 3.
  EXPECT_EQ(words[fetch + 1].fields[kRoiWidthM1], 11u);
  EXPECT_EQ(words[fetch + 1].fields[kRoiHeightM1], 3u);
}

}  // namespace
}  // namespace qxdk
