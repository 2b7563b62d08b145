// The first-generation hardware instructions that the march configuration reads and builds, for
// both chips: the first chip's Q7* classes and the second revision's Q7A* classes. Each class
// holds the fields the configuration uses, at their encoded widths; the assembler adds the rest.
#pragma once

#include <cstdint>
#include <memory>

#include "isa/bit_field.h"

namespace qxdk::isa {

/// The kinds of first-generation hardware instruction.
enum class Q7InstKind : uint8_t {
  kLoad,
  kPostProcess,
  kStore,
  kCheck,
  kConv,
  kSetFeature,
  kSetOutput,
  kSetDdrAddr,
};

/// One first-generation hardware instruction of either chip.
class Q7BInst {
 public:
  virtual ~Q7BInst() = default;
  virtual Q7InstKind GetKind() const = 0;
  /// True for the second revision's ("Q7A") encoding.
  virtual bool IsSecondRevision() const = 0;
  virtual std::unique_ptr<Q7BInst> Clone() const = 0;
};

/// The field widths that differ between the chips.
template <bool kSecondRevision>
struct Q7Widths;
template <>
struct Q7Widths<false> {
  static constexpr uint32_t kStoreRowBits = 10;      ///< rows up to 1023
  static constexpr uint32_t kDdrByteCountBits = 20;  ///< up to 0xFFFFF bytes
};
template <>
struct Q7Widths<true> {
  static constexpr uint32_t kStoreRowBits = 11;
  static constexpr uint32_t kDdrByteCountBits = 21;  ///< up to 0x1FFFFF bytes
};

template <typename Derived, Q7InstKind kKind, bool kSecondRevision>
class Q7InstBase : public Q7BInst {
 public:
  static constexpr Q7InstKind kInstKind = kKind;
  Q7InstKind GetKind() const override { return kKind; }
  bool IsSecondRevision() const override { return kSecondRevision; }
  std::unique_ptr<Q7BInst> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

/// Load from DDR into SRAM.
template <bool kSecondRevision>
class Q7LoadT : public Q7InstBase<Q7LoadT<kSecondRevision>, Q7InstKind::kLoad, kSecondRevision> {
 public:
  BitField<6> sram_start;  ///< first SRAM slice, in groups of four slices
};

/// Post-process of a convolution's accumulators.
template <bool kSecondRevision>
class Q7PostProcessT : public Q7InstBase<Q7PostProcessT<kSecondRevision>, Q7InstKind::kPostProcess, kSecondRevision> {
 public:
  BitField<1> leading_flag;
};

/// Store from SRAM into DDR. The second revision counts line size and stride in 16-byte units,
/// the first chip in bytes.
template <bool kSecondRevision>
class Q7StoreT : public Q7InstBase<Q7StoreT<kSecondRevision>, Q7InstKind::kStore, kSecondRevision> {
 public:
  BitField<1> leading_flag;
  BitField<Q7Widths<kSecondRevision>::kStoreRowBits> row;  ///< SRAM row where the data starts
  BitField<6> slice_quarter;                               ///< first SRAM slice / 4
  BitField<2> group_mode;                                  ///< 0: 4 slices, 1: 8, 2: 64, 3: 16
  BitField<32> line_size;
  BitField<32> stride;  ///< DDR distance between line starts; 0: one contiguous block
};

/// Waits until the given count of earlier instructions has completed.
template <bool kSecondRevision>
class Q7CheckT : public Q7InstBase<Q7CheckT<kSecondRevision>, Q7InstKind::kCheck, kSecondRevision> {
 public:
  BitField<32> count;
};

/// Convolution. Kernel extents are stored minus one.
template <bool kSecondRevision>
class Q7ConvT : public Q7InstBase<Q7ConvT<kSecondRevision>, Q7InstKind::kConv, kSecondRevision> {
 public:
  BitField<32> kernel_h;
  BitField<32> kernel_w;
  BitField<32> multiplier;
  BitField<32> layer_type;
  BitField<32> comp_kcp;
};

/// Feature set-up of a convolution. The channel-group count is stored minus one.
template <bool kSecondRevision>
class Q7SetFeatureT : public Q7InstBase<Q7SetFeatureT<kSecondRevision>, Q7InstKind::kSetFeature, kSecondRevision> {
 public:
  BitField<32> channel_groups;
};

/// Output set-up of a convolution. Output extents are stored minus one.
template <bool kSecondRevision>
class Q7SetOutputT : public Q7InstBase<Q7SetOutputT<kSecondRevision>, Q7InstKind::kSetOutput, kSecondRevision> {
 public:
  BitField<32> output_h;
  BitField<32> output_w;
};

/// DDR address set-up of the next transfer.
template <bool kSecondRevision>
class Q7SetDdrAddrT : public Q7InstBase<Q7SetDdrAddrT<kSecondRevision>, Q7InstKind::kSetDdrAddr, kSecondRevision> {
 public:
  BitField<Q7Widths<kSecondRevision>::kDdrByteCountBits> byte_count;  ///< total bytes of the transfer
  BitField<32> address;                                               ///< DDR byte address
};

using Q7Load = Q7LoadT<false>;
using Q7PostProcess = Q7PostProcessT<false>;
using Q7Store = Q7StoreT<false>;
using Q7Check = Q7CheckT<false>;
using Q7Conv = Q7ConvT<false>;
using Q7SetFeature = Q7SetFeatureT<false>;
using Q7SetOutput = Q7SetOutputT<false>;
using Q7SetDdrAddr = Q7SetDdrAddrT<false>;

using Q7ALoad = Q7LoadT<true>;
using Q7APostProcess = Q7PostProcessT<true>;
using Q7AStore = Q7StoreT<true>;
using Q7ACheck = Q7CheckT<true>;
using Q7AConv = Q7ConvT<true>;
using Q7ASetFeature = Q7SetFeatureT<true>;
using Q7ASetOutput = Q7SetOutputT<true>;
using Q7ASetDdrAddr = Q7SetDdrAddrT<true>;

/// The instruction as `T` when it is one, else null.
template <typename T>
const T* AsQ7(const Q7BInst* inst) {
  if (inst == nullptr || inst->GetKind() != T::kInstKind) return nullptr;
  return dynamic_cast<const T*>(inst);
}

}  // namespace qxdk::isa
