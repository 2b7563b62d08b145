// The second-generation hardware instructions: V31BInst, the enumerations their fields use, and
// the thirty instruction classes of isa/v31/v31_binst_fields.def, each one 64-bit word.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "isa/binst.h"

namespace qxdk::isa {

// ---- Enumerations (signed 32-bit in memory; a word holds their low bits) ----

/// The hardware unit an instruction word goes to.
enum class module_selector_t : int32_t {
  CHECK = 0,
  CONV_A = 1,  ///< the first convolution unit
  ELTWISE = 2,
  TRANSFORM = 3,
  DSU = 4,
  LOAD = 5,
  STORE = 6,
  CONV_B = 7,   ///< the second convolution unit
  APB = 8,      ///< the register interface unit
  CONV_AB = 9,  ///< both convolution units at once
  INTERRUPT = 15,
  INVALID = 16,  ///< no single unit (a bundle of two convolutions)
};

/// The module selector of a convolution-family word.
enum class conv_selector_t : int32_t { CONV_A = 1, CONV_B = 7, INVALID = 10 };

/// Which tensor of its unit a range, size or stride word describes.
enum class tensor_selector_t : int32_t { OUTPUT = 0, INPUT_1 = 1, INPUT_2 = 2, INPUT_3 = 3, INVALID = 4 };

/// The element width of a tensor range (64-bit load tensors also use BITS_32).
enum class element_type_t : int32_t { BITS_4 = 0, BITS_8 = 1, BITS_16 = 2, BITS_32 = 3, INVALID = 4 };

/// The operation of a V31Transform: copies in a layout series, the constant fill, and the reorders
/// between L_2H_16W_8C and another series (named from, to).
enum class transform_mode_t : int32_t {
  COPY_2H_16W_8C = 0,  ///< also for L_2H_2W_64C and slice fills
  COPY_2H_32W_4C = 1,
  COPY_ALL_W = 2,
  SET_CONSTANT = 3,
  REORDER_2H_16W_8C_TO_ALL_C = 4,
  REORDER_ALL_C_TO_2H_16W_8C = 5,
  REORDER_2H_16W_8C_TO_ALL_W = 6,
  REORDER_ALL_W_TO_2H_16W_8C = 9,
  REORDER_2H_16W_8C_TO_2H_32W_4C = 12,
  REORDER_2H_32W_4C_TO_2H_16W_8C = 13,
  REORDER_2H_16W_8C_TO_2H_2W_64C = 14,
  REORDER_2H_2W_64C_TO_2H_16W_8C = 15,
  INVALID = 16,
};

/// One-bit codes of V31Dsu.
enum class pad_mode_t : int32_t { MODE_0 = 0, MODE_1 = 1, INVALID = 2 };
enum class resizing_layout_t : int32_t { NHWC_2H2W32C = 0, NHCW_2H16W4C = 1, INVALID = 2 };
enum class interpolation_mode_t : int32_t { MODE_0 = 0, MODE_1 = 1, INVALID = 2 };
/// The one-bit dsu_flag_a of V31Dsu, which starts out unset as INVALID.
enum class dsu_flag_t : int32_t { OFF = 0, ON = 1, INVALID = 2 };

/// The pooling of a V31DsuPool.
enum class pool_mode_t : int32_t { MAX = 0, AVERAGE = 1, GLOBAL_AVERAGE = 2, INVALID = 3 };

/// The requantisation selector of a V31Eltwise.
enum class squanti_mode_t : int32_t { MODE_0 = 0, MODE_1 = 1, MODE_2 = 2, INVALID = 3 };

/// The one-bit pattern code of a V31ConvTestPattern.
enum class pattern_enum_t : int32_t { PATTERN_0 = 0, PATTERN_1 = 1, INVALID = 2 };

/// How a V31Load reads DDR.
enum class load_mode_t : int32_t {
  PLAIN = 0,
  COMPRESSED = 1,
  PYRAMID_WITH_CHROMA = 2,
  PYRAMID_LUMA_OR_NATIVE = 3,  ///< a pyramid's luma plane alone, or a native input
  INVALID = 4,
};

/// How a V31Store writes DDR; 3 to 5 are the special stores of the store generators.
enum class store_mode_t : int32_t {
  PLAIN = 0,
  PACKET_COMPRESSED = 1,
  RUN_LENGTH_ENCODED = 2,
  MODE_3 = 3,
  MODE_4 = 4,
  MODE_5 = 5,
  INVALID = 6,
};

/// The value of a V31Interrupt; RETURN ends the function call.
enum class interrupt_value_t : int32_t { RETURN = 0, VALUE_1 = 1, INVALID = 2 };

/// How the two convolution units of a bundle share their inputs (the bundle type).
enum class share_mode_t : int32_t { MODE_0 = 0, MODE_1 = 1, MODE_2 = 2, MODE_3 = 3, INVALID = 4 };

/// One second-generation instruction word: bits 0-3 the module selector, bits 4-10 the operation
/// code, bit 11 `go`, the class's fields above. Every field is written through a setter that
/// checks the field's limit (an assertion naming the bound, "v <= 8191") and turns on the field's
/// set bit; `go` is no field and has no set bit.
class V31BInst : public BInst {
 public:
  using module_selector_t = isa::module_selector_t;
  using conv_selector_t = isa::conv_selector_t;

