// PassPreProcessLut and PassMergeConvAndLut: the march builds the tables of lookup-table
// instructions, and a table applied to a 16-bit convolution result is fused into a copy of that
// convolution.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/lut_insts.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

TensorAttributes& RootAttributesOf(Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  return *tensor.attributes;
}

LutInst& AsLut(Inst& inst) {
  auto* lut = dynamic_cast<LutInst*>(&inst);
  if (lut == nullptr) QXDK_INTERNAL_ERROR();
  return *lut;
}

constexpr int32_t kConvLutKind = 3;

// Whether `lut` is a fusable table over a 16-bit input.
bool IsMergeable(LutInst& lut) {
  if (lut.lut_attr == nullptr || !lut.IsLastInputEncoded()) return false;
  if (lut.lut_attr->GetKind() != kConvLutKind) return false;
  return lut.inputs.at(0)->GetElementType() == ELEMENT_TYPE_INT16;
}

}  // namespace

void PassPreProcessLut::Run(PassManager& pm) {
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != LUT) continue;
    for (const std::shared_ptr<Tensor>& in : inst->inputs) RootAttributesOf(*in).is_lut_input = true;
    for (const std::shared_ptr<Tensor>& out : inst->outputs) RootAttributesOf(*out).is_lut_output = true;
  }
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != LUT) continue;
    LutInst& lut = AsLut(*inst);
    if (lut.IsLastInputEncoded()) continue;
    pm.march_config_->InitLut(lut);
    ++pm.num_changes_;
  }
}

void PassMergeConvAndLut::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(pm.insts_.size());
  // The first convolution of the new list writing each tensor as its output 0, kept as the list
  // grows so that a search from the start of the list is one look-up.
  std::unordered_map<const Tensor*, ConvInst*> first_writer;
  auto append = [&](std::shared_ptr<Inst> inst) {
    if (inst->GetType() == CONV && !inst->outputs.empty()) {
      first_writer.emplace(inst->outputs[0].get(), static_cast<ConvInst*>(inst.get()));
    }
    insts.push_back(std::move(inst));
  };
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != LUT) {
      append(inst);
      continue;
    }
    LutInst& lut = AsLut(*inst);
    if (!IsMergeable(lut)) {
      append(inst);
      continue;
    }
    const auto found = first_writer.find(lut.inputs[0].get());
    if (found == first_writer.end()) {
      append(inst);
      continue;
    }
    auto merged = std::static_pointer_cast<ConvInst>(found->second->Clone());
    ++pm.num_changes_;
    merged->name += "_lut";
    const std::shared_ptr<Tensor>& table = lut.inputs.back();
    if (table->GetTensorType() != kTensorLiteral && table->GetTensorType() != kTensorLiteralFeature) {
      QXDK_INTERNAL_ERROR();
    }
    if (!table->IsEncoded()) QXDK_INTERNAL_ERROR();
    merged->inputs.push_back(table);
    lut.OutputAt();
    merged->SetOutput(lut.outputs[0]);
    merged->lut_attr = lut.lut_attr;
    if (merged->FindLastKind45Input() == nullptr) QXDK_INTERNAL_ERROR();
    append(std::move(merged));
  }
  pm.insts_ = std::move(insts);
}

}  // namespace qxdk::pass
