// The elementwise lowering routines: typed data replication, shift inputs, the rescale lowering,
// the second generation's lowerings and broadcasts, and the first generation's rewrites into
// convolutions, buffered multiplications and multiply-adds.
#include "pass/lowering/elementwise_lowering.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/lut_attr.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/lut_insts.h"
#include "inst/pass_utilities.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor_data.h"

namespace qxdk::pass {
namespace {

// Calls body(T{}) with the storage type of `element_type`; false when it has none here.
template <typename F>
bool VisitReplicableType(uint32_t element_type, F&& body) {
  switch (element_type) {
    case ELEMENT_TYPE_INT8:
      body(int8_t{});
      return true;
    case ELEMENT_TYPE_INT16:
      body(int16_t{});
      return true;
    case ELEMENT_TYPE_INT32:
      body(int32_t{});
      return true;
    case ELEMENT_TYPE_INT64:
      body(int64_t{});
      return true;
    case ELEMENT_TYPE_FLOAT32:
      body(float{});
      return true;
    case ELEMENT_TYPE_UINT8:
      body(uint8_t{});
      return true;
    case ELEMENT_TYPE_UINT16:
      body(uint16_t{});
      return true;
    case ELEMENT_TYPE_UINT32:
      body(uint32_t{});
      return true;
    case ELEMENT_TYPE_INT4:
      body(int4{});
      return true;
    case ELEMENT_TYPE_UINT4:
      body(uint4{});
      return true;
    case ELEMENT_TYPE_FLOAT64:
    case ELEMENT_TYPE_UINT64:
      // No tensor stores data of these types.
      QXDK_UNREACHABLE("should not come here, need specialization");
    default:
      return false;
  }
}

bool IsSecondGeneration(const MarchConfig& march) {
  return march.march == kMarchV31 || march.march == kMarchV3E || march.march == kMarchV3S;
}

// Entry i of a per-channel list, or its first entry when the list is shorter.
int32_t ShiftAt(const std::vector<int8_t>& shifts, size_t i) { return i < shifts.size() ? shifts[i] : shifts.at(0); }

ElementwiseInst* AsElementwise(const std::shared_ptr<Inst>& inst) {
  return inst->GetType() == ELEMENTWISE ? static_cast<ElementwiseInst*>(inst.get()) : nullptr;
}

bool IsSmall(const T4<uint32_t>& d) { return d.h < 2 && d.w < 2; }
bool IsOneByOne(const T4<uint32_t>& d) { return d.h == 1 && d.w == 1; }

bool HasMode(const ElementwiseInst& e, std::initializer_list<int32_t> modes) {
  return std::find(modes.begin(), modes.end(), e.mode) != modes.end();
}

// The modes whose two operands may change places. The ordered comparisons are left out: swapping
// their operands without mirroring the comparison would compute another one.
bool IsSwappableMode(int32_t mode) {
  switch (mode) {
    case ElementwiseInst::ADD:
    case ElementwiseInst::MUL:
    case 16:
    case 17:
    case ElementwiseInst::AND:
    case ElementwiseInst::OR:
    case ElementwiseInst::XOR:
    case ElementwiseInst::EQUAL:
    case ElementwiseInst::NOT_EQUAL:
    case 27:
    case ElementwiseInst::ADD_WITH_SHIFTS:
    case ElementwiseInst::MUL_WITH_SHIFTS:
      return true;
    default:
      return false;
  }
}

// A computed shift list set on `tensor`: one value stands for every channel when the tensor keeps
// a single shift.
void SetComputedShifts(Tensor& tensor, std::vector<int8_t> shifts) {
  const bool uniform = std::adjacent_find(shifts.begin(), shifts.end(), std::not_equal_to<>()) == shifts.end();
  if (shifts.size() != tensor.GetShiftScaleSize() && uniform && !shifts.empty()) {
    tensor.SetShift(shifts[0]);
    return;
  }
  tensor.SetShifts(std::move(shifts));
}

// `values` of one entry stand for every channel; otherwise they must have one per channel.
template <typename T>
std::vector<T> PerChannel(std::vector<T> values, uint32_t channels) {
  if (values.size() == 1 && channels != 1) values.assign(channels, values[0]);
  if (values.size() != channels) QXDK_INTERNAL_ERROR();
  return values;
}

// A root clone of `source` with its own attributes, named `name`, neither model input nor output.
std::shared_ptr<Tensor> DetachedClone(const std::shared_ptr<Tensor>& source, std::string name) {
  auto clone = source->Clone();
  clone->DetachFromParent();
  clone->name = std::move(name);
  clone->ResetFeatureType();
  return clone;
}

}  // namespace

// ---- Typed data replication ----

bool RepeatDataAlongN(uint32_t element_type, Tensor& tensor, uint32_t n) {
  return VisitReplicableType(element_type, [&](auto storage) {
    using T = decltype(storage);
    const std::vector<T>& old_values = tensor.GetData<T>();
    std::vector<T> new_values;
    new_values.reserve(old_values.size() * n);
    for (uint32_t b = 0; b < n; ++b) new_values.insert(new_values.end(), old_values.begin(), old_values.end());
    QXDK_ASSERT(new_values.size() == tensor.GetRealDim().reduceMultiply());
    tensor.SetData(std::move(new_values));
  });
}

bool ReplicateDataAlongC(uint32_t element_type, Tensor& target, const Tensor& source, uint32_t d) {
  if (element_type == ELEMENT_TYPE_INT4 || element_type == ELEMENT_TYPE_UINT4) return false;
  return VisitReplicableType(element_type, [&](auto storage) {
    using T = decltype(storage);
    const std::vector<T>& block = source.GetData<T>();
    const T4<uint32_t> source_dims = source.GetRealDim();
    T4<uint32_t> target_dims = source_dims;
    target_dims.c = d;
    std::vector<T> values(block.size() * d);
    for (uint32_t i = 0; i < d; ++i) {
      SetRoiData(values, block, target_dims, Roi({0, 0, 0, static_cast<int32_t>(i)}, source_dims));
    }
    target.SetData(std::move(values));
  });
}

void BroadcastDataByIndex(uint32_t element_type, Tensor& target, const Tensor& source, const T4<uint32_t>& dims) {
  const bool handled = VisitReplicableType(element_type, [&](auto storage) {
    using T = decltype(storage);
    const std::vector<T>& from = source.GetData<T>();
    const T4<uint32_t> from_dims = source.GetRealDim();
    std::vector<T> values(dims.reduceMultiply());
    for (uint32_t k = 0; k < values.size(); ++k) {
      T4<uint32_t> coord = T4<uint32_t>::GetCoordFromIndex(dims, k);
      coord.n = std::min(coord.n, from_dims.n - 1);
      coord.h = std::min(coord.h, from_dims.h - 1);
      coord.w = std::min(coord.w, from_dims.w - 1);
      coord.c = std::min(coord.c, from_dims.c - 1);
      values[k] = from.at(T4<uint32_t>::GetLinearIndex(from_dims, coord));
    }
    target.SetData(std::move(values));
  });
  if (!handled) QXDK_INTERNAL_ERROR("Unexpected element_type ", element_type);
}

// ---- Shift inputs ----

std::shared_ptr<Tensor> MakeShiftLiteral(std::string name, std::vector<int8_t> values) {
  auto literal = Tensor::CreateLiteral<ELEMENT_TYPE_INT8>(std::move(name));
  literal->SetChannelDimVectorMapper();
  literal->SetRealDimVector({static_cast<uint32_t>(values.size())});
  literal->SetData(std::move(values));
  literal->SetShift(0);
  return literal;
}

void AddAddShiftInputs(ElementwiseInst& inst) {
  if (inst.mode == ElementwiseInst::ADD) {
    inst.mode = ElementwiseInst::ADD_WITH_SHIFTS;
  } else if (inst.mode == ElementwiseInst::RSUB) {
    inst.mode = ElementwiseInst::RSUB_WITH_SHIFTS;
  } else {
    QXDK_INTERNAL_ERROR();
  }
  const uint32_t channels = inst.outputs.at(0)->GetRealDim().c;
  const std::vector<int8_t> sa = inst.inputs.at(0)->GetShifts();
  (void)inst.inputs.at(1);
  const std::vector<int8_t> sb = inst.inputs.back()->GetShifts();
  const std::vector<int8_t> so = inst.outputs[0]->GetShifts();
  std::vector<int8_t> add_right(channels);
  std::vector<int8_t> output_right(channels);
  for (uint32_t i = 0; i < channels; ++i) {
    add_right[i] = static_cast<int8_t>(ShiftAt(sb, i) - ShiftAt(sa, i));
    output_right[i] = static_cast<int8_t>(ShiftAt(sa, i) - ShiftAt(so, i));
  }
  inst.inputs.push_back(MakeShiftLiteral(inst.name + "_add_right_shifts", std::move(add_right)));
  inst.inputs.push_back(MakeShiftLiteral(inst.name + "_output_right_shifts", std::move(output_right)));
}

void AddMulAddShiftInputs(ElementwiseInst& inst) {
  if (inst.mode == ElementwiseInst::MUL_ADD) {
    inst.mode = ElementwiseInst::MUL_ADD_WITH_SHIFTS;
  } else if (inst.mode == ElementwiseInst::SQUARE_ADD) {
    inst.mode = ElementwiseInst::SQUARE_ADD_WITH_SHIFTS;
  } else {
    QXDK_INTERNAL_ERROR();
  }
  const uint32_t channels = inst.outputs.at(0)->GetRealDim().c;
  const size_t count = inst.inputs.size();
  const std::vector<int8_t> sa = inst.inputs.at(0)->GetShifts();
  const std::vector<int8_t> sb = inst.inputs.at(count - 2)->GetShifts();
  const std::vector<int8_t> sc = inst.inputs.at(count - 1)->GetShifts();
  const std::vector<int8_t> so = inst.outputs[0]->GetShifts();
  const int32_t limit = inst.inputs[0]->GetElementBitSize() == 8 ? 24 : 16;
  std::vector<int8_t> mul_right(channels);
  std::vector<int8_t> add_left(channels);
  std::vector<int8_t> output_right(channels);
  for (uint32_t i = 0; i < channels; ++i) {
    const int32_t h = ShiftAt(sa, i) + ShiftAt(sb, i) - ShiftAt(so, i);
    const int32_t l = ShiftAt(sc, i) - ShiftAt(so, i);
    int32_t m = 0;
    int32_t d = l - h;
    int32_t q = h;
    if (h < l) {
      const auto add_right_shift = static_cast<int8_t>(d);
      QXDK_ASSERT((add_right_shift >= 0) && "Add should do right shift here");
    } else if (h - l > limit) {
      m = h - l - limit;
      d = -limit;
      q = l + limit;
      const auto mul_right_shift = static_cast<int8_t>(m);
      QXDK_ASSERT((mul_right_shift > 0) && "Mul should do right shift here");
    }
    if (static_cast<int8_t>(q) < 0) {
      ReportUnsupportedModel("Elementwise (", inst.name, "): Left shift for output is not supported");
    }
    mul_right[i] = static_cast<int8_t>(m);
    add_left[i] = static_cast<int8_t>(d);
    output_right[i] = static_cast<int8_t>(q);
  }
  inst.inputs.push_back(MakeShiftLiteral(inst.name + "_mul_right_shifts", std::move(mul_right)));
  inst.inputs.push_back(MakeShiftLiteral(inst.name + "_add_left_shifts", std::move(add_left)));
  inst.inputs.push_back(MakeShiftLiteral(inst.name + "_output_right_shifts", std::move(output_right)));
}

// ---- Rescale lowering ----

namespace {

// The "scale_of_" tensor of a rescale: a root clone of its input holding the per-channel scales
// as int16 constants of extent 1 x 1 x 1 x c.
std::shared_ptr<Tensor> MakeRescaleScale(const RescaleInst& rescale, const std::string& inst_name) {
  auto scale = DetachedClone(rescale.inputs.at(0), "scale_of_" + inst_name);
  if (!scale->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  scale->attributes->element_type = ELEMENT_TYPE_INT16;
  scale->SetTensorType(kTensorLiteralFeature);
  const uint32_t c = scale->GetRealDim().c;
  scale->ResetRealDim({1, 1, 1, c});
  std::vector<int16_t> values;
  values.reserve(rescale.sq_param->output_scale.size());
  for (int32_t v : rescale.sq_param->output_scale) {
    // The hardware multiplier reads 16 bits: a scale it cannot hold is a model it cannot run.
    if (v < INT16_MIN || v > INT16_MAX) {
      ReportUnsupportedModel("elementwise layer[", inst_name, "]: output scale ", v, " exceed int16 range");
    }
    values.push_back(static_cast<int16_t>(v));
  }
  scale->SetData(std::move(values));
  return scale;
}

// Rescales one constant the way the Q7A post-process would: bias, scale, right shift, saturation.
template <typename T>
std::vector<T> FoldRescale(const std::vector<T>& data, uint32_t channels, const std::vector<int32_t>& bias,
                           const std::vector<int8_t>& bias_shifts, const kernel::SQuantiParam& param) {
  std::vector<T> folded;
  folded.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    const size_t c = i % channels;
    // The hardware's 32-bit arithmetic wraps; unsigned arithmetic keeps that defined here.
    const auto biased = static_cast<uint32_t>(bias.at(c)) << (bias_shifts.at(c) & 31);
    const auto sum = biased + static_cast<uint32_t>(static_cast<int32_t>(data[i]));
    const auto product = static_cast<int32_t>(sum * static_cast<uint32_t>(param.output_scale.at(c)));
    const int32_t v = product >> (param.output_right_shift.at(c) & 31);
    folded.push_back(
        static_cast<T>(std::clamp<int32_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
  }
  return folded;
}

// Q7A: a constant input is rescaled now and the rescale dropped (null result); any other input
// goes through a 1 x 1 identity convolution whose post-process carries the rescale's parameters.
std::shared_ptr<Inst> LowerQ7ARescale(const MarchConfig& march, RescaleInst& rescale,
                                      const std::shared_ptr<Inst>& inst) {
  kernel::SQuantiParam& param = *rescale.sq_param;
  const std::shared_ptr<Tensor>& input = rescale.inputs[0];
  const std::shared_ptr<Tensor>& output = rescale.outputs.at(0);
  const uint32_t out_channels = output->GetRealDim().c;
  if (param.accu_right_shift.empty()) param.accu_right_shift.assign(out_channels, 0);
  std::vector<int32_t> bias;
  std::vector<int8_t> bias_shifts;
  if (input->IsLiteral()) {
    march.ComputeRoundingBias({0}, {0}, {0}, &bias, &bias_shifts, &param);
    const uint32_t channels = input->GetRealDim().c;
    const uint32_t type = input->GetElementType();
    if (type == ELEMENT_TYPE_INT8) {
      output->SetData(FoldRescale(input->GetData<int8_t>(), channels, bias, bias_shifts, param));
    } else if (type == ELEMENT_TYPE_INT16) {
      output->SetData(FoldRescale(input->GetData<int16_t>(), channels, bias, bias_shifts, param));
    } else {
      QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
    }
    output->SetTensorType(kTensorLiteralFeature);
    return nullptr;
  }
  march.ComputeRoundingBias({}, {}, {}, &bias, &bias_shifts, &param);
  const uint32_t c = out_channels;
  const uint32_t k = c % 8 == 0 ? 8 : c;
  std::vector<int8_t> kernels(static_cast<size_t>(c) * k, 0);
  for (uint32_t j = 0; j < c; ++j) kernels[static_cast<size_t>(j) * k + j % k] = 1;
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("uint_weight");
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({c, 1, 1, k});
  weight->SetData(std::move(kernels));
  weight->SetShift(0);
  auto bias_tensor = Tensor::CreateBias<ELEMENT_TYPE_INT32>("const_bias");
  bias_tensor->SetDimVectorMapper({0});
  bias_tensor->SetRealDimVector({c});
  bias_tensor->SetData(PerChannel(std::move(bias), c));
  bias_tensor->SetShift(0);
  auto conv = MakeConvInst(rescale.name, input, weight, bias_tensor, nullptr, output, {1, 1}, {0, 0}, {1, 1},
                           DivExactly<uint32_t>(c, k));
  conv->conv_type = c % 8 == 0 ? ConvKind::GROUP_BY_SW : ConvKind::NORMAL;
  conv->SetSQuantiParam(param);
  conv->SetOriginalInst(rescale.original_inst != nullptr ? rescale.original_inst.get() : inst.get());
  return conv;
}

}  // namespace

void LowerRescaleInsts(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != RESCALE) {
      result.push_back(inst);
      continue;
    }
    auto& rescale = static_cast<RescaleInst&>(*inst);
    ++pm.num_changes_;
    if (march.march == kMarchQ7A) {
      if (rescale.inputs.size() != 1) QXDK_INTERNAL_ERROR();
      if (rescale.sq_param == nullptr) QXDK_INTERNAL_ERROR("scale have no sparam");
      std::shared_ptr<Inst> conv = LowerQ7ARescale(march, rescale, inst);
      if (conv != nullptr) result.push_back(conv);
      continue;
    }
    if (rescale.sq_param == nullptr) QXDK_INTERNAL_ERROR("scale have no sparam");
    const kernel::SQuantiParam& param = *rescale.sq_param;
    const std::shared_ptr<Tensor>& input = rescale.inputs.at(0);
    const std::shared_ptr<Tensor>& output = rescale.outputs.at(0);
    const uint32_t channels = input->GetRealDim().c;
    std::shared_ptr<Inst> original = rescale.original_inst != nullptr ? rescale.original_inst : inst;
    if (IsSecondGeneration(march)) {
      auto scale = MakeRescaleScale(rescale, rescale.name);
      scale->SetShift(0);
      const std::vector<int8_t> si = input->GetShifts();
      const std::vector<int8_t> so = output->GetShifts();
      std::vector<int8_t> shifts(channels);
      for (uint32_t i = 0; i < channels; ++i) {
        const int32_t v = ShiftAt(si, i) - ShiftAt(so, i) + ShiftAt(param.output_right_shift, i);
        if (v < 0) ReportErrorAndExit("convert rescale error, output right shift should >= 0, but get ", v);
        shifts[i] = static_cast<int8_t>(v);
      }
      auto literal = MakeShiftLiteral(rescale.name + "_output_right_shifts", std::move(shifts));
      auto mul = MakeElementwiseInst(rescale.name, ElementwiseInst::MUL_WITH_SHIFTS, {input, scale, literal}, output);
      mul->param = rescale.rescale_flag_ ? 1 : 0;
      mul->SetOriginalInst(original.get());
      result.push_back(mul);
      continue;
    }
    // The first chip: a multiply-add with a zero addend, whose first output shift takes the
    // left-shifting (non-positive) part of the rescale's shifts and the last the right-shifting part.
    auto scale = MakeRescaleScale(rescale, rescale.name);
    std::vector<int8_t> non_positive(channels);
    std::vector<int8_t> non_negative(channels);
    for (uint32_t i = 0; i < channels; ++i) {
      const int8_t r = param.output_right_shift.at(i);
      non_positive[i] = std::min<int8_t>(r, 0);
      non_negative[i] = std::max<int8_t>(r, 0);
    }
    auto first = MakeShiftLiteral("first_output_right_shift_of_" + rescale.name, std::move(non_positive));
    auto last = MakeShiftLiteral("output_right_shift_of_" + rescale.name, std::move(non_negative));
    auto zeros = MakeShiftLiteral("0_shift_of_" + rescale.name, std::vector<int8_t>(channels, 0));
    auto zero = MakeShiftLiteral(rescale.name + "_zero", {0});
    auto mul_add = MakeElementwiseInst(rescale.name, ElementwiseInst::MUL_ADD_WITH_SHIFTS,
                                       {input, scale, zero, first, zeros, last}, output);
    mul_add->param = 1;
    mul_add->SetOriginalInst(original.get());
    result.push_back(mul_add);
  }
  pm.insts_ = std::move(result);
}

// ---- Second generation: operand order and multiply-add split ----

void SplitMulAddAndOrderOperands(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr) {
      result.push_back(inst);
      continue;
    }
    auto split = [&](std::shared_ptr<Tensor> product, std::shared_ptr<Tensor> addend, const char* suffix) {
      // e keeps the product into `product`; its clone adds the addend to it into the old output.
      const std::shared_ptr<Tensor> out = e->outputs.at(0);
      e->SetOutput(product);
      e->mode = ElementwiseInst::MUL;
      auto add = std::static_pointer_cast<ElementwiseInst>(e->Clone());
      const std::string name = e->name;
      e->name = name + suffix;
      add->name = name + "_addonly";
      add->mode = ElementwiseInst::ADD;
      add->inputs = {std::move(addend), std::move(product)};
      add->SetOutput(out);
      result.push_back(inst);
      result.push_back(add);
      ++pm.num_changes_;
    };
    if (e->mode == ElementwiseInst::SQUARE_ADD) {
      if (IsOneByOne(e->inputs.at(0)->GetRealDim()) && !IsSmall(e->inputs.at(1)->GetRealDim())) {
        const std::shared_ptr<Tensor> out = e->outputs.at(0);
        auto square = DetachedClone(out, out->name + "_sqaureonly");
        std::vector<int8_t> shifts = e->inputs[0]->GetShifts();
        for (int8_t& s : shifts) s = static_cast<int8_t>(2 * s);
        SetComputedShifts(*square, std::move(shifts));
        std::shared_ptr<Tensor> addend = e->inputs[1];
        e->inputs[1] = e->inputs[0];
        split(square, addend, "_squareonly");
        continue;
      }
    } else if (e->mode == ElementwiseInst::MUL_ADD) {
      const T4<uint32_t> a = e->inputs.at(0)->GetRealDim();
      const T4<uint32_t> b = e->inputs.at(1)->GetRealDim();
      if (IsOneByOne(a) && !IsSmall(b)) {
        std::swap(e->inputs[0], e->inputs[1]);
        ++pm.num_changes_;
      } else if (IsOneByOne(a) && IsSmall(b) && !IsSmall(e->inputs.at(2)->GetRealDim())) {
        const std::shared_ptr<Tensor> out = e->outputs.at(0);
        auto product = DetachedClone(out, out->name + "_mulonly");
        const std::vector<int8_t> s0 = e->inputs[0]->GetShifts();
        const std::vector<int8_t> s1 = e->inputs[1]->GetShifts();
        std::vector<int8_t> shifts(std::max(s0.size(), s1.size()));
        for (size_t i = 0; i < shifts.size(); ++i) shifts[i] = static_cast<int8_t>(ShiftAt(s0, i) + ShiftAt(s1, i));
        SetComputedShifts(*product, std::move(shifts));
        std::shared_ptr<Tensor> addend = e->inputs[2];
        e->inputs.pop_back();
        split(product, addend, "_mulonly");
        continue;
      }
    } else if (IsSwappableMode(e->mode) && e->inputs.size() >= 2 &&
               e->inputs[0]->GetRealDim().reduceMultiply() < e->inputs[1]->GetRealDim().reduceMultiply()) {
      std::swap(e->inputs[0], e->inputs[1]);
      ++pm.num_changes_;
    }
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}

