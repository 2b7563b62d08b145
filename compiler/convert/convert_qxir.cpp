// ConvertQXIR's candidate dispatcher over layer_candidates.def, the model entry with its final
// shift broadcast, and the steps every per-layer converter shares.
#include "compiler/convert/convert_qxir.h"

#include "common/report.h"
#include "compiler/convert/candidate_factories.h"
#include "compiler/convert/layer_converters.h"

namespace qxdk {

void PrintInputCountError(const std::string& name, size_t count, size_t expected, int32_t type) {
  ReportErrorAndExit(name, " has ", count, " inputs, should be ", expected, " for type ", type);
}

void CheckTensorCount(const std::string& name, size_t count, size_t expected, const char* ending) {
  if (count != expected) ReportErrorAndExit(name, " has ", count, ending);
}

int32_t ToInstRoundMode(qxir::round_mode_t round_mode, bool enable_rounding) {
  switch (round_mode) {
    case qxir::round_mode_t::UNSET:
      return enable_rounding ? 1 : 0;
    case qxir::round_mode_t::FLOOR:
      return 0;
    case qxir::round_mode_t::ROUND:
      return 1;
    case qxir::round_mode_t::CEIL:
      return 2;
  }
  ReportErrorAndExit("cannot handle qxir round mode ", static_cast<int32_t>(round_mode));
}

const qxir::ReluLayer* SingleReluConsumer(const ConvertQXIR& converter, const qxir::Layer& layer) {
  // A layer without outputs has no fused form; its single candidate reports the count.
  if (layer.output_tensors.empty()) return nullptr;
  // A model output keeps its values before the ReLU: the fused form would write only those after.
  if (layer.output_tensors.front() != nullptr && layer.output_tensors.front()->is_model_output) return nullptr;
  const auto it = converter.consumers().find(layer.output_tensors.front().get());
  if (it == converter.consumers().end() || it->second.size() != 1) return nullptr;
  const qxir::Layer& consumer = *it->second.front();
  if (consumer.GetLayerType() != qxir::Layer::Relu) return nullptr;
  const auto* relu = dynamic_cast<const qxir::ReluLayer*>(&consumer);
  if (relu == nullptr) QXDK_INTERNAL_ERROR();
  return relu;
}

void ConvertQXIR::ConvertNode(uint64_t position, const NodePtr& parent, const PushFn& emit) {
#define QXDK_CANDIDATE_SINGLE(cls, converter)              \
  emit(TryConvertLayer<qxir::cls>(*this, position, parent, \
                                  [](ConvertQXIR& c, const qxir::cls& l) { return converter(c, l); }));
#define QXDK_CANDIDATE_FUSED(cls, converter) \
  emit(TryConvertLayerWithRelu<qxir::cls>(   \
      *this, position, parent,               \
      [](ConvertQXIR& c, const qxir::cls& l, const qxir::ReluLayer* r) { return converter(c, l, r); }));
#define QXDK_LAYER_CANDIDATE(kind, cls, converter, form) QXDK_CANDIDATE_##form(cls, converter)
#define QXDK_LAYER_CANDIDATE_PENDING(kind, cls, form) emit(nullptr);
#include "compiler/convert/layer_candidates.def"
#undef QXDK_CANDIDATE_SINGLE
#undef QXDK_CANDIDATE_FUSED
}

void BroadcastTensorShifts(const std::vector<std::shared_ptr<Inst>>& insts) {
  const auto broadcast = [](const std::shared_ptr<Tensor>& tensor) {
    if (tensor == nullptr || tensor->attributes->shifts.empty()) return;
    if (!tensor->IsRoot()) QXDK_INTERNAL_ERROR("shift/scale must be handled on root tensors");
    // A tensor without shift/scale axes keeps its list as it is.
    const uint32_t size = tensor->GetShiftScaleSize();
    if (size == 0) return;
    // A tensor read by several instructions is met several times; once per-channel, it stays so.
    if (tensor->attributes->shifts.size() == size) return;
    tensor->SetShifts(tensor->GetShifts());
  };
  for (const auto& inst : insts) {
    for (const auto& tensor : inst->inputs) broadcast(tensor);
    for (const auto& tensor : inst->outputs) broadcast(tensor);
  }
}

std::vector<std::shared_ptr<Inst>> ConvertQxirModel(const std::vector<std::shared_ptr<qxir::Layer>>& layers) {
  std::vector<std::shared_ptr<Inst>> insts;
  {
    ConvertQXIR converter(layers);
    insts = converter.Convert();
  }
  BroadcastTensorShifts(insts);
  return insts;
}

}  // namespace qxdk
