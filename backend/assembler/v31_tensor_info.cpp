// The tensor-info record of the second-generation generators and its word builders.
#include "backend/assembler/v31_tensor_info.h"

#include <algorithm>
#include <map>

#include "backend/transfer_registers.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/stencil2d_inst.h"
#include "inst/tensor.h"
#include "isa/v31/v31_encoder_checks.h"
#include "march/v31_config.h"

namespace qxdk::v31 {
namespace {

using isa::module_selector_t;
using isa::tensor_selector_t;

constexpr uint32_t kDdrAddressUnit = 16;  ///< bytes of one DDR address unit
constexpr uint32_t kAxisN = 0;
constexpr uint32_t kAxisH = 1;
constexpr uint32_t kAxisW = 2;
constexpr uint32_t kAxisC = 3;
// One past the last axis index, so it cannot be mistaken for a real axis when no reduced axis was
// chosen.
constexpr uint32_t kNoDirection = 4;

// Clearing the lowest set bit leaves zero just for powers of two: 64 & 63 is 0, while 48 & 47 is
// 32. Zero itself is excluded explicitly.
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Reads the attributes of the tensor passed in, not those of its root, so a view answers for
// itself.
bool HasNativeFlag(const Tensor& tensor) {
  const TensorAttributes& a = *tensor.attributes;
  return a.reduced_alignment_set || a.alternate_reduced_alignment;
}

// Sub-byte elements divide down to 0, for example 4 bits; callers must handle that before using it
// as a size.
uint32_t ElementBytesOrZero(const Tensor& tensor) { return tensor.GetElementBitSize() / 8; }

/// In its native DDR layout: a native flag set and the layout the march reads natively for its
/// element size.
bool IsInNativeDdrLayout(const V31Config& config, const Tensor& tensor) {
  // The flag is tested before the element size, so a 4-bit tensor without a native flag gets a
  // plain false instead of the error below.
  if (!HasNativeFlag(tensor)) return false;
  const uint32_t bytes = ElementBytesOrZero(tensor);
  if (bytes == 0) QXDK_INTERNAL_ERROR("invalid element size (0)");
  // Elements wider than 4 bytes have no native layout to ask for; LAYOUT_NUM stands for none and
  // makes the result false.
  const uint32_t native = bytes > 4 ? LAYOUT_NUM : config.GetNativeDdrLayout(bytes);
  return native != LAYOUT_NUM && tensor.attributes->reduced_alignment_layout == native;
}

/// Bytes of one SRAM row of a slice: the unit in which a slice's share of a block is counted.
uint32_t SliceRowBytes(const V31Config& config) { return config.slice_word * config.pe_num; }

module_selector_t ModuleOf(const tinfo& info) { return static_cast<module_selector_t>(info.module_selector); }
tensor_selector_t TensorOf(const tinfo& info) { return static_cast<tensor_selector_t>(info.tensor_selector); }
// Every type other than LOAD maps to STORE, so this is meant for instructions already known to be
// a load or a store.
module_selector_t LoadStoreModule(const tinfo& info) {
  return info.inst->GetType() == LOAD ? module_selector_t::LOAD : module_selector_t::STORE;
}

// The word builders below return through this check. A new branch in one of them must therefore
// set each field of its word, also those with a zero value, or the assertion fires.
template <typename W>
std::shared_ptr<W> Checked(std::shared_ptr<W> mi) {
  QXDK_ASSERT(mi->AllFieldsAreSet());
  return mi;
}

bool IsCompressedForTransfer(const Tensor& tensor) { return IsPacketCompressed(tensor) || IsRunLengthEncoded(tensor); }

}  // namespace

tinfo MakeTensorInfoForRoi(const V31Config& config, const Inst& inst, const Tensor& tensor, const Roi& region,
                           const T4<uint32_t>& start_tolerance, uint32_t tensor_selector, bool keep_broadcast);

bool IsPacketCompressed(const Tensor& tensor) { return MovesPacketCompressed(tensor); }

// Looks at the root's attributes, so a view of an encoded tensor is reported as encoded too.
bool IsRunLengthEncoded(const Tensor& tensor) {
  const TensorAttributes& a = *tensor.GetParentOrSelf()->attributes;
  // An output an RLE layer delivers is stored encoded whichever unit wrote it, a channel max
  // included: its feature record tells the reader to decode it.
  if (a.rle_encoded) return true;
  // The two channel-max kinds of special output are stored plain, unless the encoded mark above
  // already decided otherwise.
  return a.special_output && !a.channel_max_output && !a.channel_max_split_output;
}

// Allows a region to start anywhere inside its first block in height and width. A block of 2 rows
// by 16 columns gives a tolerance of 1 and 15.
T4<uint32_t> OneBlockTolerance(const Tensor& tensor) {
  const T4<uint32_t> block = GetLayoutBlockShape(tensor.GetLayout());
  return {0, block.h - 1, block.w - 1, 0};
}

// Takes the region from a list indexed like the instruction's operands, moves it into the tensor's
// own coordinates and clips it to the real dimensions. The first input of a convolution or pooling
// may then have its left edge moved to reach a block boundary.
Roi GetInputRoiFromInferred(const Inst& inst, const Tensor& tensor, const std::vector<Roi>& inferred) {
  // Starts one past the last operand, so a tensor that is not an operand fails the bounds check of
  // at() when the list has one region per operand.
  uint32_t index = inst.GetInputOutputNumber();
  for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
    if (inst.GetInputOutput(i) == &tensor) {
      index = i;
      break;
    }
  }
  Roi roi = tensor.RoiFromParent(inferred.at(index)).Intersect(Roi(T4<int32_t>(0, 0, 0, 0), tensor.GetRealDim()));
  const int32_t type = inst.GetType();
  if ((type == CONV || type == POOLING) && inst.GetInput(0) == &tensor) {
    const T4<uint32_t> block = tensor.GetAlignmentDim();
    if (roi.coord.w % static_cast<int32_t>(block.w) != 0) {
      // The hardware makes the window's left padding columns: the read starts that much later.
      const auto* stencil = dynamic_cast<const Stencil2DInst*>(&inst);
      QXDK_ASSERT(stencil);
      const int32_t pad_w = stencil->padding[1];
      QXDK_ASSERT(pad_w >= 0 && roi.size.w >= static_cast<uint32_t>(pad_w));
      // Start and size move together so that the right edge stays where it was. With blocks 16
      // wide and a left padding of 1, a region at column 15 of width 33 becomes column 16 of width
      // 32.
      roi.coord.w += pad_w;
      roi.size.w -= static_cast<uint32_t>(pad_w);
      if (roi.coord.w % static_cast<int32_t>(block.w) != 0) QXDK_INTERNAL_ERROR();
    }
  }
  return roi;
}

