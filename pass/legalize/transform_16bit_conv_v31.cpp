// The second-generation 16-bit convolution split: a 16-bit feature with an 8-bit weight. With
// x = 256 h + u (h the signed high byte, u the unsigned low byte) and s = u - 128,
//   sum x w = 256 sum h w + sum s w + 128 sum w,
// the last term a constant per output channel folded into the bias. Two 8-bit convolutions chain
// through the sumin. Where a channel has more than 256 non-zero weights the accumulator could
// overflow, so the low product goes first and enters the high one shifted right by 8.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/shape_insts.h"
#include "march/interface/support_rules.h"
#include "pass/graph/constant_tensor_factories.h"
#include "pass/graph/lowering_services.h"
#include "pass/legalize/derived_tensor.h"
#include "pass/legalize/transform_16bit_conv.h"
#include "pass/lowering/tensor_copies.h"

namespace qxdk::pass {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Mode 36: shifted right by the per-channel amounts of the second input, low 8 bits kept.
constexpr int32_t kRightShiftAndCast = 36;
// More non-zero weights than this in one channel could overflow the direct accumulator.
constexpr size_t kDirectOrderMaxNonZero = 256;

// 32-bit shift of a bias value: left for e > 0, arithmetic right otherwise.
int32_t ShiftBias(int32_t b, int32_t e) {
  if (e > 0) return e >= 32 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(b) << e);
  return b >> std::min(-e, 31);
}

