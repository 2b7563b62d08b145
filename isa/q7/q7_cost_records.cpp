// The cost records of first-generation instructions, for both chips' classes.
#include "isa/q7/q7_cost_records.h"

#include <cmath>
#include <type_traits>

#include "common/numeric.h"
#include "common/report.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// The instruction as the class of its chip; another class is an internal error.
template <class T>
const T& As(const BInst& inst) {
  const T* typed = isa::AsQ7<T>(&inst);
  QXDK_ASSERT(typed != nullptr);
  return *typed;
}

// The classes of one chip.
template <bool kSecondRevision>
struct Family {
  template <class First, class Second>
  using Pick = std::conditional_t<kSecondRevision, Second, First>;
  using Conv = Pick<isa::Q7Conv, isa::Q7AConv>;
  using SetFeature = Pick<isa::Q7SetFeature, isa::Q7ASetFeature>;
  using SetOutput = Pick<isa::Q7SetOutput, isa::Q7ASetOutput>;
  using SetFetchRoi = Pick<isa::Q7SetFetchRoi, isa::Q7ASetFetchRoi>;
  using Reorder = Pick<isa::Q7Reorder, isa::Q7AReorder>;
  using FetchResizedImage = Pick<isa::Q7FetchResizedImage, isa::Q7AFetchResizedImage>;
  using FetchRoi = Pick<isa::Q7FetchRoi, isa::Q7AFetchRoi>;
  using Pooling = Pick<isa::Q7Pooling, isa::Q7APooling>;
  using SetPostProcessBlock = Pick<isa::Q7SetPostProcessBlock, isa::Q7ASetPostProcessBlock>;
  using SetPostProcessParam = Pick<isa::Q7SetPostProcessParam, isa::Q7ASetPostProcessParam>;
  using PostProcess = Pick<isa::Q7PostProcess, isa::Q7APostProcess>;
};

// Runs `body` with the family of the march.
template <class Body>
TQFBase ForFamily(const MarchConfig& march, Body&& body) {
  if (march.march == kMarchQ7A) return body(Family<true>{});
  return body(Family<false>{});
}

TQFBase CostRecord(uint64_t first, uint64_t second = 0) {
  TQFBase record;
  record.cost = first;
  record.second_cost = second;
  return record;
}

// The kernel height minus one and the kernel width (the width itself, not less one) of the two
// chips' convolutions, which the second revision holds one field lower (its param0 is the bias
// slice).
uint32_t KernelHeightField(const isa::Q7Conv& conv) { return conv.GetParam5(); }
uint32_t KernelHeightField(const isa::Q7AConv& conv) { return conv.GetParam4(); }
uint32_t KernelWidthField(const isa::Q7Conv& conv) { return conv.GetParam6(); }
uint32_t KernelWidthField(const isa::Q7AConv& conv) { return conv.GetParam5(); }

}  // namespace

TQFBase GetConvBInstPerformance(const MarchConfig& march, const BInst& conv_inst, const BInst& feature_inst,
                                const BInst& output_inst) {
  return ForFamily(march, [&](auto family) {
    using F = decltype(family);
    const auto& conv = As<typename F::Conv>(conv_inst);
    const auto& feature = As<typename F::SetFeature>(feature_inst);
    const auto& output = As<typename F::SetOutput>(output_inst);
    // SetOutput param8 and param9: the output height and width minus one.
    const uint32_t oh = output.GetParam8() + 1;
    const uint32_t ow = output.GetParam9() + 1;
    const uint32_t c = feature.GetFeatureBatchCM1() + 1;
    const uint32_t kh = KernelHeightField(conv) + 1;
    // The fields as the assembler writes them and the simulators read them: the kernel width
    // itself and the kernel groups less one, so that the estimate and a simulated run time every
    // convolution alike (one kernel group costs its products, not 30 cycles).
    const uint32_t kw = KernelWidthField(conv);
    const uint32_t m = conv.GetKernelBatchKM1() + 1;
    uint32_t f = oh * ow * m * kh * kw;
    switch (conv.GetLayerType()) {
      case 0:
      case 1:
        if (conv.GetCompKcp() == 0) {
          f *= c;
        } else if (conv.GetCompKcp() == 1) {
          f = m * kh * kw * c;
        } else {
          QXDK_UNREACHABLE("wrong layer_type and comp_kcp combination");
        }
        break;
      case 2:
        break;
      default:
        QXDK_UNREACHABLE("wrong layer_type");
    }
    TQFBase record;
    record.cost = static_cast<uint64_t>(f) + 30;
    record.first_quantity =
        2 * record.cost * march.conv_config.module_num * march.macs_per_cycle * static_cast<uint64_t>(march.pe_num);
    return record;
  });
}