tinfo MakeTensorInfo(const V31Config& config, const Inst& inst, const Tensor& tensor,
                     const T4<uint32_t>& start_tolerance, uint32_t tensor_selector, bool keep_broadcast) {
  return MakeTensorInfoForRoi(config, inst, tensor, inst.GetInputRoiForTensor(&tensor), start_tolerance,
                              tensor_selector, keep_broadcast);
}

tinfo MakeTensorInfo(const V31Config& config, const Inst& inst, const Tensor& tensor, const std::vector<Roi>& inferred,
                     const T4<uint32_t>& start_tolerance, uint32_t tensor_selector, bool keep_broadcast) {
  return MakeTensorInfoForRoi(config, inst, tensor, GetInputRoiFromInferred(inst, tensor, inferred), start_tolerance,
                              tensor_selector, keep_broadcast);
}

// Fills the record in stages: the operand's role, its region rounded out to blocks, its place in
// SRAM, and for loads and stores the transfer loops. Later stages use the results of earlier ones,
// so their order matters. The record keeps pointers to the configuration, instruction and tensor,
// which must outlive it.
tinfo MakeTensorInfoForRoi(const V31Config& config, const Inst& inst, const Tensor& tensor, const Roi& region,
                           const T4<uint32_t>& start_tolerance, uint32_t tensor_selector, bool keep_broadcast) {
  tinfo info;
  info.config = &config;
  info.inst = &inst;
  info.tensor = &tensor;
  info.module_selector = config.GetTnxModule(inst);

  const uint32_t inputs = inst.GetInputNumber();
  for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
    if (inst.GetInputOutput(i) == &tensor) {
      // The first match wins, so a tensor that appears twice among the operands gets the index of
      // its first use.
      info.input_output_index = i;
      break;
    }
  }
  // The largest uint32_t value marks an index that was not found, meaning the tensor is no operand
  // of this instruction.
  QXDK_ASSERT(info.input_output_index != (4294967295U));

  if (info.input_output_index < inputs) {
    info.is_input = true;
    info.tensor_selector = tensor_selector;
    // Selector 4 asks for a choice by position: a feature gets 1 plus the number of features among
    // the inputs before it. With feature, weight, feature, the third input has one earlier feature
    // and gets selector 2. A tensor that is not a feature keeps 4.
    if (tensor_selector == 4 && tensor.IsFeature()) {
      uint32_t earlier = 0;
      for (uint32_t i = 0; i < info.input_output_index; ++i) earlier += inst.GetInput(i)->IsFeature() ? 1 : 0;
      if (earlier > 2) QXDK_INTERNAL_ERROR("more than 3 input features?");
      info.tensor_selector = 1 + earlier;
    }
  } else {
    info.tensor_selector = 0;
  }

  const TensorAttributes& a = *tensor.attributes;
  // A tensor without SRAM keeps unit blocks, so rounding the region outward leaves it unchanged.
  T4<uint32_t> block(1, 1, 1, 1);
  if (a.is_sram_needed) {
    block = GetLayoutBlockShape(tensor.GetLayout());
    if (!(tensor.GetMinAlignment() % block == T4<uint32_t>(0, 0, 0, 0))) FailTensorAlignmentDim(tensor);
  }
  info.roi = region;
  info.aligned_roi = info.roi.AlignOutward(block);
  const T4<int32_t> start = info.StartOffset();
  // The rounding may have added leading rows or columns that the unit must skip. The caller states
  // how many it can skip per axis: with a tolerance of 1 in height, an offset of 1 passes and an
  // offset of 2 stops.
  for (uint32_t d = 0; d < 4; ++d) {
    if (static_cast<int64_t>(start_tolerance.dim(d)) < start.dim(d)) {
      QXDK_INTERNAL_ERROR("invalid start coord in the first SRAM block");
    }
  }
  const T4<uint32_t> blocks = info.aligned_roi.size.DivExactly(block);
  for (uint32_t d = 0; d < 4; ++d) {
    if (a.broadcast_flags.dim(d) > 1) QXDK_INTERNAL_ERROR();
  }

  if (a.is_sram_needed) {
    const SramRange& range = tensor.sram_range;
    info.range_start_row = range.slice_id;
    info.range_second = range.slice_offset;
    info.range_size = range.size;
    info.range_size_is_pow2 = IsPowerOfTwo(info.range_size);
    // A block spans this many slices side by side, so it is also the distance between neighbouring
    // block columns in the range.
    info.slice_step = config.GetBlockSizeInWords(tensor.GetLayout(), tensor.GetElementBitSize());
    info.sram_strides = tensor.GetSramByteSteps(config);
    const uint32_t h = config.slice_height;
    QXDK_CHECK(info.range_size != 0 && info.slice_step != 0, "Tensor ", tensor.name, " has no SRAM range");
    // The division must be exact: a tensor starts on a whole block column counted from the first
    // slice of its range.
    const int32_t column =
        DivExactly<int32_t>(tensor.sram_position.slice_id - int32_t(info.range_start_row), info.slice_step);
    // Unrolls the two-dimensional position into one row number, going down a column and on to the
    // top of the next. With a slice height of 1000, column 2, slice offset 30 and range offset 10,
    // the row is 30 + 2000 - 10 = 2020.
    const int64_t first_row = int64_t{tensor.sram_position.slice_offset} + int64_t{column} * h - info.range_second;
    // Captures the strides by reference, so it must not be called after they are zeroed for
    // single-block and broadcast axes further down.
    const auto block_index = [&](const T4<int32_t>& coord) {
      int64_t z = 0;
      for (uint32_t d = 0; d < 4; ++d) z += int64_t{info.sram_strides.dim(d)} * (coord.dim(d) / int32_t(block.dim(d)));
      return z;
    };
    const int64_t size = info.range_size;
    // The remainder of a negative number is negative in C++, hence the second step: row -3 in a
    // range of 10 gives -3, then 7.
    const auto wrap = [size](int64_t row) { return ((row % size) + size) % size; };
    info.offset_in_range = static_cast<uint32_t>(wrap(first_row + block_index(info.aligned_roi.coord)));
    // The inverse of the unrolling above. Row 2020 with a range offset of 10 and a slice height of
    // 1000 gives slice offset 30 in column 2, and the column is scaled by the slices per block.
    const auto place = [&] {
      info.slice_offset = (info.offset_in_range + info.range_second) % h;
      info.start_slice = (info.offset_in_range + info.range_second) / h * info.slice_step + info.range_start_row;
    };
    place();
    // A start offset beyond this bound is removed by moving the range's origin to the first block.
    // The rows before that block are dropped from the range, so this works just for a region that
    // does not wrap around; the comparison with the last block tests that.
    if (info.offset_in_range > 16383) {
      T4<int32_t> last = info.aligned_roi.coord;
      for (uint32_t d = 0; d < 4; ++d) last.dim(d) += int32_t((blocks.dim(d) - 1) * block.dim(d));
      const int64_t end = wrap(first_row + block_index(last));
      if (end < info.offset_in_range) {
        QXDK_INTERNAL_ERROR("Only keep-in-sram tensors can have BIG sram range, check the code for allocating sram");
      }
      // The size must shrink before the offset is cleared. A range of 20000 rows with offset 17000
      // becomes one of 3000 rows with offset 0, while the first block's slice and row stay the
      // same.
      info.range_size -= info.offset_in_range;
      info.range_start_row = info.start_slice;
      info.range_second = info.slice_offset;
      info.offset_in_range = 0;
      info.range_size_is_pow2 = IsPowerOfTwo(info.range_size);
    }
    // The position of the first block by the walk through the range that every SRAM position of
    // the tensor follows; it must agree with the slice and row computed above.
    const int64_t first_block = block_index(info.aligned_roi.coord);
    QXDK_CHECK(first_block >= 0 && first_block <= 2147483647, "Tensor ", tensor.name, " walks too far");
    // Uses the tensor's own range and not the possibly shortened one in the record, so it checks
    // the address arithmetic independently.
    const SramPosition using_pos =
        tensor.sram_position.Advance(&config, static_cast<int32_t>(first_block), tensor.sram_range);
    const int32_t using_pos_slice_id = static_cast<int32_t>(info.start_slice);
    const int32_t using_pos_slice_offset = static_cast<int32_t>(info.slice_offset);
    QXDK_ASSERT(using_pos.GetSliceId() == using_pos_slice_id);
    QXDK_ASSERT(using_pos.GetSliceOffset() == using_pos_slice_offset);
    // An axis with a single block needs no step, and a broadcast axis rereads the same block
    // through a zero step unless the caller asked to keep its real stride. The block count is
    // taken from the rounded region, so a tile can lose a stride its whole tensor has.
    for (uint32_t d = 0; d < 4; ++d) {
      if (blocks.dim(d) < 2) info.sram_strides.dim(d) = 0;
      if (!keep_broadcast && a.broadcast_flags.dim(d) == 1) info.sram_strides.dim(d) = 0;
    }
  }

  if (!inst.IsLoadStore()) return info;

  QXDK_ASSERT(tensor.IsSramNeeded());
  // Starts as the full block and is divided below when DDR holds a part of the block's innermost
  // axis.
  info.inner_unit = info.slice_step;
  if (config.march != kMarchV31 && config.march != kMarchV3E) {
    QXDK_INTERNAL_ERROR("consider add new v31 march below?");
  }

  const bool native = IsInNativeDdrLayout(config, tensor);
  // Lists the axes from the innermost DDR loop to the outermost.
  std::array<uint32_t, 4> directions{};
  if (native) {
    directions = {kAxisW, kAxisH, kAxisC, kAxisN};
  } else {
    const std::array<int32_t, 4> order = OrderTypeToDimPermutation(static_cast<uint32_t>(tensor.GetDdrLayoutParam()));
    for (uint32_t i = 0; i < 4; ++i) directions[i] = static_cast<uint32_t>(order[i]);
    // Swaps N into the outermost place, since its stride has a word of its own. The order {3, 0,
    // 2, 1} becomes {3, 1, 2, 0}.
    for (uint32_t i = 0; i < 3; ++i) {
      if (directions[i] == kAxisN) {
        directions[i] = directions[3];
        directions[3] = kAxisN;
      }
    }
  }
  QXDK_ASSERT((directions.size() == 4U) && (directions.back() == kAxisN));

  // The strides of the tensor's DDR layout itself: a compressed tensor's data has no per-axis
  // strides (the compressed answer is all zeros), but its loops walk the plain layout.
  const T4<uint32_t> ddr_strides = config.GetTensorByteStrides(tensor, false);

  if (!native) {
    // Stays unset when DDR holds full blocks, in which case the transfer unit is not reduced.
    uint32_t axis = kNoDirection;
    T4<uint32_t> dims;
    const char* ratio_error = "calculated ddr dim error";
    if (HasNativeFlag(tensor)) {
      const int32_t param = tensor.GetDdrLayoutParam();
      if (param == 0) {
        axis = kAxisC;
      } else if (param == 2) {
        axis = kAxisW;
      } else {
        QXDK_INTERNAL_ERROR("wrong native layout in ddr");
      }
      dims = config.GetLoadStoreAlignedDim(tensor);
      ratio_error = "calculated native ddr dim error";
    } else if (config.CanReduceLoadStoreAlignment(tensor)) {
      // The first entry of the layout's dimension order is the innermost axis inside a block, the
      // one along which a shorter run can be transferred.
      axis = static_cast<uint32_t>(GetLayoutDimOrder(tensor.GetLayout())[0]);
      if (axis != kAxisW && axis != kAxisC) {
        QXDK_INTERNAL_ERROR("tensor can reduce load store alignment, but order inside direction is not c or w");
      }
      dims = config.GetLoadStoreAlignedDim(tensor);
    }
    if (axis != kNoDirection) {
      // The DDR extent is measured from the root's origin, so the box is shifted back by the root
      // offset to compare it with this tensor's region.
      const Roi box(T4<int32_t>(0, 0, 0, 0) - tensor.root_offset, dims);
      const uint32_t d_extent = info.aligned_roi.Intersect(box).size.dim(axis);
      const uint32_t a_extent = info.aligned_roi.size.dim(axis);
      if (d_extent < a_extent) {
        // If DDR holds 16 of the 64 channels a block rounds up to, the ratio is 4 and a unit of 8
        // slices becomes 2. An empty or uneven extent gives 0, which the next check rejects.
        const uint32_t ratio = d_extent == 0 || a_extent % d_extent != 0 ? 0 : a_extent / d_extent;
        if (ratio != 2 && ratio != 4 && ratio != 8 && ratio != 16) QXDK_INTERNAL_ERROR(ratio_error);
        info.inner_unit /= ratio;
      }
    }
  } else if (!tensor.IsModelInput()) {
    QXDK_INTERNAL_ERROR("only model input can use pyramid native mode");
  }

  // Assigns each direction, innermost first, to one of four loops. Features keep a loop per axis;
  // weights and padded tensors fold the two innermost axes into loop 0 and leave loop 3 unused.
  // The zeros left for the remaining types put every direction in loop 0, and for a bias just N
  // can have more than one block.
  std::array<uint32_t, 4> loop_map = {0, 0, 0, 0};
  switch (a.tensor_type) {
    case kTensorFeature:
    case kTensorLiteral:
    case kTensorLiteralFeature:
      loop_map = {0, 1, 2, 3};
      break;
    case kTensorWeight:
    case kTensorPadded:
      loop_map = {0, 0, 1, 2};
      break;
    case kTensorBias:
      if (blocks.h != 1 || blocks.w != 1 || blocks.c != 1) QXDK_INTERNAL_ERROR("bias should have only 1 dim");
      break;
    default:
      break;
  }
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t d = directions[i];
    if (d > 3) isa::FailInvalidDirection(d);
    const uint32_t k = blocks.dim(d);
    // Axes with one block add no iterations. A loop that receives nothing else keeps size 1 and
    // zero strides.
    if (k == 1) continue;
    const uint32_t loop_index = loop_map[i];
    // The first axis to reach a loop supplies its strides, and a later one just multiplies the
    // count. For a weight with 4 blocks in one axis and 8 in the next, loop 0 runs 32 times with
    // the strides of the first.
    if (info.loop_sizes[loop_index] == 1) {
      QXDK_ASSERT((info.adjusted_sram_strides[loop_index] == 0U) && (info.adjusted_ddr_strides[loop_index] == 0U));
      info.adjusted_sram_strides[loop_index] = info.sram_strides.dim(d);
      info.adjusted_ddr_strides[loop_index] = ddr_strides.dim(d);
    } else {
      // A zero stride, such as a broadcast axis leaves, could not be told from an unset loop, so
      // folding another axis onto it is refused.
      QXDK_ASSERT((info.adjusted_sram_strides[loop_index] != 0U) && (info.adjusted_ddr_strides[loop_index] != 0U));
    }
    info.loop_sizes[loop_index] *= k;
  }

  const bool reduced = info.inner_unit != info.slice_step;
  if (!reduced || !HasNativeFlag(tensor)) {
    // A loop that runs once has no stride to verify, and packet-compressed data has no fixed byte
    // distance between blocks.
    if (info.loop_sizes[0] == 1 || IsPacketCompressed(tensor)) return info;
    // The size word describes loop 0 as one unbroken run of bytes and there is no stride field for
    // it, so its DDR stride must equal the bytes of one block.
    uint32_t consecutive = info.slice_step * SliceRowBytes(config);
    if (tensor.IsModelInput() && a.input_source == kInputFromPyramid) {
      consecutive = 1;
    } else if (native) {
      // A native input stores whole pixels, so consecutive means the root's channels times the
      // element size: 3 channels of one byte give 3.
      consecutive = tensor.GetParentOrSelf()->GetRealDim().c * ElementBytesOrZero(tensor);
      if (consecutive > 4) QXDK_INTERNAL_ERROR("using pyramid unit to load native max c byte size is 4");
    }
    if (info.adjusted_ddr_strides[0] != consecutive) QXDK_INTERNAL_ERROR("DDR innermost loop must be consecutive");
  } else if (info.loop_sizes[0] != 1) {
    QXDK_INTERNAL_ERROR("load native data config error, need split ");
  }
  return info;
}

