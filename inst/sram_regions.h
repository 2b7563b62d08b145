// The SRAM region of a transfer between DDR and SRAM, grown to the granules SRAM is laid out and
// moved in.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Inst;
class MarchConfig;
class Tensor;

/// While one lives, Inst::GetTensorSramRoi on its thread widens an Inst's written region to the
/// alignment of its operands once and answers for the Inst's other tensors from that, instead of
/// widening it again for each; Inst::InferTensorRoi likewise infers the operands' regions once
/// per Inst. For a caller that asks about every tensor of one Inst (its SRAM
/// windows, first and last rows) while nothing changes the Inst. Scopes nest; the innermost one
/// answers.
/// While one lives, a tensor's layout block (Tensor::GetAlignmentDim), its SRAM byte steps and
/// block bytes and its block units (TensorBlockUnits) are answered on its thread from the first
/// answer for that tensor and march, as long as what they are worked out from (the layout, the
/// element type, the real and extra extents, the SRAM step and the minimum alignments) is still
/// what it was then; a tensor changed since is worked out again. For a caller that asks for many
/// SRAM positions of the same tensors, three per operand of every Inst of a tile's code. Scopes
/// nest; the innermost one answers.
class SramGeometryMemo {
 public:
  SramGeometryMemo();
  ~SramGeometryMemo();
  SramGeometryMemo(const SramGeometryMemo&) = delete;
  SramGeometryMemo& operator=(const SramGeometryMemo&) = delete;

  struct Entry;
  /// The entry of `tensor` in the innermost scope, made or brought up to date; null without one.
  static Entry* Of(const Tensor& tensor);

 private:
  /// The entries by tensor, in an open-addressed table over storage that a scope hands on to the
  /// next one its thread opens (see the source): a scope per trial asked for a map node and an
  /// entry from the heap for each tensor.
  struct Storage;
  std::unique_ptr<Storage> storage_;
  /// The entries of the tensors asked about lately, by a few bits of their address: the questions
  /// of one Inst go round its few operands, and an entry found here is not looked up in the map.
  static constexpr size_t kRecentSlots = 64;
  std::array<const Tensor*, kRecentSlots> recent_tensors_{};
  std::array<Entry*, kRecentSlots> recent_entries_{};
  SramGeometryMemo* outer_;
};

/// While one lives, GetSramPositionOfCoord on its thread answers for its tensor and march from the
/// placement it checked when it was opened and the layout block and SRAM byte steps it found then,
/// instead of checking and finding them again at each question. For a caller that asks for several
/// positions of one tensor (a window's first and last rows) while nothing changes the tensor; other
/// tensors and marches are answered as without it. Scopes nest; the innermost one answers.
class SramPlacementScope {
 public:
  /// Checks the placement as GetSramPositionOfCoord does (an internal error when it is invalid).
  SramPlacementScope(const Tensor& tensor, const MarchConfig& march);
  ~SramPlacementScope();
  SramPlacementScope(const SramPlacementScope&) = delete;
  SramPlacementScope& operator=(const SramPlacementScope&) = delete;

  const Tensor* const tensor;
  const MarchConfig* const march;
  const T4<uint32_t> block;
  const T4<uint32_t> steps;

 private:
  const SramPlacementScope* outer_;
};

/// Whether every answer of a SramPlacementScope is also worked out without it and compared (an
/// internal error when they differ), and how many answers have been compared.
void SetSramPlacementScopeCrossCheck(bool on);
uint64_t SramPlacementScopeCrossChecks();

class SramRoiMemo {
 public:
  SramRoiMemo();
  ~SramRoiMemo();
  SramRoiMemo(const SramRoiMemo&) = delete;
  SramRoiMemo& operator=(const SramRoiMemo&) = delete;

  /// Forgets every answer, keeping the room they took: a caller that walks a list of Insts one
  /// after the other opens one scope for the list and forgets at each Inst.
  void Forget();

  /// The operand regions of `inst` for `march` from an earlier question, or null.
  static const std::vector<Roi>* Find(const Inst& inst, const MarchConfig* march);
  /// Keeps `rois` as the answer for `inst` and `march` when a scope is open.
  static void Keep(const Inst& inst, const MarchConfig* march, const std::vector<Roi>& rois);
  /// The same for the regions Inst::InferTensorRoi reads its tensors' regions from (the operands'
  /// regions inferred back from the written region, before any widening).
  static const std::vector<Roi>* FindTouched(const Inst& inst);
  static void KeepTouched(const Inst& inst, const std::vector<Roi>& rois);
  /// The same for one tensor's whole SRAM region (the answer of Inst::GetTensorSramRoi, whichever
  /// kind of Inst gives it), which an operand's first and its last row both start from.
  static const Roi* FindSram(const Inst& inst, const Tensor* tensor, const MarchConfig* march);
  static void KeepSram(const Inst& inst, const Tensor* tensor, const MarchConfig* march, const Roi& roi);

 private:
  /// The answers, in storage that a scope hands on to the next one its thread opens, and that
  /// Forget keeps, each answer's list of regions included (see the source).
  struct Storage;
  std::unique_ptr<Storage> storage_;
  SramRoiMemo* outer_;
};

/// `inst`.GetTensorSramRoi(`tensor`, `march`), answered from the innermost SramRoiMemo when it
/// answered the same question before.
Roi TensorSramRoiOf(const Inst& inst, const Tensor* tensor, const MarchConfig* march);

/// Whether the region of `tensor` that `inst` needs lies wholly before the tensor's own start
/// along some axis (it ends at or before position 0): the Inst reads rows (or columns) that lie in
/// another piece of the tensor's root, such as a piece of a tiled map that an earlier piece of the
/// tiling wrote. Such a region has no SRAM position in the tensor. False for transfers and
/// bundles, whose SRAM regions are their own.
bool SramRegionEndsBeforeTensor(const Inst& inst, const Tensor& tensor, const MarchConfig& march);

/// The SRAM region, in root coordinates, that a load (`is_load`) or store of `tensor` moves for
/// `root_region`: the region aligned outward to the tensor's load/store alignment. On the first
/// generation a transfer that starts at the tensor's first position along its layout's innermost
/// axis may grow along that axis to the whole aligned extent, by at most three alignment units.
/// `end_flags` (n, h, w, c) mark the axes along which a store writes up to the tensor's end. A
/// null march is none of the generations.
Roi ComputeSramRoi(bool is_load, const std::array<uint8_t, 4>& end_flags, const Tensor& tensor, const Roi& root_region,
                   const MarchConfig* march);

}  // namespace qxdk