// ---- Second generation: comparisons ----

namespace {

// a is at least as large as b along every axis.
bool CoversAll(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return a.n >= b.n && a.h >= b.h && a.w >= b.w && a.c >= b.c;
}

}  // namespace

void LowerElementwiseComparisons(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr) {
      result.push_back(inst);
      continue;
    }
    if (e->mode == ElementwiseInst::LESS || e->mode == ElementwiseInst::GREATER_EQUAL) {
      if (e->inputs.size() != 2) QXDK_INTERNAL_ERROR();
      e->mode = e->mode == ElementwiseInst::LESS ? ElementwiseInst::GREATER : ElementwiseInst::LESS_EQUAL;
      std::swap(e->inputs[0], e->inputs[1]);
      ++pm.num_changes_;
    }
    if (!HasMode(*e, {ElementwiseInst::EQUAL, ElementwiseInst::NOT_EQUAL, ElementwiseInst::GREATER,
                      ElementwiseInst::LESS_EQUAL})) {
      result.push_back(inst);
      continue;
    }
    if (e->inputs.size() != 2) QXDK_INTERNAL_ERROR();
    const std::shared_ptr<Tensor> x = e->inputs[0];
    const std::shared_ptr<Tensor> y = e->inputs[1];
    if (CoversAll(x->GetRealDim(), y->GetRealDim())) {
      result.push_back(inst);
      continue;
    }
    if (!CoversAll(y->GetRealDim(), x->GetRealDim())) QXDK_INTERNAL_ERROR("only support broadcast on one operand");
    ++pm.num_changes_;
    if (e->mode == ElementwiseInst::EQUAL || e->mode == ElementwiseInst::NOT_EQUAL) {
      std::swap(e->inputs[0], e->inputs[1]);
      result.push_back(inst);
      continue;
    }
    // x > y is y >= x and y != x; x <= y is y > x or y == x: the larger operand goes first.
    const bool greater = e->mode == ElementwiseInst::GREATER;
    const std::shared_ptr<Tensor> out = e->outputs.at(0);
    const char* first_suffix = greater ? "_le" : "_gt";
    const char* second_suffix = greater ? "_neq" : "_eq";
    auto first_out = DetachedClone(out, out->name + first_suffix + "_partial");
    auto second_out = DetachedClone(out, out->name + second_suffix + "_partial");
    auto first = MakeElementwiseInst(
        e->name + first_suffix, greater ? ElementwiseInst::LESS_EQUAL : ElementwiseInst::GREATER, {y, x}, first_out);
    auto second = MakeElementwiseInst(
        e->name + second_suffix, greater ? ElementwiseInst::NOT_EQUAL : ElementwiseInst::EQUAL, {y, x}, second_out);
    auto combined =
        MakeElementwiseInst(e->name + (greater ? "_and" : "_or"), greater ? ElementwiseInst::AND : ElementwiseInst::OR,
                            {first_out, second_out}, out);
    Inst* original = e->original_inst != nullptr ? e->original_inst.get() : e;
    for (const auto& made : {first, second, combined}) {
      made->SetOriginalInst(original);
      result.push_back(made);
    }
  }
  pm.insts_ = std::move(result);
}

