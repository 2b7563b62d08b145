// The pooling transform chain and the cost-based choice of the second generation between a max
// pooling and the instructions the chain lowers it into.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "inst/inst.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// One pooling rewrite: the instructions that replace the pooling, in execution order (the
/// pooling alone keeps it, an empty list removes it). It may count changes on the pass manager.
using PoolingTransform =
    std::function<std::vector<std::shared_ptr<Inst>>(PassManager& pm, const std::shared_ptr<Inst>& pooling)>;
/// A rewrite over the pass manager's whole instruction list.
using PoolingGraphStep = std::function<void(PassManager& pm)>;

/// The rewrites the pooling passes reach: the four transforms of the chain, in chain order, and
/// the two whole-graph steps of the second generation. The defaults are the lowering passes' own.
struct PoolingCallbacks {
  PoolingTransform lower_one_wide;
  PoolingTransform legalize_padding;
  PoolingTransform reduce_large_stride;
  PoolingTransform lower_to_native;
  PoolingGraphStep peel_padding_outputs;
  PoolingGraphStep decompose_int16_max;

  /// The lowering passes' rewrites.
  static PoolingCallbacks Default();
};

/// The rewrites in use.
const PoolingCallbacks& GetPoolingCallbacks();
/// Puts `callbacks` in use and returns the ones it replaces. Not for use while passes run.
PoolingCallbacks SetPoolingCallbacks(PoolingCallbacks callbacks);

/// Replaces every pooling (type "POOLING") of `insts` by what `transform` returns for it; the
/// other instructions keep their places.
void ApplyPoolingTransform(std::vector<std::shared_ptr<Inst>>& insts, const PoolingTransform& transform,
                           PassManager& pm);
/// The same, with the pass manager first.
void ApplyPoolingTransform(PassManager& pm, const PoolingTransform& transform,
                           std::vector<std::shared_ptr<Inst>>& insts);

/// The four transforms of the chain applied in turn to {`pooling`}.
std::vector<std::shared_ptr<Inst>> ApplyPoolingTransformChain(PassManager& pm, const std::shared_ptr<Inst>& pooling);

/// What replaces `inst` on the second generation: a DSU pooling gets its padding legalised; any
/// other max pooling is lowered through the transform chain (on a clone) when the lowering is
/// cheaper than the pooling with its input and output traffic, when the window does not fit the
/// SRAM budget, or when it is 1x1; else it stays, marked so that later runs keep it.
std::vector<std::shared_ptr<Inst>> ChooseMaxPoolingLowering(PassManager& pm, const std::shared_ptr<Inst>& inst);

/// The relative cost, in hardware blocks, of one int8 instruction of a pooling lowering.
uint64_t PoolingCost(const MarchConfig& march, const Inst& inst);

/// Internal error: an instruction of type "POOLING" that is not a PoolingInst.
[[noreturn]] void FailNotPoolingInst();
/// Internal error: a pooling-related instruction without exactly one input.
[[noreturn]] void FailInputCountNotOne();

}  // namespace qxdk::pass
