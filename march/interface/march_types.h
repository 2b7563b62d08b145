// The small value types of the march configuration's operations: convolution kinds, padding
// checks, access patterns, register requirements, scratch buffers and the tensor-keyed maps.
// Tensors and Insts are only named here, so the instruction IR can include this header.
#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Tensor;

/// How a convolution runs on the hardware; stored in every convolution instruction
/// (ConvInst::conv_type).
enum conv_type_t : int32_t {
#define QXDK_CONV_TYPE(value, name) name = value,
#include "march/interface/conv_kinds.def"
};
/// The march configuration's name of the convolution kinds.
using ConvKind = conv_type_t;

/// The value a kernel size or padding takes when its direction does not matter.
inline constexpr int32_t kDirectionNotCared = 2147483647;

/// Six flags; all false means the convolution runs as it is. Checks combine by OR.
/// What one side of a kernel size supports: any padding at all, and the padding asked about.
struct KernelPaddingSupport {
  bool any = false;
  bool padding = false;
  bool operator==(const KernelPaddingSupport&) const = default;
};

struct ConvPaddingCheck {
  bool top = false;  ///< top padding unsupported
  bool left = false;
  bool right = false;
  bool bottom = false;
  bool kernel_h = false;  ///< kernel height unsupported
  bool kernel_w = false;

  bool Ok() const { return !(top || left || right || bottom || kernel_h || kernel_w); }
  ConvPaddingCheck operator|(const ConvPaddingCheck& rhs) const {
    return {top || rhs.top,       left || rhs.left,         right || rhs.right,
            bottom || rhs.bottom, kernel_h || rhs.kernel_h, kernel_w || rhs.kernel_w};
  }
  /// Byte i holds flag i, in declaration order.
  uint64_t Pack() const {
    const bool flags[6] = {top, left, right, bottom, kernel_h, kernel_w};
    uint64_t packed = 0;
    for (int i = 0; i < 6; ++i) packed |= static_cast<uint64_t>(flags[i]) << (8 * i);
    return packed;
  }
  bool operator==(const ConvPaddingCheck&) const = default;
};

/// Paddings of a convolution; negative bottom or right paddings crop.
struct ConvPadding {
  int32_t top = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;
};

/// The answer of the kernel and padding search: all zero when nothing fits.
struct KernelAndPadding {
  int32_t kernel_h = 0;
  int32_t kernel_w = 0;
  int32_t top = 0;
  int32_t left = 0;
  bool operator==(const KernelAndPadding&) const = default;
};

/// One level of a walk over memory: `count` repetitions of everything inside it, `stride` bytes
/// (or rows) apart, covering `directions` (innermost first).
struct AccessPatternEntry {
  std::vector<uint32_t> directions;
  uint32_t count = 0;
  uint32_t stride = 0;
  bool operator==(const AccessPatternEntry&) const = default;
};

/// Innermost level first; entry 0 is the contiguous unit (no directions, its size, stride 1).
using AccessPattern = std::vector<AccessPatternEntry>;

/// A register setting that a function call must provide; ordered field by field, the first field
/// signed, so that a set keeps each requirement once.
struct RegisterRequirement {
  int32_t kind = 0;
  std::array<uint32_t, 8> values{};
  auto operator<=>(const RegisterRequirement&) const = default;
};

/// A buffer an Inst needs besides its tensors.
struct ScratchBuffer {
  std::shared_ptr<Tensor> tensor;
  uint32_t size = 0;
  uint32_t alignment = 0;
};

/// Orders tensors by id (creation order), so that every walk over a tensor-keyed map is the same
/// in every run. Tensor is only named here: the bodies are templates, compiled where a map uses
/// them and Tensor is complete, so that every look-up compares ids inline.
struct TensorIdLess {
  template <typename T>
  requires std::same_as<T, Tensor>
  bool operator()(const T* lhs, const T* rhs) const { return lhs->id < rhs->id; }
  template <typename T>
  requires std::same_as<T, Tensor>
  bool operator()(const std::shared_ptr<T>& lhs, const std::shared_ptr<T>& rhs) const { return lhs->id < rhs->id; }
};

/// The same order from the largest id down: the order of the layer groups' tensor-keyed maps.
struct TensorIdGreater {
  template <typename T>
  requires std::same_as<T, Tensor>
  bool operator()(const T* lhs, const T* rhs) const { return lhs->id > rhs->id; }
  template <typename T>
  requires std::same_as<T, Tensor>
  bool operator()(const std::shared_ptr<T>& lhs, const std::shared_ptr<T>& rhs) const { return lhs->id > rhs->id; }
};

using TensorAlignmentMap = std::map<const Tensor*, T4<uint32_t>, TensorIdLess>;
using TensorLayoutMap = std::map<const Tensor*, std::set<uint32_t>, TensorIdLess>;

/// The order of layout combinations: fewer layouts first, then layout by layout.
struct LCCompare {
  bool operator()(const std::vector<uint32_t>& lhs, const std::vector<uint32_t>& rhs) const {
    if (lhs.size() != rhs.size()) return lhs.size() < rhs.size();
    for (size_t i = 0; i < lhs.size(); ++i) {
      if (lhs[i] != rhs[i]) return static_cast<int32_t>(lhs[i]) < static_cast<int32_t>(rhs[i]);
    }
    return false;
  }
};

/// A table of values with its dimensions, as a decoded constant table gives it back.
struct TableData {
  TableData() = default;
  /// The product of `dims` must be the number of values.
  TableData(const T4<uint32_t>& dims, std::vector<int32_t> values);

  T4<uint32_t> dims;
  std::vector<int32_t> values;
};

/// The cost of a reorder of an extent between two layouts.
using ReorderCostCallback = std::function<uint64_t(const T4<uint32_t>&)>;

}  // namespace qxdk
