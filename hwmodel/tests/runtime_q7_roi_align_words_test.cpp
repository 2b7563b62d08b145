// The words the runtime writes at run time for one RoiAlign ROI on the first generation, read back
// by the compiler's instruction classes: every word decodes to the class of its kind, encodes to
// itself again, and every field the runtime wrote stands in a field of the same bits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/report.h"
#include "isa/q7/q7_decoding.h"
#include "runtime/base/growable_array.h"
#include "runtime/resize/q7_runtime_insts.h"
#include "runtime/resize/roi_align_gen_q7.h"

namespace qxdk {
namespace {

class RuntimeQ7RoiAlignWordsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qxrtInternalVectorInit(&buffer_, 8, 0), 0); }
  void TearDown() override { qxrtInternalArrayRelease(&buffer_); }

  // Every word of the buffer against the compiler's class of its kind; the names in order.
  std::string Agree(bool is_q7a) {
    std::string names;
    for (uint32_t i = 0; i < buffer_.count; ++i) {
      uint8_t bytes[8];
      std::memcpy(bytes, static_cast<const uint8_t*>(buffer_.data) + 8 * i, 8);
      uint64_t word = 0;
      std::memcpy(&word, bytes, 8);
      std::unique_ptr<isa::Q7FamilyBInst> inst;
      try {
        if (is_q7a) {
          inst = isa::DecodeQ7AInst(bytes);
        } else {
          inst = isa::DecodeQ7Inst(bytes);
        }
      } catch (const UserError& error) {
        ADD_FAILURE() << "word " << i << ": " << error.what();
        continue;
      }
      EXPECT_EQ(inst->EncodeWord(), word) << "word " << i << " " << inst->GetName();
      uint32_t kind = kQ7KindCount;
      for (uint32_t k = 0; k < kQ7KindCount; ++k) {
        if (Q7KindOpcode(k) == inst->GetOpcode()) kind = k;
      }
      if (kind == kQ7KindCount) {
        ADD_FAILURE() << "word " << i << " " << inst->GetName() << " is no kind of the runtime";
        continue;
      }
      for (uint32_t f = 0; f < Q7KindFieldCount(kind); ++f) {
        const QxrtQ7FieldPlace place = Q7FieldPlace(kind, f, is_q7a);
        const uint32_t value = static_cast<uint32_t>((word >> place.first_bit) & Q7FieldMax(kind, f, is_q7a));
        bool found = false;
        for (const isa::Q7Field& field : inst->GetFields()) {
          // The widths may differ (the runtime's wait flag of the resizer is 2 bits wide, the
          // compiler's 1) as long as the value written fits the compiler's.
          if (field.first_bit == place.first_bit) {
            found = true;
            EXPECT_LE(value, field.Max()) << "word " << i << " field " << field.name;
            EXPECT_EQ(inst->GetFieldValue(field.index), value) << "word " << i << " field " << field.name;
          }
        }
        // A field of the runtime that is always 0 may lie in bits the compiler's class leaves out.
        EXPECT_TRUE(found || value == 0) << "word " << i << " " << inst->GetName() << " runtime field " << f;
      }
      names += inst->GetName() + " ";
    }
    buffer_.count = 0;
    return names;
  }

  ScopedUserErrorsAsExceptions errors_as_exceptions_;
  qxrt_vector_t buffer_{};
};

TEST_F(RuntimeQ7RoiAlignWordsTest, BothGeneratorsOnBothChips) {
  uint64_t cycles = 0;
  for (const bool q7a : {false, true}) {
    SCOPED_TRACE(q7a ? "Q7A" : "Q7");
    // A 4 x 4 box at stride 8 pooled once to 2 x 2: load, resize, pooling, store.
    ASSERT_EQ(qxrt_internal_genRoiAlignInstForOneRoiQ7Q7A(&buffer_, 64, 32, 192, 160, 0, 1, 0, 8, 8, 1, 7, 3, 0x1000,
                                                          {1, 16, 32, 4}, {1, 16, 32, 4}, 14, 1, 0x40, {1, 2, 2, 4},
                                                          {1, 2, 8, 4}, 14, q7a, &cycles),
              0);
    const std::string align = Agree(q7a);
    EXPECT_NE(align.find("m "), std::string::npos) << align;
    // A short input on "Q7A": the resize is widened and a fetch of the ROI cuts it back.
    ASSERT_EQ(qxrt_internal_genFPNRoiResizeForOneRoiQ7Q7A(&buffer_, 1280, 0, 2048, 1024, 7, 3, 0, {1, 8, 12, 4},
                                                          {1, 8, 16, 4}, 14, 1, 0, {1, 4, 8, 4}, {1, 4, 8, 4}, 14, q7a,
                                                          &cycles, 1),
              0);
    const std::string fpn = Agree(q7a);
    EXPECT_EQ(fpn.find("k ") != std::string::npos, q7a) << fpn;
  }
}

}  // namespace
}  // namespace qxdk
