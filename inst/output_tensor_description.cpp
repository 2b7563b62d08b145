// The graph-dump text of an instruction's output tensor.
#include "inst/output_tensor_description.h"

#include <sstream>

#include "common/report.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
const char* GetLayoutName(uint32_t layout) {
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return info->name;
}

const char* GetElementTypeName(uint32_t element_type) {
  const char* name = nullptr;
  const int32_t status = qxrtGetElementTypeName(&name, element_type);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return name;
}

std::string DescribeOutputTensor(const Inst& inst, bool by_dim_vector) {
  if (inst.outputs.size() != 1) return "";
  const Tensor& out = *inst.outputs.front();
  std::ostringstream text;
  text << "out=";
  if (by_dim_vector) {
    if (!out.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
    const std::vector<uint32_t>& dims = out.attributes->real_dim_vector;
    for (size_t i = 0; i < dims.size(); ++i) text << (i == 0 ? "" : "x") << dims[i];
  } else {
    if (out.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
    text << out.GetRealDim().ToShapeString();
    if (!(out.extra_alignment == T4<uint32_t>(0, 0, 0, 0))) text << " (" << out.GetAlignedDim().ToShapeString() << ")";
  }
  text << "\\n" << GetLayoutName(out.GetLayout());
  const TensorAttributes& a = *out.attributes;
  if (a.native_layout_pending || a.reduced_alignment_set) {
    text << " (" << GetLayoutName(a.reduced_alignment_layout) << " in DDR)";
  }
  text << ", " << GetElementTypeName(out.GetElementType());
  if (out.GetElementBitSize() > 8) text << (out.GetEndianness() ? ", big endian" : ", little endian");
  return text.str();
}

}  // namespace qxdk
