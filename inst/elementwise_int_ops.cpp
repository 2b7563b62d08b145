// The element-wise integer operations.
#include "inst/elementwise_int_ops.h"

namespace qxdk {
namespace {

// Two's-complement wrapping: the arithmetic is done unsigned and cast back.
uint32_t U(int32_t value) { return static_cast<uint32_t>(value); }
int32_t S(uint32_t value) { return static_cast<int32_t>(value); }

}  // namespace

int32_t EltwiseAdd(std::span<const int32_t> x) { return S(U(x[0]) + U(x[1])); }
int32_t EltwiseMultiply(std::span<const int32_t> x) { return S(U(x[0]) * U(x[1])); }
int32_t EltwiseSubtract(std::span<const int32_t> x) { return S(U(x[0]) - U(x[1])); }
int32_t EltwiseMultiplyAdd(std::span<const int32_t> x) { return S(U(x[0]) * U(x[1]) + U(x[2])); }
int32_t EltwiseMaximum(std::span<const int32_t> x) { return x[0] > x[1] ? x[0] : x[1]; }
int32_t EltwiseMinimum(std::span<const int32_t> x) { return x[0] < x[1] ? x[0] : x[1]; }
int32_t EltwiseBitAnd(std::span<const int32_t> x) { return x[0] & x[1]; }
int32_t EltwiseBitOr(std::span<const int32_t> x) { return x[0] | x[1]; }
int32_t EltwiseBitXor(std::span<const int32_t> x) { return x[0] ^ x[1]; }
int32_t EltwiseEqual(std::span<const int32_t> x) { return x[0] == x[1] ? 1 : 0; }
int32_t EltwiseNotEqual(std::span<const int32_t> x) { return x[0] != x[1] ? 1 : 0; }
int32_t EltwiseGreater(std::span<const int32_t> x) { return x[0] > x[1] ? 1 : 0; }
int32_t EltwiseLess(std::span<const int32_t> x) { return x[0] < x[1] ? 1 : 0; }
int32_t EltwiseGreaterOrEqual(std::span<const int32_t> x) { return x[0] >= x[1] ? 1 : 0; }
int32_t EltwiseLessOrEqual(std::span<const int32_t> x) { return x[0] <= x[1] ? 1 : 0; }
int32_t EltwiseSelect(std::span<const int32_t> x) { return (x[2] & 1) != 0 ? x[0] : x[1]; }
int32_t EltwiseAbsolute(std::span<const int32_t> x) {
  // (x XOR s) - s with s the sign spread over all bits: the most negative value stays itself.
  const uint32_t s = U(x[0] >> 31);
  return S((U(x[0]) ^ s) - s);
}
int32_t EltwiseReverseSubtract(std::span<const int32_t> x) { return S(U(x[1]) - U(x[0])); }

EltwiseIntFunction GetEltwiseIntFunction(uint32_t code) {
  switch (code) {
#define QXDK_ELTWISE_INT_OP(op_code, function) \
  case op_code:                                \
    return &function;
#include "inst/elementwise_int_ops.def"
    default:
      return nullptr;
  }
}

}  // namespace qxdk
