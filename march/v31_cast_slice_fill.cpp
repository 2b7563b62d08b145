// The second generation's element-type cast (an element-wise instruction of mode 37) and its
// slice-fill work modes and splits.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/derived_tensor_copy.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"
#include "runtime/base/element_type.h"

namespace qxdk {

// Settles slice fills and builds element-type casts for V31Config. TransformSliceFill first tries
// to handle a broadcast or a channel-aligned slice by setting work_mode_ on the instruction itself
// and returning an empty list. Otherwise it separates channel slicing from n/h/w resampling, which
// use different work modes, and returns a list of fills when resampling is needed. In that list
// data flows through derived copies: fill and source are sampled first, a channel-only fill
// combines them, and a last fill spreads the result over the output, so the order of the list
// matters. CreateElementTypeCast is independent of this and returns one instruction.
void SetT4ByDirections(T4<uint32_t>& target, const std::vector<int32_t>& directions,
                       const std::vector<uint32_t>& values) {
  for (size_t i = 0; i < directions.size(); ++i) {
    const int32_t d = directions[i];
    if (d < 0 || d > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", d);
    // Axes that `directions` does not name keep the value `target` came with, and a repeated
    // direction ends with its last value. at() throws when `values` is the shorter list; surplus
    // values are ignored.
    target.dim(static_cast<uint32_t>(d)) = values.at(i);
  }
}

T4<uint32_t> GetLayoutBlockShapeForType(const V31Config& config, uint32_t series, uint32_t element_type) {
  uint32_t bits = 0;
  // A type above 17 skips the runtime query, so its layout is looked up with 0 bits.
  if (element_type <= 17) qxrtGetElementBitSize(&bits, element_type);
  return GetLayoutBlockShape(config.GetLayoutBySeries(series, bits));
}

std::vector<std::shared_ptr<Inst>> V31Config::CreateElementTypeCast(uint32_t from_type, uint32_t to_type,
                                                                    const std::shared_ptr<Tensor>& tensor) const {
  // The types reach the instruction only through these two ends; further down they serve just to
  // build its name.
  const auto [read, written] = MakeCastEnds(from_type, to_type, tensor);

  // A neutral shift: the conversion moves the value unchanged into the other type.
  std::shared_ptr<Tensor> shift = Tensor::CreateLiteral("dummy-eltwise-input-shift", ELEMENT_TYPE_INT8);
  shift->SetChannelDimVectorMapper();
  shift->SetRealDimVector({1});
  shift->SetData(std::vector<int8_t>{0});
  shift->SetShift(0);

  auto cast = std::make_shared<ElementwiseInst>(
      "cast_" + read->name + "_from_" + ElementTypeNameOf(from_type) + "_to_" + ElementTypeNameOf(to_type), 37,
      std::vector<std::shared_ptr<Tensor>>{read, shift}, written);
  EncodeElementwiseShift(*cast);
  return {cast};
}

namespace {

bool IsUnit(const T4<int32_t>& step) { return step == T4<int32_t>(1, 1, 1, 1); }

uint32_t U(int32_t v) { return static_cast<uint32_t>(v); }

// The extent that (end - begin) / step gives in n, h and w, rounded up; c from `c`.
T4<uint32_t> SampledExtent(const T4<int32_t>& begin, const T4<int32_t>& end, const T4<int32_t>& step, uint32_t c) {
  // The difference is turned unsigned, so `end` must not lie before `begin` on any axis. With
  // begin 1, end 8 and step 3 the span is 7 and the result 3, for positions 1, 4 and 7.
  const T4<uint32_t> span = (end - begin).ToUnsigned();
  const T4<uint32_t> steps = step.ToUnsigned();
  const T4<uint32_t> sampled = span.DivCeil(steps);
  return {sampled.n, sampled.h, sampled.w, c};
}

bool DiffersInNhw(const T4<uint32_t>& a, const T4<uint32_t>& b) { return a.n != b.n || a.h != b.h || a.w != b.w; }

T4<int32_t> Signed(const T4<uint32_t>& v) { return T4<int32_t>::FromUint64(v.n, v.h, v.w, v.c); }

std::shared_ptr<SliceFillInst> MakeFill(const std::string& name, std::vector<std::shared_ptr<Tensor>> ins,
                                        const std::shared_ptr<Tensor>& out, const T4<int32_t>& begin,
                                        const T4<int32_t>& end, const T4<int32_t>& step, const T4<int32_t>& out_begin,
                                        const T4<int32_t>& out_end, const T4<int32_t>& out_step, int32_t mode) {
  auto inst = std::make_shared<SliceFillInst>(name, std::move(ins), std::vector<std::shared_ptr<Tensor>>{out}, begin,
                                              end, step, out_begin, out_end, out_step);
  inst->work_mode_ = mode;
  return inst;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> V31Config::TransformSliceFill(const std::shared_ptr<Inst>& inst) const {
  auto& s = static_cast<SliceFillInst&>(*inst);
  // Fills built by MakeFill carry mode 4, 5 or 6, so passing one back in here changes nothing.
  if (s.work_mode_ != 0) return {};
  const std::shared_ptr<Tensor> source = s.inputs.at(0);
  std::shared_ptr<Tensor> fill = s.inputs.size() > 1 ? s.inputs[1] : nullptr;
  const std::shared_ptr<Tensor> output = s.GetOutput()->shared_from_this();

  if (s.inputs.size() == 1) {
    const T4<uint32_t>& marks = output->attributes->broadcast_flags;
    int32_t found = -1;
    for (uint32_t d = 0; d < 4; ++d) {
      // An axis broadcasts when the output marks it and the source is shorter there, for example w
      // 1 against w 16.
      if (marks.dim(d) == 0 || source->GetRealDim().dim(d) >= output->GetRealDim().dim(d)) continue;
      T4<int32_t> expected = s.step_;
      expected.dim(d) = 0;
      // `expected` differs from the real step at most in axis d, so this test demands a step of 0
      // there and leaves the other input steps unchecked.
      if (s.step_ != expected) {
        QXDK_INTERNAL_ERROR("input step should be ", expected.ToShapeString(), "when broadcasting in the direction ",
                            d);
      }
      if (!IsUnit(s.output_step_)) {
        QXDK_INTERNAL_ERROR("output step should be ", T4<int32_t>(1, 1, 1, 1).ToShapeString(),
                            "when broadcasting in the direction ", d);
      }
      if (found >= 0) QXDK_INTERNAL_ERROR("Only slice fill that broadcast in one direction is supported");
      found = static_cast<int32_t>(d);
      if (d == 3) {
        s.work_mode_ = 5;
      } else if (d == 0) {
        QXDK_INTERNAL_ERROR("slice fill on direction N is not implemented yet");
      } else {
        s.work_mode_ = 6;
      }
    }
    // A single-input fill without a broadcasting axis goes on to the general path below.
    if (found >= 0) return {};
  }
  if (source->GetParentOrSelf()->attributes->real_dim_mapper.empty() ||
      output->GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
    FailRealDimNotSetInV31Config();
  }

  // From here on an SRAM buffer counts as no fill: it is not type-checked, sampled or handed to
  // the split instructions, though the original instruction still lists it as an input.
  if (fill != nullptr && fill->IsSramBuffer()) fill = nullptr;
  if (source->GetElementType() != output->GetElementType()) {
    QXDK_INTERNAL_ERROR("slice_fill input0 and output need same element type");
  }
  if (fill != nullptr && fill->GetElementType() != source->GetElementType()) {
    QXDK_INTERNAL_ERROR("slice_fill input1 and output need same element type");
  }

  const T4<int32_t>& ib = s.begin_;
  const T4<int32_t>& ie = s.end_;
  const T4<int32_t>& is = s.step_;
  const T4<int32_t>& ob = s.output_begin_;
  const T4<int32_t>& oe = s.output_end_;
  const T4<int32_t>& os = s.output_step_;
  const T4<uint32_t> src_dims = source->GetRealDim();
  const T4<uint32_t> out_dims = output->GetRealDim();

  // One step of 3 or more in h or w, on either side, moves the resampling to mode 4 and the
  // L_ALL_C block; otherwise mode 6 and L_2H_16W_8C apply. Steps in n play no part.
  const bool big = is.h >= 3 || is.w >= 3 || os.h >= 3 || os.w >= 3;
  const uint32_t block_c = GetLayoutBlockShapeForType(*this, big ? L_ALL_C : L_2H_16W_8C, source->GetElementType()).c;
  // Channels must move in whole blocks. With block_c 8 and 20 source channels, the range 8 to 20
  // passes because it ends at the last channel, while 8 to 12 is misaligned because 12 is neither
  // 20 nor a multiple of 8.
  const bool misaligned = is.c != 1 || os.c != 1 || U(ib.c) % block_c != 0 || U(ob.c) % block_c != 0 ||
                          (U(ie.c) != src_dims.c && U(ie.c) % block_c != 0);
  const bool tail = U(oe.c) != out_dims.c && U(oe.c) % block_c != 0;
  // With channels on block boundaries a single resampling mode covers all four axes and no
  // temporary is needed.
  if (!misaligned && !tail) {
    s.work_mode_ = big ? 4 : 6;
    return {};
  }

  std::shared_ptr<Tensor> sampled_source;
  const T4<uint32_t> source_extent = SampledExtent(ib, ie, is, src_dims.c);
  // When the slice leaves n, h and w at full size, the main fill can read the source directly, and
  // no sampled copy is made.
  if (DiffersInNhw(source_extent, src_dims)) {
    sampled_source = MakeDerivedCopy(*source, source->name + "_B", source_extent);
  }
  std::shared_ptr<Tensor> sampled_output;
  const T4<uint32_t> output_extent = SampledExtent(ob, oe, os, out_dims.c);
  if (DiffersInNhw(output_extent, out_dims)) {
    sampled_output = MakeDerivedCopy(*output, source->name + "_C", output_extent);
  }
  std::shared_ptr<Tensor> sampled_fill;
  // The main fill writes only the selected channels of the sampled output. If these are not all of
  // its channels, the rest must come from the fill, sampled at the same n/h/w positions. Writing
  // channels 4 to 16 of 16, for instance, leaves 0 to 3 to it.
  if (fill != nullptr && sampled_output != nullptr &&
      (ob.c != 0 || U(oe.c) != sampled_output->GetRealDim().c || os.c != 1)) {
    sampled_fill = MakeDerivedCopy(*fill, source->name + "_F", sampled_output->GetRealDim());
  }
  // Only channels are sliced here, which mode 5 does in one instruction. A big step is expected to
  // have produced a sampled copy, so meeting one at this point is an internal error.
  if (sampled_source == nullptr && sampled_output == nullptr) {
    if (big) QXDK_UNREACHABLE("");
    s.work_mode_ = 5;
    return {};
  }

  const int32_t resample_mode = big ? 4 : 6;
  const T4<int32_t> zero(0, 0, 0, 0);
  const T4<int32_t> unit(1, 1, 1, 1);
  std::vector<std::shared_ptr<Inst>> result;
  if (sampled_fill != nullptr) {
    const uint32_t fill_c = fill->GetRealDim().c;
    // The sampled fill took its channel count from the output, and the next instruction copies
    // channels one to one, so the counts must agree.
    if (fill_c != sampled_fill->GetRealDim().c) QXDK_INTERNAL_ERROR();
    result.push_back(MakeFill(s.name + "_E2F", {fill}, sampled_fill, {ob.n, ob.h, ob.w, 0},
                              {oe.n, oe.h, oe.w, static_cast<int32_t>(fill_c)}, {os.n, os.h, os.w, 1}, zero,
                              Signed(sampled_fill->GetRealDim()), unit, resample_mode));
  }
  if (sampled_source != nullptr) {
    // Samples n, h and w but keeps all channels from 0, so that ib.c and ie.c still mean the same
    // in the copy when the main fill applies them.
    result.push_back(MakeFill(s.name + "_A2B", {source}, sampled_source, {ib.n, ib.h, ib.w, 0},
                              {ie.n, ie.h, ie.w, static_cast<int32_t>(src_dims.c)}, {is.n, is.h, is.w, 1}, zero,
                              Signed(sampled_source->GetRealDim()), unit, resample_mode));
  }
  const std::shared_ptr<Tensor>& main_in = sampled_source != nullptr ? sampled_source : source;
  const std::shared_ptr<Tensor>& main_out = sampled_output != nullptr ? sampled_output : output;
  std::vector<std::shared_ptr<Tensor>> main_inputs{main_in};
  // The letters name the tensors: A source, B sampled source, C sampled output, D output, E fill
  // and F sampled fill. "_BE2D" thus reads the sampled source and the original fill and writes the
  // output.
  std::string suffix = std::string("_") + (sampled_source != nullptr ? "B" : "A");
  if (sampled_fill != nullptr) {
    main_inputs.push_back(sampled_fill);
    suffix += "F";
  } else if (fill != nullptr && sampled_output == nullptr) {
    main_inputs.push_back(fill);
    suffix += "E";
  }
  suffix += sampled_output != nullptr ? "2C" : "2D";
  const T4<uint32_t> in_dims = main_in->GetRealDim();
  const T4<uint32_t> main_dims = main_out->GetRealDim();
  // Only channels are sliced here: n, h and w run over the full tensors with step 1, since any
  // sampling there was done above or follows below.
  result.push_back(MakeFill(s.name + suffix, main_inputs, main_out, {0, 0, 0, ib.c},
                            Signed({in_dims.n, in_dims.h, in_dims.w, U(ie.c)}), {1, 1, 1, is.c}, {0, 0, 0, ob.c},
                            Signed({main_dims.n, main_dims.h, main_dims.w, U(oe.c)}), {1, 1, 1, os.c}, 5));
  if (sampled_output != nullptr) {
    std::vector<std::shared_ptr<Tensor>> back_inputs{sampled_output};
    std::string back = "_C";
    if (fill != nullptr) {
      back_inputs.push_back(fill);
      back += "E";
    }
    back += "2D";
    // Puts the sampled rows and columns at their places in the output, with all channels. For an h
    // range of 0 to 8 with step 2, rows 0 to 3 of the temporary land in rows 0, 2, 4 and 6.
    result.push_back(MakeFill(s.name + back, back_inputs, output, zero, Signed(sampled_output->GetRealDim()), unit,
                              {ob.n, ob.h, ob.w, 0}, {oe.n, oe.h, oe.w, static_cast<int32_t>(out_dims.c)},
                              {os.n, os.h, os.w, 1}, resample_mode));
  }
  return result;
}

}  // namespace qxdk
