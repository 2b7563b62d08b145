// DdrInst, the abstract base of the instructions that only rearrange data in DDR.
#pragma once

#include <vector>

#include "inst/inst.h"

namespace qxdk {

/// Base of ChangeViewInst, ConcatSplitInst, ConcatYuvInst, ReshapeInst and SplitYuvInst. Its
/// operations are meaningful only while the Inst works as a DDR layer (Inst::GetViewMode).
class DdrInst : public Inst {
 public:
  using Inst::Inst;

  // ---- Virtual operations added after those of Inst ----
  /// True when small inputs are joined into one big output; false when a big input is cut.
  virtual bool IsJoining() const = 0;
  /// Offset of the small tensor `tensor`, part `index` of the small tensors, inside the big one.
  virtual T4<int32_t> GetSmallTensorOffset(const Tensor* tensor, uint32_t index) const = 0;
  /// On a second-generation march: whether some input or output is a model input or output.
  virtual bool TouchesModelIo(const MarchConfig& march) const;
  /// True, after the DDR-layer check.
  virtual bool ConfirmDdrLayer() const;

  /// The inputs when IsJoining, else the outputs.
  std::vector<Tensor*> GetSmallTensors() const;

  // ---- DDR sharing of the parts ----
  /// Lets every part (GetSmallTensors) use the DDR of the whole tensor, unless the Inst must copy
  /// in DDR on `march` (TouchesModelIo).
  void ShareDdrOfViewParts(const MarchConfig& march);
  /// Ends the DDR sharing of every part, for the layouts to be decided again (ShareDdrOfViewParts
  /// then runs once more).
  void StopSharingDdrOfViewParts();

  // ---- View binding ----
  /// Registers every feature piece (GetSmallTensors) as a view of the joined tensor's root, unless
  /// the Inst must copy in DDR on `march` (TouchesModelIo). A piece bound before, or a joined
  /// tensor that is itself a piece, is an internal error.
  void BindViewTensors(const MarchConfig& march);

 protected:
  DdrInst(const DdrInst&) = default;
  /// Every DDR-layer operation starts here: an Inst that is not a DDR layer is an internal error.
  void RequireDdrLayer() const;
};

}  // namespace qxdk
