// The requirements of one tile of a layer group: the output regions of the tiling, the backward
// pass that finds the region every operand is used with, the forward pass that grows, checks and
// unites the regions every instruction touches, the image-resizer limits, and the SRAM extent of
// every tensor; with the hardware limits of one instruction's operand regions.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <set>
#include <typeinfo>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_tile_helpers.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/pool_insts.h"
#include "inst/roi_inference.h"
#include "inst/shape_insts.h"
#include "inst/stencil2d_inst.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/layer_group_march_facts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"

namespace qxdk {

using tile_detail::BlockShapes;
using tile_detail::kUnlimited;
using tile_detail::MakeTileInferOptions;
using tile_detail::PlaceBlockShapes;

namespace {

constexpr LayerGroup::status_t kTooSmall[4] = {LayerGroup::TOO_SMALL_N, LayerGroup::TOO_SMALL_H,
                                               LayerGroup::TOO_SMALL_W, LayerGroup::TOO_SMALL_C};
constexpr LayerGroup::status_t kTooLargeStride[4] = {LayerGroup::TOO_LARGE_N_STRIDE, LayerGroup::TOO_LARGE_H_STRIDE,
                                                     LayerGroup::TOO_LARGE_W_STRIDE, LayerGroup::TOO_LARGE_C_STRIDE};

bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

// Whether `coord` starts a block of `block` along N, W and C.
bool StartsBlockExceptH(const T4<int32_t>& coord, const T4<uint32_t>& block) {
  const T4<int32_t> rest = coord % block;
  return rest.n == 0 && rest.w == 0 && rest.c == 0;
}

bool SameStartExceptH(const Roi& a, const Roi& b) {
  return a.coord.n == b.coord.n && a.coord.w == b.coord.w && a.coord.c == b.coord.c;
}

// `region` lies inside the whole of `extent` from coordinate 0.
bool InsideExtent(const Roi& region, const T4<uint32_t>& extent) {
  for (uint32_t d = 0; d < 4; ++d) {
    const int64_t begin = region.coord.dim(d);
    if (begin < 0 || begin + region.size.dim(d) > static_cast<int64_t>(extent.dim(d))) return false;
  }
  return true;
}

// The union of two regions, where two empty regions give the first.
Roi UnionOf(const Roi& a, const Roi& b) { return a.Empty() && b.Empty() ? a : a.Union(b); }

// The row unit of a resizer input whose root has `rows` rows: pairs of rows when the march has no
// row factor, else the largest of 8, 12, ..., 28 that divides lcm(factor x rows, 4), or 4.
uint32_t ResizerRowUnit(const MarchConfig& march, uint32_t rows) {
  const uint64_t factor = ResizerRowFactor(march);
  if (factor == 0) return 2;
  const uint64_t x = std::lcm(factor * rows, uint64_t{4});
  for (uint32_t unit : {28u, 24u, 20u, 16u, 12u, 8u}) {
    if (x % unit == 0) return unit;
  }
  return 4;
}

// The kernel height of a windowed instruction, and the input it slides over; null for others.
const Tensor* KernelInput(const Inst& inst, uint32_t& kernel_h) {
  const int32_t type = inst.GetType();
  if (type == CONV || (type == POOLING && !inst.IsGlobalPooling())) {
    // The window of a convolution or a pooling instruction itself, which a comparison of types
    // finds for less than the cast across the hierarchy that any other kind takes.
    const std::type_info& kind = typeid(inst);
    const Stencil2DInst* stencil = kind == typeid(ConvInst)      ? static_cast<const ConvInst*>(&inst)
                                   : kind == typeid(PoolingInst) ? static_cast<const PoolingInst*>(&inst)
                                                                 : dynamic_cast<const Stencil2DInst*>(&inst);
    if (stencil == nullptr) QXDK_INTERNAL_ERROR();
    kernel_h = stencil->kernel[0];
    return type == CONV ? inst.GetFeatureInput() : inst.GetInput(0);
  }
  if (type == CONV3D) {
    const auto* conv3d = dynamic_cast<const Conv3dInst*>(&inst);
    if (conv3d == nullptr) QXDK_INTERNAL_ERROR();
    kernel_h = conv3d->kernel_h_;
    return inst.GetFeatureInput();
  }
  return nullptr;
}

// The limit of one input of MakeInputDimLimits.
T4<uint32_t> InputDimLimit(const MarchConfig& march, const Tensor& input) {
  return input.IsFeature() && input.attributes->limit_input_size ? MaxInputDims(march) : kUnlimited;
}

// Whether the first generation's convolution unit takes the top and left paddings a tile of `conv`
// writing `written` starts with. A tile that starts inside the map reads into its padding by less
// than the whole convolution does (a 5 x 5 window of left padding 2 whose tile starts at column 1
// has left padding 1), and the unit takes only some paddings of each kernel size.
bool TakesTilePadding(const MarchConfig& march, const ConvInst& conv, const Roi& written) {
  if (conv.conv_type == FULLY_CONNECTED || written.Empty()) return true;
  const auto before = [&](uint32_t axis, int32_t start) {
    const int64_t reach = static_cast<int64_t>(conv.padding[axis]) - int64_t{start} * conv.stride[axis];
    return static_cast<int32_t>(std::max<int64_t>(reach, 0));
  };
  const int32_t top = before(0, written.coord.h);
  const int32_t left = before(1, written.coord.w);
  if (top == conv.padding[0] && left == conv.padding[1]) return true;
  return march
      .GetConvFeatureAlignment(static_cast<ConvKind>(conv.conv_type), static_cast<int32_t>(conv.kernel[0]),
                               static_cast<int32_t>(conv.kernel[1]), top, left, false)
      .Ok();
}

// Whether the first generation's part moves can write every part of the W or C join `concat`
// that a tile reaches (`rois`: its inputs' regions, then its output's). The tile's piece of the
// join's output starts where the tile does, and a move writes from the piece's blocks only, so a
// part that starts a whole number of blocks into the join lands inside a block of a piece that
// starts inside one (a slice of a join of 16-column parts from column 7). The staging-buffer and
// direct-fill modes write any column.
bool MovesPartsOntoBlocks(const ConcatSplitInst& concat, const std::vector<Roi>& rois) {
  const auto axis = static_cast<uint32_t>(concat.direction);
  if (concat.GetViewMode() || concat.GetOutputNumber() != 1 || concat.GetInputNumber() < 2) return true;
  if ((axis != 2 && axis != 3) || concat.extra_inputs_mode == 1 || concat.extra_inputs_mode == 3) return true;
  const Roi& written = rois.back();
  if (written.Empty()) return true;
  const auto block = static_cast<int64_t>(concat.outputs[0]->GetParentOrSelf()->GetAlignmentDim().dim(axis));
  if (block <= 1) return true;
  for (uint32_t i = 0; i < concat.GetInputNumber(); ++i) {
    const Tensor* input = concat.inputs[i].get();
    if (rois[i].Empty() || !input->IsFeature()) continue;
    const int64_t start = int64_t{concat.GetSmallTensorOffset(input, i).dim(axis)} - input->root_offset.dim(axis) +
                          rois[i].coord.dim(axis);
    if ((start - written.coord.dim(axis)) % block != 0) return false;
  }
  return true;
}

// The body of LayerGroup::CheckInstRoiLimits, with the layout blocks of a whole pass.
LayerGroup::status_t CheckRoiLimits(const LayerGroup& group, const std::vector<Roi>& rois, const Inst& inst,
                                    const T4<uint32_t>& output_limit, BlockShapes& blocks) {
  const MarchConfig& march = *group.march_config_;
  const int32_t type = inst.GetType();
  const auto* conv = type != CONV                       ? nullptr
                     : typeid(inst) == typeid(ConvInst) ? static_cast<const ConvInst*>(&inst)
                                                        : dynamic_cast<const ConvInst*>(&inst);
  // The limits of MakeInputDimLimits, formed one input at a time; the first input's is adjusted.
  const auto input_limit = [&](uint32_t j) {
    T4<uint32_t> limit = InputDimLimit(march, *inst.inputs[j]);
    if (j != 0) return limit;
    // A fully connected convolution reads its whole input channels in one piece.
    if (conv != nullptr && conv->conv_type == FULLY_CONNECTED) limit.c = kUnlimited.c;
    if (type == CONVERT_ENDIAN && IsFirstGenerationMarch(march.march)) {
      limit.w = MaxInputDims(march).w >> 3;
    }
    return limit;
  };
  const uint32_t input_count = inst.GetInputNumber();
  if (rois.size() != inst.GetInputOutputNumber()) QXDK_INTERNAL_ERROR();

  const T4<uint32_t> max_steps = MaxSramSteps(march);
  LayerGroup::status_t status = LayerGroup::SUCCESS;
  bool failed_on_input = false;
  for (uint32_t j = 0; j < rois.size() && status == LayerGroup::SUCCESS; ++j) {
    const Roi& p = rois[j];
    if (p.Empty()) continue;
    const bool is_input = j < input_count;
    const T4<uint32_t> q = is_input ? input_limit(j) : output_limit;
    if (p.size.h > q.h) {
      status = LayerGroup::TOO_LARGE_H;
    } else if (p.size.w > q.w) {
      status = LayerGroup::TOO_LARGE_W;
    } else if (p.size.c > q.c) {
      status = LayerGroup::TOO_LARGE_C;
    } else if (p.size.n > q.n && is_input) {
      ReportErrorAndExit(p.size.ToShapeString(), " is not supported?");
    }
    const Tensor* root = inst.GetInputOutput(j)->GetParentOrSelf();
    // No 32-bit step exceeds a limit of all ones (the first generation's).
    if (root->IsFeature() && !(max_steps == kUnlimited)) {
      const auto extra = group.extra_alignments_.find(root);
      const T4<uint32_t> alignment = extra != group.extra_alignments_.end() ? extra->second : root->GetMinAlignment();
      const T4<uint32_t> aligned = p.AlignOutward(alignment).size;
      const T4<uint32_t>& block = blocks.Of(root);
      const T4<uint32_t> steps = ComputeLayoutSteps(GetLayoutOrderType(root->GetLayout()), block, aligned, true);
      // An extent of one block never steps along its axis, whatever the stride.
      for (uint32_t d = 0; d < 4; ++d) {
        if (steps.dim(d) > max_steps.dim(d) && aligned.dim(d) > block.dim(d)) {
          status = kTooLargeStride[d];
          break;
        }
      }
    }
    failed_on_input = status != LayerGroup::SUCCESS && is_input;
  }

  if (status == LayerGroup::SUCCESS && conv != nullptr && IsFirstGenerationMarch(march.march) &&
      !TakesTilePadding(march, *conv, rois.back())) {
    return LayerGroup::CANNOT_BLOATED_ROI;
  }

  const auto* concat = type == CONCAT_SPLIT ? dynamic_cast<const ConcatSplitInst*>(&inst) : nullptr;
  if (status == LayerGroup::SUCCESS && concat != nullptr && IsFirstGenerationMarch(march.march) &&
      !MovesPartsOntoBlocks(*concat, rois)) {
    return LayerGroup::CANNOT_BLOATED_ROI;
  }

  if (!march.GetScratchBuffers(inst).empty() && !rois.empty() && !rois.back().Empty()) {
    const T4<uint32_t>& p = rois.back().size;
    if (p.n > output_limit.n) return LayerGroup::TOO_LARGE_N;
    if (p.h > output_limit.h) return LayerGroup::TOO_LARGE_H;
    if (p.w > output_limit.w) return LayerGroup::TOO_LARGE_W;
    if (p.c > output_limit.c) return LayerGroup::TOO_LARGE_C;
  }

  if (failed_on_input) {
    const Tensor* input = inst.GetInputNumber() > 0 ? inst.inputs[0].get() : nullptr;
    const Tensor* output = inst.GetOutputNumber() > 0 ? inst.outputs[0].get() : nullptr;
    const auto* view = type == CHANGE_VIEW ? dynamic_cast<const ChangeViewInst*>(&inst) : nullptr;
    const auto* transpose = type == TRANSPOSE ? dynamic_cast<const TransposeInst*>(&inst) : nullptr;
    if (view != nullptr && input != nullptr && output != nullptr) {
      const int32_t kind = view->change_kind;
      const T4<uint32_t>& in_dims = input->GetRealDim();
      const T4<uint32_t>& out_dims = output->GetRealDim();
      if ((kind == 1 || kind == 3 || kind == 8) && status == LayerGroup::TOO_LARGE_C && in_dims.c > out_dims.c)
        status = LayerGroup::TOO_LARGE_H;
      if ((kind == 2 || kind == 9) && status == LayerGroup::TOO_LARGE_W && in_dims.w > out_dims.w)
        status = LayerGroup::TOO_LARGE_H;
    } else if (transpose != nullptr) {
      const int32_t kind = transpose->buffer_mode_;
      if ((kind == 1 && status == LayerGroup::TOO_LARGE_N) || (kind == 2 && status == LayerGroup::TOO_LARGE_W))
        status = LayerGroup::TOO_LARGE_H;
    }
  }
  return status;
}

}  // namespace

TileOperandPlaces::TileOperandPlaces(const std::vector<std::shared_ptr<Inst>>& insts) {
  first_.reserve(insts.size() + 1);
  for (const auto& inst : insts) {
    first_.push_back(static_cast<uint32_t>(operands_.size()));
    for (uint32_t j = 0; j < inst->GetInputOutputNumber(); ++j) {
      const Tensor* t = inst->GetInputOutput(j);
      operands_.push_back(t);
      ids_.push_back(t->id);
    }
  }
  first_.push_back(static_cast<uint32_t>(operands_.size()));
  tensors_ = operands_;
  std::sort(tensors_.begin(), tensors_.end(), TensorIdGreater());
  const auto same = [](const Tensor* a, const Tensor* b) { return a->id == b->id; };
  tensors_.erase(std::unique(tensors_.begin(), tensors_.end(), same), tensors_.end());
  places_.reserve(operands_.size());
  for (const Tensor* t : operands_) places_.push_back(static_cast<uint32_t>(Find(t)));
}

bool TileOperandPlaces::Describes(const std::vector<std::shared_ptr<Inst>>& insts) const {
  if (first_.size() != insts.size() + 1) return false;
  for (size_t i = 0; i < insts.size(); ++i) {
    const Inst& inst = *insts[i];
    const uint32_t count = inst.GetInputOutputNumber();
    if (first_[i + 1] - first_[i] != count) return false;
    for (uint32_t j = 0; j < count; ++j) {
      const Tensor* t = inst.GetInputOutput(j);
      if (operands_[first_[i] + j] != t || ids_[first_[i] + j] != t->id) return false;
    }
  }
  return true;
}

size_t TileOperandPlaces::Find(const Tensor* t) const {
  const auto it = std::lower_bound(tensors_.begin(), tensors_.end(), t, TensorIdGreater());
  return it != tensors_.end() && (*it)->id == t->id ? static_cast<size_t>(it - tensors_.begin()) : size();
}

LgRoiMap TileOperandPlaces::MapOf(const std::vector<Roi>& rois) const {
  if (rois.size() != tensors_.size()) QXDK_INTERNAL_ERROR();
  LgRoiMap map;
  map.reserve(tensors_.size());
  for (size_t place = 0; place < tensors_.size(); ++place) map.emplace_hint(map.end(), tensors_[place], rois[place]);
  return map;
}

const TileOperandPlaces& LayerGroup::OperandPlaces() const {
  if (operand_places_ == nullptr || !operand_places_->Describes(insts_)) {
    operand_places_ = std::make_shared<const TileOperandPlaces>(insts_);
  }
  return *operand_places_;
}

std::vector<T4<uint32_t>> MakeInputDimLimits(const MarchConfig& march, const Inst& inst) {
  std::vector<T4<uint32_t>> limits;
  limits.reserve(inst.GetInputNumber());
  for (const auto& input : inst.inputs) limits.push_back(InputDimLimit(march, *input));
  return limits;
}

const TileRequirements& LayerGroup::TileRequirementsOf(const layer_group_choices_t& choices,
                                                       const T4<uint32_t>& tile_index,
                                                       TileRequirements& scratch) const {
  scratch = CollectTileRequirements(choices, tile_index);
  return scratch;
}

TileRequirements LayerGroup::CollectTileRequirements(const layer_group_choices_t& choices,
                                                     const T4<uint32_t>& tile_index) const {
  TileRequirements req;
  req.sn = choices.sn;
  req.tile_index = tile_index;
  TilingResult tiling = ComputeTiling(choices, tile_index);
  req.output_rois = std::move(tiling.rois);
  req.status = tiling.status;
  if (req.status != SUCCESS) return req;

  TileUsingRois used = InferTileUsingRois(req.output_rois, choices, tile_index);
  req.using_rois = std::move(used.rois);
  req.status = used.status;
  if (req.status != SUCCESS) return req;

  TileTouchingRois touched = InferTileTouchingRois(req.using_rois, choices, tile_index);
  req.operand_rois = std::move(touched.operand_rois);
  req.touching_rois = std::move(touched.rois);
  req.status = touched.status;
  if (req.status != SUCCESS) return req;

  if (choices.slide_window == 0) {
    const ResizerConfig& resizer = march_config_->resizer_config;
    for (const auto& [t, r] : req.touching_rois) {
      if (t->GetFeatureType() != kFeatureModelInput || t->attributes->input_source != kInputFromResizer) continue;
      // A tensor the tile does not touch needs nothing from the resizer.
      if (r.Empty()) continue;
      const T4<uint32_t> m = t->GetMinAlignment();
      const Roi aligned = r.AlignOutward({1, std::max(2u, m.h), std::max(m.w, ResizerWidthUnit(*march_config_)), 1});
      if (aligned.size.c != 1 && aligned.size.c != 3) {
        QXDK_INTERNAL_ERROR("Channel number of resizer input must be 1 or 3, but get ", aligned.size.c);
      }
      const uint64_t h = std::max(aligned.size.h, resizer.resizer_min_height);
      const uint64_t w = std::max(aligned.size.w, resizer.resizer_min_width);
      if (h > resizer.resizer_max_height) {
        req.status = TOO_LARGE_H;
      } else if (w > resizer.resizer_max_width) {
        req.status = TOO_LARGE_W;
      } else if (h * w > resizer.resizer_max_area) {
        req.status = TOO_LARGE_AREA;
      }
      if (req.status != SUCCESS) return req;
    }
  }

  // Both maps have one order, so every entry goes to the end.
  for (const auto& [t, r] : req.touching_rois) {
    req.sram_dims.emplace_hint(req.sram_dims.end(), t, r.AlignOutward(t->GetMinAlignment()).size);
  }

  // A window needs at least its kernel's rows of input, however few output rows the tile has.
  for (const auto& inst : insts_) {
    uint32_t kernel_h = 0;
    const Tensor* input = KernelInput(*inst, kernel_h);
    if (input == nullptr) continue;
    const auto it = req.sram_dims.find(input);
    if (it == req.sram_dims.end()) QXDK_INTERNAL_ERROR();
    it->second.h = std::max(it->second.h, AlignCeil<uint32_t>(kernel_h, input->GetMinAlignment().h));
  }
  UpdateInPlaceTensors(req.sram_dims);
  return req;
}

TileUsingRois LayerGroup::InferTileUsingRois(const LgRoiMap& output_rois, const layer_group_choices_t& choices,
                                             const T4<uint32_t>& tile_index) const {
  RoiInferOptions options = MakeTileInferOptions(march_config_, choices, tile_index);
  const bool aligned_split = choices.aligned_split != 0;
  const std::set<const Tensor*, TensorIdGreater> resident = begin_allocation_ == nullptr
                                                                ? std::set<const Tensor*, TensorIdGreater>{}
                                                                : GetAlreadyAllocatedTensors(*begin_allocation_);
  const auto fail = [](status_t status) { return TileUsingRois{{}, status}; };
  const TileOperandPlaces& places = OperandPlaces();
  PlaceBlockShapes blocks(places.size());
  std::vector<Roi> rois(places.size());
  std::vector<char> known(places.size(), 0);
  LgRoiMap others;  // output regions of tensors no instruction reads or writes
  for (const auto& [t, r] : output_rois) {
    const size_t place = places.Find(t);
    if (place == places.size()) {
      others.emplace_hint(others.end(), t, r);
      continue;
    }
    rois[place] = r;
    known[place] = 1;
  }
  for (size_t i = insts_.size(); i-- > 0;) {
    const Inst& inst = *insts_[i];
    const Tensor* output = inst.GetOutput(0);
    const size_t output_place = places.Find(output);
    if (output_place == places.size() || known[output_place] == 0) continue;
    Roi region = rois[output_place];
    const T4<uint32_t> output_block = blocks.Of(output_place, output);
    if (!aligned_split && InList(output_tensors_, output) && !StartsBlockExceptH(region.coord, output_block)) {
      return fail(DIFFERENT_USAGE);
    }
    region = region.AlignOutward({1, output_block.h, 1, 1}).ClipToDims(WholeTensorRoi(*output));
    options.align_touching = false;
    const std::vector<Roi> operands = inst.AlignTouchingRois({region}, options);
    const bool is_resize = inst.GetType() == ROI_RESIZE;
    // Both generations multiply matrices as a 1x1 convolution over a view of the first operand
    // that starts on a layout block of the tensor holding it, which may hold it whole: a product
    // whose region starts inside a block (the columns a later slice keeps from column 1) is
    // computed by another tiling.
    const bool product_reads_blocks = inst.GetType() == MATRIX_MULTIPLY;
    for (uint32_t j = 0; j < operands.size(); ++j) {
      const Tensor* t = inst.GetInputOutput(j);
      const Roi& q = operands[j];
      const uint32_t place = places.Of(i, j);
      if (j == 0 && product_reads_blocks && !q.Empty() && !StartsBlockExceptH(q.coord, blocks.Of(place, t))) {
        return fail(DIFFERENT_USAGE);
      }
      if (is_resize) {
        for (uint32_t d = 0; d < 4; ++d) {
          if (q.size.dim(d) == 0) return fail(kTooSmall[d]);
        }
      } else if (q.Empty()) {
        continue;
      }
      const T4<uint32_t> block = blocks.Of(place, t);
      if (resident.count(t) != 0 && !InList(prefree_tensors_, t) && !StartsBlockExceptH(q.coord, block)) {
        return fail(DIFFERENT_USAGE);
      }
      if (!InsideExtent(q, t->GetParentOrSelf()->GetRealDim())) {
        QXDK_INTERNAL_ERROR("using_roi should not exceed root dim");
      }
      if (q.coord.c % static_cast<int64_t>(block.c) != 0) return fail(ODD_SPLITTING_NUMBER_C);
      const int32_t kind = t->GetTensorType();
      if ((kind == kTensorWeight || kind == kTensorBias || kind == kTensorPadded) &&
          q.coord.n % static_cast<int64_t>(block.n) != 0) {
        return fail(ODD_SPLITTING_NUMBER_N);
      }
      if (known[place] == 0) {
        rois[place] = q;
        known[place] = 1;
        continue;
      }
      if (!aligned_split && !SameStartExceptH(rois[place], q)) return fail(DIFFERENT_USAGE);
      rois[place] = rois[place].Union(q);
    }
  }
  // Every operand has its entry, an empty region where the tile does not use it.
  LgRoiMap map = places.MapOf(rois);
  map.merge(others);
  return TileUsingRois{std::move(map), SUCCESS};
}

TileTouchingRois LayerGroup::InferTileTouchingRois(const LgRoiMap& using_rois, const layer_group_choices_t& choices,
                                                   const T4<uint32_t>& tile_index) const {
  const RoiInferOptions options = MakeTileInferOptions(march_config_, choices, tile_index);
  const bool aligned_split = choices.aligned_split != 0;
  TileTouchingRois result;
  BlockShapes blocks;
  for (size_t k = 0; k < insts_.size(); ++k) {
    const std::shared_ptr<Inst>& inst = insts_[k];
    const Tensor* output = inst->GetOutput(0);
    const Roi& region = using_rois.at(output);
    const uint32_t operand_count = inst->GetInputOutputNumber();
    if (region.Empty()) {
      result.operand_rois.emplace_back(operand_count);
      continue;
    }
    std::vector<Roi> operands = BloatRoisToAlignment(*inst, {region}, options);
    // The kinds whose regions no widening may align say so with no regions: a failed trial.
    if (operands.empty()) {
      result.status = CANNOT_BLOATED_ROI;
      return result;
    }
    if (operands.size() != operand_count) {
      QXDK_INTERNAL_ERROR("the number of touching roi is not equal to the number inst operand?");
    }
    const Roi& written = operands.back();
    if (!aligned_split && !(written == region)) {
      result.status = CALCULATE_WRONG;
      return result;
    }
    const uint32_t c_unit = output->attributes->stage_dim_a.c;
    if (c_unit == 0) QXDK_INTERNAL_ERROR();
    if (written.coord.c % static_cast<int64_t>(c_unit) != 0) {
      result.status = written.coord.c < static_cast<int64_t>(c_unit) ? TOO_SMALL_C : ODD_SPLITTING_NUMBER_C;
      return result;
    }
    if (choices.slide_window == 0) {
      result.status = CheckRoiLimits(*this, operands, *inst, OutputLimitOf(k), blocks);
      if (result.status != SUCCESS) return result;
    }
    result.operand_rois.push_back(std::move(operands));
  }

  const TileOperandPlaces& places = OperandPlaces();
  std::vector<Roi> united(places.size());
  std::vector<char> known(places.size(), 0);
  for (size_t i = 0; i < insts_.size(); ++i) {
    const Inst& inst = *insts_[i];
    const std::vector<Roi>& operands = result.operand_rois[i];
    if (operands.size() != inst.GetInputOutputNumber()) {
      QXDK_INTERNAL_ERROR("the number of touching roi is not equal to the number of inst operand?");
    }
    for (uint32_t j = 0; j < operands.size(); ++j) {
      const uint32_t place = places.Of(i, j);
      Roi& entry = united[place];
      if (known[place] == 0) {
        entry = operands[j];
        known[place] = 1;
      } else {
        entry = entry.Empty() ? operands[j] : entry.Union(operands[j]);
      }
    }
  }
  result.rois = places.MapOf(united);
  LgRoiMap& touching = result.rois;

  // Members of an in-place group share one buffer: when they have one shape they take one region.
  for (const LgTensorList& group : in_place_groups_) {
    const Tensor* last = group.back();
    Roi merged = touching.at(last);
    for (const Tensor* member : group) merged = UnionOf(merged, touching.at(member));
    const bool uniform = std::all_of(group.begin(), group.end(), [&](const Tensor* member) {
      return member->GetRealDim() == last->GetRealDim() && member->extra_alignment == last->extra_alignment &&
             member->GetElementBitSize() == last->GetElementBitSize();
    });
    if (uniform) {
      for (const Tensor* member : group) touching.at(member) = merged;
    }
  }

  // The image units read whole row units, and whole bus words of columns.
  for (auto& [t, r] : touching) {
    const int32_t source = t->attributes->input_source;
    if (t->GetFeatureType() != kFeatureModelInput && source != kInputFromDdr) {
      QXDK_INTERNAL_ERROR("Input source of internal tensor must be DDR.");
    }
    if (source == kInputFromDdr) continue;
    if (source == kInputFromResizer) {
      const uint32_t unit = ResizerRowUnit(*march_config_, t->GetParentOrSelf()->GetRealDim().h);
      const int32_t start = AlignDown(r.coord.h, unit);
      r.size.h = CheckedCast<uint32_t>(static_cast<int64_t>(r.size.h) + r.coord.h - start);
      r.coord.h = start;
      if (t->GetMinAlignment().w % ResizerWidthUnit(*march_config_) != 0) {
        QXDK_INTERNAL_ERROR("Not aligned on W for resizer input.");
      }
    } else if (source == kInputFromPyramid) {
      if (r.coord.h % 2 != 0) {
        r.coord.h -= 1;
        r.size.h += 1;
      }
      if (t->GetMinAlignment().w % PyramidBusWord(*march_config_) != 0) {
        QXDK_INTERNAL_ERROR("Not aligned on W for bus word of pyramid");
      }
    } else {
      QXDK_UNREACHABLE(nullptr);
    }
    if (r.coord.n < 0 || r.coord.h < 0 || r.coord.w < 0 || r.coord.c < 0) {
      QXDK_INTERNAL_ERROR("Coordinate of resizer or pyramid input roi must be greater than 0.");
    }
  }
  for (auto& [t, r] : touching) {
    const int32_t source = t->attributes->input_source;
    if (t->GetFeatureType() != kFeatureModelInput || (source != kInputFromResizer && source != kInputFromPyramid)) {
      continue;
    }
    if (r.coord.h % 2 != 0) QXDK_INTERNAL_ERROR("should already been aligned");
    if (r.size.h % 2 != 0) r.size.h += 1;
    const LgTensorList* group = FindInPlaceTensorGroup(t, in_place_groups_);
    if (group == nullptr) continue;
    const Roi expanded = r;
    for (const Tensor* member : *group) {
      Roi& other = touching.at(member);
      if (!(UnionOf(expanded, other) == expanded)) {
        QXDK_INTERNAL_ERROR("in-place tensor has larger touching ROI after expanding resizer/pyramid ROI?");
      }
      other = expanded;
    }
  }
  return result;
}

LayerGroup::status_t LayerGroup::CheckInstRoiLimits(const std::vector<Roi>& rois, const Inst& inst) const {
  BlockShapes blocks;
  return CheckRoiLimits(*this, rois, inst, march_config_->DetermineMaxOutputRoi(inst).size, blocks);
}

namespace {

std::atomic<bool> output_limits_cross_check{false};
std::atomic<uint64_t> output_limits_cross_checks{0};

}  // namespace

T4<uint32_t> LayerGroup::OutputLimitOf(size_t index) const {
  const Inst& inst = *insts_.at(index);
  if (trial_output_limits_ == nullptr) return march_config_->DetermineMaxOutputRoi(inst).size;
  std::vector<std::optional<T4<uint32_t>>>& limits = *trial_output_limits_;
  if (limits.size() != insts_.size()) QXDK_INTERNAL_ERROR("the trial's output limits are not those of the group");
  std::optional<T4<uint32_t>>& limit = limits[index];
  if (!limit.has_value()) {
    limit = march_config_->DetermineMaxOutputRoi(inst).size;
  } else if (output_limits_cross_check.load(std::memory_order_relaxed)) {
    if (!(march_config_->DetermineMaxOutputRoi(inst).size == *limit)) {
      QXDK_INTERNAL_ERROR("the output limit of ", inst.name, " changed during its trial");
    }
    output_limits_cross_checks.fetch_add(1, std::memory_order_relaxed);
  }
  return *limit;
}

void SetTrialOutputLimitsCrossCheck(bool on) { output_limits_cross_check.store(on, std::memory_order_relaxed); }

uint64_t TrialOutputLimitsCrossChecks() { return output_limits_cross_checks.load(std::memory_order_relaxed); }

}  // namespace qxdk
