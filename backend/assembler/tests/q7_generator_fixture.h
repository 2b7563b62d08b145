// What the first-generation generator tests share: both chips' configurations, one builder of
// placed tensors (layout, dims, SRAM range and position, DDR place, model role), the register
// table of a transfer, and the checks every generated list must pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/assembler/q7_generators.h"
#include "common/t4.h"
#include "inst/tensor.h"
#include "isa/q7/q7_instructions.h"
#include "march/q7q7a_config.h"

namespace qxdk::testing {

/// The configuration of one chip: Q7 (first) or Q7A (second revision).
const Q7Q7AConfig& Q7March(bool second_revision);

/// How to build one placed tensor.
struct TensorPlan {
  std::string name = "t";
  int32_t kind = kTensorFeature;
  uint32_t element_type = ELEMENT_TYPE_INT8;
  uint32_t layout = LAYOUT_NHCW_8W4C;
  T4<uint32_t> dims{1, 8, 16, 8};
  /// Aligned dims; zero: the real dims rounded up to the layout block.
  T4<uint32_t> aligned{0, 0, 0, 0};
  /// Minimum alignment; zero: the layout block.
  T4<uint32_t> min_alignment{0, 0, 0, 0};
  /// The SRAM range: its first slice, its first row, its size in rows (0: one whole slice
  /// group) and the slice-group width (0: the tensor's block units).
  uint32_t first_slice = 0;
  uint32_t start_row = 0;
  uint32_t rows = 0;
  uint32_t slice_width = 0;
  /// A ring buffer (walks past its last row continue at its first).
  bool circular = false;
  /// The tensor's own SRAM position; x < 0: the range's first row.
  int32_t x = -1;
  int32_t y = 0;
  bool placed = true;
};

/// A root tensor built from `plan` for the configuration `march`.
std::shared_ptr<Tensor> MakePlacedTensor(const Q7Q7AConfig& march, const TensorPlan& plan);

/// A view of `root` at `roi` placed like the root (same range) at the position of its first
/// block.
std::shared_ptr<Tensor> MakePlacedView(const Q7Q7AConfig& march, const std::shared_ptr<Tensor>& root, const Roi& roi);

/// The named field of a generated instruction, by index.
uint32_t Field(const std::shared_ptr<BInst>& inst, size_t index);

/// The opcode of each instruction.
std::vector<uint32_t> Opcodes(const BInstList& insts);

/// Every instruction is of the chip's family, has all its fields set and encodes into its
/// 8-byte word.
void ExpectComplete(const BInstList& insts, bool second_revision);

/// The same lists from both chips: equal lengths, and kind by kind the same opcodes.
void ExpectTwins(const BInstList& q7, const BInstList& q7a);

}  // namespace qxdk::testing
