// BInst, the base of every hardware instruction of both generations: what code generation and the
// march configuration record on an instruction, and the operations every instruction class gives.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/inst_check_record.h"

namespace qxdk {

/// One hardware instruction as the assembler builds it before it becomes its encoded word. Always
/// owned by a shared pointer (std::make_shared), so that it can hand out shared pointers to
/// itself; two entries of a list are the same instruction only when they point to the same object.
///
/// The base part is the check record that `MarchConfig::FillInstCheckInfo` fills, followed by the
/// instruction-IR origin, two markers, the fields code generation writes and the auxiliary word.
/// A copy copies all of it except the self pointer, which its new owner sets.
/// What a packed model's debug stream records of one hardware instruction: its layer in the
/// original model with the layer's compile-time figures, its segment and core, and two output
/// shapes. Instructions decoded without a debug stream keep these defaults.
struct BInstDebugInfo {
  std::string layer_name;
  uint64_t layer_index = ~uint64_t{0};  ///< the layer's position in the original model; all ones: unknown
  uint64_t original_ops = 0;
  uint64_t original_cycles = 0;
  uint16_t segment_id = 0;
  uint8_t core_id = 0;
  bool flag0 = false;
  bool flag1 = false;
  uint16_t extra_value = 0xFFFF;
  std::array<uint32_t, 4> original_output_shape{};  ///< N, H, W, C
  std::array<uint32_t, 4> aligned_output_shape{};   ///< N, H, W, C

  bool operator==(const BInstDebugInfo&) const = default;
};

class BInst : public InstCheckRecord, public std::enable_shared_from_this<BInst> {
 public:
  BInst() = default;
  BInst(const BInst&) = default;
  BInst& operator=(const BInst&) = default;
  virtual ~BInst();

  /// The generation-independent kind of the instruction, the numbering of the first generation's
  /// units: 1 no-operation, 2 return, 3 register setting, 4 check, 5 store, 6 load, 7 load
  /// pyramid, 8 fetch resized image, 9 convolution, 10 pooling, 11 ROI resize, 12 element-wise,
  /// 15 transform (reorder, fetch ROI), 16 DSU, 18 post-process.
  virtual uint32_t GetInstKind() const = 0;
  /// The opcode of the class.
  virtual uint32_t GetOpcode() const = 0;
  /// The class's name in instruction listings (a first-generation class: its one-letter format
  /// name, which two kinds may share).
  virtual std::string GetName() const = 0;
  /// The size of the encoded word in bytes (8 for every class).
  virtual uint32_t GetEncodedSize() const = 0;
  /// Writes the encoded word, little-endian, into the GetEncodedSize() bytes at `out`. Fields that
  /// were never set encode as zero.
  virtual void Encode(uint8_t* out) const = 0;
  /// True when every field of the class has been set (at once for a class without fields).
  virtual bool AllFieldsAreSet() const = 0;
  /// An independent copy of the same class with equal contents, base part included.
  virtual std::shared_ptr<BInst> Clone() const = 0;

  std::string annotation;  ///< the name of the instruction-IR instruction it was made for
  int64_t origin_id = -1;  ///< the id of that instruction; -1 when none
  /// The march configuration sets marker_low16 to the low 16 bits of marker.
  int16_t marker_low16 = -1;
  int64_t marker = -1;

  // ---- Written by code generation ----
  int32_t dynamic_n_index = 0;   ///< the model input whose run-time N the instruction follows
  int32_t dynamic_n_offset = 0;  ///< the instruction's N offset within that input
  uint64_t layer_value_a = 0;    ///< the first of the source layer's two summary values
  uint64_t layer_value_b = 0;
  /// Real N, H, W, C of the source layer's first output, then the aligned N, H, W, C.
  std::array<int32_t, 8> debug_dims{};
  /// Set on the instructions of dynamic function calls; copied unchanged into the jit data.
  uint64_t auxiliary_word = 0;

  // ---- Read back from a packed model's debug stream ----
  /// The record, made with its defaults when the instruction has none yet.
  BInstDebugInfo& GetDebugInfo() { return debug_info_.Get(); }
  /// The record; the defaults when the instruction has none (no record is made).
  const BInstDebugInfo& GetDebugInfo() const { return debug_info_.Get(); }

 private:
  // Only instructions decoded with a debug stream hold a record: kept beside the instruction, it
  // leaves the object small for the code that makes, encodes and decodes streams of them. A copy
  // has a copy of the record.
  class DebugSlot {
   public:
    DebugSlot() = default;
    DebugSlot(const DebugSlot& other) : info_(Copy(other)) {}
    DebugSlot& operator=(const DebugSlot& other) {
      if (this != &other) info_ = Copy(other);
      return *this;
    }
    BInstDebugInfo& Get() {
      if (info_ == nullptr) info_ = std::make_unique<BInstDebugInfo>();
      return *info_;
    }
    const BInstDebugInfo& Get() const;

   private:
    static std::unique_ptr<BInstDebugInfo> Copy(const DebugSlot& other) {
      return other.info_ == nullptr ? nullptr : std::make_unique<BInstDebugInfo>(*other.info_);
    }
    std::unique_ptr<BInstDebugInfo> info_;
  };
  DebugSlot debug_info_;
};

/// The hardware instructions of one function call, in order.
using BInstList = std::vector<std::shared_ptr<BInst>>;

}  // namespace qxdk
