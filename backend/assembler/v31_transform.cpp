// The transform-unit generators of the second generation: constant fills, slice fills and region
// fetches (strided windows, with their pieces when a row is too long or starts too far into its
// block), and reorders between L_2H_16W_8C and another layout series.
#include <algorithm>
#include <map>
#include <string>

#include "backend/assembler/v31_generators.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "isa/v31/v31_word_copies.h"
#include "march/interface/march_code.h"
#include "march/v31_config.h"

namespace qxdk::v31 {
namespace {

using isa::module_selector_t;
using isa::transform_mode_t;
using isa::V31Transform;
using Series = V31Config::layout_series;

constexpr uint32_t kTransform = static_cast<uint32_t>(module_selector_t::TRANSFORM);

uint32_t SeriesOf(const V31Config& config, const Tensor& tensor) {
  return config.GetFeatureLayoutSeries(tensor.GetLayout());
}

bool InPlace(const Inst& inst) { return !inst.GetSramOverlapPairs().empty(); }

/// The parts of a transform word that vary.
struct TransformFields {
  transform_mode_t mode = transform_mode_t::COPY_2H_16W_8C;
  uint32_t fin_step_h = 1, fin_step_w = 1;
  uint32_t fout_step_h = 1, fout_step_w = 1;
  uint32_t fin_start_h = 0, fin_start_w = 0;
  uint32_t fout_start_h = 0, fout_start_w = 0;
  bool in_place = false;
};

std::shared_ptr<V31Transform> MakeTransform(const TransformFields& f) {
  auto t = std::make_shared<V31Transform>();
  t->SetTransformMode(f.mode);
  t->SetFoutStepHMinus1(f.fout_step_h - 1);
  t->SetFoutStepWMinus1(f.fout_step_w - 1);
  t->SetFoutStartH(f.fout_start_h);
  t->SetFoutStartW(f.fout_start_w);
  t->SetFinStepH(f.fin_step_h);
  t->SetFinStepW(f.fin_step_w);
  t->SetFinStartH(f.fin_start_h);
  t->SetFinStartW(f.fin_start_w);
  t->SetInPlace(f.in_place);
  return t;
}

/// A 4-bit integer as a conversion target: the low four bits, sign-extended.
struct Int4 {
  explicit Int4(int32_t x) : v(static_cast<int8_t>(((x & 0xF) ^ 8) - 8)) {}
  explicit operator int32_t() const { return v; }
  int8_t v;
};

template <typename T>
void CheckConstantFits(int32_t constant_value) {
  QXDK_ASSERT(int32_t(T(constant_value)) == constant_value);
}

/// The size word grown to whole blocks of the output's layout.
void SizeByBlocks(const tinfo& fout_info, isa::V31TensorSize& size) {
  const Tensor& fout = *fout_info.tensor;
  const T4<uint32_t> block = fout.GetAlignmentDim();
  const T4<uint32_t> extent = fout_info.aligned_roi.size;
  size.SetSizeH(extent.h / block.h * block.h - 1);
  size.SetSizeW(extent.w / block.w * block.w - 1);
  size.SetSizeC(extent.c / block.c * block.c - 1);
}

// The size word of a constant fill over all-width blocks. The unit fills in 2H x 16W x 8C blocks
// only, and one of those holds the bytes of one all-width block of the same element type: each
// all-width block of the region (one row of one channel) is filled as one such block, moved whole,
// walked by the all-width strides.
void SizeAllWidthFill(const V31Config& config, const tinfo& fout_info, isa::V31TensorSize& size) {
  const Tensor& fout = *fout_info.tensor;
  const uint32_t bits = fout.GetElementBitSize();
  const T4<uint32_t> block = fout.GetAlignmentDim();
  const T4<uint32_t> fill_block = GetLayoutBlockShape(config.GetLayoutBySeries(Series::L_2H_16W_8C, bits));
  if (block.reduceMultiply() != fill_block.reduceMultiply()) {
    QXDK_INTERNAL_ERROR("an all-width block of ", bits, "-bit elements is not one fill block");
  }
  const T4<uint32_t> extent = fout_info.aligned_roi.size;
  size.SetSizeH(extent.h / block.h * fill_block.h - 1);
  size.SetSizeW(extent.w / block.w * fill_block.w - 1);
  size.SetSizeC(extent.c / block.c * fill_block.c - 1);
}

uint32_t ScaleMultiply(uint32_t value, uint32_t factor) { return value * factor; }

// The most columns one transform word walks: its size W holds 12 bits.
constexpr uint32_t kMostTransformColumns = 4096;

void SwapWidthAndChannels(isa::V31TensorSize& size) {
  const uint32_t size_w = size.GetSizeW();
  size.SetSizeW(size.GetSizeC());
  size.SetSizeC(size_w);
}

void SwapWidthAndChannels(isa::V31TensorStride& out_stride, isa::V31TensorStride& in_stride) {
  for (isa::V31TensorStride* stride : {&out_stride, &in_stride}) {
    const uint32_t stride_w = stride->GetStrideW();
    stride->SetStrideW(stride->GetStrideC());
    stride->SetStrideC(stride_w);
  }
}

// The rows of `info`'s range that a read of `blocks` (whole blocks of its layout, per direction)
// passes from its first block on, one image of the repeat: the SRAM steps of every direction,
// those of a direction the region covers with one block included.
int64_t RowsWalked(const V31Config& config, const tinfo& info, const T4<uint32_t>& blocks) {
  const T4<uint32_t> steps = info.tensor->GetSramByteSteps(config);
  int64_t rows = 1;
  for (uint32_t d = 1; d < 4; ++d) rows += int64_t{steps.dim(d)} * (std::max<uint32_t>(blocks.dim(d), 1) - 1);
  return rows;
}

// Whether a read of `blocks` of `info`, from its first block of each image of the repeat, goes
// round its range more often than the unit allows: once for a range whose size is no power of two.
bool WalksRoundRangeTwice(const V31Config& config, const tinfo& info, const T4<uint32_t>& blocks) {
  if (info.range_size == 0 || info.range_size_is_pow2) return false;
  const uint32_t full_width = config.march == kMarchV31 ? 32 : 16;
  const int64_t size = info.range_size;
  const int64_t rows = RowsWalked(config, info, blocks);
  const int64_t n_step = info.tensor->GetSramByteSteps(config).n;
  for (uint32_t r = 0; r < std::max<uint32_t>(blocks.n, 1); ++r) {
    const int64_t start = info.slice_step == full_width ? (int64_t{info.offset_in_range} + r * n_step) % size : 0;
    if (start + rows > 2 * size) return true;
  }
  return false;
}

// `info` for its rows from `first` (a whole number of its layout's blocks into the region) on,
// `count` of them: the place of the piece's first block in the range moves on with it.
tinfo RowPiece(const V31Config& config, const tinfo& info, uint32_t first, uint32_t count) {
  tinfo piece = info;
  const uint32_t block_h = GetLayoutBlockShape(info.tensor->GetLayout()).h;
  const int64_t size = info.range_size;
  const int64_t moved = int64_t{info.tensor->GetSramByteSteps(config).h} * (first / block_h);
  piece.offset_in_range = static_cast<uint32_t>((int64_t{info.offset_in_range} + moved) % size);
  const uint32_t h = config.slice_height;
  piece.slice_offset = (piece.offset_in_range + piece.range_second) % h;
  piece.start_slice = (piece.offset_in_range + piece.range_second) / h * piece.slice_step + piece.range_start_row;
  piece.roi.coord.h += static_cast<int32_t>(first);
  piece.roi.size.h = std::min(count, info.roi.size.h - first);
  piece.aligned_roi.coord.h += static_cast<int32_t>(first);
  piece.aligned_roi.size.h = AlignCeil<uint32_t>(std::min(count, info.aligned_roi.size.h - first), block_h);
  return piece;
}

}  // namespace

void CheckFetchRoi(const Inst& inst, const V31BInstList& list, uint32_t element_bits) {
  for (const auto& word : list) {
    if (word == nullptr || word->GetOperationCode() != 16) continue;
    const auto* t = dynamic_cast<const V31Transform*>(word.get());
    if (t == nullptr) QXDK_INTERNAL_ERROR();
    uint32_t unit = 0;
    switch (t->GetTransformMode()) {
      case transform_mode_t::COPY_2H_16W_8C:
        unit = 0;
        break;
      case transform_mode_t::COPY_2H_32W_4C:
        unit = 1;
        break;
      case transform_mode_t::COPY_ALL_W:
        unit = 4;
        break;
      default:
        QXDK_INTERNAL_ERROR("unknown transform mode");
    }
    const uint32_t fout_start_w = unit == 4 ? t->GetFoutStartW() * (64 / element_bits) : t->GetFoutStartW();
    const bool out_stepped = t->GetFoutStepHMinus1() != 0 || t->GetFoutStepWMinus1() != 0;
    const bool in_stepped = t->GetFinStepH() != 1 || t->GetFinStepW() != 1;
    if (out_stepped && in_stepped) {
      ReportErrorAndExit(inst.name, " fetchroi input and output cannot have non-1 step at the same time");
    }
    if (out_stepped || in_stepped) {
      if (t->GetFinStartH() > 1 || t->GetFinStartW() > 1) {
        ReportErrorAndExit(inst.name, " fetchroi has jump, fin start can only be 0 or 1, but 0,", t->GetFinStartH(),
                           ",", t->GetFinStartW(), ",0");
      }
      if (t->GetFoutStartH() > 1 || fout_start_w > 1) {
        ReportErrorAndExit(inst.name, " fetchroi has jump, fout start can only be 0 or 1, but 0,", t->GetFoutStartH(),
                           ",", fout_start_w, ",0");
      }
    }
    if (unit == 1 && fout_start_w % 2 != 0) {
      ReportErrorAndExit(inst.name, " fetchroi (2H_32W_4C) output start w must be even, but get ", fout_start_w);
    }
  }
}

V31BInstList assemble_set_constant(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  QXDK_ASSERT(config.GetTnxModule(inst) == kTransform);
  QXDK_ASSERT(inst.GetInputNumber() == 0U);
  QXDK_ASSERT(inst.GetType() == SET_CONSTANT);
  const auto& set_constant = static_cast<const SetConstantInst&>(inst);
  const Tensor& fout = *inst.GetOutput(0);
  const tinfo out = MakeTensorInfo(config, inst, fout, OneBlockTolerance(fout));
  auto size = MakeTensorSize(out);
  const auto stride = MakeTensorStride(out);
  switch (set_constant.constant_mode_) {
    case 1:
      if (SeriesOf(config, fout) != Series::L_2H_16W_8C) {
        QXDK_INTERNAL_ERROR("set constant output layout series must be L_2H_16W_8C");
      }
      break;
    case 4:
      if (SeriesOf(config, fout) != Series::L_ALL_W)
        QXDK_INTERNAL_ERROR("set constant output layout series must be L_ALL_W");
      SizeAllWidthFill(config, out, *size);
      break;
    default:
      ReportErrorAndExit("unknown set constant working mode");
  }
  const int32_t constant_value = set_constant.constant_value_;
  switch (fout.GetElementType()) {
    case ELEMENT_TYPE_INT4:
      CheckConstantFits<Int4>(constant_value);
      break;
    case ELEMENT_TYPE_INT8:
      CheckConstantFits<int8_t>(constant_value);
      break;
    case ELEMENT_TYPE_INT16:
      CheckConstantFits<int16_t>(constant_value);
      break;
    case ELEMENT_TYPE_INT32:
      break;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", fout.GetElementType());
  }
  TransformFields f;
  f.mode = transform_mode_t::SET_CONSTANT;
  f.fin_step_h = 0;
  f.fin_step_w = 0;
  // Over all-width blocks the fill takes whole blocks from their start: the rows it fills are those
  // of padded channels, which hold the constant across their whole width.
  const T4<int32_t> start = set_constant.constant_mode_ == 4 ? T4<int32_t>(0, 0, 0, 0) : out.StartOffset();
  f.fout_start_h = static_cast<uint32_t>(start.h);
  f.fout_start_w = static_cast<uint32_t>(start.w);
  f.in_place = InPlace(inst);
  auto pad = std::make_shared<isa::V31PadConst>();
  pad->SetConstantValue(constant_value);
  const auto range = MakeTensorRange(out);
  auto copy = std::make_shared<isa::V31TensorRange>(*range);
  copy->SetTensorSelector(isa::tensor_selector_t::INPUT_1);
  return {MakeRepeat(out, registers), copy, range, size, stride, pad, MakeTransform(f)};
}

V31BInstList assemble_reorder(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  QXDK_ASSERT(config.GetTnxModule(inst) == kTransform);
  const Tensor& fin = *inst.GetInput(0);
  const Tensor& fout = *inst.GetOutput(0);
  const uint32_t fin_series = SeriesOf(config, fin);
  const uint32_t fout_series = SeriesOf(config, fout);
  const bool is_fin_2h_16w = fin_series == Series::L_2H_16W_8C;
  const bool is_fout_2h_16w = fout_series == Series::L_2H_16W_8C;
  QXDK_ASSERT(is_fin_2h_16w != is_fout_2h_16w);
  const tinfo out = MakeTensorInfo(config, inst, fout, OneBlockTolerance(fout));
  const tinfo in = MakeTensorInfo(config, inst, fin, OneBlockTolerance(fin));
  if (out.StartOffset().h != 0 || out.StartOffset().w != 0) QXDK_INTERNAL_ERROR("Reorder output start H/W must be 0");
  if (in.StartOffset().h != 0 || in.StartOffset().w != 0) QXDK_INTERNAL_ERROR("Reorder input start H/W must be 0");

  static const std::map<uint32_t, transform_mode_t> kFromFirst = {
      {Series::L_2H_32W_4C, transform_mode_t::REORDER_2H_16W_8C_TO_2H_32W_4C},
      {Series::L_2H_2W_64C, transform_mode_t::REORDER_2H_16W_8C_TO_2H_2W_64C},
      {Series::L_ALL_C, transform_mode_t::REORDER_2H_16W_8C_TO_ALL_C},
      {Series::L_ALL_W, transform_mode_t::REORDER_2H_16W_8C_TO_ALL_W},
      {Series::L_128W_2C, transform_mode_t::REORDER_2H_16W_8C_TO_ALL_W},
  };
  static const std::map<uint32_t, transform_mode_t> kToFirst = {
      {Series::L_2H_32W_4C, transform_mode_t::REORDER_2H_32W_4C_TO_2H_16W_8C},
      {Series::L_2H_2W_64C, transform_mode_t::REORDER_2H_2W_64C_TO_2H_16W_8C},
      {Series::L_ALL_C, transform_mode_t::REORDER_ALL_C_TO_2H_16W_8C},
      {Series::L_ALL_W, transform_mode_t::REORDER_ALL_W_TO_2H_16W_8C},
      {Series::L_128W_2C, transform_mode_t::REORDER_ALL_W_TO_2H_16W_8C},
  };
  TransformFields f;
  f.mode = is_fin_2h_16w ? kFromFirst.at(fout_series) : kToFirst.at(fin_series);
  f.in_place = InPlace(inst);

  auto out_range = MakeTensorRange(out);
  auto out_size = MakeTensorSize(out);
  const uint32_t bits = fout.GetElementBitSize();
  // Into 2H x 16W x 8C blocks the unit writes whole blocks (from the all-channel ones it pads H
  // itself), so the size covers the output's blocks: a global average's single pixel of 10
  // channels is 16 wide and 16 deep. Out of them it pads half an output block itself only into
  // the all-channel series on doraq (channels) and into the all-width one of bytes (width); every
  // other change writes whole output blocks too, so a map 16 wide becomes 32 wide in 2H x 32W x 4C
  // blocks and 128 wide in all-width blocks of 16-bit elements.
  const bool unit_pads =
      (f.mode == transform_mode_t::REORDER_2H_16W_8C_TO_ALL_C && config.march == kMarchV31) ||
      (f.mode == transform_mode_t::REORDER_2H_16W_8C_TO_ALL_W && fout_series == Series::L_ALL_W && bits == 8);
  if (f.mode == transform_mode_t::REORDER_ALL_C_TO_2H_16W_8C) {
    out_size->SetSizeW(out.aligned_roi.size.w - 1);
    out_size->SetSizeC(out.aligned_roi.size.c - 1);
  } else if (is_fout_2h_16w || !unit_pads) {
    out_size->SetSizeH(out.aligned_roi.size.h - 1);
    out_size->SetSizeW(out.aligned_roi.size.w - 1);
    out_size->SetSizeC(out.aligned_roi.size.c - 1);
  }
  auto in_range = MakeTensorRange(in);
  const bool byte_modes = f.mode == transform_mode_t::REORDER_2H_16W_8C_TO_2H_32W_4C ||
                          f.mode == transform_mode_t::REORDER_2H_32W_4C_TO_2H_16W_8C ||
                          f.mode == transform_mode_t::REORDER_2H_16W_8C_TO_2H_2W_64C ||
                          f.mode == transform_mode_t::REORDER_2H_2W_64C_TO_2H_16W_8C;
  if ((bits == 16 || bits == 32) && byte_modes) {
    out_range->SetElementType(isa::element_type_t::BITS_8);
    in_range->SetElementType(isa::element_type_t::BITS_8);
    out_size->SetSizeC((bits / 8) * (out_size->GetSizeC() + 1) - 1);
  } else if (fin_series == Series::L_128W_2C || fout_series == Series::L_128W_2C) {
    const uint32_t elementBitSize = fin.GetElementBitSize();
    QXDK_ASSERT((elementBitSize == 8U) || (elementBitSize == 16U));
    const isa::element_type_t code = elementBitSize == 8 ? isa::element_type_t::BITS_16 : isa::element_type_t::BITS_32;
    out_range->SetElementType(code);
    in_range->SetElementType(code);
    out_size->SetSizeC((out_size->GetSizeC() + 2) / 2 - 1);
  }
  // Into 2H x 16W x 8C blocks the unit reads the input as far as the output's whole blocks reach,
  // past the region's last row. Where that read from the region's place in its range would go round
  // the range twice (a tile of rows whose range holds those rows alone, starting near its end), the
  // rows are changed in pieces of whole output blocks, each read from its own place.
  const T4<uint32_t> in_block = GetLayoutBlockShape(fin.GetLayout());
  const T4<uint32_t> out_block = GetLayoutBlockShape(fout.GetLayout());
  const auto read_blocks = [&](uint32_t rows) {
    const T4<uint32_t> extent(in.aligned_roi.size.n, rows, out_size->GetSizeW() + 1, out_size->GetSizeC() + 1);
    return extent.AlignCeil(in_block).DivExactly(in_block);
  };
  const uint32_t rows = out_size->GetSizeH() + 1;
  if (is_fout_2h_16w && rows > out_block.h && !InPlace(inst) && in.roi.size.h == out.roi.size.h &&
      out.aligned_roi.size.h % out_block.h == 0 && WalksRoundRangeTwice(config, in, read_blocks(rows))) {
    V31BInstList list;
    for (uint32_t first = 0; first < rows;) {
      uint32_t count = std::min(out_block.h, rows - first);
      while (first + count < rows) {
        const uint32_t more = std::min(count + out_block.h, rows - first);
        if (WalksRoundRangeTwice(config, RowPiece(config, in, first, more), read_blocks(more))) break;
        count = more;
      }
      const tinfo piece_in = RowPiece(config, in, first, count);
      const tinfo piece_out = RowPiece(config, out, first, count);
      if (WalksRoundRangeTwice(config, piece_in, read_blocks(count))) {
        QXDK_INTERNAL_ERROR("the reorder ", inst.name, " reads rows past its range's second round");
      }
      auto piece_size = isa::MakeV31TensorSize(*out_size);
      piece_size->SetSizeH(count - 1);
      auto piece_out_range = MakeTensorRange(piece_out);
      auto piece_in_range = MakeTensorRange(piece_in);
      piece_out_range->SetElementType(out_range->GetElementType());
      piece_in_range->SetElementType(in_range->GetElementType());
      if (first > 0) list.push_back(MakeWaitCheck(module_selector_t::TRANSFORM));
      for (const auto& word :
           V31BInstList{MakeRepeat(piece_out, registers), piece_out_range, piece_size, MakeTensorStride(piece_out),
                        piece_in_range, MakeTensorStride(piece_in), MakeTransform(f)}) {
        list.push_back(word);
      }
      first += count;
    }
    return list;
  }
  return {MakeRepeat(out, registers), out_range,       out_size, MakeTensorStride(out), in_range,
          MakeTensorStride(in),       MakeTransform(f)};
}

V31BInstList assemble_slice_fill(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  QXDK_ASSERT(config.GetTnxModule(inst) == kTransform);
  const Tensor& fin = *inst.GetInput(0);
  const Tensor& fout = *inst.GetOutput(0);
  const tinfo out = MakeTensorInfo(config, inst, fout, OneBlockTolerance(fout));
  const tinfo in = MakeTensorInfo(config, inst, fin, OneBlockTolerance(fin));
  auto out_size = MakeTensorSize(out);
  auto out_stride = MakeTensorStride(out);
  auto in_stride = MakeTensorStride(in);
  const T4<int32_t> out_start = out.StartOffset();
  const T4<int32_t> in_start = in.StartOffset();
  if (out_start.n != 0 || in_start.n != 0) QXDK_INTERNAL_ERROR("fin/fout start n error");
  if (out_start.c != 0 || in_start.c != 0) QXDK_INTERNAL_ERROR("fin/fout start c error");
  const uint32_t fout_series = SeriesOf(config, fout);
  const uint32_t fin_series = SeriesOf(config, fin);

  TransformFields f;
  f.in_place = InPlace(inst);
  uint32_t fout_scale = 1;
  uint32_t fin_scale = 1;
  std::vector<std::pair<std::shared_ptr<isa::V31TensorSize>, uint32_t>> row_pieces;  // (size word, range shift)
  // The blocks of W one row piece covers: the range of piece k starts k times as many W strides on.
  uint32_t piece_blocks = kMostTransformColumns / 16;
  const bool is_slice_fill = inst.GetType() == SLICE_FILL;

  if (is_slice_fill) {
    const auto& fill = static_cast<const SliceFillInst&>(inst);
    const T4<int32_t>& os = fill.output_step_;
    const T4<int32_t>& is = fill.step_;
    const auto multiply = [](isa::V31TensorStride& s, const T4<int32_t>& step, bool nhw, bool c) {
      if (nhw) {
        s.SetStrideN(s.GetStrideN() * static_cast<uint32_t>(step.n));
        s.SetStrideH(s.GetStrideH() * static_cast<uint32_t>(step.h));
        s.SetStrideW(s.GetStrideW() * static_cast<uint32_t>(step.w));
      }
      if (c) s.SetStrideC(s.GetStrideC() * static_cast<uint32_t>(step.c));
    };
    switch (fill.work_mode_) {
      case 0:
        ReportErrorAndExit("slice fill working mode should be determined before deciding on the layout.");
      case 4:
        if (fout_series != Series::L_ALL_C) QXDK_INTERNAL_ERROR("slice fill output layout series must be L_ALL_C");
        if (fin_series != Series::L_ALL_C) QXDK_INTERNAL_ERROR("slice fill input layout series must be L_ALL_C");
        if (os.c != 1) QXDK_INTERNAL_ERROR("fout step c error");
        if (is.c != 1) QXDK_INTERNAL_ERROR("fin step c error");
        if (out_start.h != 0 || in_start.h != 0) QXDK_INTERNAL_ERROR("fin/fout start h error");
        if (out_start.w != 0 || in_start.w != 0) QXDK_INTERNAL_ERROR("fin/fout start w error");
        multiply(*out_stride, os, true, false);
        multiply(*in_stride, is, true, false);
        SizeByBlocks(out, *out_size);
        // The steps are in the strides: the unit walks the output's stepped rows and columns
        // alone, one of every step from the first.
        out_size->SetSizeH((out_size->GetSizeH() + os.h) / static_cast<uint32_t>(os.h) - 1);
        out_size->SetSizeW((out_size->GetSizeW() + os.w) / static_cast<uint32_t>(os.w) - 1);
        break;
      case 5:
        if (fout_series != Series::L_ALL_W) QXDK_INTERNAL_ERROR("slice fill output layout series must be L_ALL_W");
        if (fin_series != Series::L_ALL_W) QXDK_INTERNAL_ERROR("slice fill input layout series must be L_ALL_W");
        if (os.n != 1 || os.h != 1 || os.w != 1) QXDK_INTERNAL_ERROR("fout step n/h/w error");
        if (is.n != 1 || is.h != 1 || is.w != 1) QXDK_INTERNAL_ERROR("fin step n/h/w error");
        if (out_start.h != 0 || in_start.h != 0) QXDK_INTERNAL_ERROR("fin/fout start h error");
        if (out_start.w != 0 || in_start.w != 0) QXDK_INTERNAL_ERROR("fin/fout start w error");
        multiply(*out_stride, os, false, true);
        multiply(*in_stride, is, false, true);
        SizeByBlocks(out, *out_size);
        break;
      case 6:
        if (fout_series != Series::L_2H_16W_8C) {
          QXDK_INTERNAL_ERROR("slice fill output layout series must be L_2H_16W_8C");
        }
        if (fin_series != Series::L_2H_16W_8C)
          QXDK_INTERNAL_ERROR("slice fill input layout series must be L_2H_16W_8C");
        if (is.h > 2 || is.w > 2) QXDK_INTERNAL_ERROR("fin step h/w error");
        if (os.h > 2 || os.w > 2) QXDK_INTERNAL_ERROR("fout step h/w error");
        if (is.c != 1 || os.c != 1) QXDK_INTERNAL_ERROR("fin/fout step c error");
        if (out_start.w > 15 || in_start.w > 15) QXDK_INTERNAL_ERROR("fin/fout start w error");
        out_stride->SetStrideN(out_stride->GetStrideN() * static_cast<uint32_t>(os.n));
        in_stride->SetStrideN(in_stride->GetStrideN() * static_cast<uint32_t>(is.n));
        out_size->SetSizeH((out_size->GetSizeH() + os.h) / static_cast<uint32_t>(os.h) - 1);
        out_size->SetSizeW((out_size->GetSizeW() + os.w) / static_cast<uint32_t>(os.w) - 1);
        f.fin_step_h = static_cast<uint32_t>(is.h);
        f.fin_step_w = static_cast<uint32_t>(is.w);
        f.fout_step_h = static_cast<uint32_t>(os.h);
        f.fout_step_w = static_cast<uint32_t>(os.w);
        break;
      default:
        ReportErrorAndExit("unknown slice fill working mode");
    }
    // The unit copies in the series of its mode: all-width data is copied as all-width blocks,
    // since a copy of 2H x 16W x 8C blocks would take whole groups of 8 channels at a time.
    f.mode = fill.work_mode_ == 5 ? transform_mode_t::COPY_ALL_W : transform_mode_t::COPY_2H_16W_8C;
    if (fill.work_mode_ == 4) {
      // The unit has no all-channel copy, and read as 2H x 16W x 8C blocks an all-channel block
      // (one row of the slice group) would lose every row but the first of each two-row block.
      // An all-channel block holds the bytes of an all-width block of the same element type, so
      // the copy runs as an all-width one with W and C exchanged: its W walks the channel blocks
      // and its C the columns, and every block moves whole.
      // Its W holds fewer bits than C: more than 4096 channels are copied in pieces of at most
      // 4096, each a whole number of all-width blocks on from the last.
      SwapWidthAndChannels(*out_stride, *in_stride);
      const uint32_t channels = out_size->GetSizeC() + 1;
      if (channels <= kMostTransformColumns) {
        SwapWidthAndChannels(*out_size);
      } else {
        const uint32_t bits = fout.GetElementBitSize();
        const uint32_t block_w = GetLayoutBlockShape(config.GetLayoutBySeries(Series::L_ALL_W, bits)).w;
        if (block_w == 0 || kMostTransformColumns % block_w != 0) {
          QXDK_INTERNAL_ERROR("an all-width block of ", block_w, " columns does not divide a row piece");
        }
        piece_blocks = kMostTransformColumns / block_w;
        for (uint32_t first = 0, piece = 0; first < channels; first += kMostTransformColumns, ++piece) {
          auto size = isa::MakeV31TensorSize(*out_size);
          size->SetSizeC(std::min<uint32_t>(kMostTransformColumns, channels - first) - 1);
          SwapWidthAndChannels(*size);
          row_pieces.emplace_back(size, piece);
        }
      }
      f.mode = transform_mode_t::COPY_ALL_W;
    }
  } else if (inst.GetType() == FETCH_ROI) {
    static const std::map<uint32_t, const char*> kSameSeries = {
        {Series::L_2H_16W_8C, "fetchroi input layout series must be same as output (L_2H_16W_8C)"},
        {Series::L_2H_32W_4C, "fetchroi input layout series must be same as output (L_2H_32W_4C)"},
        {Series::L_ALL_W, "fetchroi input layout series must be same as output (L_ALL_W)"},
        {Series::L_2H_2W_64C, "fetchroi input layout series must be same as output (L_2H_2W_64C)"},
    };
    const auto same = kSameSeries.find(fout_series);
    if (same == kSameSeries.end()) {
      QXDK_INTERNAL_ERROR("slice fill output layout series must be L_2H_16W_8C or L_2H_32W_4C or L_ALL_W");
    }
    if (fin_series != fout_series) QXDK_INTERNAL_ERROR(same->second);
    const uint32_t bits = fout.GetElementBitSize();
    switch (fout_series) {
      case Series::L_2H_16W_8C:
        f.mode = transform_mode_t::COPY_2H_16W_8C;
        break;
      case Series::L_2H_32W_4C:
        if (out_start.w % 2 != 0)
          QXDK_INTERNAL_ERROR("fetchroi with layout series L_2H_32W_4C output start_w must be even");
        f.mode = transform_mode_t::COPY_2H_32W_4C;
        break;
      case Series::L_ALL_W: {
        const uint32_t unit = 64 / bits;
        if (static_cast<uint32_t>(out_start.w) % unit != 0) {
          QXDK_INTERNAL_ERROR("fetchroi with layout series L_ALL_W output start_w (", out_start.w,
                              ") must be a multiple of ", unit);
        }
        if (in_start.w >= 32 && !f.in_place) QXDK_INTERNAL_ERROR("fetchroi L_ALL_W start_w should less 32 or inplace");
        f.mode = transform_mode_t::COPY_ALL_W;
        fout_scale = 0;  // divided below: the output scale is bits / 64
        break;
      }
      default: {  // L_2H_2W_64C
        const bool doraq = config.march == kMarchV31;
        const uint32_t k = doraq ? 8 : 4;
        const uint32_t q = doraq ? 64 : 32;
        out_size->SetSizeC((out_size->GetSizeC() + q) / q * 8 - 1);
        const uint32_t row = (out_size->GetSizeW() + 1) * k;
        fout_scale = k;
        fin_scale = k;
        f.mode = transform_mode_t::COPY_2H_16W_8C;
        if (row <= kMostTransformColumns) {
          out_size->SetSizeW(row - 1);
        } else {
          for (uint32_t first = 0, piece = 0; first < row; first += kMostTransformColumns, ++piece) {
            auto size = isa::MakeV31TensorSize(*out_size);
            size->SetSizeW(std::min<uint32_t>(kMostTransformColumns, row - first) - 1);
            row_pieces.emplace_back(size, piece);
          }
        }
        break;
      }
    }
  } else {
    QXDK_INTERNAL_ERROR();
  }

  if (inst.GetType() == FETCH_ROI && f.mode == transform_mode_t::COPY_ALL_W) {
    const uint32_t bits = fout.GetElementBitSize();
    f.fout_start_w = static_cast<uint32_t>(out_start.w) * bits / 64;
    f.fin_start_w = static_cast<uint32_t>(in_start.w);
  } else {
    f.fout_start_w = ScaleMultiply(static_cast<uint32_t>(out_start.w), fout_scale);
    f.fin_start_w = ScaleMultiply(static_cast<uint32_t>(in_start.w), fin_scale);
  }
  f.fout_start_h = static_cast<uint32_t>(out_start.h);
  f.fin_start_h = static_cast<uint32_t>(in_start.h);

  V31BInstList list;
  const auto out_range = MakeTensorRange(out);
  const auto in_range = MakeTensorRange(in);
  if (!row_pieces.empty()) {
    for (const auto& [size, piece] : row_pieces) {
      if (piece > 0) list.push_back(MakeWaitCheck(module_selector_t::TRANSFORM));
      auto o_range = std::make_shared<isa::V31TensorRange>(*out_range);
      auto i_range = std::make_shared<isa::V31TensorRange>(*in_range);
      o_range->SetRangeStart(o_range->GetRangeStart() + out_stride->GetStrideW() * piece_blocks * piece);
      i_range->SetRangeStart(i_range->GetRangeStart() + in_stride->GetStrideW() * piece_blocks * piece);
      list.push_back(MakeRepeat(out, registers));
      list.push_back(o_range);
      list.push_back(size);
      list.push_back(isa::MakeV31TensorStride(*out_stride));
      list.push_back(i_range);
      list.push_back(isa::MakeV31TensorStride(*in_stride));
      list.push_back(MakeTransform(f));
    }
    CheckFetchRoi(inst, list, fout.GetElementBitSize());
    return list;
  }

  list = {MakeRepeat(out, registers), out_range, out_size, out_stride, in_range, in_stride};
  const uint32_t m = f.fin_start_w;
  const uint32_t room = f.fout_start_w <= 31 ? 31 - f.fout_start_w : 0;
  if (m <= room) {
    list.push_back(MakeTransform(f));
  } else {
    // The input starts further into its block than the word can say: the first transform takes
    // `room` columns, the rest follow in pieces of at most 31.
    if (f.mode != transform_mode_t::COPY_ALL_W) QXDK_INTERNAL_ERROR("only fetchroi ALL_W can split inplaced");
    if (room == 0) QXDK_INTERNAL_ERROR("cannot split fetchroi inplaced");
    if (!f.in_place) QXDK_INTERNAL_ERROR("split fetchroi ALL_W must be inplaced");
    TransformFields first = f;
    first.fin_start_w = room;
    auto grown = isa::MakeV31TensorSize(*out_size);
    grown->SetSizeW(out_size->GetSizeW() + (m - room));
    list[2] = grown;
    list.push_back(MakeTransform(first));
    uint32_t left = m - room;
    while (left > 0) {
      const uint32_t piece = std::min<uint32_t>(left, 31);
      left -= piece;
      list.push_back(MakeWaitCheck(module_selector_t::TRANSFORM));
      list.push_back(MakeRepeat(out, registers));
      list.push_back(MakeTensorRange(out));
      auto size = isa::MakeV31TensorSize(*out_size);
      size->SetSizeW(out_size->GetSizeW() + left);
      list.push_back(size);
      list.push_back(isa::MakeV31TensorStride(*out_stride));
      auto range_1 = MakeTensorRange(out);
      range_1->SetTensorSelector(isa::tensor_selector_t::INPUT_1);
      list.push_back(range_1);
      auto stride_1 = isa::MakeV31TensorStride(*out_stride);
      stride_1->SetTensorSelector(isa::tensor_selector_t::INPUT_1);
      list.push_back(stride_1);
      TransformFields next;
      next.mode = transform_mode_t::COPY_ALL_W;
      next.fout_start_w = f.fout_start_w;
      next.fin_start_w = piece;
      next.fout_start_h = f.fout_start_h;
      next.fin_start_h = f.fout_start_h;
      next.in_place = true;
      list.push_back(MakeTransform(next));
    }
  }
  CheckFetchRoi(inst, list, fout.GetElementBitSize());
  return list;
}

}  // namespace qxdk::v31