// ---- Second generation: scaled addition and subtraction ----

namespace {

// Every channel's scale of a equals b's within 2^-23; a single scale stands for every channel.
bool SameScales(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || b.empty()) return false;
  const size_t count = std::max(a.size(), b.size());
  for (size_t i = 0; i < count; ++i) {
    const float x = a.size() == 1 ? a[0] : a.at(i);
    const float y = b.size() == 1 ? b[0] : b.at(i);
    if (!(std::fabs(x - y) < 1.1920929e-07F)) return false;
  }
  return true;
}

// A root clone holding `values` as int16 constants of extent 1 x 1 x 1 x values.size().
std::shared_ptr<Tensor> MakeScaleConstant(const std::shared_ptr<Tensor>& source, std::string name,
                                          const std::vector<int32_t>& values, const std::string& inst_name,
                                          const char* what, bool negate) {
  auto t = DetachedClone(source, std::move(name));
  t->attributes->element_type = ELEMENT_TYPE_INT16;
  t->SetTensorType(kTensorLiteralFeature);
  t->ResetRealDim({1, 1, 1, static_cast<uint32_t>(values.size())});
  std::vector<int16_t> data;
  for (int32_t v : values) {
    if (v < INT16_MIN || v > INT16_MAX) {
      ReportUnsupportedModel("elementwise layer[", inst_name, "]: ", what, " scale ", v, " exceed int16 range");
    }
    data.push_back(static_cast<int16_t>(negate ? -v : v));
  }
  t->SetData(std::move(data));
  return t;
}

}  // namespace

