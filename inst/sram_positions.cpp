// SRAM positions of tensor coordinates: a tensor's first position advanced, block by block in the
// order of its layout, through its SRAM range.
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>

#include "common/report.h"
#include "common/sram_range.h"
#include "inst/sram_regions.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

// The checks every form makes before walking: a query on a tensor that allocation has not placed
// is reported here rather than answered with a wrong position.
void CheckPlacement(const Tensor& tensor, const MarchConfig& march) {
  const SramRange& range = tensor.sram_range;
  if (!range.IsValid(&march)) QXDK_INTERNAL_ERROR("Tensor ", tensor.name, "'s sram range is invalid.");
  if (range.slice_width != TensorBlockUnits(tensor, march)) {
    QXDK_INTERNAL_ERROR("Tensor ", tensor.name, "'s sram group width is incorrect.");
  }
  if (!tensor.sram_position.IsValid(&march))
    QXDK_INTERNAL_ERROR("Tensor ", tensor.name, "'s sram position is invalid.");
  if (!tensor.sram_position.IsInSramRange(range)) {
    QXDK_INTERNAL_ERROR("Tensor ", tensor.name, "'s sram start position is out of tensor's sram range.");
  }
}

// The blocks of `local` along each axis when every side of `block` is a power of two and `local`
// a multiple of it, as they almost always are: a mask and an arithmetic shift give the quotients
// of the exact division. False for any other block or coordinate, which the division answers.
bool BlocksByShifts(const T4<int32_t>& local, const T4<uint32_t>& block, T4<int32_t>& blocks) {
  const std::array<int32_t, 4> coords{local.n, local.h, local.w, local.c};
  const std::array<uint32_t, 4> sides{block.n, block.h, block.w, block.c};
  std::array<int32_t, 4> quotients{};
  for (size_t d = 0; d < 4; ++d) {
    const uint32_t side = sides[d];
    // A mask rather than std::has_single_bit, which counts the bits through a library call where
    // the build targets no processor with a bit-count instruction.
    if (side == 0 || (side & (side - 1)) != 0) return false;
    if ((static_cast<uint32_t>(coords[d]) & (side - 1)) != 0) return false;
    quotients[d] = coords[d] >> std::countr_zero(side);
  }
  blocks = T4<int32_t>(quotients[0], quotients[1], quotients[2], quotients[3]);
  return true;
}

// The position of `local` from the tensor's first position, with the tensor's layout block and
// SRAM byte steps.
SramPosition PositionWithSteps(const Tensor& tensor, const MarchConfig& march, const T4<int32_t>& local,
                               const T4<uint32_t>& block, const T4<uint32_t>& steps, int32_t* wrap_count) {
  T4<int32_t> blocks;
  if (!BlocksByShifts(local, block, blocks)) {
    const T4<int32_t> remainder = local % block;
    if (!(remainder == T4<int32_t>(0, 0, 0, 0))) {
      QXDK_INTERNAL_ERROR("getting SRAM position of coord ", local.ToString(true), ", should be aligned to ",
                          block.ToShapeString());
    }
    blocks = local / block;
  }
  // Unsigned 32-bit products; the sum is range-guarded.
  const T4<uint32_t> rows = T4<uint32_t>(static_cast<uint32_t>(blocks.n), static_cast<uint32_t>(blocks.h),
                                         static_cast<uint32_t>(blocks.w), static_cast<uint32_t>(blocks.c)) *
                            steps;
  uint32_t offset = rows.reduceAdd();
  // Advance takes a signed offset: a walk longer than its positive range goes in pieces, which
  // gives the same position and the same number of wraps.
  SramPosition position = tensor.sram_position;
  constexpr uint32_t kLongestStep = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  while (offset > kLongestStep) {
    position = position.Advance(&march, static_cast<int32_t>(kLongestStep), tensor.sram_range, wrap_count);
    offset -= kLongestStep;
  }
  return position.Advance(&march, static_cast<int32_t>(offset), tensor.sram_range, wrap_count);
}

SramPosition PositionOfLocalCoord(const Tensor& tensor, const MarchConfig& march, const T4<int32_t>& local,
                                  int32_t* wrap_count) {
  const T4<uint32_t> block = tensor.GetAlignmentDim();
  return PositionWithSteps(tensor, march, local, block, tensor.GetSramByteSteps(march), wrap_count);
}

thread_local const SramPlacementScope* active_placement_scope = nullptr;
std::atomic<bool> placement_cross_check{false};
std::atomic<uint64_t> placement_cross_checks{0};

}  // namespace

SramPosition Tensor::GetSramPositionOfRootCoord(const MarchConfig& march, const T4<int32_t>& coord) const {
  return GetSramPositionOfCoordEx(march, coord, true);
}

SramPosition Tensor::GetSramPositionOfCoordEx(const MarchConfig& march, const T4<int32_t>& coord,
                                              bool in_root_space) const {
  CheckPlacement(*this, march);
  return PositionOfLocalCoord(*this, march, in_root_space ? coord - root_offset : coord, nullptr);
}

// ---- A checked placement ----

SramPlacementScope::SramPlacementScope(const Tensor& t, const MarchConfig& m)
    : tensor((CheckPlacement(t, m), &t)),
      march(&m),
      block(t.GetAlignmentDim()),
      steps(t.GetSramByteSteps(m)),
      outer_(active_placement_scope) {
  active_placement_scope = this;
}

SramPlacementScope::~SramPlacementScope() { active_placement_scope = outer_; }

void SetSramPlacementScopeCrossCheck(bool on) { placement_cross_check.store(on, std::memory_order_relaxed); }

uint64_t SramPlacementScopeCrossChecks() { return placement_cross_checks.load(std::memory_order_relaxed); }

SramPosition GetSramPositionOfCoord(const Tensor& tensor, const MarchConfig& march, const T4<uint32_t>& coord,
                                    int32_t* wrap_count) {
  if (wrap_count != nullptr) *wrap_count = 0;
  const T4<int32_t> local = T4<int32_t>::FromUint64(coord.n, coord.h, coord.w, coord.c);
  const SramPlacementScope* known = active_placement_scope;
  if (known == nullptr || known->tensor != &tensor || known->march != &march) {
    CheckPlacement(tensor, march);
    return PositionOfLocalCoord(tensor, march, local, wrap_count);
  }
  const SramPosition position = PositionWithSteps(tensor, march, local, known->block, known->steps, wrap_count);
  if (placement_cross_check.load(std::memory_order_relaxed)) {
    CheckPlacement(tensor, march);
    int32_t wraps = 0;
    const SramPosition walked = PositionOfLocalCoord(tensor, march, local, &wraps);
    if (!(walked == position) || (wrap_count != nullptr && wraps != *wrap_count)) {
      QXDK_INTERNAL_ERROR("the SRAM position of ", coord.ToShapeString(), " in ", tensor.GetDescription(),
                          " from its checked placement differs from the one worked out again");
    }
    placement_cross_checks.fetch_add(1, std::memory_order_relaxed);
  }
  return position;
}

}  // namespace qxdk
