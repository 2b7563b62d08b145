// ReferenceTensor construction and its usability test.
#include "sim/reference_tensor.h"

#include <cstring>
#include <utility>

#include "common/report.h"
#include "common/runtime_status.h"
#include "runtime/base/element_type.h"

namespace qxdk {

size_t ReferenceElementSize(uint32_t element_type) {
  uint32_t bits = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetElementBitSize(&bits, element_type));
  // Sub-byte elements are held one per byte, so a 4-bit tensor of N elements has N bytes.
  return (bits + 7) / 8;
}

ReferenceTensor::ReferenceTensor(std::string name_value, const T4<uint32_t>& shape_value, uint32_t element_type_value,
                                 const void* source, size_t byte_count)
    : name(std::move(name_value)), shape(shape_value), element_type(element_type_value), data(byte_count) {
  const size_t element_size = ReferenceElementSize(element_type);
  // Widening the first extent makes the whole product 64-bit instead of 32-bit.
  const uint64_t elements = static_cast<uint64_t>(shape.n) * shape.h * shape.w * shape.c;
  // This multiplication runs in 128 bits, so it cannot wrap round to a matching byte count.
  QXDK_CHECK(static_cast<unsigned __int128>(element_size) * elements == byte_count);
  // With no bytes the source is not touched, so it may be null.
  if (byte_count != 0) std::memcpy(data.data(), source, byte_count);
}

bool ReferenceTensor::HasData() const {
  const size_t element_size = ReferenceElementSize(element_type);
  const uint64_t elements = static_cast<uint64_t>(shape.n) * shape.h * shape.w * shape.c;
  // Empty data would otherwise match an empty shape, 0 == 0, and pass the size test.
  if (elements == 0) return false;
  if (static_cast<unsigned __int128>(element_size) * elements != data.size()) return false;
  // Type 0 has element size 0, so it passes the size test when data is empty; the lower bound
  // rejects it.
  return element_type >= 1 && element_type <= 17;
}

}  // namespace qxdk