void LowerElementwiseSAdd(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || (e->mode != ElementwiseInst::S_ADD && e->mode != ElementwiseInst::S_SUB)) {
      result.push_back(inst);
      continue;
    }
    const bool subtract = e->mode == ElementwiseInst::S_SUB;
    const std::shared_ptr<Tensor> a = e->inputs.at(0);
    const std::shared_ptr<Tensor> b = e->inputs.at(1);
    const std::shared_ptr<Tensor> out = e->outputs.at(0);
    if (a->attributes->use_scale && b->attributes->use_scale && out->attributes->use_scale &&
        SameScales(a->GetScales(), b->GetScales()) && SameScales(b->GetScales(), out->GetScales())) {
      e->sq_param.reset();
      e->mode = subtract ? ElementwiseInst::SUB : ElementwiseInst::ADD;
      result.push_back(inst);
      continue;
    }
    if (e->sq_param == nullptr) QXDK_INTERNAL_ERROR("SADD missing SQuantiParam");
    kernel::SQuantiParam& param = *e->sq_param;
    for (size_t i = 0; i < param.sumin_left_shift.size(); ++i) {
      const int8_t m = param.sumin_left_shift[i];
      int8_t& input_left = param.input_left_shift.at(i);
      int8_t& accu = param.accu_right_shift.at(i);
      int8_t& output_right = param.output_right_shift.at(i);
      if (m > 0) {
        if (m > input_left) ReportErrorAndExit("Invalid SADD. Layer Name=", e->name);
        input_left = static_cast<int8_t>(input_left - m);
        if (accu > 0) {
          const int8_t rest = accu >= m ? 0 : static_cast<int8_t>(m - accu);
          accu = accu >= m ? static_cast<int8_t>(accu - m) : 0;
          output_right = static_cast<int8_t>(output_right - rest);
        } else {
          output_right = static_cast<int8_t>(output_right - m);
        }
      } else if (m < 0) {
        input_left = static_cast<int8_t>(input_left - m);
        accu = static_cast<int8_t>(accu - m);
      }
      param.sumin_left_shift[i] = 0;
    }
    a->SetShift(0);
    b->SetShift(0);
    auto x = MakeScaleConstant(a, "X_of_" + a->name, param.output_scale, e->name, "output", false);
    auto z = MakeScaleConstant(b, "Z_of_" + b->name, param.sumin_scale, e->name, "sumin", subtract);
    auto zero = MakeScaleConstant(a, "0_of_" + x->name, {0}, e->name, "output", false);
    zero->attributes->is_channel_vector = false;
    auto sum = DetachedClone(out, "ZB_of_" + out->name);
    sum->attributes->element_type = ELEMENT_TYPE_INT16;
    ++pm.num_changes_;
    const uint32_t channels = std::max(a->GetRealDim().c, b->GetRealDim().c);
    auto per_channel = [&](const std::vector<int8_t>& values, bool negate) {
      std::vector<int8_t> out_values(channels);
      for (uint32_t i = 0; i < channels; ++i) {
        const int8_t v = static_cast<int8_t>(ShiftAt(values, i));
        out_values[i] = negate ? static_cast<int8_t>(-v) : v;
      }
      return out_values;
    };
    auto input_right = MakeShiftLiteral("input_right_shift_of_" + e->name, per_channel(param.input_left_shift, true));
    auto accu_right = MakeShiftLiteral("accu_right_shift_of_" + e->name, per_channel(param.accu_right_shift, false));
    auto output_right =
        MakeShiftLiteral("output_right_shift_of_" + e->name, per_channel(param.output_right_shift, false));
    auto zeros = MakeShiftLiteral("0_shift_of_" + e->name, std::vector<int8_t>(channels, 0));
    Inst* original = e->original_inst != nullptr ? e->original_inst.get() : e;
    auto first = MakeElementwiseInst("FIRST_of_" + e->name, ElementwiseInst::SCALED_MUL_ADD,
                                     {b, a, z, input_right, accu_right}, sum);
    first->param = 0;
    auto second = MakeElementwiseInst("SECOND_OF_" + e->name, ElementwiseInst::SCALED_MUL_ADD,
                                      {sum, zero, x, zeros, output_right}, out);
    second->param = e->param;
    first->SetOriginalInst(original);
    second->SetOriginalInst(original);
    result.push_back(first);
    result.push_back(second);
  }
  pm.insts_ = std::move(result);
}

// ---- Second generation: scaled multiplication ----

namespace {

// One shift when all are equal, else one shift per channel.
void SetShiftList(Tensor& tensor, const std::vector<int8_t>& shifts) {
  const bool uniform = std::adjacent_find(shifts.begin(), shifts.end(), std::not_equal_to<>()) == shifts.end();
  if (uniform) {
    tensor.SetShift(shifts.at(0));
    return;
  }
  tensor.attributes->shift_scale_axes = {3};
  tensor.SetShifts(shifts);
}

}  // namespace

void LowerElementwiseSMul(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || e->mode != ElementwiseInst::S_MUL) {
      result.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    if (e->sq_param == nullptr) QXDK_INTERNAL_ERROR("SMUL missing SQuantiParam");
    const kernel::SQuantiParam& param = *e->sq_param;
    const std::shared_ptr<Tensor> a = e->inputs.at(0);
    const std::shared_ptr<Tensor> b = e->inputs.at(1);
    const std::shared_ptr<Tensor> out = e->outputs.at(0);
    for (const auto& t : {a, b, out}) {
      if (!t->IsRoot()) QXDK_INTERNAL_ERROR("shift/scale must be handled on root tensors");
      t->SetShift(0);
    }
    auto wip = DetachedClone(out, "WIP_of_" + out->name);
    wip->attributes->element_type = ELEMENT_TYPE_INT16;
    std::vector<int8_t> accu;
    for (int8_t v : param.accu_right_shift) accu.push_back(static_cast<int8_t>(-v));
    SetShiftList(*wip, accu);
    Inst* original = e->original_inst != nullptr ? e->original_inst.get() : e;
    auto first = MakeElementwiseInst("FIRST_of_" + e->name, ElementwiseInst::MUL, {a, b}, wip);
    first->SetOriginalInst(original);

    auto scale = DetachedClone(wip, "OUTSCALE_of_" + e->name);
    scale->SetTensorType(kTensorLiteralFeature);
    if (param.accu_right_shift.size() != param.output_right_shift.size()) {
      QXDK_INTERNAL_ERROR(e->name,
                          ": squanti param output_right_shift and accu_right_shift should have the same size.");
    }
    std::vector<int8_t> shifts;
    for (size_t i = 0; i < param.accu_right_shift.size(); ++i) {
      shifts.push_back(static_cast<int8_t>(param.output_right_shift[i] + param.accu_right_shift[i]));
    }
    const auto k = static_cast<uint32_t>(shifts.size());
    scale->ResetRealDim({1, 1, 1, k});
    scale->attributes->shift_scale_axes.clear();
    SetShiftList(*scale, shifts);
    scale->attributes->is_channel_vector = k != 1;
    std::vector<int16_t> scales;
    for (int32_t v : param.output_scale) {
      // The multiplier reads 16 bits: a scale it cannot hold is a model the hardware cannot run.
      if (v < INT16_MIN || v > INT16_MAX) {
        ReportUnsupportedModel("elementwise layer[", e->name, "]: output scale ", v, " exceed int16 range");
      }
      scales.push_back(static_cast<int16_t>(v));
    }
    const T4<uint32_t> dims = scale->GetRealDim();
    const bool uniform = std::adjacent_find(scales.begin(), scales.end(), std::not_equal_to<>()) == scales.end();
    std::vector<int16_t> data;
    if (uniform) {
      data.assign(dims.reduceMultiply(), scales.at(0));
    } else {
      if (dims.c != scales.size()) QXDK_INTERNAL_ERROR("Invalid squanti param output_scale size.");
      for (uint32_t i = 0; i < dims.n * dims.h * dims.w; ++i) data.insert(data.end(), scales.begin(), scales.end());
    }
    scale->SetData(std::move(data));
    auto second = MakeElementwiseInst("SECOND_of_" + e->name, ElementwiseInst::MUL, {wip, scale}, out);
    second->param = e->param;
    second->SetOriginalInst(original);
    result.push_back(first);
    result.push_back(second);
  }
  pm.insts_ = std::move(result);
}

// ---- Second generation: broadcast along h and w ----

namespace {

T4<int32_t> Signed(const T4<uint32_t>& d) {
  return {static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w), static_cast<int32_t>(d.c)};
}

// axis 1 is h, 2 is w; only those two are broadcast here.
uint32_t& Along(T4<uint32_t>& t, int axis) { return axis == 1 ? t.h : t.w; }

void BroadcastOperandsAlong(PassManager& pm, int axis) {
  const bool along_h = axis == 1;
  const uint32_t unit = along_h ? HBroadcastUnit(*pm.march_config_) : WBroadcastUnit(*pm.march_config_);
  const char* suffix = along_h ? "_broadcast_h" : "_broadcast_w";
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* s = AsElementwise(inst);
    if (s != nullptr && s->GetOperandNumber() > 1) {
      T4<uint32_t> out_dims = s->outputs.at(0)->GetRealDim();
      const uint32_t extent = Along(out_dims, axis);
      const int32_t operands = s->GetOperandNumber();
      for (int32_t i = 0; i < operands; ++i) {
        const std::shared_ptr<Tensor> operand = s->inputs.at(i);
        T4<uint32_t> dims = operand->GetRealDim();
        T4<uint32_t> flags = operand->attributes->broadcast_flags;
        if (Along(dims, axis) >= extent || Along(flags, axis) == 1) continue;
        if (Along(dims, axis) >= 2) {
          ++pm.num_changes_;
          QXDK_INTERNAL_ERROR();
        }
        // The other axis decides: an operand one element wide along it as well is repeated by
        // the hardware without widening, except the first operand, which sets the shape.
        const uint32_t other = along_h ? dims.w : dims.h;
        if (other <= 1 && i != 0) continue;
        if (Along(dims, axis) != 1) QXDK_INTERNAL_ERROR();
        ++pm.num_changes_;
        auto widened = operand->Clone();
        widened->DetachFromParent();
        if (!widened->IsRoot()) QXDK_INTERNAL_ERROR("feature type should be set from root");
        Along(flags, axis) = 1;
        widened->attributes->broadcast_flags = flags;
        if (unit == 0) QXDK_NOT_IMPLEMENTED(along_h ? "H broadcast" : "W broadcast");
        T4<uint32_t> new_dims = dims;
        Along(new_dims, axis) = std::min(unit, extent);
        widened->ResetRealDim(new_dims);
        if (s->outputs.size() != 1) {
          QXDK_INTERNAL_ERROR("inst ", s->name, " has ", s->outputs.size(), " outputs");
        }
        widened->ResetFeatureType();
        widened->name = operand->name + suffix;
        s->inputs[i] = widened;
        if (operand->GetTensorType() != kTensorFeature) {
          BroadcastDataByIndex(operand->GetElementType(), *widened, *operand, new_dims);
          continue;
        }
        T4<int32_t> in_step{1, 1, 1, 1};
        (along_h ? in_step.h : in_step.w) = 0;
        auto fill = MakeSliceFillInst(operand->name + suffix, {operand}, {widened}, {0, 0, 0, 0}, Signed(dims), in_step,
                                      {0, 0, 0, 0}, Signed(new_dims), {1, 1, 1, 1});
        widened->SetOutputKind(operand->GetParentOrSelf()->attributes->output_kind);
        fill->SetOriginalInst(s->original_inst != nullptr ? s->original_inst.get() : s);
        result.push_back(fill);
      }
    }
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}

}  // namespace

void BroadcastElementwiseOperandsAlongW(PassManager& pm) { BroadcastOperandsAlong(pm, 2); }
void BroadcastElementwiseOperandsAlongH(PassManager& pm) { BroadcastOperandsAlong(pm, 1); }

// ---- Second generation: scaled division ----

