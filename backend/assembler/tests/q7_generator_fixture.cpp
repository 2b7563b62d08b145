// The shared builders and checks of the first-generation generator tests.
#include "backend/assembler/tests/q7_generator_fixture.h"

#include <gtest/gtest.h>

#include "common/layout_helpers.h"

namespace qxdk::testing {

// Each configuration is built once, on first use, and lives until the program ends, so callers may
// keep the reference or its address.
const Q7Q7AConfig& Q7March(bool second_revision) {
  static const Q7Q7AConfig kQ7(false);
  static const Q7Q7AConfig kQ7A(true);
  return second_revision ? kQ7A : kQ7;
}

std::shared_ptr<Tensor> MakePlacedTensor(const Q7Q7AConfig& march, const TensorPlan& plan) {
  std::shared_ptr<Tensor> t = Tensor::Create(plan.name, plan.kind, plan.element_type);
  t->SetDimVectorMapper({0, 1, 2, 3});
  t->SetRealDim(plan.dims);
  TensorAttributes& a = *t->attributes;
  a.layout = plan.layout;
  const T4<uint32_t> block = GetLayoutBlockShape(plan.layout);
  const T4<uint32_t> alignment = plan.min_alignment == T4<uint32_t>(0, 0, 0, 0) ? block : plan.min_alignment;
  a.min_sram_layout_alignment = alignment;
  a.min_loadstore_alignment = alignment;
  // The default rounds to the layout block, not to `min_alignment`; a plan that raises the latter
  // must set `aligned` itself if it wants wider rows.
  const T4<uint32_t> aligned = plan.aligned == T4<uint32_t>(0, 0, 0, 0) ? plan.dims.AlignCeil(block) : plan.aligned;
  t->SetAlignedDim(aligned);
  t->SetDdrDim(aligned);
  if (plan.placed) {
    const uint32_t width = plan.slice_width != 0 ? plan.slice_width : TensorBlockUnits(*t, march);
    // By default the range runs to the end of its slice group: start row 5 leaves `slice_height -
    // 5` rows. The subtraction is unsigned, so `start_row` must not exceed `slice_height`.
    const uint32_t rows = plan.rows != 0 ? plan.rows : march.slice_height - plan.start_row;
    t->sram_range = SramRange(width, march.slice_height, plan.first_slice, plan.start_row, rows);
    t->sram_range.circular = plan.circular ? 1 : 0;
    // A negative `x` also discards `y`: first slice 16 and start row 5 give position (16, 5).
    t->sram_position = plan.x < 0
                           ? SramPosition(static_cast<int32_t>(plan.first_slice), static_cast<int32_t>(plan.start_row))
                           : SramPosition(plan.x, plan.y);
  }
  return t;
}

std::shared_ptr<Tensor> MakePlacedView(const Q7Q7AConfig& march, const std::shared_ptr<Tensor>& root, const Roi& roi) {
  std::shared_ptr<Tensor> view = root->CreateChild(roi);
  // The range is copied, so a later change to the root's range does not reach the view.
  view->sram_range = root->sram_range;
  view->sram_position = root->GetSramPositionOfCoordEx(march, roi.coord, true);
  return view;
}

uint32_t Field(const std::shared_ptr<BInst>& inst, size_t index) {
  const auto* q7 = dynamic_cast<const isa::Q7FamilyBInst*>(inst.get());
  // The check is non-fatal because ASSERT macros need a void function; the all-ones value returned
  // below avoids dereferencing null.
  EXPECT_NE(q7, nullptr);
  return q7 == nullptr ? 0xFFFFFFFFu : q7->GetFieldValue(index);
}

std::vector<uint32_t> Opcodes(const BInstList& insts) {
  std::vector<uint32_t> opcodes;
  for (const auto& inst : insts) opcodes.push_back(inst->GetOpcode());
  return opcodes;
}

// An empty list passes, and a failed ASSERT leaves only this function, so callers that index the
// list check its size or opcodes themselves.
void ExpectComplete(const BInstList& insts, bool second_revision) {
  for (size_t i = 0; i < insts.size(); ++i) {
    const auto* q7 = dynamic_cast<const isa::Q7FamilyBInst*>(insts[i].get());
    ASSERT_NE(q7, nullptr) << "instruction " << i;
    EXPECT_EQ(q7->IsSecondRevision(), second_revision) << "instruction " << i;
    EXPECT_TRUE(q7->AllFieldsAreSet()) << "instruction " << i << " opcode " << q7->GetOpcode();
    uint8_t bytes[8] = {};
    q7->Encode(bytes);
    uint64_t word = 0;
    // Byte `b` supplies bits `8b` to `8b + 7`, so the encoding must be little-endian whatever the
    // host's byte order.
    for (int b = 0; b < 8; ++b) word |= uint64_t{bytes[b]} << (8 * b);
    EXPECT_EQ(word, q7->EncodeWord()) << "instruction " << i;
    // Nothing is masked off after the shift, so the opcode must be the topmost field of the word.
    EXPECT_EQ(word >> isa::kQ7OpcodeShift, q7->GetOpcode()) << "instruction " << i;
  }
}

// Field values are not compared, since they may differ in units: a 96-byte line stride is 96 on Q7
// and 6 on Q7A.
void ExpectTwins(const BInstList& q7, const BInstList& q7a) {
  ExpectComplete(q7, false);
  ExpectComplete(q7a, true);
  EXPECT_EQ(Opcodes(q7), Opcodes(q7a));
}

}  // namespace qxdk::testing