void Transform(PassManager& pm, ConvInst& conv, InstList& result) {
  const std::shared_ptr<Tensor> x = conv.inputs.at(0);
  const std::shared_ptr<Tensor> w = conv.inputs.at(1);
  const std::shared_ptr<Tensor> b = conv.inputs.at(2);
  const std::shared_ptr<Tensor> o = conv.outputs.at(0);
  const kernel::SQuantiParam* q = conv.sq_param.get();
  Inst* origin = OriginOf(conv);

  const T4<uint32_t> wd = w->GetRealDim();
  const size_t k = static_cast<size_t>(wd.h) * wd.w * wd.c;

  std::vector<int8_t> v;
  bool accu_given = false;
  if (q != nullptr && !q->accu_right_shift.empty()) {
    v = q->accu_right_shift;
    accu_given = true;
  } else if (q != nullptr) {
    if (o->GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
    v = q->output_right_shift;
  } else {
    const int8_t x_shift = x->GetShifts().at(0);
    const std::vector<int8_t> w_shifts = w->GetShifts();
    const std::vector<int8_t> o_shifts = o->GetShifts();
    // A grouped convolution merged before its split can hold more kernels than output channels,
    // the kernels of its last group's missing channels: their shifts are nowhere.
    if (o_shifts.size() < wd.n || w_shifts.size() < wd.n) {
      QXDK_INTERNAL_ERROR("conv ", conv.name, " has ", wd.n, " kernels for ", o_shifts.size(), " output shifts");
    }
    for (uint32_t n = 0; n < wd.n; ++n) v.push_back(static_cast<int8_t>(x_shift + w_shifts.at(n) - o_shifts.at(n)));
  }

  const std::vector<int8_t>& weights = w->GetData<int8_t>();
  size_t densest = 0;
  for (size_t first = 0; k > 0 && first < weights.size(); first += k) {
    const auto end = weights.begin() + static_cast<std::ptrdiff_t>(std::min(weights.size(), first + k));
    densest = std::max<size_t>(densest, std::count_if(weights.begin() + static_cast<std::ptrdiff_t>(first), end,
                                                      [](int8_t e) { return e != 0; }));
  }
  bool split = false;
  if (densest > kDirectOrderMaxNonZero && !v.empty()) {
    for (int8_t shift : v) {
      if (shift < 8) {
        RefuseByRuleAsError(SupportRuleId::kSecondGenerationSixteenBitConvShift, conv.name, " 16bit conv shift value ",
                            static_cast<int32_t>(shift), " not supported ");
      }
    }
    split = true;
  }
  const size_t l = o->GetShifts().size();
  // Only the split order reads V per output shift.
  if (split && v.size() < l) {
    QXDK_INTERNAL_ERROR("conv ", conv.name, " has ", v.size(), " shifts for ", l, " output shifts");
  }
  ++pm.num_changes_;

  std::shared_ptr<Tensor> xp = x;
  const int8_t x_shift = x->GetShifts().at(0);
  if (conv.padding[0] != 0 || conv.padding[1] != 0) {
    const T4<uint32_t> xd = x->GetRealDim();
    const auto ph = static_cast<uint32_t>(conv.padding[0]);
    const auto pw = static_cast<uint32_t>(conv.padding[1]);
    xp = MakeDerivedTensor(x->name + "_padded", *x, x_shift, x->GetElementType());
    xp->SetRealDim({xd.n, xd.h + 2 * ph, xd.w + 2 * pw, xd.c});
    auto pad = MakePadInst(conv.name + "_pad", x, xp);
    pad->pad_before_ = {0, ph, pw, 0};
    pad->pad_after_ = {0, ph, pw, 0};
    pad->SetOriginalInst(origin);
    result.push_back(pad);
  }
  const int8_t xp_shift = xp->GetShifts().at(0);
  std::shared_ptr<Tensor> xl = MakeDerivedTensor(x->name + "_low_8bit", *xp, xp_shift, ELEMENT_TYPE_INT8);
  std::shared_ptr<Tensor> xh = MakeDerivedTensor(x->name + "_high_8bit", *xp, xp_shift, ELEMENT_TYPE_INT8);
  const uint32_t channels = xp->GetRealDim().c;
  std::shared_ptr<Tensor> hs = MakeChannelShiftLiteral(x->name + "_hshifts", channels, 8);
  std::shared_ptr<Tensor> ls = MakeChannelShiftLiteral(x->name + "_lshifts", channels, 0);
  auto high = MakeElementwiseInst("right_shift_and_cast_high_" + x->name + "_from_16bit_to_8bit", kRightShiftAndCast,
                                  {xp, hs}, xh);
  auto low = MakeElementwiseInst("right_shift_and_cast_low_" + x->name + "_from_16bit_to_8bit", kRightShiftAndCast,
                                 {xp, ls}, xl);
  // The low byte is unsigned; the table moves it to the signed range: entry i holds i - 128.
  std::shared_ptr<lut::LutAttrV31ForInt8> table = lut::LutAttrV31ForInt8::Create();
  for (int32_t i = 0; i < 256; ++i) {
    table->even_channel_table[i] = static_cast<int8_t>((i + 128) % 256);
    table->odd_channel_table[i] = table->even_channel_table[i];
  }
  // The name says high although the tensor holds the signed low byte; later passes and the
  // model description see this name.
  std::shared_ptr<Tensor> xs = MakeDerivedTensor(x->name + "_high_8bit_signed", *xp, xp_shift, ELEMENT_TYPE_INT8);
  auto signed_low = std::make_shared<LutInst>("convert_unsigned_to_signed", xl, xs, table);
  for (const auto& inst : {std::static_pointer_cast<Inst>(high), std::static_pointer_cast<Inst>(low),
                           std::static_pointer_cast<Inst>(signed_low)}) {
    inst->SetOriginalInst(origin);
    result.push_back(inst);
  }

  std::vector<int8_t> v8;
  for (size_t i = 0; split && i < l; ++i) v8.push_back(static_cast<int8_t>(v[i] - 8));

  if (b->GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  // The bias holds one value per output channel; a merged grouped convolution's kernels past
  // them (its last group's missing channels) write nothing and take no compensation.
  const uint32_t bias_n = b->GetRealDim().n;
  if (bias_n > wd.n || bias_n != o->GetRealDim().c) {
    QXDK_INTERNAL_ERROR("conv ", conv.name, " has ", bias_n, " biases for ", wd.n, " kernels and ", o->GetRealDim().c,
                        " output channels");
  }
  // One zero per bias value, as the bias has.
  std::shared_ptr<Tensor> zero = MakeZeroBias(*b);
  std::vector<int32_t> bias = b->GetData<int32_t>();
  std::vector<int32_t> compensation(bias.size(), 0);
  const std::vector<int8_t> w_shifts = w->GetShifts();
  const std::vector<int8_t> b_shifts = b->GetShifts();
  for (uint32_t n = 0; n < bias_n; ++n) {
    const int32_t e = q != nullptr ? q->bias_left_shift.at(n) : xp_shift + w_shifts.at(n) - b_shifts.at(n);
    const int32_t shifted = ShiftBias(bias.at(n), e);
    int32_t total = 0;
    for (size_t i = 0; i < k; ++i) total += weights.at(n * k + i);
    const auto d = static_cast<int32_t>(static_cast<uint32_t>(total) * 128u);
    if (split) {
      compensation.at(n) = shifted >> 8;
      // The high piece adds the low one's sum shifted right by 8, which drops its low byte; with
      // an output shift of 8 the high piece shifts by 0 and rounds nothing, so the half that the
      // rounding adds to the whole sum goes into the low piece's bias.
      const bool round_here = conv.enable_rounding && !accu_given && v.at(n < v.size() ? n : 0) == 8;
      bias.at(n) = static_cast<int32_t>(static_cast<uint32_t>(d) + static_cast<uint32_t>(shifted & 0xFF) +
                                        (round_here ? 128u : 0u));
    } else {
      bias.at(n) = static_cast<int32_t>(static_cast<uint32_t>(shifted) + static_cast<uint32_t>(d));
      compensation.at(n) = d;
    }
  }
  b->SetData(std::move(bias));

  const std::vector<int8_t> zeros(l, 0);
  if (!split) {
    std::shared_ptr<Tensor> p = CopyAsInt32Tensor(conv.name + "_fh_output_i32", *o);
    auto k1 = MakeV31ConvPiece(conv, conv.name + "_fh", xh, w, zero, nullptr, p, {}, zeros, {}, 0, false);
    auto k2 = MakeV31ConvPiece(conv, conv.name + "_fl", xs, w, b, p, o,
                               accu_given ? q->accu_right_shift : std::vector<int8_t>{},
                               q != nullptr ? q->output_right_shift : v, {}, 8, conv.has_relu);
    k2->enable_rounding = conv.enable_rounding;
    result.push_back(k1);
    result.push_back(k2);
    return;
  }
  std::shared_ptr<Tensor> p = CopyAsInt32Tensor(conv.name + "_fl_output_i32", *o);
  std::shared_ptr<Tensor> t = MakeDerivedTensor(conv.name + "_compensation", *b,
                                                static_cast<int8_t>(xp_shift + w_shifts.at(0)), ELEMENT_TYPE_INT32);
  t->SetData(std::move(compensation));
  auto k1 = MakeV31ConvPiece(conv, conv.name + "_fl", xs, w, b, nullptr, p, {}, zeros, {}, 0, false);
  auto k2 = MakeV31ConvPiece(conv, conv.name + "_fh", xh, w, t, p, o, accu_given ? v8 : std::vector<int8_t>{},
                             accu_given ? q->output_right_shift : v8, {}, -8, conv.has_relu);
  k2->enable_rounding = conv.enable_rounding;
  result.push_back(k1);
  result.push_back(k2);
}

}  // namespace

void Transform16bitConvV31(PassManager& pm) {
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    auto* conv = inst->GetType() == CONV ? dynamic_cast<ConvInst*>(inst.get()) : nullptr;
    if (conv == nullptr || conv->GetFeatureInput()->GetElementType() != ELEMENT_TYPE_INT16 ||
        conv->GetWeightInputStrict()->GetElementType() != ELEMENT_TYPE_INT8 || conv->GetSuminInput() != nullptr) {
      result.push_back(inst);
      continue;
    }
    Transform(pm, *conv, result);
  }
  pm.insts_ = std::move(result);
}

