// The test SRAM model's ROI resize from a literal: the first generation's padding lowerings fill
// SRAM with a value by resizing a one-element literal over a region, every output element
// reading that one element.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "runtime/base/element_type.h"
#include "testsupport/sram_model.h"
#include "testsupport/sram_model_detail.h"

namespace qxdk::testing {
namespace {

template <typename T>
std::optional<int64_t> OnlyValue(const Tensor& literal) {
  const std::vector<T>& data = literal.GetParentOrSelf()->GetData<T>();
  if (data.size() != 1) return std::nullopt;
  return static_cast<int64_t>(data[0]);
}

// The literal's one value, or none when it holds another number of elements or a type the model
// does not read.
std::optional<int64_t> LiteralValue(const Tensor& literal) {
  switch (literal.GetElementType()) {
    case ELEMENT_TYPE_INT8:
      return OnlyValue<int8_t>(literal);
    case ELEMENT_TYPE_UINT8:
      return OnlyValue<uint8_t>(literal);
    case ELEMENT_TYPE_INT16:
      return OnlyValue<int16_t>(literal);
    case ELEMENT_TYPE_UINT16:
      return OnlyValue<uint16_t>(literal);
    case ELEMENT_TYPE_INT32:
      return OnlyValue<int32_t>(literal);
    default:
      return std::nullopt;
  }
}

}  // namespace

using sram_model_detail::Coord;
using sram_model_detail::Describe;
using sram_model_detail::ForEachCoord;
using sram_model_detail::InsideRoot;
using sram_model_detail::WrapToBits;
using sram_model_detail::WrittenRootRegion;

void SramModel::RunLiteralRoiResize(const Inst& inst) {
  const auto& resize = dynamic_cast<const RoiResizeInst&>(inst);
  const auto fail = [&](const std::string& why) { ADD_FAILURE() << "SramModel: " << Describe(inst) << ": " << why; };
  const Tensor& literal = *resize.inputs.at(0);
  const Tensor& out = *resize.outputs.at(0);
  const std::optional<int64_t> value = LiteralValue(literal);
  if (!value.has_value()) return fail("its literal input " + literal.name + " does not hold exactly one value");
  Geometry g;
  if (!GetGeometry(out, "write", &g)) return;
  if (WrapToBits(*value, 8 * g.element_bytes, g.is_signed) != *value) {
    return fail("the literal's value " + std::to_string(*value) + " does not fit the output's element type");
  }
  const Roi region = WrittenRootRegion(resize);
  bool ok = true;
  ForEachCoord(region, [&](const T4<int32_t>& o) {
    if (ok && !InsideRoot(out, o)) {
      ok = false;
      fail("output position " + Coord(o) + " lies outside the root extent of " + out.name);
    }
  });
  if (!ok) return;
  ForEachCoord(region, [&](const T4<int32_t>& o) { Store(out, g, o - out.root_offset, *value); });
}

}  // namespace qxdk::testing