void LowerElementwiseSDiv(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || e->mode != ElementwiseInst::S_DIV) {
      result.push_back(inst);
      continue;
    }
    if (!IsSecondGeneration(*pm.march_config_)) QXDK_INTERNAL_ERROR("ElementwiseSDiv is only support by Q8 or V31");
    const auto inputs = CheckedCast<int32_t>(e->inputs.size());
    if (inputs != 3) ReportErrorAndExit("Layer ", e->name, " input number should equal 3, but get ", inputs);
    const auto outputs = CheckedCast<int32_t>(e->outputs.size());
    if (outputs != 1) ReportErrorAndExit("Layer ", e->name, " output number should equal 1, but get ", outputs);
    ++pm.num_changes_;
    if (e->sq_param == nullptr) QXDK_INTERNAL_ERROR("SMUL missing SQuantiParam");
    const std::shared_ptr<Tensor> a = e->inputs[0];
    const std::shared_ptr<Tensor> b = e->inputs[1];
    const Tensor& table = *e->inputs[2];

    auto reciprocal = b->Clone();
    reciprocal->DetachFromParent();
    reciprocal->name = "div_lookup_table_output";
    if (!reciprocal->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
    reciprocal->SetTensorType(kTensorFeature);
    reciprocal->ResetFeatureType();

    std::shared_ptr<lut::LutAttrForTnx> attr;
    if (table.GetElementType() == ELEMENT_TYPE_INT8) {
      const std::vector<int8_t>& bytes = table.GetData<int8_t>();
      lut::ReadLutAttrFromTable(std::string(bytes.begin(), bytes.end()), attr);
    } else if (table.GetElementType() == ELEMENT_TYPE_INT16) {
      lut::CreateLutAttrFromTable(table.GetData<int16_t>(), attr);
    } else {
      QXDK_ASSERT(false && "table param tensor only support int8 or int16");
    }

    Inst* original = e->original_inst != nullptr ? e->original_inst.get() : e;
    auto lookup = std::make_shared<LutInst>("LUT_of_reciprocal" + e->name, b, reciprocal, attr);
    lookup->SetOriginalInst(original);
    auto product = MakeElementwiseInst("SMUL_of_" + e->name, ElementwiseInst::S_MUL, {a, reciprocal}, e->outputs[0]);
    product->param = e->param;
    product->SetSQuantiParam(*e->sq_param);
    product->SetOriginalInst(original);
    result.push_back(lookup);
    result.push_back(product);
  }
  pm.insts_ = std::move(result);
}

// ---- Second generation: broadcast along c ----

