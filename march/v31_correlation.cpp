// The second generation's lowering of correlations: one single-channel correlation per output
// channel, the second image moved once into the first buffer and shifted there so that each group
// of correlations reads it at one 16-column phase, and for kernels above 1 a window sum per channel.
#include "march/v31_correlation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"

namespace qxdk {
namespace {

// The hardware correlation reads the second image from a start column below 256, in steps of 16.
constexpr uint32_t kGroupCount = 16;
constexpr int64_t kGroupColumns = 16;
constexpr int64_t kPhaseColumns = 256;

// The hardware form left by the correlation preparation.
constexpr int32_t kHardwareMode = 2;

constexpr int32_t kSliceCopyWorkMode = 5;
constexpr int32_t kWindowSliceWorkMode = 6;

// Buffer roles: the second image, then the four buffers of the window sum.
constexpr uint8_t kSecondImageRole = 1;
constexpr uint8_t kWindowRole = 2;
constexpr uint8_t kSingleRole = 3;
constexpr uint8_t kStackRole = 4;
constexpr uint8_t kWindowCopyRole = 5;

using InstList = std::vector<std::shared_ptr<Inst>>;

Tensor& BufferInput(const CorrelationInst& correlation, uint8_t role) {
  return *correlation.inputs.at(correlation.aux_slot_map.at(role));
}

void PlaceInBuffer(Tensor& tensor, const Tensor& buffer) {
  tensor.sram_range = buffer.sram_range;
  tensor.sram_position = buffer.sram_position;
}

uint32_t FloorLog2(uint32_t v) {
  uint32_t r = 0;
  while (v >>= 1) ++r;
  return r;
}

// The right shift of the int16 products of one displacement: the two inputs' shifts combined as
// the products or differences combine them, less the bits that the sum over the channels adds.
// Kept in signed 8 bits, as the shift fields take it.
int8_t ComputeInterShift(const CorrelationInst& correlation, uint32_t channels) {
  const int8_t s0 = correlation.inputs.at(0)->GetParentOrSelf()->GetShifts().at(0);
  const int8_t s1 = correlation.inputs.at(1)->GetParentOrSelf()->GetShifts().at(0);
  const int8_t combined = correlation.is_multiply ? static_cast<int8_t>(s0 + s1) : std::max(s0, s1);
  return static_cast<int8_t>(combined - static_cast<int32_t>(FloorLog2(channels)));
}

std::shared_ptr<Tensor> RootCopy(Tensor& tensor) {
  std::shared_ptr<Tensor> copy = tensor.Clone();
  copy->DetachFromParent();
  return copy;
}

// A root copy of buffer `role`, placed where the buffer is, as an int16 working tensor of `dims` in
// the layout of `series`.
std::shared_ptr<Tensor> MakeWorkingTensor(const V31Config& config, const CorrelationInst& correlation, uint8_t role,
                                          const T4<uint32_t>& dims, int8_t shift, uint32_t series) {
  std::shared_ptr<Tensor> t = RootCopy(BufferInput(correlation, role));
  t->ResetRealDim(dims);
  t->SetTensorType(kTensorFeature);
  t->attributes->per_channel_quanti = false;
  t->SetShift(shift);
  SetTensorLayoutForSeries(config, *t, series);
  return t;
}

std::shared_ptr<CorrelationInst> MakeSingleChannel(CorrelationInst& correlation, uint32_t channel, const Roi& out_roi) {
  CorrelationParams params;
  params.kernel_size = 1;
  params.max_displacement = static_cast<int32_t>(correlation.max_displacement);
  params.stride1 = static_cast<int32_t>(correlation.stride1);
  params.stride2 = static_cast<int32_t>(correlation.stride2);
  params.pad_size = correlation.pad_size;
  params.is_multiply = correlation.is_multiply ? 1 : 0;
  auto single = MakeCorrelationInst(correlation.name + "_c" + std::to_string(channel), correlation.inputs.at(0),
                                    correlation.inputs.at(1), correlation.outputs.at(0), params);
  // The single-channel correlation keeps the margin of the window its sum reads.
  const uint32_t grow = correlation.kernel_size - 1;
  single->SetOutputWrittenRoi(
      Roi(T4<int32_t>(out_roi.coord.n, out_roi.coord.h, out_roi.coord.w, static_cast<int32_t>(channel)),
          T4<uint32_t>(out_roi.size.n, out_roi.size.h + grow, out_roi.size.w + grow, 1)));
  single->mode = kHardwareMode;
  if (correlation.sq_param != nullptr) {
    single->index_value = correlation.index_value;
    single->SetSQuantiParam(*correlation.sq_param);
  }
  single->SetOriginalInst(correlation.original_inst != nullptr ? correlation.original_inst.get() : &correlation);
  return single;
}

// The group of a single-channel correlation: the 16-column phase, modulo 256, at which it starts
// reading the second image.
uint32_t GroupOf(const CorrelationInst& single) {
  const std::vector<Roi> rois = single.InferInputRoisBackward({single.GetOutputWrittenRoi()});
  const int64_t w = rois.at(1).coord.w;
  const int64_t phase = ((w % kPhaseColumns) + kPhaseColumns) % kPhaseColumns;
  return static_cast<uint32_t>(phase / kGroupColumns);
}

struct WindowSumFrame {
  T4<uint32_t> input_dims;  // of input 0's root
  uint32_t output_channels;
  int8_t inter_shift;
  int8_t output_shift;
  Roi out_roi;
};

// The extent of "virtual_output" along one axis: the input's extent less the displacement on
// either side, but never short of the end of the window that the single-channel correlation writes
// (a displacement as large as the padded input leaves nothing inside it).
uint32_t FrameExtent(const CorrelationInst& correlation, uint32_t extent, int64_t window_end) {
  const int64_t inside = int64_t{extent} - 2 * int64_t{correlation.max_displacement};
  return static_cast<uint32_t>(std::max(inside, window_end));
}

// Points the output of `single` at its window: a view of "virtual_output" placed in buffer 2.
void RedirectToWindow(const V31Config& config, const CorrelationInst& correlation, const WindowSumFrame& frame,
                      CorrelationInst& single) {
  auto virtual_output = Tensor::CreateFeature("virtual_output", ELEMENT_TYPE_INT16);
  virtual_output->SetDefaultDimVectorMapper(false);
  const Roi written = single.GetOutputWrittenRoi();
  virtual_output->SetRealDim(
      {1, FrameExtent(correlation, frame.input_dims.h, written.coord.h + int64_t{written.size.h}),
       FrameExtent(correlation, frame.input_dims.w, written.coord.w + int64_t{written.size.w}), frame.output_channels});
  virtual_output->attributes->per_channel_quanti = false;
  virtual_output->SetShift(frame.inter_shift);
  SetTensorLayoutForSeries(config, *virtual_output, V31Config::L_ALL_W);
  std::shared_ptr<Tensor> window = virtual_output->CreateChild(written);
  PlaceInBuffer(*window, BufferInput(correlation, kWindowRole));
  single.SetOutput(window);
}

// The sum of the k x k window of every output position of channel `channel`: the window is copied
// into buffer 5, each of its k x k shifted planes cut out into buffer 3, reordered into buffer 2
// and stacked as one channel of buffer 4, whose channels are summed and copied into the output.
void AppendWindowSum(const V31Config& config, const CorrelationInst& correlation, const WindowSumFrame& frame,
                     const CorrelationInst& single, uint32_t channel, InstList* result) {
  const uint32_t k = correlation.kernel_size;
  const uint32_t dh = frame.out_roi.size.h;
  const uint32_t dw = frame.out_roi.size.w;
  const int8_t inter = frame.inter_shift;
  std::shared_ptr<Tensor> window = RootCopy(*single.outputs.at(0));
  // Buffer 5 holds the whole window, since the k x k planes below read all of it.
  std::shared_ptr<Tensor> window_copy = MakeWorkingTensor(
      config, correlation, kWindowCopyRole, {1, dh + k - 1, dw + k - 1, 1}, inter, V31Config::L_2H_16W_8C);
  AppendReorder(result, window, window_copy);
  std::shared_ptr<Tensor> plane =
      MakeWorkingTensor(config, correlation, kSingleRole, {1, dh, dw, 1}, inter, V31Config::L_2H_16W_8C);
  // One plane at a time passes through buffer 2 on its way into its channel of buffer 4.
  std::shared_ptr<Tensor> plane_all_w =
      MakeWorkingTensor(config, correlation, kWindowRole, {1, dh, dw, 1}, inter, V31Config::L_ALL_W);
  std::shared_ptr<Tensor> stack =
      MakeWorkingTensor(config, correlation, kStackRole, {1, dh, dw, k * k}, inter, V31Config::L_ALL_W);
  const T4<int32_t> origin(0, 0, 0, 0);
  const T4<int32_t> plane_end(1, static_cast<int32_t>(dh), static_cast<int32_t>(dw), 1);
  const T4<int32_t> unit(1, 1, 1, 1);
  for (uint32_t a = 0; a < k; ++a) {
    for (uint32_t b = 0; b < k; ++b) {
      const auto ia = static_cast<int32_t>(a);
      const auto ib = static_cast<int32_t>(b);
      auto cut = MakeSliceFillInst("SLICE_FROM_" + window_copy->name + "_TO_" + plane->name, {window_copy}, {plane},
                                   T4<int32_t>(0, ia, ib, 0), T4<int32_t>(1, ia + plane_end.h, ib + plane_end.w, 1),
                                   unit, origin, plane_end, unit);
      cut->SetOutputWrittenRoi(Roi(origin, {1, dh, dw, 1}));
      cut->work_mode_ = kWindowSliceWorkMode;
      result->push_back(cut);
      AppendReorder(result, plane, plane_all_w);
      AppendSliceCopy(result, plane_all_w, stack, origin, T4<int32_t>(0, 0, 0, static_cast<int32_t>(a * k + b)),
                      {1, dh, dw, 1});
    }
  }
  std::shared_ptr<Tensor> sum =
      MakeWorkingTensor(config, correlation, kWindowRole, {1, dh, dw, 1}, frame.output_shift, V31Config::L_ALL_W);
  auto channel_sum = MakeChannelSumInst("channelsum_for_kernel", stack, sum);
  if (single.sq_param != nullptr) {
    channel_sum->param = static_cast<uint32_t>(static_cast<int32_t>(single.sq_param->accu_right_shift.at(0)));
  }
  result->push_back(channel_sum);
  const Roi& o = frame.out_roi;
  AppendSliceCopy(result, sum, correlation.outputs.at(0), origin,
                  T4<int32_t>(o.coord.n, o.coord.h, o.coord.w, static_cast<int32_t>(channel)),
                  {o.size.n, o.size.h, o.size.w, 1});
}

Roi WithColumns(const Roi& roi, int64_t first, int64_t end) {
  Roi r = roi;
  r.coord.w = static_cast<int32_t>(first);
  r.size.w = static_cast<uint32_t>(end - first);
  return r;
}

}  // namespace

void AppendSliceCopy(InstList* result, const std::shared_ptr<Tensor>& source,
                     const std::shared_ptr<Tensor>& destination, const T4<int32_t>& source_begin,
                     const T4<int32_t>& destination_begin, const T4<uint32_t>& dims) {
  const T4<int32_t> unit(1, 1, 1, 1);
  auto copy =
      MakeSliceFillInst("SLICE_FROM_" + source->name + "_TO_" + destination->name, {source}, {destination},
                        source_begin, source_begin + dims, unit, destination_begin, destination_begin + dims, unit);
  copy->SetOutputWrittenRoi(Roi(destination_begin, dims));
  copy->work_mode_ = kSliceCopyWorkMode;
  result->push_back(copy);
}

void AppendReorder(InstList* result, const std::shared_ptr<Tensor>& source,
                   const std::shared_ptr<Tensor>& destination) {
  auto reorder =
      MakeReorderInst("REORDER_" + source->name + "(from)" + destination->name + "(to)", source, destination);
  reorder->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), destination->GetRealDim()));
  result->push_back(reorder);
}

