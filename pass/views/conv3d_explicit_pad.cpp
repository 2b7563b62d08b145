// The height and width padding of three-dimensional convolutions moved into pad instructions, so
// that the convolution itself runs without spatial padding (its depth padding stays).
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// The padding per dimension-vector entry: the first entry folded into H takes `h`, the first
// folded into W takes `w`.
std::vector<uint32_t> SpatialPadding(const std::vector<int32_t>& mapper, uint32_t h, uint32_t w) {
  std::vector<uint32_t> padding(mapper.size(), 0);
  bool h_done = false;
  bool w_done = false;
  for (size_t i = 0; i < mapper.size(); ++i) {
    if (mapper[i] == 1 && !h_done) {
      padding[i] = h;
      h_done = true;
    } else if (mapper[i] == 2 && !w_done) {
      padding[i] = w;
      w_done = true;
    }
  }
  return padding;
}

}  // namespace

void PassExplicitlyPadForConv3d::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CONV3D) {
      rebuilt.push_back(inst);
      continue;
    }
    if (!IsSecondGenerationMarch(pm.march_config_->march)) {
      QXDK_INTERNAL_ERROR("Only support conv3d only on v31/v31e");
    }
    auto& conv = static_cast<Conv3dInst&>(*inst);
    const uint32_t ph = conv.pad_h_;
    const uint32_t pw = conv.pad_w_;
    if (ph == 0 && pw == 0) {
      rebuilt.push_back(inst);
      continue;
    }
    const std::shared_ptr<Tensor> input = conv.inputs.at(0);
    if (!input->IsFeature()) QXDK_INTERNAL_ERROR();
    const std::vector<int32_t>& mapper = input->GetParentOrSelf()->attributes->real_dim_mapper;
    if (mapper.empty()) ReportMissingDimVectorMapper();
    const T4<uint32_t> dims = input->GetRealDim();
    std::shared_ptr<Tensor> padded = input->Clone();
    padded->DetachFromParent();
    padded->name = "Padded_" + input->name;
    padded->ResetRealDim({dims.n, dims.h + 2 * ph, dims.w + 2 * pw, dims.c});
    padded->ResetFeatureType();
    auto pad = MakePadInst("explicitly_pad_" + input->name, input, padded);
    pad->pad_before_ = SpatialPadding(mapper, ph, pw);
    pad->pad_after_ = pad->pad_before_;
    pad->SetOriginalInst(conv.original_inst != nullptr ? conv.original_inst.get() : &conv);
    rebuilt.push_back(pad);
    for (auto& in : conv.inputs) {
      if (in == input) {
        in = padded;
        break;
      }
    }
    conv.pad_h_ = 0;
    conv.pad_w_ = 0;
    rebuilt.push_back(inst);
    ++pm.num_changes_;
  }
  pm.insts_ = std::move(rebuilt);
}

}  // namespace qxdk::pass