namespace {

// The readers and the producers of every tensor of `insts`, each list in instruction order.
struct TensorUses {
  explicit TensorUses(const std::vector<std::shared_ptr<Inst>>& insts) {
    for (const auto& inst : insts) {
      for (const auto& t : inst->inputs) {
        auto& list = readers[t.get()];
        if (list.empty() || list.back() != inst.get()) list.push_back(inst.get());
      }
      for (const auto& t : inst->outputs) producers[t.get()].push_back(inst.get());
    }
  }
  std::unordered_map<const Tensor*, std::vector<Inst*>> readers;
  std::unordered_map<const Tensor*, std::vector<Inst*>> producers;
};

// One scale for all when they are equal, else the list.
void CarryScales(Tensor& to, const std::vector<float>& scales) {
  if (scales.empty()) return;
  if (std::adjacent_find(scales.begin(), scales.end(), std::not_equal_to<>()) == scales.end()) {
    to.SetScale(scales[0]);
  } else {
    to.SetScales(scales);
  }
}

// A clone of `conv` (which writes the one-channel `r`) whose single kernel is repeated `d` times,
// so that it writes the widened `widened` directly.
std::shared_ptr<Inst> CloneConvWithRepeatedKernel(const ConvInst& conv, const Tensor& r,
                                                  const std::shared_ptr<Tensor>& widened, uint32_t d) {
  if (r.GetRealDim().c != 1) QXDK_INTERNAL_ERROR("broadcast direction size should be 1");
  std::shared_ptr<Inst> clone = conv.Clone();
  const Tensor& weight = *clone->inputs.at(1);
  const Tensor& bias = *clone->inputs.at(2);
  if (weight.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  if (bias.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  const uint32_t kh = conv.kernel[0];
  const uint32_t kw = conv.kernel[1];
  const uint32_t ic = conv.inputs.at(0)->GetRealDim().c;
  const std::vector<int8_t>& kernel = weight.GetData<int8_t>();
  if (kernel.size() != static_cast<size_t>(kh) * kw * ic) QXDK_INTERNAL_ERROR("invalid weight data size");

  auto new_weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("uint_weight");
  new_weight->SetDefaultDimVectorMapper(false);
  new_weight->SetRealDimVector({d, kh, kw, ic});
  std::vector<int8_t> kernels;
  kernels.reserve(kernel.size() * d);
  for (uint32_t i = 0; i < d; ++i) kernels.insert(kernels.end(), kernel.begin(), kernel.end());
  new_weight->SetData(std::move(kernels));
  const std::vector<int8_t> weight_shifts = weight.GetShifts();
  if (weight.HasUniformShift() && !weight_shifts.empty()) {
    new_weight->SetShift(weight_shifts[0]);
  } else if (!weight_shifts.empty()) {
    new_weight->SetShifts(weight_shifts);
  }
  CarryScales(*new_weight, weight.GetScales());

  auto new_bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("const_bias");
  new_bias->SetDimVectorMapper({0});
  new_bias->SetRealDimVector({d});
  new_bias->SetData(std::vector<int32_t>(d, bias.GetData<int32_t>().at(0)));
  const std::vector<int8_t> bias_shifts = bias.GetShifts();
  if (!bias_shifts.empty()) {
    new_bias->attributes->shift_scale_axes = bias.attributes->shift_scale_axes;
    new_bias->SetShifts(std::vector<int8_t>(d, bias_shifts[0]));
  }
  const std::vector<float> bias_scales = bias.GetScales();
  if (!bias_scales.empty()) new_bias->SetScales(std::vector<float>(d, bias_scales[0]));

  clone->SetWeightInput(new_weight);
  clone->SetInput(2, new_bias);
  clone->SetOutput(widened);
  auto& quanti = dynamic_cast<SQuantiInst&>(*clone);
  if (quanti.sq_param != nullptr) {
    // The clone shares the record with the convolution that still writes the one-channel
    // tensor: resizing it in place would change that convolution too.
    quanti.UnshareSQuantiParam();
    kernel::AdjustPerChannelQuantiSize(*quanti.sq_param, d);
  }
  return clone;
}

}  // namespace

void BroadcastElementwiseOperandsAlongC(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  const TensorUses uses(pm.insts_);
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* s = AsElementwise(inst);
    if (s != nullptr && s->GetOperandNumber() > 1) {
      const uint32_t k = s->outputs.at(0)->GetRealDim().c;
      const int32_t operands = s->GetOperandNumber();
      for (int32_t i = 0; i < operands; ++i) {
        const std::shared_ptr<Tensor> r = s->inputs.at(i);
        const T4<uint32_t> dims = r->GetRealDim();
        if (dims.c >= k || (dims.reduceMultiply() <= 1 && !r->IsFeature())) continue;
        std::vector<ElementwiseInst*> sharers;
        if (auto it = uses.readers.find(r.get()); it != uses.readers.end()) {
          for (Inst* reader : it->second) {
            ElementwiseInst* other = reader->GetType() == ELEMENTWISE ? static_cast<ElementwiseInst*>(reader) : nullptr;
            if (other != nullptr && other != s && other->GetOperandNumber() > 1 &&
                other->outputs.at(0)->GetRealDim().c == k) {
              sharers.push_back(other);
            }
          }
        }
        auto widened = r->Clone();
        widened->DetachFromParent();
        const int8_t fill_shift = r->GetShifts().empty() ? 0 : r->GetShifts()[0];
        const uint32_t d = std::min(DivExactly<uint32_t>(march.slice_word, widened->GetElementByteSize()), k);
        if (dims.c == d) continue;
        if (dims.c != 1) QXDK_INTERNAL_ERROR("broadcast direction size should be 1");
        ++pm.num_changes_;
        T4<uint32_t> new_dims = dims;
        new_dims.c = d;
        widened->ResetRealDim(new_dims);
        widened->ResetFeatureType();
        if (r->GetShiftScaleSize() < widened->GetShiftScaleSize()) {
          widened->SetShifts(std::vector<int8_t>(widened->GetShiftScaleSize(), fill_shift));
        }
        if (!widened->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
        const T4<uint32_t> flags = r->attributes->broadcast_flags;
        widened->attributes->broadcast_flags = {flags.n, flags.h, flags.w, 1};
        widened->name = r->name + "_broadcast_c";

        const Inst* only_producer = nullptr;
        if (auto it = uses.producers.find(r.get()); it != uses.producers.end() && it->second.size() == 1) {
          only_producer = it->second[0];
        }
        if (r->GetTensorType() != kTensorFeature) {
          if (!ReplicateDataAlongC(widened->GetElementType(), *widened, *r, d)) {
            QXDK_INTERNAL_ERROR("Unexpected element_type ", widened->GetElementType());
          }
        } else if (only_producer != nullptr && only_producer->GetType() == CONV &&
                   static_cast<const ConvInst*>(only_producer)->GetSuminInput() == nullptr &&
                   IsSecondGeneration(march) && !r->IsModelOutput()) {
          result.push_back(CloneConvWithRepeatedKernel(static_cast<const ConvInst&>(*only_producer), *r, widened, d));
        } else {
          if (!widened->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
          widened->SetTensorType(kTensorFeature);
          auto fill = MakeSliceFillInst(r->name + "_broadcast_c", {r}, {widened}, {0, 0, 0, 0}, Signed(dims),
                                        {1, 1, 1, 0}, {0, 0, 0, 0}, Signed(new_dims), {1, 1, 1, 1});
          fill->SetOriginalInst(s->original_inst != nullptr ? s->original_inst.get() : s);
          result.push_back(fill);
        }
        for (ElementwiseInst* user : sharers) {
          for (int32_t j = 0; j < user->GetOperandNumber(); ++j) {
            if (user->inputs[j] == r) user->inputs[j] = widened;
          }
        }
        for (int32_t j = 0; j < operands; ++j) {
          if (s->inputs[j] == r) s->inputs[j] = widened;
        }
      }
    }
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}

// ---- First generation: multiply-add merge ----

namespace {

// The longest common prefix of `a` and `b`.
std::string CommonPrefix(const std::string& a, const std::string& b) {
  const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return std::string(a.begin(), mismatch.first);
}

}  // namespace

void MergeMulAdd(PassManager& pm) {
  const TensorUses uses(pm.insts_);
  // Keyed by identity; the set's size also numbers the merged names.
  std::unordered_set<const Inst*> absorbed;
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* m = AsElementwise(inst);
    if (m == nullptr || m->mode != ElementwiseInst::MUL || m->outputs.size() != 1) continue;
    const std::shared_ptr<Tensor> o = m->outputs[0];
    if (o->IsModelOutput()) continue;
    // Only a product that the output holds in full can be handed to the addition unrounded.
    if (o->GetElementBitSize() < m->inputs.at(0)->GetElementBitSize() + m->inputs.at(1)->GetElementBitSize()) continue;
    const auto readers = uses.readers.find(o.get());
    if (readers == uses.readers.end() || readers->second.size() != 1) continue;
    Inst* reader = readers->second[0];
    if (reader->GetType() != ELEMENTWISE) continue;
    auto& a = static_cast<ElementwiseInst&>(*reader);
    if (a.mode != ElementwiseInst::ADD) continue;
    if (a.inputs.at(0) != o) QXDK_INTERNAL_ERROR();
    const std::vector<int8_t> sa = m->inputs[0]->GetShifts();
    const std::vector<int8_t> sb = m->inputs[1]->GetShifts();
    std::vector<int8_t> sums(std::max(sa.size(), sb.size()));
    for (size_t i = 0; i < sums.size(); ++i) sums[i] = static_cast<int8_t>(ShiftAt(sa, i) + ShiftAt(sb, i));
    // The multiplication rescales nothing of its own: its output must hold the product's shifts.
    if (sums != o->GetShifts()) continue;
    ++pm.num_changes_;
    if (!m->name.empty() && !a.name.empty() && m->name[0] == a.name[0]) {
      m->name = CommonPrefix(m->name, a.name);
    } else {
      m->name = "merged_muladd_" + std::to_string(absorbed.size());
    }
    m->inputs.push_back(a.inputs.at(1));
    m->mode = ElementwiseInst::MUL_ADD;
    m->outputs = a.outputs;
    absorbed.insert(&a);
  }
  if (absorbed.empty()) return;
  std::erase_if(pm.insts_, [&](const std::shared_ptr<Inst>& inst) { return absorbed.count(inst.get()) != 0; });
}

// ---- First generation: addition and subtraction as convolution ----

namespace {

bool IsFirstGeneration(const MarchConfig& march) { return march.march == kMarchQ7 || march.march == kMarchQ7A; }

// The rounding modes the first generation's post-process knows: 0 truncates, 1 rounds.
void CheckRoundingMode(int32_t rounding) {
  if (rounding != 0 && rounding != 1) QXDK_INTERNAL_ERROR("Other round mode not supported");
}

// a is smaller than b along h (or w) only, with extent 1 there, or smaller along both with h = w = 1:
// the shapes a resize can repeat a into.
bool NeedsHwBroadcast(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  const bool smaller_h = a.h < b.h;
  const bool smaller_w = a.w < b.w;
  if (smaller_h && !smaller_w) return a.h == 1;
  if (smaller_w && !smaller_h) return a.w == 1;
  return smaller_h && smaller_w && a.h == 1 && a.w == 1;
}

// An int32 bias of `channels` entries along n with per-channel shifts.
std::shared_ptr<Tensor> MakeChannelBias(std::string name, std::vector<int32_t> values, std::vector<int8_t> shifts) {
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(std::move(name));
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({static_cast<uint32_t>(values.size())});
  bias->SetData(std::move(values));
  bias->SetShifts(std::move(shifts));
  return bias;
}

}  // namespace

void TileLiteralOverHW(const std::shared_ptr<Tensor>& t, const T4<uint32_t>& target) {
  QXDK_ASSERT(t->IsLiteral());
  QXDK_ASSERT(t->GetElementType() == ELEMENT_TYPE_INT8);
  const T4<uint32_t> dims = t->GetRealDim();
  const std::vector<int8_t>& values = t->GetData<int8_t>();
  std::vector<int8_t> tiled;
  tiled.reserve(target.reduceMultiply());
  for (uint32_t n = 0; n < target.n; ++n) {
    const auto batch = values.begin() + static_cast<std::ptrdiff_t>(std::min(n, dims.n - 1)) * dims.c;
    if (static_cast<size_t>(batch - values.begin()) + target.c > values.size()) QXDK_INTERNAL_ERROR();
    for (uint32_t p = 0; p < target.h * target.w; ++p) tiled.insert(tiled.end(), batch, batch + target.c);
  }
  t->ResetRealDim(target);
  t->SetData(std::move(tiled));
}

std::shared_ptr<RoiResizeInst> MakeBroadcastResize(PassManager& pm, const std::shared_ptr<Tensor>& t,
                                                   T4<uint32_t> target) {
  const MarchConfig& march = *pm.march_config_;
  const T4<uint32_t> dims = t->GetRealDim();
  target.h = std::max(target.h, dims.h);
  target.w = std::max(target.w, dims.w);
  auto copy = t->Clone();
  copy->DetachFromParent();
  copy->name = "BROADCAST_" + t->name;
  if (!copy->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
  copy->SetTensorType(kTensorFeature);
  copy->ResetFeatureType();
  copy->ResetRealDim(target);
  const auto bits = static_cast<int32_t>(march.roi_resize_precision_bits);
  const int32_t unit = 1 << bits;
  // A step of 0 reads the one row (column) again for every output row (column).
  const HwPair<int32_t> step{dims.h < target.h ? 0 : unit, dims.w < target.w ? 0 : unit};
  const int32_t intermediate = march.roi_resize_values.empty() ? 0 : *march.roi_resize_values.begin();
  return std::make_shared<RoiResizeInst>(copy->name, t, copy, HwPair<int32_t>{0, 0},
                                         HwPair<int32_t>{static_cast<int32_t>(dims.h), static_cast<int32_t>(dims.w)},
                                         step, HwPair<int32_t>{bits, bits}, 0, intermediate);
}

std::vector<std::shared_ptr<Inst>> BuildConvForElementwiseAdd(PassManager& pm, const std::string& name,
                                                              std::shared_ptr<Tensor> i0, std::shared_ptr<Tensor> i1,
                                                              const std::shared_ptr<Tensor>& o, bool subtract,
                                                              kernel::SQuantiParam* param, int32_t rounding) {
  if (i0 == nullptr || i1 == nullptr || o == nullptr) QXDK_INTERNAL_ERROR();
  if (i0->GetRealDim().n != i1->GetRealDim().n) QXDK_INTERNAL_ERROR("here only broadcast h&w");
  std::vector<std::shared_ptr<Inst>> result;
  // Only operands of equal c can be aligned; any other difference is the shape error below.
  if (i0->GetRealDim() != i1->GetRealDim() && i0->GetRealDim().c == i1->GetRealDim().c) {
    if (IsOneByOne(i0->GetRealDim()) && i0->IsLiteral()) {
      TileLiteralOverHW(i0, i1->GetRealDim());
    } else if (IsOneByOne(i1->GetRealDim()) && i1->IsLiteral()) {
      TileLiteralOverHW(i1, i0->GetRealDim());
    } else {
      if (NeedsHwBroadcast(i0->GetRealDim(), i1->GetRealDim())) {
        const T4<uint32_t> a = i0->GetRealDim();
        const T4<uint32_t> b = i1->GetRealDim();
        auto resize = MakeBroadcastResize(pm, i0, {a.n, b.h, b.w, a.c});
        i0 = resize->outputs.at(0);
        result.push_back(resize);
      }
      if (NeedsHwBroadcast(i1->GetRealDim(), i0->GetRealDim())) {
        const T4<uint32_t> a = i0->GetRealDim();
        const T4<uint32_t> b = i1->GetRealDim();
        auto resize = MakeBroadcastResize(pm, i1, {b.n, a.h, a.w, b.c});
        i1 = resize->outputs.at(0);
        result.push_back(resize);
      }
    }
  }
  if (i0->GetRealDim() != i1->GetRealDim()) {
    QXDK_INTERNAL_ERROR("elementwise add two inputs shape(H,W) not same and cannot broadcast");
  }

  // The feature operand is multiplied by the weights, the other enters as the sumin; the
  // weights can only shift the feature left, by at most 6 bits.
  std::shared_ptr<Tensor> feature;
  std::shared_ptr<Tensor> sumin;
  if (param == nullptr) {
    const int32_t a = MaxShiftDifference(i0->GetShifts(), i1->GetShifts());
    if (subtract) {
      if (a > 6) return {};
      feature = i1;
      sumin = i0;
    } else {
      const int32_t b = MaxShiftDifference(i1->GetShifts(), i0->GetShifts());
      if (a < b && a <= 6) {
        feature = i1;
        sumin = i0;
      } else if (b <= 6) {
        feature = i0;
        sumin = i1;
      } else {
        return {};
      }
    }
  } else {
    if (subtract) QXDK_INTERNAL_ERROR("SElementwiseSub not implemented");
    feature = i0;
    sumin = i1;
  }

  const uint32_t k = o->GetRealDim().c;
  const std::vector<int8_t> so = o->GetShifts();
  const std::vector<int8_t> sf = feature->GetShifts();
  const std::vector<int8_t> ss = sumin->GetShifts();
  if (so.size() != k) QXDK_INTERNAL_ERROR();
  if (sf.size() != k) QXDK_INTERNAL_ERROR();
  if (ss.size() != k) QXDK_INTERNAL_ERROR();

  // Groups of 8 channels run grouped by the software; another count is one group.
  const uint32_t g = k % 8 == 0 ? 8 : k;
  const int32_t sign = subtract ? -1 : 1;
  std::vector<int8_t> weights(static_cast<size_t>(k) * g, 0);
  std::vector<int8_t> weight_shifts(k, 0);
  if (param == nullptr) {
    for (uint32_t j = 0; j < k; ++j) {
      const auto l = static_cast<int8_t>(ss[j] > sf[j] ? ss[j] - sf[j] : 0);
      if (l > 6) QXDK_INTERNAL_ERROR("max input left shift 6");
      if (l < 0) QXDK_INTERNAL_ERROR("weight negative shift not allowed");
      weights[static_cast<size_t>(j) * g + j % g] = static_cast<int8_t>(sign * (1 << l));
      weight_shifts[j] = l;
    }
  } else {
    if (param->input_left_shift.empty() == param->input_scale.empty()) {
      QXDK_INTERNAL_ERROR(" input_left_shift and input_scale are exclusive parameters");
    }
    for (uint32_t j = 0; j < k; ++j) {
      int32_t entry = 0;
      if (!param->input_scale.empty()) {
        entry = param->input_scale.size() == 1 ? param->input_scale[0] : param->input_scale.at(j);
        if (entry > 127) QXDK_INTERNAL_ERROR("max input scale 127");
      } else {
        const int32_t shift =
            param->input_left_shift.size() == 1 ? param->input_left_shift[0] : param->input_left_shift.at(j);
        if (shift > 6) QXDK_INTERNAL_ERROR("max input left shift 6");
        if (shift < 0) QXDK_INTERNAL_ERROR("weight negative shift not allowed");
        entry = 1 << shift;
      }
      weights[static_cast<size_t>(j) * g + j % g] = static_cast<int8_t>(entry);
    }
    param->input_left_shift.clear();
    param->input_scale.clear();
  }

  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>(subtract ? "negative_unit_weight" : "unit_weight");
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({k, 1, 1, g});
  weight->SetData(std::move(weights));
  weight->SetShifts(weight_shifts);

  std::vector<int32_t> bias_values;
  std::vector<int8_t> bias_shifts;
  if (rounding == 1) {
    pm.march_config_->ComputeRoundingBias(sf, weight_shifts, so, &bias_values, &bias_shifts, param);
    bias_values = PerChannel(std::move(bias_values), k);
    bias_shifts = PerChannel(std::move(bias_shifts), k);
  } else {
    bias_values.assign(k, 0);
    bias_shifts.assign(k, 0);
    if (param != nullptr) param->bias_left_shift.assign(k, 0);
  }
  auto bias = MakeChannelBias("rounding_bias", std::move(bias_values), std::move(bias_shifts));

  auto conv = MakeConvInst(name, feature, weight, bias, sumin, o, {1, 1}, {0, 0}, {1, 1}, k / g);
  conv->conv_type = k % 8 == 0 ? ConvKind::GROUP_BY_SW : ConvKind::NORMAL;
  if (param != nullptr) conv->SetSQuantiParam(*param);
  result.push_back(conv);
  return result;
}

void ConvertElementwiseAddToConv(PassManager& pm) {
  if (!IsFirstGeneration(*pm.march_config_)) QXDK_INTERNAL_ERROR();
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    // An instruction of fewer than two inputs has no second operand to add.
    if (e == nullptr || e->inputs.size() < 2 ||
        !HasMode(*e, {ElementwiseInst::ADD, ElementwiseInst::S_ADD, ElementwiseInst::SUB})) {
      result.push_back(inst);
      continue;
    }
    const bool int8 = e->inputs[0]->GetElementType() == ELEMENT_TYPE_INT8 &&
                      e->inputs[1]->GetElementType() == ELEMENT_TYPE_INT8 &&
                      e->outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT8;
    if (!int8) {
      result.push_back(inst);
      continue;
    }
    CheckRoundingMode(e->param);
    std::vector<std::shared_ptr<Inst>> made =
        BuildConvForElementwiseAdd(pm, "conv_of_" + e->name, e->inputs[0], e->inputs[1], e->outputs[0],
                                   e->mode == ElementwiseInst::SUB, e->sq_param.get(), e->param);
    if (made.empty()) {
      QXDK_WARN("cannot convert elementwise add ", e->name, e->sq_param != nullptr ? " to sconv" : " to conv");
      result.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    Inst* original = e->original_inst != nullptr ? e->original_inst.get() : e;
    for (const auto& m : made) {
      m->SetOriginalInst(original);
      result.push_back(m);
    }
  }
  pm.insts_ = std::move(result);
}

// ---- First generation: channel broadcast of multiplication operands ----

void BroadcastMulOperandAlongCByConv(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || !HasMode(*e, {ElementwiseInst::MUL, ElementwiseInst::S_MUL})) {
      result.push_back(inst);
      continue;
    }
    if (e->inputs.size() != 2) QXDK_INTERNAL_ERROR();
    const T4<uint32_t> a = e->inputs[0]->GetRealDim();
    const T4<uint32_t> b = e->inputs[1]->GetRealDim();
    const bool candidate = e->inputs[1]->GetElementType() == ELEMENT_TYPE_INT8 &&
                           e->outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT8 && a.n == b.n && a.h == b.h &&
                           a.w == b.w && ((a.c == 1 && b.c > 1) || (b.c == 1 && a.c > 1));
    if (!candidate) {
      result.push_back(inst);
      continue;
    }
    CheckRoundingMode(e->param);
    const bool first = a.c == 1;
    const std::shared_ptr<Tensor> x = e->inputs[first ? 0 : 1];
    const uint32_t c = first ? b.c : a.c;
    const T4<uint32_t> target{a.n, a.h, a.w, c};
    ++pm.num_changes_;
    if (x->IsLiteral()) {
      if (first) {
        const std::shared_ptr<Tensor>& input = x;
        QXDK_ASSERT(input->GetElementType() == ELEMENT_TYPE_INT8);
      }
      // One channel per position: each value repeated c times in place.
      std::vector<int8_t> values;
      values.reserve(target.reduceMultiply());
      for (int8_t v : x->GetData<int8_t>()) values.insert(values.end(), c, v);
      x->name += "_to_broadcast";
      x->DetachFromParent();
      x->ResetFeatureType();
      x->ResetRealDim(target);
      x->SetData(std::move(values));
      result.push_back(inst);
      continue;
    }
    // A feature: a 1 x 1 convolution of c unit kernels copies its one channel c times.
    const std::string name = e->name + "_broadcast_c";
    auto widened = x->Clone();
    widened->DetachFromParent();
    widened->name = x->name + "_to_conv";
    if (!widened->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
    widened->SetTensorType(kTensorFeature);
    widened->ResetFeatureType();
    widened->ResetRealDim(target);
    auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("unit_weight_of_" + name);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({c, 1, 1, 1});
    weight->SetData(std::vector<int8_t>(c, 1));
    weight->SetShift(0);
    auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("bias_of_" + name);
    bias->SetDimVectorMapper({0});
    bias->SetRealDimVector({c});
    bias->SetData(std::vector<int32_t>(c, 0));
    bias->SetShift(0);
    auto conv = MakeConvInst(name, x, weight, bias, nullptr, widened, {1, 1}, {0, 0}, {1, 1}, 1);
    conv->conv_type = ConvKind::NORMAL;
    conv->SetOriginalInst(e->original_inst != nullptr ? e->original_inst.get() : e);
    e->ReplaceInput(x.get(), widened);
    result.push_back(conv);
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}

// ---- First generation: buffered and broadcast multiplication ----

namespace {

// The checks both multiplication rewrites make first: the channel count of the output, whose
// shift list and the operands' must have one entry per channel.
uint32_t CheckMulShifts(const ElementwiseInst& e) {
  const uint32_t c = e.outputs.at(0)->GetRealDim().c;
  if (e.outputs[0]->GetShifts().size() != c) QXDK_INTERNAL_ERROR();
  if (e.inputs.at(0)->GetShifts().size() != c) QXDK_INTERNAL_ERROR();
  if (e.inputs.at(1)->GetShifts().size() != c) QXDK_INTERNAL_ERROR();
  return c;
}

// The bias values and shifts of a multiplication: the march's rounding bias, or zeros when it
// truncates. Marks the output as written by the convolution unit.
std::pair<std::vector<int32_t>, std::vector<int8_t>> MulBias(const PassManager& pm, ElementwiseInst& e, uint32_t c) {
  e.outputs[0]->SetOutputKind(1);
  CheckRoundingMode(e.param);
  std::vector<int32_t> values;
  std::vector<int8_t> shifts;
  if (e.param == 1) {
    pm.march_config_->ComputeRoundingBias(e.inputs[0]->GetShifts(), e.inputs[1]->GetShifts(), e.outputs[0]->GetShifts(),
                                          &values, &shifts, e.sq_param.get());
  } else {
    values.assign(c, 0);
    shifts.assign(c, 0);
  }
  return {std::move(values), std::move(shifts)};
}

// Every non-empty list replaced by `c` copies of its first value.
template <typename T>
void FillWithFirst(std::vector<T>& values, uint32_t c) {
  if (!values.empty()) values.assign(c, T{values[0]});
}

}  // namespace

std::shared_ptr<Tensor> CreateMulScratchBuffer(std::string name, const T4<uint32_t>& dims) {
  auto buffer = Tensor::CreateFeature(std::move(name), ELEMENT_TYPE_INT8);
  buffer->SetDefaultDimVectorMapper(false);
  buffer->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  buffer->SetShift(0);
  return buffer;
}

void ConvertMulToBufferedMul(PassManager& pm) {
  if (!IsFirstGeneration(*pm.march_config_)) return;
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || !HasMode(*e, {ElementwiseInst::MUL, ElementwiseInst::S_MUL})) continue;
    if (e->inputs.size() != 2) QXDK_INTERNAL_ERROR(e->name, ": Invalid elementwise_mul input size");
    if (e->outputs.size() != 1) QXDK_INTERNAL_ERROR(e->name, ": Invalid elementwise_mul output size");
    const uint32_t c = CheckMulShifts(*e);
    const Tensor& a = *e->inputs[0];
    const Tensor& b = *e->inputs[1];
    const Tensor& o = *e->outputs[0];
    const bool int8 = a.GetElementType() == ELEMENT_TYPE_INT8 && b.GetElementType() == ELEMENT_TYPE_INT8 &&
                      o.GetElementType() == ELEMENT_TYPE_INT8;
    if (b.GetRealDim() != a.GetRealDim() || IsSmall(a.GetRealDim()) || !int8 || !o.HasUniformShift()) continue;
    ++pm.num_changes_;
    e->mode = e->sq_param != nullptr ? ElementwiseInst::Q7_BUFFERED_MUL_SQUANTI : ElementwiseInst::Q7_BUFFERED_MUL;
    const T4<uint32_t> d = o.GetRealDim();
    const uint32_t g = T4<uint32_t>(1, d.h, AlignCeil<uint32_t>(d.w, 8), AlignCeil<uint32_t>(d.c, 4)).reduceMultiply();
    auto fs = CreateMulScratchBuffer("Buf_for_fs_" + e->name, {d.n, 1, 16, g});
    auto f1ro = CreateMulScratchBuffer("Buf_for_f1ro_" + e->name, {d.n, 1, 1, g});
    auto fw = CreateMulScratchBuffer("Buf_for_fw_" + e->name, {1, AlignCeil<uint32_t>(g, 16) / 16 * 9, 8, 4});
    auto [values, shifts] = MulBias(pm, *e, c);
    if (e->param == 1) {
      // The buffered form applies one bias to every channel.
      values.assign(c, values.at(0));
      shifts.assign(c, shifts.at(0));
    }
    auto fb = MakeChannelBias("Buf_as_fb_" + e->name, std::move(values), std::move(shifts));
    if (e->sq_param != nullptr) {
      kernel::SQuantiParam& p = *e->sq_param;
      FillWithFirst(p.accu_right_shift, c);
      FillWithFirst(p.output_right_shift, c);
      FillWithFirst(p.sumin_left_shift, c);
      FillWithFirst(p.bias_left_shift, c);
      FillWithFirst(p.output_scale, c);
      FillWithFirst(p.sumin_scale, c);
    }
    e->inputs.insert(e->inputs.end(), {fs, f1ro, fw, fb});
    if (e->inputs.size() != 6) QXDK_INTERNAL_ERROR();
  }
}

void ConvertMulToWeightAndBiasBuffers(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || !HasMode(*e, {ElementwiseInst::MUL, ElementwiseInst::S_MUL})) continue;
    if (e->inputs.size() != 2) QXDK_INTERNAL_ERROR();
    const uint32_t c = CheckMulShifts(*e);
    const T4<uint32_t> a = e->inputs[0]->GetRealDim();
    const T4<uint32_t> b = e->inputs[1]->GetRealDim();
    if (a.n != b.n || a.c != b.c || (!IsOneByOne(a) && !IsOneByOne(b))) continue;
    if (!IsOneByOne(b)) {
      // The operand of one position is always the second.
      const std::shared_ptr<Tensor> first = e->inputs[0];
      e->SetFirstInput(e->inputs[1]);
      e->SetSecondInput(first);
    }
    ++pm.num_changes_;
    e->mode = e->sq_param != nullptr ? ElementwiseInst::Q7_BROADCAST_MUL_SQUANTI : ElementwiseInst::Q7_BROADCAST_MUL;
    auto weight = CreateMulScratchBuffer("BUF1_as_weight", {1, AlignCeil<uint32_t>(c, 16) / 16 * 9, 8, 4});
    auto [values, shifts] = MulBias(pm, *e, c);
    auto bias = MakeChannelBias("BUF2_as_bias", PerChannel(std::move(values), c), PerChannel(std::move(shifts), c));
    e->inputs.insert(e->inputs.end(), {weight, bias});
    if (e->inputs.size() != 4) QXDK_INTERNAL_ERROR();
  }
}

