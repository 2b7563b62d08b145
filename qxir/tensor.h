// The layer IR tensor: a named, shaped value with optional constant contents and quantisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qxdk::qxir {

/// One-byte element types that hold one narrow value each (the value sits in the low bits).
struct int1 {
  std::int8_t value = 0;
};
struct int2 {
  std::int8_t value = 0;
};
struct int4 {
  std::int8_t value = 0;
};
struct uint1 {
  std::uint8_t value = 0;
};
struct uint2 {
  std::uint8_t value = 0;
};
struct uint4 {
  std::uint8_t value = 0;
};

/// A tensor of the layer IR. Tensors are shared between the layers that produce and read them.
class Tensor {
 public:
  /// Element type codes of the layer IR (not those of the instruction IR).
  enum element_type_t : std::int32_t {
    UNKNOWN = 0,
    INT8 = 1,
    INT16 = 2,
    INT32 = 3,
    INT64 = 4,
    UINT8 = 5,
    UINT16 = 6,
    UINT32 = 7,
    UINT64 = 8,
    F32 = 9,
    F64 = 10,
    INT1 = 11,
    INT2 = 12,
    INT4 = 13,
    UINT1 = 14,
    UINT2 = 15,
    UINT4 = 16,
  };

  /// Every field empty, element type 0; the archive readers start from this state.
  Tensor() = default;
  /// Takes over the name and the shape; nothing is checked.
  Tensor(std::string name, std::vector<std::uint32_t> shape, element_type_t element_type = INT8)
      : name(std::move(name)), shape(std::move(shape)), element_type(element_type) {}
  Tensor(const Tensor&) = default;
  Tensor& operator=(const Tensor&) = default;
  virtual ~Tensor() = default;

  /// Replaces the constant contents by `count` elements of T (host byte order).
  template <class T>
  void SetData(const T* values, std::size_t count);
  /// The constant contents seen as elements of T; ask GetDataSize<T> first.
  template <class T>
  T* GetData();
  template <class T>
  const T* GetData() const;
  /// The number of whole elements of T in the constant contents.
  template <class T>
  std::size_t GetDataSize() const;

  /// Archive body for both directions and both archive forms (defined with the archive rules).
  template <class Archive>
  void serialize(Archive& ar, std::uint32_t version);

  std::string name;
  std::vector<std::uint32_t> shape;
  std::vector<std::int32_t> shift;
  std::vector<float> scale;
  bool is_model_output = false;
  std::string annotation;
  element_type_t element_type = UNKNOWN;
  std::vector<std::int8_t> data;

 private:
  // Writes the mismatch line of a typed access; `what` names the operation.
  void WarnTypedAccess(const char* what, const char* direction, element_type_t own) const;
};

/// The name of an element type code ("f32" for 9); the empty text for any other value.
const char* ElementTypeName(std::int32_t element_type);

/// Bytes per element of an element type code: 1, 2, 4 or 8; 1 for the sub-byte types, which keep
/// one element per byte; 0 for UNKNOWN and codes outside the table.
std::size_t ElementBytes(std::int32_t element_type);

/// The element type code that a C++ element type stands for.
template <class T>
struct ElementTypeOf;
#define QXIR_ELEMENT_TYPE_OF(T, CODE)                             \
  template <>                                                     \
  struct ElementTypeOf<T> {                                       \
    static constexpr Tensor::element_type_t value = Tensor::CODE; \
  };
QXIR_ELEMENT_TYPE_OF(std::int8_t, INT8)
QXIR_ELEMENT_TYPE_OF(std::int16_t, INT16)
QXIR_ELEMENT_TYPE_OF(std::int32_t, INT32)
QXIR_ELEMENT_TYPE_OF(std::int64_t, INT64)
QXIR_ELEMENT_TYPE_OF(std::uint8_t, UINT8)
QXIR_ELEMENT_TYPE_OF(std::uint16_t, UINT16)
QXIR_ELEMENT_TYPE_OF(std::uint32_t, UINT32)
QXIR_ELEMENT_TYPE_OF(std::uint64_t, UINT64)
QXIR_ELEMENT_TYPE_OF(float, F32)
QXIR_ELEMENT_TYPE_OF(double, F64)
QXIR_ELEMENT_TYPE_OF(int1, INT1)
QXIR_ELEMENT_TYPE_OF(int2, INT2)
QXIR_ELEMENT_TYPE_OF(int4, INT4)
QXIR_ELEMENT_TYPE_OF(uint1, UINT1)
QXIR_ELEMENT_TYPE_OF(uint2, UINT2)
QXIR_ELEMENT_TYPE_OF(uint4, UINT4)
#undef QXIR_ELEMENT_TYPE_OF

template <class T>
void Tensor::SetData(const T* values, std::size_t count) {
  static_assert(sizeof(ElementTypeOf<T>::value) > 0, "not a layer IR element type");
  if (element_type != ElementTypeOf<T>::value) WarnTypedAccess("set data", " to tensor ", ElementTypeOf<T>::value);
  // The new contents are built aside: `values` may point into the current contents (a caller
  // keeping part of its own data), which resizing in place would clobber or free.
  std::vector<std::int8_t> bytes(count * sizeof(T));
  if (count != 0) std::memcpy(bytes.data(), values, count * sizeof(T));
  data = std::move(bytes);
}

template <class T>
T* Tensor::GetData() {
  if (element_type != ElementTypeOf<T>::value) WarnTypedAccess("get data", " from tensor ", ElementTypeOf<T>::value);
  return reinterpret_cast<T*>(data.data());
}

template <class T>
const T* Tensor::GetData() const {
  if (element_type != ElementTypeOf<T>::value) WarnTypedAccess("get data", " from tensor ", ElementTypeOf<T>::value);
  return reinterpret_cast<const T*>(data.data());
}

template <class T>
std::size_t Tensor::GetDataSize() const {
  if (element_type != ElementTypeOf<T>::value) {
    WarnTypedAccess("get size of data", " from tensor ", ElementTypeOf<T>::value);
  }
  return data.size() / sizeof(T);
}

}  // namespace qxdk::qxir