TQFBase MakeQ7ReorderTqf(const MarchConfig& march, const BInst& reorder) {
  return ForFamily(march, [&](auto family) {
    const auto& r = As<typename decltype(family)::Reorder>(reorder);
    return CostRecord(2 * r.GetParam2() + 2);
  });
}

TQFBase MakeQ7FetchResizedImageTqf(const MarchConfig& march, const BInst& fetch) {
  return ForFamily(march, [&](auto family) {
    const auto& f = As<typename decltype(family)::FetchResizedImage>(fetch);
    return CostRecord((f.GetParam2() + 1) * (AlignCeil<uint32_t>(f.GetParam3() + 1, 8) / 8));
  });
}

TQFBase MakeQ7FetchRoiTqf(const MarchConfig& march, const BInst& set_fetch_roi, const BInst& fetch_roi) {
  return ForFamily(march, [&](auto family) {
    using F = decltype(family);
    const auto& s = As<typename F::SetFetchRoi>(set_fetch_roi);
    const auto& f = As<typename F::FetchRoi>(fetch_roi);
    const uint32_t lines = (s.GetParam0() + 1) * (s.GetParam4() + 1);
    if (f.GetParam1() != 0) return CostRecord(lines * 8 * (AlignCeil<uint32_t>(s.GetParam2() + 1, 16) / 16) + 23);
    return CostRecord(lines * (AlignCeil<uint32_t>(s.GetParam2() + 1, 8) / 8) + 23);
  });
}

TQFBase MakeQ7PoolingTqf(const MarchConfig& march, const BInst& pooling, const BInst& set_feature) {
  return ForFamily(march, [&](auto family) {
    using F = decltype(family);
    const auto& p = As<typename F::Pooling>(pooling);
    const auto& s = As<typename F::SetFeature>(set_feature);
    const uint32_t rows = p.GetParam1() != 0 ? (s.GetParam2() + 2) / 2 : (s.GetParam2() + 1) / 2;
    const uint32_t groups = AlignCeil<uint32_t>(s.GetParam3() + 1, 8) / 8;
    return CostRecord((s.GetFeatureBatchCM1() + 1) * rows * groups + 10);
  });
}

TQFBase MakeQ7RoiResizeTqf(const MarchConfig& march, const BInst& set_feature, const BInst& set_output) {
  return ForFamily(march, [&](auto family) {
    using F = decltype(family);
    const auto& s = As<typename F::SetFeature>(set_feature);
    const auto& o = As<typename F::SetOutput>(set_output);
    const float ratio = static_cast<float>(s.GetParam3() + 1) / static_cast<float>(o.GetParam9() + 1);
    const uint32_t f =
        (s.GetFeatureBatchCM1() + 1) * (o.GetParam8() + 1) * (AlignCeil<uint32_t>(o.GetParam9() + 1, 4) / 4);
    const uint64_t g =
        ratio > 2.0f ? static_cast<uint64_t>(static_cast<float>(f) * ratio) + 15 : 2 * static_cast<uint64_t>(f) + 15;
    return CostRecord(AlignCeil<uint64_t>(3 * g, 2) / 2);
  });
}

TQFBase MakeQ7PostProcessTqf(const MarchConfig& march, const BInst& block_inst, const BInst& params_inst,
                             const BInst& post_process, uint32_t a, uint32_t b) {
  return ForFamily(march, [&](auto family) {
    using F = decltype(family);
    const auto& block = As<typename F::SetPostProcessBlock>(block_inst);
    const auto& params = As<typename F::SetPostProcessParam>(params_inst);
    const auto& post = As<typename F::PostProcess>(post_process);
    const uint32_t l = (block.GetParam3() + 1) * (block.GetParam2() + 1) * (params.GetParam3() + 1) * 3;
    uint32_t t1 = 0;
    uint32_t t2 = 0;
    // The set-up of a detection post-process comes with its last block.
    if (post.GetParam0() == 0 && block.GetBlockLastFlag() == 1) {
      if (a == 0xFFFFFFFFu && b == 0xFFFFFFFFu) {
        t1 = 40000;
        t2 = 4386294;
      } else {
        const double x = a;
        const double y = b;
        const double t = std::ceil(0.07747 * x * x + 46.34 * x + 0.1726 * y * y + 0.7573 * y);
        t1 = t2 = static_cast<uint32_t>(static_cast<uint64_t>(t));
      }
    }
    return CostRecord(uint32_t{t1 + l}, uint32_t{t2 + l});
  });
}

}  // namespace qxdk
