// The four quantisation functions: checks in a fixed order, then one pass over the elements.
#include "runtime/layout/quantize.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {
namespace {

enum class Direction { kToFixed, kToFloat };
enum class Factor { kScale, kShift };

// What the checks need to know of a fixed-point type, and the names its overlap line uses.
struct FixedType {
  uint32_t type;
  uint32_t width;                 // bytes per element
  const char* to_fixed_function;  // the element conversion named by an overlap line, per direction
  const char* to_float_function;
  const char* to_float_message;  // the overlap line of the dequantising direction
  bool same_start_to_float;      // whether a dequantisation may write over its own input
};

constexpr char kToFixedOverlap[] = "float_data and int_data must be non-overlapped\n";
constexpr char kWideOverlap[] = "int_data and float_data must be not partially overlapped\n";

// A quantisation in place (same start) works element by element only where the two widths are
// equal; int64 and uint64 are twice as wide as float32, so only int32 and uint32 convert in place
// towards fixed point, while all four 32- and 64-bit types do towards float32 (each float32 is
// written over bytes of elements already read).
constexpr FixedType kFixedTypes[] = {
    {ELEMENT_TYPE_INT8, 1, "convertFloat32ArrayToInt8", "convertInt8ArrayToFloat",
     "int8_data and to_float_data must be non-overlapped\n", false},
    {ELEMENT_TYPE_INT16, 2, "convertFloat32ArrayToInt16", "convertInt16ArrayToFloat",
     "int16_data and float_data must be non-overlapped\n", false},
    {ELEMENT_TYPE_INT32, 4, "convertFloat32ArrayToInt32", "convertInt32ArrayToFloat", kWideOverlap, true},
    {ELEMENT_TYPE_INT64, 8, "convertFloat32ArrayToInt64", "convertInt64ArrayToFloat", kWideOverlap, true},
    {ELEMENT_TYPE_UINT8, 1, "convertFloat32ArrayToUint8", "convertUint8ArrayToFloat",
     "uint8_data and to_float_data must be non-overlapped\n", false},
    {ELEMENT_TYPE_UINT16, 2, "convertFloat32ArrayToUint16", "convertUint16ArrayToFloat",
     "uint16_data and float_data must be non-overlapped\n", false},
    {ELEMENT_TYPE_UINT32, 4, "convertFloat32ArrayToUint32", "convertUint32ArrayToFloat", kWideOverlap, true},
    {ELEMENT_TYPE_UINT64, 8, "convertFloat32ArrayToUint64", "convertUint64ArrayToFloat", kWideOverlap, true},
};

const FixedType* FindFixedType(uint32_t type) {
  for (const FixedType& t : kFixedTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// Scales of magnitude 2^-23 or less (and NaN) would blow quantised values up past any range.
constexpr float kMinScaleMagnitude = 0x1p-23f;

int32_t Fail(int32_t status, int line) {
  qxrtInternalReportError(status, QXRT_SOURCE_TAG, line);
  return status;
}

bool Multiply(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

bool RangesOverlap(uintptr_t a, uint64_t a_size, uintptr_t b, uint64_t b_size) {
  if (a_size == 0 || b_size == 0) return false;
  return a < b + b_size && b < a + a_size;
}

// Checks 1 to 6 of every quantisation function. On success `*type_out` is the fixed-point type
// and `*elements` the element count.
int32_t CheckArguments(const char* function, Direction direction, Factor factor, const void* output,
                       uint32_t element_type, uint32_t n, uint32_t h, uint32_t w, uint32_t c, const void* values,
                       const void* input, const FixedType** type_out, uint64_t* elements) {
  if (output == nullptr) return Fail(qxrtErrorMemoryOverflow, __LINE__);
  if (input == nullptr) return Fail(qxrtErrorMemoryOverflow, __LINE__);
  if (values == nullptr) return Fail(qxrtErrorMemoryOverflow, __LINE__);

  // Every type the table knows has a size; the table ends at 17.
  uint32_t bits = 0;
  const int32_t size_status = qxrtGetElementBitSize(&bits, element_type);
  if (size_status != qxrtSuccess) return Fail(size_status, __LINE__);

  if (factor == Factor::kShift) {
    const uint32_t limit = bits > 32 ? bits : 32;
    const auto* shifts = static_cast<const uint8_t*>(values);
    for (uint32_t j = 0; j < c; ++j) {
      if (shifts[j] >= limit) return Fail(qxrtErrorNumericOverflow, __LINE__);
    }
  } else if (direction == Direction::kToFixed) {
    const auto* scales = static_cast<const float*>(values);
    for (uint32_t j = 0; j < c; ++j) {
      if (!(std::fabs(scales[j]) > kMinScaleMagnitude)) return Fail(qxrtErrorNumericOverflow, __LINE__);
    }
  }

  const FixedType* type = FindFixedType(element_type);
  if (type == nullptr) {
    FILE* stream = GetStderrDetail();
    qxrtLogAtLevel(0, 1, stream, __LINE__, function, QXRT_SOURCE_TAG, "%s",
                   direction == Direction::kToFixed ? "Cannot quantize data to specified data type."
                                                    : "Cannot unquantize, input element type is not supported.");
    std::fflush(stream);
    return qxrtErrorIllegalElementType;
  }

  // The counts are 64-bit: a 32-bit row count would wrap and convert only part of a large
  // tensor. A tensor whose byte size does not fit in 64 bits cannot be in memory.
  uint64_t rows = 0;
  uint64_t count = 0;
  uint64_t fixed_bytes = 0;
  uint64_t float_bytes = 0;
  if (!Multiply(static_cast<uint64_t>(n) * h, w, &rows) || !Multiply(rows, c, &count) ||
      !Multiply(count, type->width, &fixed_bytes) || !Multiply(count, sizeof(float), &float_bytes)) {
    return Fail(qxrtErrorNumericOverflow, __LINE__);
  }

  const bool to_fixed = direction == Direction::kToFixed;
  const uintptr_t out = reinterpret_cast<uintptr_t>(output);
  const uintptr_t in = reinterpret_cast<uintptr_t>(input);
  const uint64_t out_bytes = to_fixed ? fixed_bytes : float_bytes;
  const uint64_t in_bytes = to_fixed ? float_bytes : fixed_bytes;
  if (RangesOverlap(out, out_bytes, in, in_bytes)) {
    const bool same_start_allowed = to_fixed ? type->width == sizeof(float) : type->same_start_to_float;
    if (out != in || !same_start_allowed) {
      FILE* stream = GetStderrDetail();
      qxrtLogAtLevel(0, 1, stream, __LINE__, to_fixed ? type->to_fixed_function : type->to_float_function,
                     QXRT_SOURCE_TAG, "%s", to_fixed ? kToFixedOverlap : type->to_float_message);
      std::fflush(stream);
      return Fail(qxrtErrorInvalidAddress, __LINE__);
    }
  }
  *type_out = type;
  *elements = count;
  return qxrtSuccess;
}

// A quantised value saturated to T: every value beyond a limit becomes that limit. NaN becomes 0.
template <typename T>
T Saturate(float q) {
  if (std::isnan(q)) return 0;
  constexpr double kLow = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double kHigh = static_cast<double>(std::numeric_limits<T>::max());
  const double value = q;
  if (value <= kLow) return std::numeric_limits<T>::min();
  if (value >= kHigh) return std::numeric_limits<T>::max();
  return static_cast<T>(q);
}

// Elements are read and written through memcpy, one at a time: in place the output overwrites
// the input as it goes, and the two have different types. `count` is a multiple of `c`.
template <typename T>
void ToFixed(void* output, const float* input, uint64_t count, uint32_t c, Factor factor, const void* values) {
  auto* out = static_cast<unsigned char*>(output);
  const auto* in = reinterpret_cast<const unsigned char*>(input);
  const auto* scales = static_cast<const float*>(values);
  const auto* shifts = static_cast<const uint8_t*>(values);
  for (uint64_t i = 0; i < count;) {
    for (uint32_t j = 0; j < c; ++j, ++i) {
      float x;
      std::memcpy(&x, in + i * sizeof(float), sizeof x);
      const float q =
          factor == Factor::kScale ? std::floor(x / scales[j] + 0.5f) : std::floor(x * std::ldexp(1.0f, shifts[j]));
      const T value = Saturate<T>(q);
      std::memcpy(out + i * sizeof(T), &value, sizeof value);
    }
  }
}

template <typename T>
float ShiftToFloat(T x, uint8_t shift) {
  if constexpr (sizeof(T) <= 2) {
    return static_cast<float>(x) / std::ldexp(1.0f, shift);
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<float>(x) * std::ldexp(1.0f, -static_cast<int>(shift));
  } else {
    return static_cast<float>(static_cast<double>(x) / std::ldexp(1.0, shift));
  }
}

template <typename T>
void ToFloat(float* output, const void* input, uint64_t count, uint32_t c, Factor factor, const void* values) {
  auto* out = reinterpret_cast<unsigned char*>(output);
  const auto* in = static_cast<const unsigned char*>(input);
  const auto* scales = static_cast<const float*>(values);
  const auto* shifts = static_cast<const uint8_t*>(values);
  for (uint64_t i = 0; i < count;) {
    for (uint32_t j = 0; j < c; ++j, ++i) {
      T x;
      std::memcpy(&x, in + i * sizeof(T), sizeof x);
      const float y = factor == Factor::kScale ? static_cast<float>(x) * scales[j] : ShiftToFloat(x, shifts[j]);
      std::memcpy(out + i * sizeof(float), &y, sizeof y);
    }
  }
}

template <template <typename> class Op, typename... Args>
void Dispatch(uint32_t type, Args... args) {
  switch (type) {
    case ELEMENT_TYPE_INT8:
      return Op<int8_t>::Run(args...);
    case ELEMENT_TYPE_INT16:
      return Op<int16_t>::Run(args...);
    case ELEMENT_TYPE_INT32:
      return Op<int32_t>::Run(args...);
    case ELEMENT_TYPE_INT64:
      return Op<int64_t>::Run(args...);
    case ELEMENT_TYPE_UINT8:
      return Op<uint8_t>::Run(args...);
    case ELEMENT_TYPE_UINT16:
      return Op<uint16_t>::Run(args...);
    case ELEMENT_TYPE_UINT32:
      return Op<uint32_t>::Run(args...);
    case ELEMENT_TYPE_UINT64:
      return Op<uint64_t>::Run(args...);
  }
}

template <typename T>
struct ToFixedOp {
  static void Run(void* output, const float* input, uint64_t count, uint32_t c, Factor factor, const void* values) {
    ToFixed<T>(output, input, count, c, factor, values);
  }
};

template <typename T>
struct ToFloatOp {
  static void Run(float* output, const void* input, uint64_t count, uint32_t c, Factor factor, const void* values) {
    ToFloat<T>(output, input, count, c, factor, values);
  }
};

int32_t QuantizeTensor(const char* function, Factor factor, void* output, uint32_t element_type, uint32_t n, uint32_t h,
                       uint32_t w, uint32_t c, const void* values, const float* input) {
  const FixedType* type = nullptr;
  uint64_t count = 0;
  const int32_t status = CheckArguments(function, Direction::kToFixed, factor, output, element_type, n, h, w, c, values,
                                        input, &type, &count);
  if (status != qxrtSuccess) return status;
  if (count != 0) Dispatch<ToFixedOp>(type->type, output, input, count, c, factor, values);
  return qxrtSuccess;
}

int32_t UnquantizeTensor(const char* function, Factor factor, float* output, uint32_t element_type, uint32_t n,
                         uint32_t h, uint32_t w, uint32_t c, const void* values, const void* input) {
  const FixedType* type = nullptr;
  uint64_t count = 0;
  const int32_t status = CheckArguments(function, Direction::kToFloat, factor, output, element_type, n, h, w, c, values,
                                        input, &type, &count);
  if (status != qxrtSuccess) return status;
  if (count != 0) Dispatch<ToFloatOp>(type->type, output, input, count, c, factor, values);
  return qxrtSuccess;
}

}  // namespace
}  // namespace qxdk

extern "C" {

int32_t qxrtQuantizeByScale(void* output, uint32_t element_type, uint32_t n, uint32_t h, uint32_t w, uint32_t c,
                            const float* scales, const float* input) {
  return qxdk::QuantizeTensor(__func__, qxdk::Factor::kScale, output, element_type, n, h, w, c, scales, input);
}

int32_t qxrtQuantize(void* output, uint32_t element_type, uint32_t n, uint32_t h, uint32_t w, uint32_t c,
                     const uint8_t* shifts, const float* input) {
  return qxdk::QuantizeTensor(__func__, qxdk::Factor::kShift, output, element_type, n, h, w, c, shifts, input);
}

int32_t qxrtUnquantizeByScale(float* output, uint32_t element_type, uint32_t n, uint32_t h, uint32_t w, uint32_t c,
                              const float* scales, const void* input) {
  return qxdk::UnquantizeTensor(__func__, qxdk::Factor::kScale, output, element_type, n, h, w, c, scales, input);
}

int32_t qxrtUnquantize(float* output, uint32_t element_type, uint32_t n, uint32_t h, uint32_t w, uint32_t c,
                       const uint8_t* shifts, const void* input) {
  return qxdk::UnquantizeTensor(__func__, qxdk::Factor::kShift, output, element_type, n, h, w, c, shifts, input);
}

}  // extern "C"