// ---- First generation: multiply-add form and operand widening ----

namespace {

// A one-value constant of kind 5 along c, which the hardware repeats.
template <uint32_t kType, typename T>
std::shared_ptr<Tensor> MakeOneValueConstant(std::string name, T value, int8_t shift) {
  auto constant = Tensor::CreateLiteral<kType>(std::move(name));
  constant->SetChannelDimVectorMapper();
  constant->SetRealDimVector({1});
  constant->SetData(std::vector<T>{value});
  constant->SetShift(shift);
  constant->SetTensorType(kTensorLiteralFeature);
  return constant;
}

uint32_t OperandBits(const Tensor& input) {
  QXDK_ASSERT((input.GetElementType() == ELEMENT_TYPE_INT4) || (input.GetElementType() == ELEMENT_TYPE_INT8) ||
              (input.GetElementType() == ELEMENT_TYPE_INT16));
  return input.GetElementBitSize();
}

}  // namespace

void ConvertToMulAddWithConstants(PassManager& pm) {
  if (IsSecondGeneration(*pm.march_config_)) {
    QXDK_INTERNAL_ERROR("V31 family supports elementwise mul and add natively.");
  }
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || !HasMode(*e, {ElementwiseInst::ADD, ElementwiseInst::MUL, ElementwiseInst::SUB})) continue;
    ++pm.num_changes_;
    if (e->inputs.size() != 2) QXDK_INTERNAL_ERROR();
    const std::shared_ptr<Tensor> x = e->inputs[0];
    const std::shared_ptr<Tensor> y = e->inputs[1];
    if (e->mode == ElementwiseInst::ADD) {
      e->inputs = {x, MakeOneValueConstant<ELEMENT_TYPE_INT8, int8_t>(e->name + "_const1", 1, 0), y};
    } else if (e->mode == ElementwiseInst::MUL) {
      const int8_t shift = e->outputs.at(0)->GetShifts().at(0);
      e->inputs = {x, y, MakeOneValueConstant<ELEMENT_TYPE_INT8, int8_t>(e->name + "_const0", 0, shift)};
    } else {
      e->inputs = {y, MakeOneValueConstant<ELEMENT_TYPE_INT8, int8_t>(e->name + "_const_neg1", -1, 0), x};
    }
    e->mode = ElementwiseInst::MUL_ADD;
  }
}

