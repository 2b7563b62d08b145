// Convolutions replaced by chains of smaller convolutions that add up through partial sums:
// kernels too large for the hardware cut into pieces, and sparse kernels split into a dense-enough
// first kernel and a small second kernel that takes the left-over non-zero weights.
#include "compiler/kernel_splitting.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "pass/lowering/conv_kernel_part.h"

namespace qxdk {

std::shared_ptr<Tensor> MakeAllZeroTensor(Tensor& tensor) {
  std::shared_ptr<Tensor> zero = tensor.Clone();
  zero->DetachFromParent();
  zero->name = tensor.name + "_allzero";
  switch (tensor.GetElementType()) {
    case ELEMENT_TYPE_INT8:
      zero->SetData(std::vector<int8_t>(tensor.GetData<int8_t>().size(), 0));
      break;
    case ELEMENT_TYPE_INT32:
      zero->SetData(std::vector<int32_t>(tensor.GetData<int32_t>().size(), 0));
      break;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", tensor.GetElementType());
  }
  return zero;
}

namespace {

// The part of `input` that starts at `begin` and is `size` large, copied out for a piece of `conv`
// by a slice that stands where the convolution does.
KernelPieceInput SliceConvInput(const ConvInst& conv, const std::shared_ptr<Tensor>& input, const std::string& name,
                                const T4<int32_t>& begin, const T4<uint32_t>& size) {
  std::shared_ptr<Tensor> part = input->Clone();
  part->DetachFromParent();
  part->ResetFeatureType();
  part->name = name;
  part->SetRealDim(size);
  const T4<int32_t> extent = T4<int32_t>::FromUint64(size.n, size.h, size.w, size.c);
  const T4<int32_t> unit(1, 1, 1, 1);
  auto slice = std::make_shared<SliceFillInst>("slice_" + name, std::vector<std::shared_ptr<Tensor>>{input},
                                               std::vector<std::shared_ptr<Tensor>>{part}, begin, begin + extent, unit,
                                               T4<int32_t>(0, 0, 0, 0), extent, unit);
  slice->work_mode_ = 6;
  slice->SetOriginalInst(conv.original_inst != nullptr ? conv.original_inst.get() : const_cast<ConvInst*>(&conv));
  slice->pe_number = conv.pe_number;
  slice->segment_id = conv.segment_id;
  return {part, slice, 0, 0};
}

}  // namespace

KernelPieceInput ClipConvInputForPiece(const MarchConfig& march, const ConvInst& conv, int32_t h, int32_t w,
                                       const std::shared_ptr<Tensor>& from, uint32_t rows_read, uint32_t columns_read) {
  const int32_t d_h = conv.padding[0] - h;
  const int32_t d_w = conv.padding[1] - w;
  const std::shared_ptr<Tensor>& input = from != nullptr ? from : conv.inputs.at(0);
  if (d_h >= 0 && d_w >= 0) return {input, nullptr, 0};
  if (!march.is_second_generation) QXDK_UNREACHABLE("unsupported march");
  const T4<uint32_t> dims = input->GetRealDim();
  const uint32_t clip_h = d_h < 0 ? static_cast<uint32_t>(-d_h) : 0;
  const uint32_t clip_w = d_w < 0 ? static_cast<uint32_t>(-d_w) : 0;
  std::string name = input->name;
  if (d_h < 0) name += "_clipH" + std::to_string(clip_h);
  if (d_w < 0) name += "_clipW" + std::to_string(clip_w);
  const T4<int32_t> begin(0, static_cast<int32_t>(clip_h), static_cast<int32_t>(clip_w), 0);
  uint32_t rows = dims.h - clip_h;
  uint32_t columns = dims.w - clip_w;
  if (rows_read != 0) rows = std::min(rows, rows_read);
  if (columns_read != 0) columns = std::min(columns, columns_read);
  KernelPieceInput clipped = SliceConvInput(conv, input, name, begin, T4<uint32_t>{dims.n, rows, columns, dims.c});
  clipped.clipped_columns = clip_w;
  clipped.clipped_rows = clip_h;
  return clipped;
}

namespace {

bool IsLargeKernel(const MarchConfig& march, const ConvInst& conv) {
  const auto limit = static_cast<uint32_t>(march.max_split_kernel_size);
  return conv.conv_type != FULLY_CONNECTED && (conv.kernel[0] > limit || conv.kernel[1] > limit);
}

void AppendPiece(std::vector<std::shared_ptr<Inst>>& out, const std::shared_ptr<ConvInst>& piece,
                 std::shared_ptr<Tensor>& partial_sum) {
  if (piece->outputs.size() != 1) {
    QXDK_INTERNAL_ERROR("inst ", piece->name, " has ", piece->outputs.size(), " outputs");
  }
  partial_sum = piece->outputs[0];
  out.push_back(piece);
}

// The output channels the second generation's convolution unit computes at least at once: a
// layer group holds the weights of that many output channels over the whole kernel.
constexpr uint64_t kOutputChannelPart = 128;

// The SRAM bytes a convolution's weights may take in one layer group: three quarters of the
// SRAM, the rest holding the feature tiles.
uint64_t WeightBudget(const MarchConfig& march) {
  return uint64_t{march.slice_num} * march.slice_height * march.slice_word / 4 * 3;
}

// The weight bytes of one output-channel part of `rows` x `columns` kernel taps.
uint64_t PartWeightBytes(const ConvInst& conv, uint64_t rows, uint64_t columns) {
  const T4<uint32_t> dims = conv.GetWeightInputStrict()->GetRealDim();
  return std::min<uint64_t>(dims.n, kOutputChannelPart) * rows * columns * dims.c *
         conv.GetWeightInputStrict()->GetElementByteSize();
}

// A convolution of more than one kernel row whose weights for one output-channel part exceed the
// budget: it runs as one convolution per kernel row, adding up through partial sums.
bool HasOversizedWeights(const MarchConfig& march, const ConvInst& conv) {
  if (!march.is_second_generation || conv.conv_type == FULLY_CONNECTED || conv.GetGroupNumber() != 1) return false;
  if (conv.kernel[0] <= 1) return false;
  return PartWeightBytes(conv, conv.kernel[0], conv.kernel[1]) > WeightBudget(march);
}

uint64_t SramBytes(const MarchConfig& march) {
  return uint64_t{march.slice_num} * march.slice_height * march.slice_word;
}

// The SRAM bytes a convolution takes when its layer group holds one image of it whole but for
// its output channels. Its weights of one output-channel part as the unit holds them: the kernel
// the hardware accepts for its paddings (a kernel row under a top padding grows to two rows), its
// positions in pairs of columns. Beside them its input of every row and column, the padding's
// too, and its output of that part, 32-bit for a partial sum: the layouts that keep channel blocks
// outside the rows cut no rows.
uint64_t WholeMapSramBytes(const MarchConfig& march, const ConvInst& conv) {
  WindowParams s;
  conv.GetWindowParams(s);
  const KernelAndPadding accepted = march.FindSupportedKernelAndPadding(
      static_cast<ConvKind>(conv.conv_type), static_cast<int32_t>(conv.kernel[0]), static_cast<int32_t>(conv.kernel[1]),
      {s.pad_top, s.pad_left, s.pad_bottom, s.pad_right}, false);
  const uint64_t kh = accepted.kernel_h != 0 ? static_cast<uint64_t>(accepted.kernel_h) : conv.kernel[0];
  const uint64_t kw = accepted.kernel_w != 0 ? static_cast<uint64_t>(accepted.kernel_w) : conv.kernel[1];
  const Tensor& weight = *conv.GetWeightInputStrict();
  const T4<uint32_t> in = conv.inputs.at(0)->GetRealDim();
  const T4<uint32_t> out = conv.outputs.at(0)->GetRealDim();
  const uint64_t filters = std::min<uint64_t>(weight.GetRealDim().n, kOutputChannelPart);
  const uint64_t weights =
      filters * AlignCeil<uint64_t>(kh * kw, 2) * weight.GetRealDim().c * weight.GetElementByteSize();
  const uint64_t features =
      (uint64_t{in.h} + kh - 1) * AlignCeil<uint64_t>(in.w + kw - 1, 8) * in.c * conv.inputs[0]->GetElementByteSize();
  const uint64_t outputs =
      uint64_t{out.h} * AlignCeil<uint64_t>(out.w, 8) * filters * conv.outputs[0]->GetElementByteSize();
  return weights + features + outputs;
}

// A convolution whose weights take more than half the SRAM may leave too little beside them for
// the rows of its input: it runs as one convolution per kernel row when it does.
bool CrowdsItsInput(const MarchConfig& march, const ConvInst& conv) {
  if (!march.is_second_generation || conv.conv_type == FULLY_CONNECTED || conv.GetGroupNumber() != 1) return false;
  if (conv.kernel[0] <= 1) return false;
  const uint64_t sram = SramBytes(march);
  if (PartWeightBytes(conv, conv.kernel[0], conv.kernel[1]) <= sram / 2) return false;
  return WholeMapSramBytes(march, conv) > sram;
}

// The input channels [`first`, `first` + `count`) of `input`, copied out by a slice.
KernelPieceInput SliceChannels(const ConvInst& conv, const std::shared_ptr<Tensor>& input, uint32_t first,
                               uint32_t count) {
  const T4<uint32_t> dims = input->GetRealDim();
  KernelPieceInput part = SliceConvInput(
      conv, input, input->name + "_c" + std::to_string(first) + "~" + std::to_string(uint64_t{first} + count - 1),
      T4<int32_t>(0, 0, 0, static_cast<int32_t>(first)), T4<uint32_t>{dims.n, dims.h, dims.w, count});
  // Shifts and scales by channel keep the part's channels.
  TensorAttributes& a = *part.tensor->attributes;
  if (a.shift_scale_axes == std::vector<int32_t>{3}) {
    if (a.shifts.size() == dims.c) {
      a.shifts = std::vector<int8_t>(a.shifts.begin() + first, a.shifts.begin() + first + count);
    }
    if (a.scales.size() == dims.c) {
      a.scales = std::vector<float>(a.scales.begin() + first, a.scales.begin() + first + count);
    }
  }
  return part;
}

// The input rows (`axis` 0) or columns (1) that the piece of `conv` at kernel offset `offset`
// of extent `extent` reads, counted from the first one it reads; 0 when that is not known here
// (a dilated kernel reads past its stored extent).
uint32_t ReadExtent(const ConvInst& conv, int axis, uint32_t offset, uint32_t extent) {
  if (conv.dilation[0] != 1 || conv.dilation[1] != 1) return 0;
  const uint32_t out = axis == 0 ? conv.GetOutput()->GetRealDim().h : conv.GetOutput()->GetRealDim().w;
  const uint32_t stride = axis == 0 ? conv.stride[0] : conv.stride[1];
  const int64_t padding_before = std::max<int64_t>(0, int64_t{conv.padding[axis]} - offset);
  const int64_t read = int64_t{out - 1} * stride + extent - padding_before;
  return read > 0 ? static_cast<uint32_t>(read) : 0;
}

// The pieces of `conv` over kernel rows `heights` and columns `widths`, the input channels cut
// into `channel_parts` of a multiple of 128 each, chained through partial sums.
std::vector<std::shared_ptr<Inst>> MakeKernelPieces(const MarchConfig& march, const ConvInst& conv,
                                                    const std::vector<uint32_t>& heights,
                                                    const std::vector<uint32_t>& widths, uint32_t channel_parts) {
  if (heights.size() == 1 && widths.size() == 1 && channel_parts == 1) {
    QXDK_INTERNAL_ERROR("a large kernel must split in one direction");
  }
  std::vector<std::shared_ptr<Inst>> out;
  Tensor* weight = conv.GetWeightInputStrict();
  if (!weight->IsWeight()) QXDK_INTERNAL_ERROR("the second input of a convolution must be its weight");
  std::shared_ptr<Tensor> zero_bias = MakeAllZeroTensor(*conv.GetBiasInputStrict());
  const T4<uint32_t> dims = weight->GetRealDim();
  const uint32_t part_channels =
      channel_parts == 1 ? dims.c : AlignCeil<uint32_t>((dims.c + channel_parts - 1) / channel_parts, 128);
  // A piece whose first kernel row (column) lies below (right of) the input for the first output
  // row (column), and so for every one, reads the padding alone and adds nothing: it is left out,
  // and the last piece that reads the input closes the chain. (A map smaller than its padding, as
  // after a space to batch of a small map, has such pieces; their input would be cut to nothing.)
  const T4<uint32_t> input_dims = conv.inputs.at(0)->GetRealDim();
  auto reads_input = [](const std::vector<uint32_t>& sizes, int32_t padding, uint32_t extent) {
    std::vector<bool> live;
    uint32_t offset = 0;
    for (uint32_t size : sizes) {
      live.push_back(static_cast<int64_t>(offset) - padding < static_cast<int64_t>(extent));
      offset += size;
    }
    return live;
  };
  const std::vector<bool> live_rows = reads_input(heights, conv.padding[0], input_dims.h);
  const std::vector<bool> live_columns = reads_input(widths, conv.padding[1], input_dims.w);
  auto last_live = [](const std::vector<bool>& live) {
    size_t last = 0;
    for (size_t i = 0; i < live.size(); ++i) {
      if (live[i]) last = i;
    }
    return last;
  };
  const size_t last_row = last_live(live_rows);
  const size_t last_column = last_live(live_columns);
  std::shared_ptr<Tensor> partial_sum;
  bool first = true;
  for (uint32_t c_offset = 0; c_offset < dims.c; c_offset += part_channels) {
    const uint32_t channels = std::min(part_channels, dims.c - c_offset);
    std::shared_ptr<Tensor> source;
    if (channels != dims.c) {
      KernelPieceInput part = SliceChannels(conv, conv.inputs.at(0), c_offset, channels);
      out.push_back(part.slice);
      source = part.tensor;
    }
    const bool last_part = c_offset + channels == dims.c;
    uint32_t w_offset = 0;
    for (size_t wi = 0; wi < widths.size(); ++wi) {
      if (!live_columns[wi]) {
        w_offset += widths[wi];
        continue;
      }
      const uint32_t columns = ReadExtent(conv, 1, w_offset, widths[wi]);
      // The column strip serves the pieces whose kernel rows start in the top padding.
      uint32_t strip_rows = 0;
      bool strip_rows_known = true;
      uint32_t h = 0;
      for (size_t hi = 0; hi < heights.size() && static_cast<int32_t>(h) <= conv.padding[0]; h += heights[hi++]) {
        const uint32_t rows = ReadExtent(conv, 0, h, heights[hi]);
        if (rows == 0) strip_rows_known = false;
        strip_rows = std::max(strip_rows, rows);
      }
      KernelPieceInput input = ClipConvInputForPiece(march, conv, 0, static_cast<int32_t>(w_offset), source,
                                                     strip_rows_known ? strip_rows : 0, columns);
      if (input.slice != nullptr) out.push_back(input.slice);
      uint32_t h_offset = 0;
      for (size_t hi = 0; hi < heights.size(); ++hi) {
        if (!live_rows[hi]) {
          h_offset += heights[hi];
          continue;
        }
        const Roi region(T4<int32_t>::FromUint64(0, h_offset, w_offset, c_offset),
                         T4<uint32_t>(dims.n, heights[hi], widths[wi], channels));
        std::shared_ptr<Tensor> weight_slot;
        const bool last = last_part && wi == last_column && hi == last_row;
        // A piece that starts below the top padding reads from its first row on: its input is cut
        // at the top too, as the unit takes no top padding beyond its sub-kernel offsets.
        KernelPieceInput piece_input = input;
        if (static_cast<int32_t>(h_offset) > conv.padding[0]) {
          piece_input =
              ClipConvInputForPiece(march, conv, static_cast<int32_t>(h_offset), static_cast<int32_t>(w_offset), source,
                                    ReadExtent(conv, 0, h_offset, heights[hi]), columns);
          if (piece_input.slice != nullptr) out.push_back(piece_input.slice);
        }
        AppendPiece(out,
                    pass::MakeConvKernelPart(pass::KernelPartKind::kSmallKernel, conv, region, piece_input.tensor,
                                             piece_input.clipped_columns, weight_slot, first ? nullptr : partial_sum,
                                             *zero_bias, first, last, piece_input.clipped_rows),
                    partial_sum);
        first = false;
        h_offset += heights[hi];
      }
      w_offset += widths[wi];
    }
  }
  return out;
}

void SplitKernel(const MarchConfig& march, const ConvInst& conv, const std::vector<uint32_t>& heights,
                 const std::vector<uint32_t>& widths, std::vector<std::shared_ptr<Inst>>& out) {
  const std::vector<std::shared_ptr<Inst>> pieces = MakeKernelPieces(march, conv, heights, widths, 1);
  out.insert(out.end(), pieces.begin(), pieces.end());
}

void SplitLargeKernel(const MarchConfig& march, const ConvInst& conv, std::vector<std::shared_ptr<Inst>>& out) {
  SplitKernel(march, conv, march.SplitKernelSize(conv.kernel[0]), march.SplitKernelSize(conv.kernel[1]), out);
}

// One convolution per kernel row; when a row's weights as the unit holds them still leave no room
// for the rows of its input, the input channels are cut into parts too, as few as let every piece
// fit, of no fewer than 128 channels each.
void SplitOversizedWeights(const MarchConfig& march, const ConvInst& conv, std::vector<std::shared_ptr<Inst>>& out) {
  const std::vector<uint32_t> rows(static_cast<uint32_t>(conv.kernel[0]), 1);
  const std::vector<uint32_t> columns{static_cast<uint32_t>(conv.kernel[1])};
  const uint32_t channels = conv.GetWeightInputStrict()->GetRealDim().c;
  const uint64_t sram = SramBytes(march);
  std::vector<std::shared_ptr<Inst>> pieces;
  for (uint32_t parts = 1;; parts *= 2) {
    pieces = MakeKernelPieces(march, conv, rows, columns, parts);
    const bool fit = std::all_of(pieces.begin(), pieces.end(), [&](const std::shared_ptr<Inst>& piece) {
      return piece->GetType() != CONV || WholeMapSramBytes(march, dynamic_cast<const ConvInst&>(*piece)) <= sram;
    });
    if (fit || (channels + parts * 2 - 1) / (parts * 2) < 128) break;
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
}

}  // namespace

void Compiler::BundleConvolutions(bool large_kernels) {
  const MarchConfig& march = *march_config;
  // Only marches that chain convolutions through partial sums split kernels.
  if (!march.conv_config.conv_flag_d) return;
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(insts.size());
  for (const auto& inst : insts) {
    if (inst->GetType() != CONV) {
      rebuilt.push_back(inst);
      continue;
    }
    const auto& conv = dynamic_cast<const ConvInst&>(*inst);
    if (large_kernels) {
      if (IsLargeKernel(march, conv)) {
        SplitLargeKernel(march, conv, rebuilt);
      } else if (HasOversizedWeights(march, conv) || CrowdsItsInput(march, conv)) {
        SplitOversizedWeights(march, conv, rebuilt);
      } else {
        rebuilt.push_back(inst);
      }
      continue;
    }
    if (!SplitSparseKernel(march, conv, options.pe_num, rebuilt)) rebuilt.push_back(inst);
  }
  insts = std::move(rebuilt);
  completed_steps.insert(43);
}

}  // namespace qxdk