std::shared_ptr<Tensor> MakeBufferChild(const V31Config&, const CorrelationInst& correlation, Tensor& tensor,
                                        const Roi& region) {
  const Tensor& buffer = BufferInput(correlation, kSecondImageRole);
  std::shared_ptr<Tensor> child = tensor.CreateChild(region);
  PlaceInBuffer(*child, buffer);
  return child;
}

std::vector<std::shared_ptr<Inst>> V31Config::TransformCorrelation(const V31Config& config,
                                                                   const std::shared_ptr<Inst>& inst) {
  if (inst->GetType() != CORRELATION) QXDK_INTERNAL_ERROR();
  auto& correlation = dynamic_cast<CorrelationInst&>(*inst);
  if (correlation.mode != kHardwareMode) QXDK_INTERNAL_ERROR();

  const Roi out_roi = correlation.GetOutputWrittenRoi();
  Tensor& second = *correlation.inputs.at(1);
  WindowSumFrame frame;
  frame.input_dims = correlation.inputs.at(0)->GetParentOrSelf()->GetRealDim();
  frame.output_channels = correlation.outputs.at(0)->GetRealDim().c;
  frame.inter_shift = ComputeInterShift(correlation, frame.input_dims.c);
  frame.output_shift = correlation.outputs.at(0)->GetParentOrSelf()->GetShifts().at(0);
  frame.out_roi = out_roi;

  struct SingleChannel {
    uint32_t channel;
    std::shared_ptr<CorrelationInst> inst;
  };
  std::array<std::vector<SingleChannel>, kGroupCount> groups;
  for (uint32_t i = 0; i < out_roi.size.c; ++i) {
    const uint32_t channel = static_cast<uint32_t>(out_roi.coord.c) + i;
    std::shared_ptr<CorrelationInst> single = MakeSingleChannel(correlation, channel, out_roi);
    groups[GroupOf(*single)].push_back({channel, std::move(single)});
  }

  InstList result;
  // The second image, as the whole correlation reads it, into the first buffer.
  const Roi second_roi = correlation.InferInputRoisBackward({out_roi}).at(1);
  std::shared_ptr<Tensor> buffered = MakeBufferChild(config, correlation, second, second.RoiFromParent(second_roi));
  auto move = MakeFetchRoiInst("MOVE_INPUTB_TO_BUFFER", correlation.inputs.at(1), buffered);
  move->SetOutputWrittenRoi(second_roi);
  result.push_back(move);

  const int64_t second_end = second_roi.OuterEndCoord().w;
  Roi buffered_roi = second_roi;
  int64_t buffered_w = second_roi.coord.w;
  for (uint32_t g = 0; g < kGroupCount; ++g) {
    if (groups[g].empty()) continue;
    const int64_t group_w = kGroupColumns * g;
    if (group_w > buffered_w) {
      // Move the buffered columns from the group's phase on to the buffer's start.
      std::shared_ptr<Tensor> source = MakeBufferChild(
          config, correlation, second, second.RoiFromParent(WithColumns(buffered_roi, buffered_w, second_end)));
      const Roi moved = WithColumns(second_roi, group_w, second_end);
      std::shared_ptr<Tensor> destination = MakeBufferChild(config, correlation, second, second.RoiFromParent(moved));
      auto fetch = MakeFetchRoiInst("FETCH_W" + std::to_string(group_w) + "to" + std::to_string(buffered_w), source,
                                    destination);
      fetch->SetOutputWrittenRoi(moved);
      result.push_back(fetch);
      buffered_roi = moved;
      buffered_w = group_w;
    }
    std::shared_ptr<Tensor> group_view =
        MakeBufferChild(config, correlation, second, second.RoiFromParent(buffered_roi));
    for (const SingleChannel& single : groups[g]) {
      if (correlation.kernel_size > 1) RedirectToWindow(config, correlation, frame, *single.inst);
      single.inst->SetSecondInput(group_view);
      result.push_back(single.inst);
      if (correlation.kernel_size > 1) {
        AppendWindowSum(config, correlation, frame, *single.inst, single.channel, &result);
      }
    }
  }
  return result;
}

}  // namespace qxdk