void WidenElementwiseOperandsTo16Bit(PassManager& pm) {
  const PassManager* pc = &pm;
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr ||
        !HasMode(*e, {ElementwiseInst::MUL_ADD, ElementwiseInst::SQUARE_ADD, ElementwiseInst::MUL_ADD_WITH_SHIFTS})) {
      result.push_back(inst);
      continue;
    }
    if (e->mode != ElementwiseInst::MUL_ADD_WITH_SHIFTS && e->inputs.size() != 3) {
      QXDK_INTERNAL_ERROR("failed to convert int8 to int16 for ", e->name, ", input number invalid.");
    }
    std::array<uint32_t, 3> bits{};
    for (size_t k = 0; k < 3; ++k) bits[k] = OperandBits(*e->inputs.at(k));
    const std::vector<std::array<uint32_t, 3>>& allowed =
        pc->march_config_->elementwise_config.allowed_bit_sizes_for_abc;
    QXDK_ASSERT(!pc->march_config_->elementwise_config.allowed_bit_sizes_for_abc.empty());
    // The fitting triple that widens the fewest operands; the first of equals.
    const std::array<uint32_t, 3>* chosen = nullptr;
    int32_t fewest = 4;
    for (const auto& t : allowed) {
      if (t[0] < bits[0] || t[1] < bits[1] || t[2] < bits[2]) continue;
      const int32_t widened = (t[0] > bits[0]) + (t[1] > bits[1]) + (t[2] > bits[2]);
      if (widened < fewest) {
        fewest = widened;
        chosen = &t;
      }
    }
    if (chosen == nullptr) ReportUnsupportedModel("unsupport element-wise input types");
    Inst* original = e->original_inst != nullptr ? e->original_inst.get() : e;
    for (size_t k = 0; k < 3; ++k) {
      // An int4 operand is read as int8.
      const uint32_t current_bit_size = bits[k] == 4 ? 8 : bits[k];
      const uint32_t target_bit_size = (*chosen)[k];
      QXDK_ASSERT(current_bit_size <= target_bit_size);
      if (current_bit_size == target_bit_size) continue;
      ++pm.num_changes_;
      const std::shared_ptr<Tensor> input = e->inputs[k];
      if (input->IsLiteral()) {
        if (input->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
        if (!input->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
        const std::vector<int8_t>& narrow = input->GetData<int8_t>();
        std::vector<int16_t> wide(narrow.begin(), narrow.end());
        input->attributes->element_type = ELEMENT_TYPE_INT16;
        input->SetData(std::move(wide));
        continue;
      }
      if (input->GetTensorType() != kTensorFeature) QXDK_INTERNAL_ERROR();
      // A feature is copied into int16 by x x 1 + 0 just before E.
      auto wide = input->Clone();
      wide->DetachFromParent();
      wide->name = input->name + "_as_" + "int16";
      wide->attributes->element_type = ELEMENT_TYPE_INT16;
      wide->SetTensorType(kTensorFeature);
      wide->ResetFeatureType();
      const std::string prefix = input->name + "_8bit_to_16bit";
      auto one = MakeOneValueConstant<ELEMENT_TYPE_INT8, int8_t>(prefix + "_const1", 1, 0);
      auto zero = MakeOneValueConstant<ELEMENT_TYPE_INT16, int16_t>(prefix + "_const0", 0, 0);
      auto producer = MakeElementwiseInst(prefix + "_producer", ElementwiseInst::MUL_ADD, {input, one, zero}, wide);
      producer->param = e->param;
      producer->SetOriginalInst(original);
      result.push_back(producer);
      e->inputs[k] = wide;
    }
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
