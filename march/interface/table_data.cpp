// The value record of a decoded constant table.
#include "common/report.h"
#include "march/interface/march_types.h"

namespace qxdk {

TableData::TableData(const T4<uint32_t>& table_dims, std::vector<int32_t> table_values)
    : dims(table_dims), values(std::move(table_values)) {
  if (dims.reduceMultiply() != values.size()) QXDK_INTERNAL_ERROR("The data size and dimension does not match");
}

}  // namespace qxdk
