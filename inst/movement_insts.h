// The data-movement instructions: loads and stores, tensor moves, region fetches, layout
// reorders, host-side block copies and constant fills.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/inst.h"
#include "inst/inst_class_macros.h"
#include "inst/load_store_inst.h"

namespace qxdk {

/// DDR to SRAM: no input, the tensor as the only output.
class LoadInst : public LoadStoreInst {
 public:
  LoadInst(std::string name, std::shared_ptr<Tensor> tensor);
  QXDK_INST_CLASS_OPERATIONS();

  /// The slices from the tensor's SRAM place to `copy`'s, when `copy` is a second place of the
  /// same region the load can fill by the same transfer: a view of the same root and region in
  /// the same slice width, rows and offset, whole slice groups further on; 0 otherwise.
  int32_t SlicesToSecondCopy(const Tensor& copy) const;

  /// A second SRAM place the transfer writes the same data to (SlicesToSecondCopy of it is not
  /// 0): the copy the second convolution unit reads. Empty for a load of one place.
  std::shared_ptr<Tensor> second_copy;
  /// Set on the load of a bias's copy for the second convolution unit, which loads the region
  /// another load of the group loads for the first unit.
  bool copies_for_second_unit = false;
};

std::shared_ptr<LoadInst> MakeLoadInst(std::string name, std::shared_ptr<Tensor> tensor);

/// SRAM to DDR: the tensor as the only input, no output.
class StoreInst : public LoadStoreInst {
 public:
  StoreInst(std::string name, std::shared_ptr<Tensor> tensor);
  /// A copy with a new id whose store_index is 0 again.
  QXDK_INST_CLASS_OPERATIONS();

  uint8_t store_flag = 0;
  int32_t store_index = 0;             ///< not carried into a clone
  std::shared_ptr<Inst> related_inst;  ///< an Inst linked to the store; shared by clones
  /// Set when the store saves the output of a Filter Inst that ends its output group.
  bool stores_filter_group_output = false;
};

/// Copy of one tensor into another.
class MoveTensorInst : public Inst {
 public:
  MoveTensorInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  TensorIndexPairs GetSramSharingPairs(sram_sharing_category_t category, const MarchConfig* march) const override;

  uint8_t move_flag = 0;
};

std::shared_ptr<MoveTensorInst> MakeMoveTensorInst(std::string name, std::shared_ptr<Tensor> in,
                                                   std::shared_ptr<Tensor> out);

/// Copy of a region within one root tensor: input and output must have the same root.
class FetchRoiInst : public Inst {
 public:
  FetchRoiInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);
  QXDK_INST_CLASS_OPERATIONS();

  // Shape inference, dim-vector legality and SRAM sharing.
  TensorIndexPairs GetSramSharingPairs(sram_sharing_category_t category, const MarchConfig* march) const override;
};

std::shared_ptr<FetchRoiInst> MakeFetchRoiInst(std::string name, std::shared_ptr<Tensor> in,
                                               std::shared_ptr<Tensor> out);

/// Layout conversion of one tensor.
class ReorderInst : public Inst {
 public:
  ReorderInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;
  T4<uint32_t> GetComputeDim() const override;
  int32_t GetMustInPlaceInputIndex(const MarchConfig& march) const override;
  std::array<int32_t, 4> GetQ7TilingFlags(const Tensor* tensor, const T4<uint32_t>& tile, uint32_t first_row,
                                          const MarchConfig& march) const override;

  int32_t reorder_mode = 0;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                            const RoiInferOptions& options) const override;
  std::string DescribeRestrictions() const override;
};

std::shared_ptr<ReorderInst> MakeReorderInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);

/// Copy of a block on the CPU; inputs source and target, one output of the target's element type.
class CpuCopyFillInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  /// The extent of the block copied, clipped to the source; the output must hold it.
  T4<uint32_t> GetCopyExtent() const;

  T4<int32_t> src_coord;   ///< start of the block in the source
  T4<int32_t> dst_coord;   ///< start of the block in the output
  T4<uint32_t> copy_size;  ///< extent of the block
  int32_t fill_value = 0;
};

/// Fills its output with a constant.
class SetConstantInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;

  int32_t constant_mode_ = 0;
  int32_t constant_value_ = 0;

  // ROI inference of the class beyond the math rule.
  std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                       const RoiInferOptions& options) const override;
};

}  // namespace qxdk
