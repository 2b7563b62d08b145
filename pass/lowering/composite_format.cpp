// PassFormatComposite: composites split into levels the march runs, factor-1 composites removed,
// and second-generation byte repeats run as a nearest-style region resize.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

bool IsSecondGeneration(uint32_t march) { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

// The mapper is looked up on the root tensor, because a view keeps its dimension attributes there.
// Without one, the failure is reported here and not at some later use of the dimensions.
const T4<uint32_t>& Dims(const Tensor& tensor) {
  if (tensor.GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
    QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  }
  return tensor.GetRealDim();
}

// Scans downward from min(r, m), so the first hit is the largest divisor. A value already within m
// divides itself and comes back unchanged. With m = 13, 12 gives 12, 30 gives 10, and 17 gives 1,
// which SplitRepeat and SplitJoin take as the sign that no split exists.
uint32_t LargestDivisorAtMost(uint32_t r, uint32_t m) {
  for (uint32_t d = std::min(r, m); d > 1; --d) {
    if (r % d == 0) return d;
  }
  return 1;
}

// A level's output: a root feature shaped like `like` times the level factors.
std::shared_ptr<Tensor> LevelTensor(const std::string& name, const Tensor& like, const Tensor& mapper_of,
                                    const Tensor& y, uint32_t a, uint32_t b) {
  // Batch and channels stay those of `like`; only height and width grow by this level's factors.
  // Element type and shifts come from the final output `y`, so every intermediate level already
  // holds values in the output's format.
  const T4<uint32_t> d = Dims(like);
  auto t = Tensor::CreateFeature(name, y.GetElementType());
  if (!t->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  t->SetDimVectorMapper(mapper_of.GetParentOrSelf()->attributes->real_dim_mapper);
  t->SetRealDim({d.n, a * d.h, b * d.w, d.c});
  t->SetShifts(y.GetShifts());
  return t;
}

std::shared_ptr<CompositeInst> MakeComposite(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                             std::shared_ptr<Tensor> out, int32_t mode, uint32_t a, uint32_t b) {
  auto composite = MakeCompositeInst(std::move(name), std::move(ins), std::move(out));
  composite->mode = mode;
  composite->factor_h = static_cast<int32_t>(a);
  composite->factor_w = static_cast<int32_t>(b);
  return composite;
}

// A factor that the march's units cannot make: a model the hardware cannot run.
[[noreturn]] void FailCannotRun(const CompositeInst& x, bool join) {
  RefuseByRule(SupportRuleId::kNearestUpsamplingFactor, "Composite Layer ", x.name, " with factor ", x.factor_h, "x",
               x.factor_w, " cannot run", join ? "." : "");
}

// Chains repeats from the input to the output, each one consuming the largest factors the march
// can run. For a factor of 30x1 and m = 13, level 0 repeats by 10 into an intermediate tensor, and
// level 1 repeats by the remaining 3 straight into `y`.
InstList SplitRepeat(const CompositeInst& x, uint32_t m) {
  if (x.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor>& y = x.outputs.at(0);
  auto h = static_cast<uint32_t>(x.factor_h);
  auto w = static_cast<uint32_t>(x.factor_w);
  std::shared_ptr<Tensor> current = x.inputs[0];
  InstList levels;
  for (uint32_t k = 0; h != 1 || w != 1; ++k) {
    const uint32_t a = LargestDivisorAtMost(h, m);
    const uint32_t b = LargestDivisorAtMost(w, m);
    // A remaining factor above m without a usable divisor would never shrink, and the loop would
    // not end. 17x1 with m = 13 stops here.
    if ((h > m && a == 1) || (w > m && b == 1)) FailCannotRun(x, false);
    std::shared_ptr<Tensor> out = y;
    // Once both remaining factors are within m, the divisors equal them, h and w become 1 and this
    // level is the last. That is why only the last level writes `y`.
    if (std::max(h, w) > m) {
      // A repeat level takes the current input's mapper, a join level the output's.
      out = LevelTensor(y->name + "_level" + std::to_string(k), *current, *current, *y, a, b);
    }
    levels.push_back(MakeComposite("repeat_" + out->name + "_level" + std::to_string(k), {current}, out, 1, a, b));
    h /= a;
    w /= b;
    current = out;
  }
  return levels;
}

// Joins phases in groups of a x b until one composite can take all that are left. The list is
// row-major throughout: the phase of row r and column c sits at r * w + c. A 4x4 join with m = 2
// turns 16 phases into 4 cells, then joins those 4 into `y`.
InstList SplitJoin(const CompositeInst& x, uint32_t m) {
  const std::shared_ptr<Tensor>& y = x.outputs.at(0);
  auto h = static_cast<uint32_t>(x.factor_h);
  auto w = static_cast<uint32_t>(x.factor_w);
  std::vector<std::shared_ptr<Tensor>> phases = x.inputs;
  // The grouping below indexes the list by h and w, so the count has to match exactly. The product
  // is formed in size_t to keep it from wrapping at 32 bits.
  QXDK_CHECK(phases.size() == static_cast<size_t>(h) * w, "composite ", x.name, " has ", phases.size(),
             " phases for factors ", h, "x", w);
  InstList levels;
  for (uint32_t k = 0;; ++k) {
    const uint32_t a = LargestDivisorAtMost(h, m);
    const uint32_t b = LargestDivisorAtMost(w, m);
    if ((h > m && a == 1) || (w > m && b == 1)) FailCannotRun(x, true);
    const uint32_t rows = h / a;
    const uint32_t cols = w / b;
    const std::string level = y->name + "_level" + std::to_string(k);
    // Here a equals h and b equals w, so the whole remaining list forms one group and its
    // composite writes the real output.
    if (std::max(h, w) <= m) {
      levels.push_back(MakeComposite("joint_" + level + "_final", phases, y, 0, a, b));
      return levels;
    }
    std::vector<std::shared_ptr<Tensor>> next;
    for (uint32_t i = 0; i < rows; ++i) {
      for (uint32_t j = 0; j < cols; ++j) {
        std::vector<std::shared_ptr<Tensor>> group;
        for (uint32_t p = 0; p < a; ++p) {
          // A group takes phases that lie `rows` and `cols` apart, not neighbours. For 4x1 with m
          // = 2, cell 0 gets phases 0 and 2 and cell 1 gets 1 and 3, so interleaving the two cells
          // at the next level brings back the order 0, 1, 2, 3.
          for (uint32_t q = 0; q < b; ++q) group.push_back(phases.at((i + p * rows) * w + (j + q * cols)));
        }
        const std::string cell = level + "_h" + std::to_string(i) + "_w" + std::to_string(j);
        std::shared_ptr<Tensor> out = LevelTensor(cell, *group.front(), *y, *y, a, b);
        levels.push_back(MakeComposite("joint_" + cell, group, out, 0, a, b));
        next.push_back(out);
      }
    }
    // The cells were appended with i outside and j inside, so they are row-major for the new width
    // `cols`, as the next round expects.
    phases = std::move(next);
    h = rows;
    w = cols;
  }
}

}  // namespace

// Does nothing but count a postponed change while a deconvolution or dilated convolution is still
// in the list. Otherwise it builds a new list in order, where each composite is dropped, turned
// into a resize, kept or split.
void PassFormatComposite::Run(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    const auto* conv = inst->GetType() == CONV ? dynamic_cast<const ConvInst*>(inst.get()) : nullptr;
    const bool dilated = conv != nullptr && conv->dilation != HwPair<uint32_t>{1, 1};
    if (inst->GetType() == DECONV || dilated) {
      ++pm.num_postponed_changes_;
      return;
    }
  }
  const MarchConfig& march = *pm.march_config_;
  const bool second = IsSecondGeneration(march.march);
  // The largest factor one composite runs: 2 on the first generation, 13 on any other march.
  const uint32_t m = march.march == kMarchQ7 || march.march == kMarchQ7A ? 2 : 13;
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != COMPOSITE) {
      result.push_back(inst);
      continue;
    }
    auto& x = static_cast<CompositeInst&>(*inst);
    // Must precede the rest: a zero factor would divide by zero in the resize steps and never
    // reach 1 in SplitRepeat.
    if (x.factor_h == 0 || x.factor_w == 0) QXDK_INTERNAL_ERROR("zero composite factor not allowed");
    const std::shared_ptr<Tensor> y = x.outputs.at(0);
    if (x.factor_h == 1 && x.factor_w == 1) {
      ++pm.num_changes_;
      if (x.inputs.size() != 1) QXDK_INTERNAL_ERROR();
      // Readers are rewired in both lists, since resizes and split levels already built exist only
      // in `result`.
      for (const auto& other : pm.insts_) other->ReplaceInput(y.get(), x.inputs[0]);
      for (const auto& other : result) other->ReplaceInput(y.get(), x.inputs[0]);
      continue;
    }
    // Tested before the limit m, so a byte repeat on these marches becomes one resize even when
    // its factor is above m.
    if (x.mode == 1 && second && y->GetElementByteSize() == 1) {
      if (x.inputs.size() != 1) QXDK_INTERNAL_ERROR();
      const uint32_t bits = march.roi_resize_precision_bits;
      const int64_t s = int64_t{1} << bits;
      // Steps are fixed-point source distances with `bits` fraction bits, and the start offset
      // below aligns pixel centres. With 8 bits and factor 2, the step is 128 and the start is 64
      // - 128 = -64, a quarter pixel before the first source centre. Factors that don't divide the
      // power of two are truncated: 3 gives 85.
      const auto step_h = static_cast<int32_t>(s / x.factor_h);
      const auto step_w = static_cast<int32_t>(s / x.factor_w);
      const T4<uint32_t> yd = Dims(*y);
      QXDK_CHECK(!march.roi_resize_values.empty(), "the march has no resize intermediate result type");
      auto resize = std::make_shared<RoiResizeInst>(
          "roiresize_to_replace_composite_" + x.name, x.inputs[0], y,
          HwPair<int32_t>{static_cast<int32_t>(step_h / 2 - s / 2), static_cast<int32_t>(step_w / 2 - s / 2)},
          HwPair<int32_t>{static_cast<int32_t>(yd.h), static_cast<int32_t>(yd.w)}, HwPair<int32_t>{step_h, step_w},
          HwPair<int32_t>{static_cast<int32_t>(bits), static_cast<int32_t>(bits)}, 1, *march.roi_resize_values.begin());
      resize->interpolation_mode_ = 1;
      resize->SetOriginalInst(OriginOf(x));
      result.push_back(resize);
      continue;
    }
    if (static_cast<uint32_t>(x.factor_h) <= m && static_cast<uint32_t>(x.factor_w) <= m) {
      result.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    if (x.factor_h <= 2 && x.factor_w <= 2) QXDK_INTERNAL_ERROR("should not come here");
    InstList levels;
    if (x.mode == 1) {
      levels = SplitRepeat(x, m);
    } else if (x.mode == 0) {
      levels = SplitJoin(x, m);
    } else {
      QXDK_INTERNAL_ERROR("unknown composite mode");
    }
    for (const auto& level : levels) {
      level->SetOriginalInst(OriginOf(x));
      result.push_back(level);
    }
  }
  // Replaced only now, because the loop iterates over the old list and rewires readers in it.
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
