// The cases the instruction IR does not support: shape inference, forward and backward ROI
// inference and the summand queries that stop with the not-implemented report, each naming its
// instruction and case.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "inst/all_insts.h"
#include "inst/tests/test_doubles.h"
#include "march/interface/march_code.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::FakeMarchConfig;
using testing::MakeFeature;
using testsupport::RegexEscape;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// The default 1x4x4x8 extent suits most cases; one is spelled out only where the instruction needs
// another, such as the two-channel "mv" of the warping cases.
std::shared_ptr<Tensor> F(const std::string& name, const T4<uint32_t>& dims = {1, 4, 4, 8}) {
  return MakeFeature(name, dims);
}

// Covers classes built from a name, an input list and an output list, with a single output "out".
// Classes whose constructor takes more arguments call MakeInst directly in their case.
template <typename Class>
std::shared_ptr<Class> Plain(Tensors ins = {F("in")}) {
  return MakeInst<Class>("i", std::move(ins), Tensors{F("out")});
}

// Six distinct inputs for BorderInterpolateInst, shared by its shape case and its forward case.
Tensors Six() { return {F("in"), F("a"), F("b"), F("c"), F("d"), F("e")}; }

// The ROI list a forward rule is given: the whole of every input.
std::vector<Roi> WholeInputs(const Inst& inst) {
  // One ROI per input in input order, each from the zero origin over the real extent, so the list
  // length matches inputs.
  std::vector<Roi> rois;
  for (const auto& in : inst.inputs) rois.emplace_back(T4<int32_t>(0, 0, 0, 0), in->GetRealDim());
  return rois;
}

// The result is dropped because the call is expected to end the process before it returns.
void Forward(const Inst& inst) { inst.InferMathRoiForward(WholeInputs(inst), {}); }

// Hands over a single ROI, that of output 0. This is a complete list for the callers here, since
// Plain gives its instructions exactly one output.
void Backward(const Inst& inst) {
  inst.InferMathRoiBackward({Roi(T4<int32_t>(0, 0, 0, 0), inst.outputs.at(0)->GetRealDim())}, {});
}

// A march of the second generation under a code no rule knows.
struct UnknownMarch : FakeMarchConfig {
  // The base is built for kMarchV31 and only then is the march code replaced, so the rest of the
  // configuration stays as the base constructor left it and a rule that selects by code finds no
  // match.
  UnknownMarch() : FakeMarchConfig(kMarchV31, 16, 1) { march = MakeMarchCode("V9X"); }
};

// The work sits in a callable so that both building the instruction and the failing call happen
// inside the child process of the death test.
struct Case {
  const char* name;
  std::function<void()> run;
  // Plain text, escaped before matching. It has to be the whole message up to the newline, not
  // just its beginning.
  const char* message;
};

