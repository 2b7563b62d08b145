// The checking factories of ConvertEndianInst and ResizeInputInst.
#include "inst/checked_inst_makers.h"

#include "common/report.h"

namespace qxdk {
namespace {

bool Is32Bit(const Tensor& t) {
  return t.GetElementType() == ELEMENT_TYPE_INT32 || t.GetElementType() == ELEMENT_TYPE_FLOAT32;
}

}  // namespace

std::shared_ptr<ConvertEndianInst> MakeConvertEndianInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                                         std::vector<std::shared_ptr<Tensor>> outs) {
  if (ins.size() != 3) QXDK_INTERNAL_ERROR("ConvertEndian IR should have 3 input");
  if (outs.size() != 1) QXDK_INTERNAL_ERROR("ConvertEndian IR should have only 1 output");
  if (!Is32Bit(*ins[0])) {
    ReportErrorAndExit("Convert Endian: model output is expected to be 32bit, but model output is not 32bit.");
  }
  if (!Is32Bit(*outs[0])) QXDK_INTERNAL_ERROR();
  return std::make_shared<ConvertEndianInst>(std::move(name), std::move(ins), std::move(outs));
}

std::shared_ptr<ResizeInputInst> MakeResizeInputInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                                     std::vector<std::shared_ptr<Tensor>> outs) {
  if (ins.size() != 1 || outs.size() != 1) {
    QXDK_INTERNAL_ERROR("ResizeInput should be 1-input-1-output, but receive ", ins.size(), " input and ", outs.size(),
                        " output");
  }
  return std::make_shared<ResizeInputInst>(std::move(name), std::move(ins), std::move(outs));
}

}  // namespace qxdk
