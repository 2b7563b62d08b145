// Construction and input counts of the element-wise instructions.
#include "inst/elementwise_insts.h"

#include "common/report.h"

namespace qxdk {

ElementwiseInst::ElementwiseInst(std::string name, int32_t mode_code, std::vector<std::shared_ptr<Tensor>> ins,
                                 std::shared_ptr<Tensor> out)
    : Inst(std::move(name), std::move(ins), {std::move(out)}), mode(mode_code) {
  const bool encoded = !inputs.empty() && IsLastInputEncoded();
  if (GetInputNumber() != GetExpectedInputNumber(mode, encoded)) QXDK_INTERNAL_ERROR();
}

QXDK_DEFINE_INST_CLASS_BASICS(ElementwiseInst, ELEMENTWISE)

uint32_t ElementwiseInst::GetExpectedInputNumber(int32_t mode, bool last_input_encoded) {
  switch (mode) {
    case 4:
    case 15:
    case 27:
    case 33:
      return 3;
    case 6:
      return last_input_encoded ? 4 : 6;
    case 7:
    case 38:
      return last_input_encoded ? 3 : 5;
    case 8:
    case 10:
      return 4;
    case 9:
    case 11:
      return 6;
    case 28:
    case 34:
    case 35:
      return 1;
    case 31:
    case 32:
      return last_input_encoded ? 3 : 4;
    case 41:
      return last_input_encoded ? 2 : 3;
    default:
      if (mode < 0 || mode == 29 || mode > 41) QXDK_UNREACHABLE(nullptr);
      return 2;
  }
}

std::shared_ptr<ElementwiseInst> MakeElementwiseInst(std::string name, int32_t mode,
                                                     std::vector<std::shared_ptr<Tensor>> ins,
                                                     std::shared_ptr<Tensor> out) {
  return std::make_shared<ElementwiseInst>(std::move(name), mode, std::move(ins), std::move(out));
}

std::array<Roi, 5> MakeBlockLayoutDescriptor(const Roi& output) {
  const T4<int32_t>& c = output.coord;
  const T4<uint32_t>& s = output.size;
  // The packed kernel holds 9 rows of 8 x 4 per started group of 16 channels.
  const uint32_t kernel_rows = T4<uint32_t>(1, 1, 1, s.c).AlignCeil(T4<uint32_t>(1, 1, 1, 16)).c / 16 * 9;
  return {output, Roi({c.n, 0, 0, c.c}, {s.n, 1, 1, s.c}), Roi({0, 0, 0, 0}, {1, kernel_rows, 8, 4}),
          Roi({c.c, 0, 0, 0}, {s.c, 1, 1, 1}), output};
}

LinearPolynomial::LinearPolynomial(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                   std::vector<std::shared_ptr<Tensor>> outs, uint32_t bits, bool channel_mode)
    : Inst(std::move(name), std::move(ins), std::move(outs)), precision(bits), is_channel_mode_(channel_mode) {}

QXDK_DEFINE_INST_CLASS_BASICS(LinearPolynomial, LINEAR_POLYNOMIAL)
QXDK_DEFINE_INST_CLASS_BASICS(ReluX, RELU_X)
QXDK_DEFINE_INST_CLASS_BASICS(ClampInst, CLAMP)
QXDK_DEFINE_INST_CLASS_BASICS(ScaleRelu, SCALE_RELU)
QXDK_DEFINE_INST_CLASS_BASICS(RescaleInst, RESCALE)
QXDK_DEFINE_INST_CLASS_BASICS(MinMaxInst, MIN_MAX)

ElementTypeConversionInst::ElementTypeConversionInst(std::string name, std::shared_ptr<Tensor> input,
                                                     std::shared_ptr<Tensor> output)
    : Inst(std::move(name), {std::move(input)}, {std::move(output)}), conversion_flag(1) {}

QXDK_DEFINE_INST_CLASS_BASICS(ElementTypeConversionInst, ELEMENT_TYPE_CONVERSION)
QXDK_DEFINE_INST_CLASS_BASICS(ConvertEndianInst, CONVERT_ENDIAN)
QXDK_DEFINE_INST_CLASS_BASICS(ConvertBetweenInt8AndUint8, CONVERT_BETWEEN_INT8_AND_UINT8)
ConvertGradientInst::ConvertGradientInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                         std::vector<std::shared_ptr<Tensor>> outs)
    : Inst(std::move(name), std::move(ins), std::move(outs)) {
  if (inputs.size() != 4) QXDK_INTERNAL_ERROR();
  if (outputs.size() != 1) QXDK_INTERNAL_ERROR("ConvertGradientInst output should only have 1 output");
  if (inputs[0]->GetElementType() != ELEMENT_TYPE_INT32) {
    QXDK_INTERNAL_ERROR("ConvertGradientInst input is 32bit feature");
  }
}

QXDK_DEFINE_INST_CLASS_BASICS(ConvertGradientInst, CONVERT_GRADIENT)

}  // namespace qxdk
