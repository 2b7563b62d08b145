// Steps that the layer constructors share.
#include "python/builder_support.h"

#include "python/model_context.h"
#include "python/module_report.h"

namespace qxir_helper {

// `index` is used for the message alone; the lookup goes by name.
std::shared_ptr<qxir::Tensor> LookupRequiredInput(const std::string& name, const std::string& layer_name,
                                                  std::size_t index) {
  auto tensor = LookupTensorByName(name);
  QXPY_CHECK(tensor != nullptr, layer_name, ": input ", index, " must not be \"null\"");
  return tensor;
}

// Order and length are kept, so entry i still belongs to channel i or whatever the caller's list
// meant.
qxir::ShiftVector NarrowShifts(const std::vector<std::int32_t>& values) {
  qxir::ShiftVector out;
  out.reserve(values.size());
  for (std::int32_t v : values) out.push_back(static_cast<std::int8_t>(v));
  return out;
}

std::uint32_t CheckedDimension(std::uint64_t value) {
  // Without the test, 65536 * 65536 = 2^32 would be cast to a dimension of 0.
  QXPY_CHECK(value <= 0xffffffffu, "math overflow detected");
  return static_cast<std::uint32_t>(value);
}

}  // namespace qxir_helper