  /// 4 for a word of the check unit; 3 for any other word without `go`; otherwise by unit: 9
  /// convolution (1, 7, 9), 12 element-wise, 15 transform, 16 DSU, 6 load, 5 store, 3 any other.
  uint32_t GetInstKind() const final;
  uint32_t GetEncodedSize() const final { return 8; }
  /// The word as it is encoded (the set bits are not consulted).
  virtual uint64_t EncodeWord() const = 0;

  /// The unit that executes the word (`module_selector_t`): bits 0-3 of the word.
  uint32_t GetModuleId() const { return GetModuleSelector(); }
  /// Bits 0-3 of the word: a class constant, or the low bits of the module or convolution-selector
  /// field.
  uint32_t GetModuleSelector() const { return static_cast<uint32_t>(EncodeWord() & 0xF); }
  /// The register group the word loads in its unit: bits 4-10 of the word.
  uint32_t GetGroupCode() const { return GetOperationCode(); }
  /// The operation code as the units number their registers (bits 4-10 of the word): for a tensor
  /// class 4 x tensor selector + 1, 2 or 3; 20 + index for a sub-kernel; else the class's value.
  uint32_t GetOperationCode() const { return static_cast<uint32_t>((EncodeWord() >> 4) & 0x7F); }

  bool GetGo() const { return go_; }
  void SetGo(bool go) { go_ = go; }

  /// Whether field `field` (its position in the class's declaration order) has been set.
  bool IsFieldSet(uint32_t field) const { return field < 32 && ((set_bits_ >> field) & 1u) != 0; }

 protected:
  V31BInst() = default;
  V31BInst(const V31BInst&) = default;
  V31BInst& operator=(const V31BInst&) = default;

  /// Bit k for field k.
  uint32_t set_bits_ = 0;