std::shared_ptr<ConvInst> MakeV31ConvPiece(const ConvInst& conv, const std::string& name,
                                           const std::shared_ptr<Tensor>& feature,
                                           const std::shared_ptr<Tensor>& weight, const std::shared_ptr<Tensor>& bias,
                                           const std::shared_ptr<Tensor>& sumin, const std::shared_ptr<Tensor>& output,
                                           const std::vector<int8_t>& accu_shifts,
                                           const std::vector<int8_t>& output_shifts,
                                           const std::vector<int32_t>& output_scales, int32_t sumin_shift,
                                           bool has_relu) {
  auto piece = std::make_shared<ConvInst>(name, feature, weight, bias, sumin, output, conv.kernel,
                                          HwPair<int32_t>{0, 0}, conv.stride, 1);
  // The piece keeps the convolution's groups as they are: a merged grouped convolution's groups
  // may span more channels than its feature holds (its last group's missing ones).
  piece->group_number = conv.GetGroupNumber();
  piece->group_input_channel = conv.group_input_channel;
  piece->group_output_channel = conv.group_output_channel;
  piece->Validate(true);
  piece->dilation = conv.dilation;
  kernel::SQuantiParam q;
  q.bias_left_shift.assign(bias->GetShifts().size(), 0);
  if (bias->GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  const uint32_t c = output->GetRealDim().c;
  const kernel::SQuantiParam* own = conv.sq_param.get();
  if (sumin != nullptr) {
    q.sumin_left_shift.assign(c, static_cast<int8_t>(sumin_shift));
    if (own != nullptr) {
      q.sumin_scale = own->sumin_scale;
    } else {
      q.sumin_scale.assign(c, 1);
    }
  }
  q.output_right_shift = output_shifts;
  q.accu_right_shift = accu_shifts;
  q.output_scale = own != nullptr ? own->output_scale : output_scales;
  piece->SetSQuantiParam(q);
  piece->SetOriginalInst(OriginOf(const_cast<ConvInst&>(conv)));
  piece->has_relu = has_relu;
  return piece;
}

}  // namespace qxdk::pass