// Writes each extent less one. For the types listed below, the count in height and width starts at
// the block boundary and so includes the skipped part: 8 rows from row 5 in two-row blocks are
// written as 8 + 1 - 1 = 8. Other types write 7 and must pass the offset in their own words, as
// the DSU pooling does.
std::shared_ptr<isa::V31TensorSize> MakeTensorSize(const tinfo& info) {
  auto mi = std::make_shared<isa::V31TensorSize>();
  mi->SetModule(ModuleOf(info));
  mi->SetTensorSelector(TensorOf(info));
  const int32_t type = info.inst->GetType();
  const bool from_aligned = type == CONV || type == ROI_RESIZE || type == ROI_ALIGN || type == DECONV;
  const Roi& r = info.roi;
  const Roi& ar = info.aligned_roi;
  mi->SetSizeH(r.size.h + (from_aligned ? uint32_t(r.coord.h - ar.coord.h) : 0) - 1);
  const uint32_t w = r.size.w + (from_aligned ? uint32_t(r.coord.w - ar.coord.w) : 0);
  const Tensor& t = *info.tensor;
  bool native_input = false;
  // Concerns the destination of a load, where the source may be a model input in its native
  // layout.
  if (type == LOAD && info.inst->GetOutput() == &t) {
    if (t.GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
    const TensorAttributes& a = *t.attributes;
    const bool pyramid = a.region == kFeatureModelInput && a.input_source == kInputFromPyramid;
    const bool native =
        a.region == kFeatureModelInput && a.input_source == kInputFromDdr && IsInNativeDdrLayout(*info.config, t);
    native_input = (pyramid || native) && t.GetParentOrSelf()->GetRealDim().c * ElementBytesOrZero(t) <= 4;
  }
  if (native_input) {
    const Tensor& root = *t.GetParentOrSelf();
    const uint32_t aligned_w = root.GetRealDim().w + root.extra_alignment.w;
    if (aligned_w % kDdrAddressUnit != 0) QXDK_INTERNAL_ERROR();
    // The width is rounded up to 16 before the one is taken off: 20 columns become 32 and are
    // written as 31. The check above makes sure the root's padded width has room for such
    // rounding.
    mi->SetSizeW(AlignCeil<uint32_t>(w, kDdrAddressUnit) - 1);
  } else {
    mi->SetSizeW(w - 1);
  }
  mi->SetSizeC(r.size.c - 1);
  return Checked(mi);
}

// Zeros for single-block and broadcast axes were already put in place by MakeTensorInfoForRoi.
std::shared_ptr<isa::V31TensorStride> MakeTensorStride(const tinfo& info) {
  auto mi = std::make_shared<isa::V31TensorStride>();
  mi->SetModule(ModuleOf(info));
  mi->SetTensorSelector(TensorOf(info));
  mi->SetStrideN(info.sram_strides.n);
  mi->SetStrideH(info.sram_strides.h);
  mi->SetStrideW(info.sram_strides.w);
  mi->SetStrideC(info.sram_strides.c);
  return Checked(mi);
}

std::shared_ptr<isa::V31TensorRange> MakeTensorRange(const tinfo& info) {
  // A 64-bit element is declared as 32 bits wide, which the check near the end permits for loads
  // alone. Widths missing from this table make at() throw.
  static const std::map<uint32_t, isa::element_type_t> kElementTypes = {
      {4, isa::element_type_t::BITS_4},   {8, isa::element_type_t::BITS_8},   {16, isa::element_type_t::BITS_16},
      {32, isa::element_type_t::BITS_32}, {64, isa::element_type_t::BITS_32},
  };
  auto mi = std::make_shared<isa::V31TensorRange>();
  mi->SetModule(ModuleOf(info));
  mi->SetTensorSelector(TensorOf(info));
  const uint32_t full_width = info.config->march == kMarchV31 ? 32 : 16;
  const bool load_store = info.inst->IsLoadStore();
  // A block as wide as the march's full width is described by the range's origin plus a start
  // offset. A narrower one is described from the first block itself with start 0, and for loads
  // and stores the range size is written as 0.
  if (info.slice_step == full_width) {
    mi->SetRangeSliceId(info.range_start_row);
    mi->SetRangeSliceOffset(info.range_second);
    mi->SetRangeSize(info.range_size);
    // An empty range is reported as a power of two although IsPowerOfTwo(0) is false; the narrow
    // branch follows the same convention.
    mi->SetRangeSizePow2(info.range_size != 0 ? info.range_size_is_pow2 : true);
    mi->SetRangeStart(info.offset_in_range);
  } else {
    mi->SetRangeSliceId(info.start_slice);
    mi->SetRangeSliceOffset(info.slice_offset);
    mi->SetRangeSize(load_store ? 0 : info.range_size);
    mi->SetRangeSizePow2(load_store || info.range_size == 0 ? true : info.range_size_is_pow2);
    mi->SetRangeStart(0);
  }
  const uint32_t bits = info.tensor->GetElementBitSize();
  if (bits == 64 && info.inst->GetType() != LOAD) QXDK_INTERNAL_ERROR("only load can have 64-bit tensor");
  mi->SetElementType(kElementTypes.at(bits));
  return Checked(mi);
}

// Looks for a register of type 14 first and falls back to type 16. The type found decides where
// the start and count come from, so the two cases below must stay in step with this search.
std::shared_ptr<isa::V31Repeat> MakeRepeat(const tinfo& info, const RegisterIndexMap& registers) {
  auto mi = std::make_shared<isa::V31Repeat>();
  const Inst& inst = *info.inst;
  mi->SetModule(static_cast<module_selector_t>(info.config->GetTnxModule(inst)));
  mi->SetRepeatReserved(0);
  int32_t type = 14;
  RegisterRequirement reg = FindRegisterInfoByType(*info.config, inst, type);
  if (reg.kind == kRegisterEmpty) {
    type = 16;
    reg = FindRegisterInfoByType(*info.config, inst, type);
  }
  if (reg.kind == kRegisterEmpty) {
    // Without a register requirement the word still has to be complete, so it names register 15
    // with zero start and size.
    mi->SetRepeatRegister(15);
    mi->SetRepeatStart(0);
    mi->SetRepeatSize(0);
    return Checked(mi);
  }
  mi->SetRepeatRegister(registers.at(reg));
  const Tensor& t = *info.tensor;
  const Roi written = inst.GetOutputWrittenRoi();
  uint32_t start = 0;
  uint32_t count = 0;
  const bool whole_blocks = (HasNativeFlag(t) && (t.IsModelInput() || t.IsModelOutput())) ||
                            (inst.IsLoadStore() && info.config->CanReduceLoadStoreAlignment(t));
  if (whole_blocks) {
    // The rounded region is relative to the tensor, so a type 14 register adds the first image the
    // instruction writes. An aligned start of 2 and a written start of 4 give 6.
    start = static_cast<uint32_t>(info.aligned_roi.coord.n) + (type == 14 ? static_cast<uint32_t>(written.coord.n) : 0);
    count = info.aligned_roi.size.n;
    // A looped register holds the count of the images the instruction itself writes, not the
    // batch, so its repeat starts at the instruction's first image: the last images of a batch
    // that a unit writes by a second instruction (a transform of more rows than one can take)
    // would start past that count and run not at all.
    if (type == 16) start -= std::min(start, static_cast<uint32_t>(std::max(written.coord.n, 0)));
  } else if (type == 14) {
    start = static_cast<uint32_t>(written.coord.n);
    count = written.size.n;
  } else {
    // The count is the register's own first value and the start stays 0, because the register
    // covers the images this instruction writes.
    count = reg.values[0];
  }
  mi->SetRepeatStart(start);
  mi->SetRepeatSize(count);
  return Checked(mi);
}

std::shared_ptr<isa::V31LoadStoreSramSize> MakeLoadStoreSramSize(const tinfo& info) {
  auto mi = std::make_shared<isa::V31LoadStoreSramSize>();
  mi->SetModule(LoadStoreModule(info));
  mi->SetSramSize0(info.loop_sizes[0] - 1);
  mi->SetSramSize1(info.loop_sizes[1] - 1);
  mi->SetSramSize2(info.loop_sizes[2] - 1);
  // SRAM is walked in full blocks even when the DDR side transfers a shortened unit, so this uses
  // the block's slice count and not inner_unit.
  mi->SetSramSize3(info.slice_step - 1);
  return Checked(mi);
}

std::shared_ptr<isa::V31LoadStoreSramStride> MakeLoadStoreSramStride(const tinfo& info) {
  auto mi = std::make_shared<isa::V31LoadStoreSramStride>();
  mi->SetModule(LoadStoreModule(info));
  mi->SetSramStride0(info.adjusted_sram_strides[0]);
  mi->SetSramStride1(info.adjusted_sram_strides[1]);
  mi->SetSramStride2(info.adjusted_sram_strides[2]);
  return Checked(mi);
}

// The byte run joins the inner unit with loop 0 and goes into field 2, while loops 1 and 2 go into
// fields 0 and 1. A unit of 8 slices, 4 iterations and 16 bytes per slice row make 512 bytes, or
// 32 address units, written as 31.
std::shared_ptr<isa::V31LoadStoreDdrSize> MakeLoadStoreDdrSize(const tinfo& info) {
  auto mi = std::make_shared<isa::V31LoadStoreDdrSize>();
  mi->SetModule(LoadStoreModule(info));
  const uint64_t run_bytes = uint64_t{info.inner_unit} * info.loop_sizes[0] * SliceRowBytes(*info.config);
  const uint64_t run_units = DivExactly<uint64_t>(run_bytes, kDdrAddressUnit);
  if (!IsCompressedForTransfer(*info.tensor)) {
    mi->SetDdrSize2(static_cast<uint32_t>(run_units - 1));
    mi->SetDdrSize0(info.loop_sizes[1] - 1);
    mi->SetDdrSize1(info.loop_sizes[2] - 1);
    return Checked(mi);
  }
  // Compressed data is moved as one stream, so the outer loops are multiplied into the run and
  // their fields become zero. Loops of 3 and 2 over 32 units give 192, written as 191. The 64-bit
  // product keeps the limit check meaningful for large tensors.
  const uint64_t k = uint64_t{info.loop_sizes[1]} * info.loop_sizes[2] * run_units;
  const uint64_t limit = info.config->compression_limit;
  if (k > limit) {
    const T4<uint32_t> aligned = info.tensor->GetAlignedDim();
    QXDK_INTERNAL_ERROR("compressed feature ", info.tensor->GetDescription(), " aligned unit num ", k,
                        " exceeded max limit ", limit, ", tensor aligned dim = ", aligned.ToShapeString(),
                        ", adjusted size = ", info.loop_sizes[0], "x", info.loop_sizes[1], "x", info.loop_sizes[2], "x",
                        info.loop_sizes[3], "x");
  }
  mi->SetDdrSize2(static_cast<uint32_t>(k - 1));
  mi->SetDdrSize0(0);
  mi->SetDdrSize1(0);
  return Checked(mi);
}

std::shared_ptr<isa::V31LoadStoreDdrStride> MakeLoadStoreDdrStride(const tinfo& info) {
  auto mi = std::make_shared<isa::V31LoadStoreDdrStride>();
  mi->SetModule(LoadStoreModule(info));
  if (IsRunLengthEncoded(*info.tensor)) {
    mi->SetDdrStride0(0);
    mi->SetDdrStride1(0);
  } else {
    // Fields 0 and 1 belong to loops 1 and 2, matching the size word. Loop 0 has no stride here
    // because it was folded into the consecutive run.
    mi->SetDdrStride0(DivExactly<uint32_t>(info.adjusted_ddr_strides[1], kDdrAddressUnit));
    mi->SetDdrStride1(DivExactly<uint32_t>(info.adjusted_ddr_strides[2], kDdrAddressUnit));
  }
  return Checked(mi);
}

std::shared_ptr<isa::V31LoadStoreNstride> MakeLoadStoreNstride(const tinfo& info) {
  auto mi = std::make_shared<isa::V31LoadStoreNstride>();
  mi->SetModule(LoadStoreModule(info));
  const Inst& inst = *info.inst;
  uint64_t n_stride = DivExactly<uint64_t>(info.adjusted_ddr_strides[3], kDdrAddressUnit);
  // The store unit writes each N block of an encoded output as one stream: a bus word of its pair
  // count, then up to a pair per element. Blocks lie that far apart, as the output's room holds them.
  if (inst.GetType() == STORE && IsRunLengthEncoded(*inst.GetInput(0))) {
    // The 16 bytes are the leading bus word and the factor 2 the worst case of a pair per element.
    // A plain stride of 4096 bytes is 256 units; encoded it becomes (16 + 8192) / 16 = 513.
    n_stride = DivExactly<uint64_t>(kDdrAddressUnit + 2 * uint64_t{info.adjusted_ddr_strides[3]}, kDdrAddressUnit);
  }
  mi->SetNStride(static_cast<uint32_t>(n_stride));
  // This is the SRAM step between N blocks, in contrast to the DDR distance written just above; it
  // stays 0 when loop 3 received no axis.
  mi->SetNParam(info.adjusted_sram_strides[3]);
  mi->SetNParamB(0);
  return Checked(mi);
}

}  // namespace qxdk::v31