 private:
  bool go_ = false;
};

/// The list of one function call, in order.
using V31BInstList = std::vector<std::shared_ptr<V31BInst>>;

/// The decimal values joined by "x" ({1, 64, 56} gives "1x64x56"; an empty list gives "").
std::string JoinDims(const std::vector<uint32_t>& values);

// ---- The thirty classes ----

// The element-wise class's operations of the function-operation table (isa/v31/eltwise_func_op_mode.cpp).
#define QXDK_V31_ELTWISE_OPERATIONS                                        \
 public:                                                                   \
  /* An operation without a mode, with mode 0. An unknown number throws */ \
  /* std::out_of_range. */                                                 \
  void SetFuncOp(int32_t func_op);                                         \
  /* The lookup-table operation with mode `mode`. */                       \
  void SetLutFuncOp(uint32_t mode);                                        \
  /* The shift operation with mode `mode`. */                              \
  void SetShiftFuncOp(uint32_t mode);                                      \
  /* A broadcast operation with mode `mode`. */                            \
  void SetBroadcastFuncOp(int32_t func_op, uint32_t mode);                 \
  /* A reduce or correlation operation with mode `mode`. */                \
  void SetReduceCorrFuncOp(int32_t func_op, uint32_t mode);                \
                                                                           \
 private:                                                                  \
  void SetFromTable(int32_t func_op, uint32_t mode);

// The transform class's constructor for a word whose mode is not chosen yet: the mode holds
// INVALID, which no setter accepts, until the word's maker sets it.
#define QXDK_V31_TRANSFORM_UNSET_MODE \
 public:                              \
  struct UnsetMode {};                \
  explicit V31Transform(UnsetMode) : transform_mode_(transform_mode_t::INVALID) {}

#define QXDK_V31_CLASS(cls, opcode, count)                                                          \
  class cls final : public V31BInst {                                                               \
   public:                                                                                          \
    static constexpr uint32_t kOpcode = opcode;                                                     \
    static constexpr uint32_t kFieldCount = count;                                                  \
    cls() = default;                                                                                \
    uint32_t GetOpcode() const override { return kOpcode; }                                         \
    std::string GetName() const override { return #cls; }                                           \
    void Encode(uint8_t* out) const override;                                                       \
    uint64_t EncodeWord() const override;                                                           \
    bool AllFieldsAreSet() const override { return set_bits_ == (uint32_t{1} << kFieldCount) - 1; } \
    std::shared_ptr<BInst> Clone() const override { return std::make_shared<cls>(*this); }          \
                                                                                                    \
   private:                                                                                         \
    /* The body of EncodeWord, inlined into Encode. */                                              \
    [[gnu::always_inline]] inline uint64_t Word() const;                                            \
                                                                                                    \
   public:
#define QXDK_V31_END(cls, extra) \
  extra                          \
  }                              \
  ;
#define QXDK_V31_FIELD_COMMON(bit, Name, name, type, initial) \
 public:                                                      \
  static constexpr uint32_t k##Name = bit;                    \
  type Get##Name() const { return name##_; }                  \
                                                              \
 private:                                                     \
  type name##_ = initial;                                     \
                                                              \
 public:
#define QXDK_V31_UINT(bit, Name, name, first, width, max) \
  QXDK_V31_FIELD_COMMON(bit, Name, name, uint32_t, 0)     \
  QXDK_REPORTS_AT_CALLER void Set##Name(uint32_t v) {     \
    QXDK_ASSERT(v <= max);                                \
    name##_ = v;                                          \
    set_bits_ |= uint32_t{1} << bit;                      \
  }
#define QXDK_V31_WORD(bit, Name, name, first)         \
  QXDK_V31_FIELD_COMMON(bit, Name, name, uint32_t, 0) \
  void Set##Name(uint32_t v) {                        \
    name##_ = v;                                      \
    set_bits_ |= uint32_t{1} << bit;                  \
  }
#define QXDK_V31_SINT(bit, Name, name, first, width, min, max) \
  QXDK_V31_FIELD_COMMON(bit, Name, name, int32_t, 0)           \
  QXDK_REPORTS_AT_CALLER void Set##Name(int32_t v) {           \
    QXDK_ASSERT((min <= v) && (v <= max));                     \
    name##_ = v;                                               \
    set_bits_ |= uint32_t{1} << bit;                           \
  }
#define QXDK_V31_SWORD(bit, Name, name, first)       \
  QXDK_V31_FIELD_COMMON(bit, Name, name, int32_t, 0) \
  void Set##Name(int32_t v) {                        \
    name##_ = v;                                     \
    set_bits_ |= uint32_t{1} << bit;                 \
  }
#define QXDK_V31_BOOL(bit, Name, name, first, width)  \
  QXDK_V31_FIELD_COMMON(bit, Name, name, bool, false) \
  void Set##Name(bool v) {                            \
    name##_ = v;                                      \
    set_bits_ |= uint32_t{1} << bit;                  \
  }
#define QXDK_V31_ENUM(bit, Name, name, type, first, width, max, initial) \
  QXDK_V31_FIELD_COMMON(bit, Name, name, type, initial)                  \
  QXDK_REPORTS_AT_CALLER void Set##Name(type v) {                        \
    QXDK_ASSERT(v != type::INVALID);                                     \
    QXDK_ASSERT(static_cast<uint32_t>(v) <= max);                        \
    name##_ = v;                                                         \
    set_bits_ |= uint32_t{1} << bit;                                     \
  }
#include "isa/v31/v31_binst_fields.def"
#undef QXDK_V31_FIELD_COMMON
#undef QXDK_V31_ELTWISE_OPERATIONS
#undef QXDK_V31_TRANSFORM_UNSET_MODE

}  // namespace qxdk::isa
