// Small building blocks shared by the second-generation lowering: the missing-dims report, series
// layouts of new tensors, slice-fill work modes, set-constant fills and the split of a copy whose
// start lies inside a layout block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Inst;
class SetConstantInst;
class SliceFillInst;
class Tensor;
class V31Config;

/// One planned copy between two tensors, made and read by the pad-tensor lowering.
struct MoveRecord {
  std::string name;  ///< base name of the Inst that will carry out the copy
  Roi reference;     ///< reference extent
  Roi first_roi;     ///< region in the second tensor
  Roi second_roi;    ///< region in the first tensor
  std::shared_ptr<Tensor> first_tensor;
  std::shared_ptr<Tensor> second_tensor;
  bool planned = false;
};

/// The internal error "should SetRealDimVectorAndMapper first".
[[noreturn]] void FailRealDimNotSetInV31Config();

/// The offset of `roi`'s start (in the coordinates of `tensor`'s parent) from the start of the
/// layout block that holds it; each element lies in 0 .. block - 1.
T4<uint32_t> GetRoiBlockOffset(const Tensor& tensor, const Roi& roi);

/// The bounding region of `a` and `b` when one of them has all four sizes non-zero, else `a`.
Roi RoiUnionOrFirst(const Roi& a, const Roi& b);

/// Sets the four alignment records of a root view (both minimum alignments, the raised minimum
/// and the layout block record) to `block`; a tensor with a parent is an internal error.
void SetViewAlignments(Tensor& root, const T4<uint32_t>& block);

/// Gives the root `tensor` the layout of `series` for its element type and aligns it to that
/// layout's block.
void SetTensorLayoutForSeries(const V31Config& config, Tensor& tensor, uint32_t series);

/// Work mode 4 for a first input in the all-C series, 5 in the all-W series; any other series
/// stops with a bare "ERROR: " line (status 2).
void SetSliceFillWorkModeBySeries(const V31Config& config, SliceFillInst& slice_fill);

/// A SET_CONSTANT named `name` writing `roi` of `tensor` with the pad value of `pad` (mode 1);
/// its reference extent is `roi` cut to `reference`.
std::shared_ptr<SetConstantInst> MakeSetConstantInst(const std::shared_ptr<Tensor>& tensor, const Roi& reference,
                                                     const Inst& pad, const std::string& name, const Roi& roi);

/// A SET_CONSTANT named `name` with `inputs` and `outputs`, value 0 and work mode 0; the caller
/// sets both and the written region.
std::shared_ptr<SetConstantInst> MakeSetConstantInst(std::string name, std::vector<std::shared_ptr<Tensor>> inputs,
                                                     std::vector<std::shared_ptr<Tensor>> outputs);

/// Appends `record` to `out`, or, when its start lies more than one element inside a layout block
/// along W, the "-pre" and "-post" copies through `third` and a temporary copy of `second`.
void SplitMoveAtBlockOffset(const std::shared_ptr<Tensor>& first, const std::shared_ptr<Tensor>& second,
                            const Roi& reference, const std::shared_ptr<Tensor>& third, const MoveRecord& record,
                            std::vector<MoveRecord>* out);

/// Sets component directions[i] of `target` to values[i] for every i; a direction above 3 is
/// an internal error, a shorter `values` a range error.
void SetT4ByDirections(T4<uint32_t>& target, const std::vector<int32_t>& directions,
                       const std::vector<uint32_t>& values);

/// The block shape of the layout of `series` for elements of `element_type` (bit size 0 above
/// the element-type table).
T4<uint32_t> GetLayoutBlockShapeForType(const V31Config& config, uint32_t series, uint32_t element_type);

}  // namespace qxdk
