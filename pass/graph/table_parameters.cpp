// Reading and checking the table-parameter tensors of the lookups that lowerings make.
#include "pass/graph/table_parameters.h"

#include <span>
#include <string_view>
#include <vector>

#include "common/report.h"
#include "inst/output_tensor_description.h"

namespace qxdk::pass {

std::shared_ptr<lut::LutAttrForTnx> ReadTableParameters(const Tensor& table, const std::string& layer, const char* role,
                                                        uint32_t in_type, uint32_t out_type) {
  const auto refuse = [&](const auto&... why) {
    ReportUnsupportedModel("layer \"", layer, "\": the ", role, " \"", table.name, "\" ", why...);
  };
  std::shared_ptr<lut::LutAttrForTnx> attr;
  const uint32_t type = table.GetElementType();
  if (type == ELEMENT_TYPE_INT8) {
    // An int8 table tensor holds the parameters written as text.
    const std::vector<int8_t>& bytes = table.GetData<int8_t>();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string fault = lut::TableTextFault(text);
    if (!fault.empty()) refuse(fault);
    lut::ReadLutAttrFromTable(text, attr);
  } else if (type == ELEMENT_TYPE_INT16) {
    const std::vector<int16_t>& params = table.GetData<int16_t>();
    const std::string fault = lut::TableParamFault(params);
    if (!fault.empty()) refuse(fault);
    lut::CreateLutAttrFromTable(params, attr);
  } else {
    refuse("has element type ", GetElementTypeName(type),
           ": table parameters are int16 values, or int8 bytes that write them as text");
  }
  // The unit loads byte tables for int8 values and zoned int16 tables for int16 values; the
  // six-zone form is turned into a byte table at compile time only from a lookup-table layer's
  // own piecewise parameters.
  const bool int8_lookup = in_type == ELEMENT_TYPE_INT8 && out_type == ELEMENT_TYPE_INT8;
  const bool int16_lookup =
      in_type == ELEMENT_TYPE_INT16 && (out_type == ELEMENT_TYPE_INT8 || out_type == ELEMENT_TYPE_INT16);
  const std::string lookup = std::string(", but the layer looks ") + GetElementTypeName(in_type) +
                             " values up through it into " + GetElementTypeName(out_type) + " values, " +
                             (int8_lookup    ? "which a kind 1 table serves"
                              : int16_lookup ? "which a kind 2 table serves"
                                             : "which no kind of table serves");
  const int32_t kind = attr->GetKind();
  if (kind == lut::LutAttrV31ForInt8::kKind && !int8_lookup) {
    refuse("is of kind 1, a byte table for int8 values", lookup);
  }
  if (kind == lut::LutAttrV31ForInt16::kKind && !int16_lookup) {
    refuse("is of kind 2, zoned tables for int16 values", lookup);
  }
  if (kind == lut::LutAttrForZ9::kKind) {
    refuse("is of kind 0, six zones that the element-wise unit does not load", lookup);
  }
  return attr;
}

}  // namespace qxdk::pass
