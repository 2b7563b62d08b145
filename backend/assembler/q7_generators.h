// The first-generation instruction generators: each turns one Inst of the instruction IR into the
// hardware instructions of one chip ("Q7 " or "Q7A"), in execution order, every field set. Each
// pair of twins is one template over the chip's family (backend/assembler/q7_generator_support.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/sram_range.h"
#include "isa/assembler.h"
#include "isa/binst.h"

namespace qxdk {

class ChannelMaxInst;
class CheckInst;
class ConvInst;
class DetectionPostProcessInst;
class FetchRoiInst;
class LoadInst;
class MoveTensorInst;
class PoolingInst;
class Q7Q7AConfig;
class ReorderInst;
class RoiResizeInst;
class SliceFillInst;
class StoreInst;
class Tensor;
struct CompilerOptions;

// ---- Convolution ----
/// SetFeatureAddr, SetConvAddr, SetFeature, SetOutput and Conv of a convolution.
BInstList AssembleConvQ7(const Q7Q7AConfig* march, const ConvInst* inst);
BInstList AssembleConvQ7A(const Q7Q7AConfig* march, const ConvInst* inst);

// ---- Check instructions ----
/// The one check instruction that waits for the units of the CheckInst's checked Insts.
BInstList AssembleCheckQ7(const CheckInst* inst);
BInstList AssembleCheckQ7A(const CheckInst* inst);

/// What the final rewrite of a Q7A function call keeps while it appends instructions: the
/// instructions whose units are still busy, the list being built and the checks already emitted
/// ahead of their place.
struct Q7AssemblyState {
  BInstList outstanding;
  BInstList output;
  std::unordered_set<const BInst*> hoisted_checks;
};

/// Appends `run` to the output; when an instruction of the unit `opcode` is outstanding, first
/// the check of `input` (searched from `position`) that waits for that unit alone, which is then
/// marked hoisted, and the unit's instructions leave the outstanding list.
void HoistSingleUnitCheck(Q7AssemblyState& state, uint32_t opcode, const BInstList& run, const BInstList& input,
                          size_t position);

/// What the store generators keep while they build a store whose SRAM source may wrap around its
/// range; EmitWrappedStoreSegment reads it.
struct Q7StoreSegmentState {
  const Q7Q7AConfig* march = nullptr;
  std::shared_ptr<BInst> set_ddr_addr;  ///< the store's SetDdrAddr (its register)
  std::shared_ptr<BInst> store;         ///< the store's Store (the template of the segment)
  SramPosition start;                   ///< where the stored segment starts in SRAM
  uint32_t total_bytes = 0;             ///< the bytes of the whole segment
  uint32_t row_bytes = 0;               ///< bytes per SRAM row of the source
  const Tensor* source = nullptr;       ///< the SRAM tensor (its range)
  BInstList* output = nullptr;          ///< the list the segment is appended to
};

/// Appends SetDdrAddr, Store and Check of the second segment (`bytes` bytes to `address`) of a store
/// whose source wraps around the end of its SRAM range.
void EmitWrappedStoreSegmentQ7(Q7StoreSegmentState& state, uint32_t address, uint32_t bytes);
void EmitWrappedStoreSegmentQ7A(Q7StoreSegmentState& state, uint32_t address, uint32_t bytes);

// ---- Loads and stores ----
/// The instructions of a load from DDR, from the resizer or from the pyramid.
BInstList AssembleLoadQ7(const Q7Q7AConfig* march, const CompilerOptions& options, const RegisterIndexMap& registers,
                         const LoadInst* inst);
BInstList AssembleLoadQ7A(const Q7Q7AConfig* march, const CompilerOptions& options, const RegisterIndexMap& registers,
                          const LoadInst* inst);
/// The instructions of a store to DDR, split outputs and wrapped sources included.
BInstList AssembleStoreQ7(const Q7Q7AConfig* march, const RegisterIndexMap& registers, const StoreInst* inst);
BInstList AssembleStoreQ7A(const Q7Q7AConfig* march, const RegisterIndexMap& registers, const StoreInst* inst);

// ---- Pooling ----
/// "3x3" for a kernel of 3 by 3.
std::string KernelSizeToString(const std::pair<uint32_t, uint32_t>& kernel);
/// SetFeatureAddr, SetFeature and Pooling of a 2x2 or 3x3 pooling.
BInstList AssemblePoolingQ7(const Q7Q7AConfig* march, const PoolingInst* inst);
BInstList AssemblePoolingQ7A(const Q7Q7AConfig* march, const PoolingInst* inst);

// ---- RoiResize ----
/// SetFeatureAddr, SetFeature, SetOutput and RoiResize of a region resize.
BInstList AssembleRoiResizeQ7(const Q7Q7AConfig* march, const RoiResizeInst* inst);
BInstList AssembleRoiResizeQ7A(const Q7Q7AConfig* march, const RoiResizeInst* inst);
/// The pad bit of a RoiResize: 1 for pad mode 1, 0 for pad mode 0 with zero padding values.
uint32_t GetRoiResizePadBit(const RoiResizeInst& inst);
/// Whether the Q7A triple (SetFeature, SetOutput, RoiResize) is safe at the right border.
bool CheckQ7ARoiResizeWorkaround(const BInst* set_feature, const BInst* set_output, const BInst* roi_resize);

// ---- FetchRoi, move and slice fill ----
/// SetFeatureAddr, SetFetchRoi and FetchRoi of a region fetch.
BInstList AssembleFetchRoiQ7(const Q7Q7AConfig* march, const FetchRoiInst* inst);
BInstList AssembleFetchRoiQ7A(const Q7Q7AConfig* march, const FetchRoiInst* inst);
/// The same three for a move between two tensors.
BInstList AssembleMoveQ7(const Q7Q7AConfig* march, const MoveTensorInst* inst);
BInstList AssembleMoveQ7A(const Q7Q7AConfig* march, const MoveTensorInst* inst);
/// A copy-mode slice fill, rewritten as a region fetch of `fetch_roi` (AssembleFetchRoiQ7 for
/// the first chip, AssembleFetchRoiQ7A for the second).
BInstList AssembleSliceFillQ7(const Q7Q7AConfig* march, const SliceFillInst* inst);
BInstList AssembleSliceFillQ7A(const Q7Q7AConfig* march, const SliceFillInst* inst);
/// The layouts a move accepts.
const std::unordered_set<uint32_t>& MoveLayoutSet();
/// The internal error of a fetch whose input and output layouts differ.
[[noreturn]] void FailFetchRoiLayoutMismatch(const char* input_layout, const char* output_layout);

// ---- Channel max, reorder, detection post-process ----
/// SetPostProcessBlock, SetPostProcessParam and PostProcess of a channel maximum.
BInstList AssembleChannelMaxQ7(const Q7Q7AConfig* march, const ChannelMaxInst* inst);
BInstList AssembleChannelMaxQ7A(const Q7Q7AConfig* march, const ChannelMaxInst* inst);
/// The one Reorder of an in-place change between a layout and its space-to-depth variant.
std::shared_ptr<BInst> AssembleReorderQ7(const Q7Q7AConfig* march, const ReorderInst* inst);
std::shared_ptr<BInst> AssembleReorderQ7A(const Q7Q7AConfig* march, const ReorderInst* inst);
/// SetPostProcessBlock, SetPostProcessParam and PostProcess of one detection block.
BInstList AssembleDetectionPostProcessQ7(const Q7Q7AConfig* march, const DetectionPostProcessInst* inst);
BInstList AssembleDetectionPostProcessQ7A(const Q7Q7AConfig* march, const DetectionPostProcessInst* inst);

}  // namespace qxdk
