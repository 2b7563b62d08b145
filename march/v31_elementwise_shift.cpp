// Second-generation element-wise shift encoding: the scale and shift parameter inputs of an
// element-wise Inst packed into one int32 word per channel (scale, shift A in sign and
// magnitude, shift B), held by one encoded input named after the Inst.
#include <algorithm>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

struct ShiftLists {
  std::vector<int32_t> scale, shift_a, shift_b;
};

std::vector<int32_t> Int8Values(const Tensor& t) {
  if (t.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  const std::vector<int8_t>& data = t.GetData<int8_t>();
  return {data.begin(), data.end()};
}

std::vector<int32_t> ScaleValues(const Tensor& t) {
  if (t.GetElementType() == ELEMENT_TYPE_INT8) return Int8Values(t);
  if (t.GetElementType() != ELEMENT_TYPE_INT16) QXDK_INTERNAL_ERROR("Unexpected element_type ", t.GetElementType());
  const std::vector<int16_t>& data = t.GetData<int16_t>();
  return {data.begin(), data.end()};
}

void RequireAll(const std::vector<int32_t>& values, int32_t lo, int32_t hi) {
  for (int32_t v : values) QXDK_CHECK(v >= lo && v <= hi);
}

// Shift A: five bits of magnitude and a sign bit above them.
uint32_t SignAndMagnitude(int32_t v) { return v < 0 ? 32u | static_cast<uint32_t>(-v) : static_cast<uint32_t>(v); }

}  // namespace

void V31Config::EncodeElementwiseShift(Inst& inst) const {
  auto* eltwise = dynamic_cast<ElementwiseInst*>(&inst);
  if (eltwise == nullptr) QXDK_INTERNAL_ERROR(inst.name, " is no element-wise instruction");
  if (inst.IsLastInputEncoded()) QXDK_INTERNAL_ERROR();
  const size_t n_in = inst.inputs.size();
  const auto n_op = static_cast<size_t>(eltwise->GetOperandNumber());
  QXDK_CHECK(n_in >= n_op);
  const size_t extra = n_in - n_op;
  auto input = [&](size_t from_end) -> const Tensor& { return *inst.inputs.at(n_in - from_end); };
  ShiftLists lists;
  switch (eltwise->mode) {
    case 31:
    case 32:
    case 38: {
      const size_t needed = eltwise->mode == 38 ? 3 : 2;
      QXDK_CHECK(extra == needed);
      lists.shift_a = Int8Values(input(2));
      lists.shift_b = Int8Values(input(1));
      QXDK_CHECK(!lists.shift_a.empty() && lists.shift_a.size() == lists.shift_b.size());
      RequireAll(lists.shift_a, -31, 31);
      RequireAll(lists.shift_b, 0, 31);
      if (eltwise->mode == 38) {
        lists.scale = ScaleValues(input(3));
        QXDK_CHECK(lists.scale.size() == lists.shift_a.size());
      }
      break;
    }
    case 33:
    case 39:
      QXDK_CHECK(extra == 1);
      lists.shift_b = Int8Values(input(1));
      QXDK_CHECK(!lists.shift_b.empty());
      RequireAll(lists.shift_b, 0, 31);
      break;
    case 36:
      lists.shift_a = Int8Values(input(1));
      RequireAll(lists.shift_a, -31, 31);
      break;
    case 37:
      for (int32_t v : Int8Values(input(1))) {
        QXDK_CHECK(v >= -31 && v <= 31);
        lists.shift_a.push_back(v < 0 ? v : 0);
        lists.shift_b.push_back(v < 0 ? 0 : v);
      }
      break;
    case 40:
      lists.shift_a = Int8Values(input(1));
      RequireAll(lists.shift_a, 0, 0);
      break;
    case 41:
    case 42:
      lists.shift_a = Int8Values(input(2));
      lists.shift_b = Int8Values(input(1));
      QXDK_CHECK(lists.shift_a.size() == lists.shift_b.size());
      RequireAll(lists.shift_a, -31, 31);
      for (int32_t b : lists.shift_b) QXDK_CHECK(b >= 0);
      break;
    default:
      return;
  }
  const size_t count = std::max({lists.scale.size(), lists.shift_a.size(), lists.shift_b.size()});
  std::vector<int32_t> words(count, 0);
  for (size_t i = 0; i < count; ++i) {
    uint32_t word = 0;
    if (i < lists.scale.size()) word |= static_cast<uint32_t>(static_cast<uint16_t>(lists.scale[i])) << 16;
    if (i < lists.shift_a.size()) word |= SignAndMagnitude(lists.shift_a[i]) << 8;
    if (i < lists.shift_b.size()) word |= static_cast<uint32_t>(lists.shift_b[i]) & 31u;
    words[i] = static_cast<int32_t>(word);
  }

  std::shared_ptr<Tensor> encoded = inst.inputs.at(n_op)->Clone();
  encoded->DetachFromParent();
  if (!encoded->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  TensorAttributes& a = *encoded->attributes;
  a.int8_data.clear();
  a.int16_data.clear();
  a.element_type = ELEMENT_TYPE_INT32;
  encoded->SetData(std::move(words));
  encoded->name = inst.name + "_encoded_shift";
  encoded->SetTensorType(kTensorLiteralFeature);
  a.shifts = {0};
  encoded->SetEncoded();
  inst.inputs.resize(n_op);
  inst.inputs.push_back(encoded);
}

}  // namespace qxdk