// Googletest runs suites whose name ends in DeathTest before the others, which keeps the forking
// ahead of tests that may start threads.
TEST(UnsupportedCasesDeathTest, NotImplementedReportsNameTheirCase) {
  const Case kCases[] = {
      // Shape inference.
      {"matrix multiply shape",
       [] {
         Plain<MatrixMultiplyInst>({F("a"), F("b")})->InferShape();
       },
       "shape inference of MatrixMultiplyInst: its output is shaped where it is made"},
      {"gemm shape",
       [] {
         // The operands agree, 4x8 by 8x6 giving 4x6, so a mismatch of extents cannot be what
         // stops the call.
         MakeInst<GemmInst>("g", Tensors{F("a", {1, 1, 4, 8}), F("b", {1, 1, 8, 6})}, Tensors{F("o", {1, 1, 4, 6})}, 1,
                            0, false, false)
             ->InferShape();
       },
       "shape inference of GemmInst: its output is shaped where it is made"},
      {"int8/uint8 conversion shape", [] { Plain<ConvertBetweenInt8AndUint8>()->InferShape(); },
       "shape inference of ConvertBetweenInt8AndUint8"},
      {"border interpolation shape", [] { Plain<BorderInterpolateInst>(Six())->InferShape(); },
       "Now BorderInterpolate is implemented for optical pyramid, and the input fold to 4C"},
      {"composite mode 1 shape",
       [] {
         auto composite = MakeInst<CompositeInst>("c", Tensors{F("a"), F("b"), F("c"), F("d")}, F("o"));
         // The mode is set after construction, since the constructor arguments here carry none.
         composite->mode = 1;
         composite->InferShape();
       },
       "composite mode"},
      {"yuv warping shape",
       [] {
         auto warp = MakeWarpingInst("w", F("in"), F("mv", {1, 4, 4, 2}), F("o"));
         warp->warping_mode_ = 2;
         warp->InferShape();
       },
       "warping mode"},
      // The summand of a matrix multiply on a march that has no rule for it.
      {"matrix multiply in-place input",
       [] {
         auto mm = Plain<MatrixMultiplyInst>({F("a"), F("b"), F("s")});
         // The third input is paired with the flag by hand, so that the query reaches the summand
         // rule, which depends on the march.
         mm->has_sumin_ = true;
         mm->GetMustInPlaceInputIndex(UnknownMarch());
       },
       "in-place input of MatrixMultiplyInst with a summand on an unknown march"},
      {"matrix multiply summand index", [] { MatrixMultiplyInst::GetSuminIndex(UnknownMarch()); },
       "summand index of MatrixMultiplyInst on an unknown march"},
      // Backward ROI inference.
      {"split yuv backward", [] { Backward(*Plain<SplitYuvInst>()); }, "backward ROI inference of SplitYuvInst"},
      {"flatten backward", [] { Backward(*Plain<QuantiFlattenInst>()); },
       "backward ROI inference of QuantiFlattenInst"},
      // Forward ROI inference.
      {"linear polynomial forward",
       [] { Forward(*MakeInst<LinearPolynomial>("p", Tensors{F("in")}, Tensors{F("o")}, 8, false)); },
       "forward ROI inference of LinearPolynomial"},
      {"dilate forward",
       [] {
         Forward(*MakeInst<DilateInst>("d", F("in"), F("o"), HwPair<uint32_t>{2, 2}, ELEMENT_TYPE_INT8));
       },
       "forward ROI inference of DilateInst"},
      {"int8/uint8 conversion forward", [] { Forward(*Plain<ConvertBetweenInt8AndUint8>()); },
       "forward ROI inference of ConvertBetweenInt8AndUint8"},
      {"clamp forward", [] { Forward(*Plain<ClampInst>()); }, "forward ROI inference of ClampInst"},
      {"scale relu forward", [] { Forward(*Plain<ScaleRelu>()); }, "forward ROI inference of ScaleRelu"},
      {"relu x forward", [] { Forward(*Plain<ReluX>()); }, "forward ROI inference of ReluX"},
      {"roi align forward",
       [] {
         Forward(*MakeInst<RoiAlignInst>("r", Tensors{F("in"), F("rois")}, Tensors{F("o")}, RoiAlignAttr{}));
       },
       "forward ROI inference of RoiAlignInst"},
      {"rcnn post-process forward",
       [] {
         // Needs two outputs, which Plain cannot give.
         Forward(
             *MakeInst<RCNNPostProcessInst>("r", Tensors{F("in")}, Tensors{F("o"), F("p")}, RcnnPostProcessParams{}));
       },
       "forward ROI inference of RCNNPostProcessInst"},
      {"flatten forward", [] { Forward(*Plain<QuantiFlattenInst>()); }, "forward ROI inference of QuantiFlattenInst"},
      {"pad forward", [] { Forward(*MakeInst<PadInst>("p", F("in"), F("o"))); }, "forward ROI inference of PadInst"},
      {"slice fill forward",
       [] {
         const T4<int32_t> ones(1, 1, 1, 1), none(-1, -1, -1, -1);
         Forward(*MakeInst<SliceFillInst>("s", Tensors{F("in")}, Tensors{F("o")}, none, none, ones, none, none, ones));
       },
       "forward ROI inference of SliceFillInst"},
      {"warping forward",
       [] {
         // Leaves warping_mode_ at its initial value, unlike the shape case above that selects
         // mode 2.
         Forward(*MakeWarpingInst("w", F("in"), F("mv", {1, 4, 4, 2}), F("o")));
       },
       "forward ROI inference of WarpingInst"},
      {"border interpolation forward", [] { Forward(*Plain<BorderInterpolateInst>(Six())); },
       "forward ROI inference of BorderInterpolateInst"},
      {"composite forward", [] { Forward(*MakeInst<CompositeInst>("c", F("in"), F("o"))); },
       "forward ROI inference of CompositeInst"},
  };
  for (const auto& c : kCases) {
    // Each case dies in its own child, so the loop goes on to the next one. The pattern accepts
    // any 40-digit hexadecimal file id and any line number, so moving code does not break it,
    // while the closing newline rejects a longer message. A case that returns normally fails, and
    // its name is printed.
    EXPECT_DEATH(c.run(), "not implemented: file=[0-9a-f]{40}:[0-9]+: " + RegexEscape(c.message) + "\n") << c.name;
  }
}

}  // namespace
}  // namespace qxdk
