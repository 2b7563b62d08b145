// Equality of the operation classes: one pair per compared and per ignored member of each class,
// the float rules, the requantisation records, the table attribute, the kind tests and bundles.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "inst/all_insts.h"
#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Each call makes a new tensor, so two instructions built by separate calls never share operands.
// The tests that expect such a pair to be equal therefore also show that equality does not rest on
// tensor addresses.
std::shared_ptr<Tensor> F(const std::string& name) { return MakeFeature(name, {1, 4, 4, 8}); }

// Serves the classes that can be built from a name and two operand lists alone. Members that the
// constructor does not take keep their defaults, so a row that expects inequality must set a value
// other than the default.
template <typename Class>
std::shared_ptr<Inst> Plain() {
  return MakeInst<Class>("i", Tensors{F("in")}, Tensors{F("out")});
}

std::shared_ptr<Inst> Pool() {
  return MakeInst<PoolingInst>("p", F("in"), F("out"), HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0},
                               HwPair<uint32_t>{2, 2}, 0);
}
// The axis starts at 1, which is why the row for it sets 2.
std::shared_ptr<Inst> Mean() { return MakeInst<MeanInst>("m", 1, F("in"), F("out")); }
// op(B) is B transposed: 4 x 8 times 8 x 4.
std::shared_ptr<Inst> Gemm() {
  // The stored b is 4 x 8 like a, and the last argument asks for its transpose, so the product is
  // 4 x 4 and the output is {1, 4, 4, 4}. The table flips that argument to false to get a
  // difference.
  return MakeInst<GemmInst>("g", Tensors{F("a"), F("b")}, Tensors{MakeFeature("out", {1, 4, 4, 4})}, 1, 0, false, true);
}
std::shared_ptr<Inst> Transpose() { return MakeInst<TransposeInst>("t", F("in"), F("out")); }
std::shared_ptr<Inst> Pad() { return MakeInst<PadInst>("p", F("in"), F("out")); }
std::shared_ptr<Inst> Shuffle() { return MakeInst<ShuffleInst>("s", F("in"), F("out")); }
std::shared_ptr<Inst> Reorder() { return MakeInst<ReorderInst>("r", F("in"), F("out")); }
std::shared_ptr<Inst> Reshape() { return MakeInst<ReshapeInst>("r", F("in"), F("out")); }
std::shared_ptr<Inst> Warp() { return MakeInst<WarpingInst>("w", F("in"), F("field"), F("out")); }
std::shared_ptr<Inst> Roll() {
  // The table replaces the shift 1 by 2 and the axis 2 by 1, so each row departs from these values
  // in one list only.
  return MakeInst<RollInst>("r", Tensors{F("in")}, Tensors{F("out")}, std::vector<int32_t>{1},
                            std::vector<uint32_t>{2});
}
std::shared_ptr<Inst> Slice() {
  // Reads the 2 x 2 corner of the 4 x 4 plane over all 8 channels, 32 of 128 elements, and writes
  // to the same region. Rows that alter one coordinate, such as an end w of 1 instead of 2, leave
  // the other seven bounds and steps as they are here.
  return MakeInst<SliceFillInst>("s", Tensors{F("in")}, Tensors{F("out")}, T4<int32_t>(0, 0, 0, 0),
                                 T4<int32_t>(1, 2, 2, 8), T4<int32_t>(1, 1, 1, 1), T4<int32_t>(0, 0, 0, 0),
                                 T4<int32_t>(1, 2, 2, 8), T4<int32_t>(1, 1, 1, 1));
}
std::shared_ptr<Inst> Resize() {
  return MakeInst<RoiResizeInst>("r", F("in"), F("out"), HwPair<int32_t>{0, 0}, HwPair<int32_t>{4, 4},
                                 HwPair<int32_t>{256, 256}, HwPair<int32_t>{8, 8}, 0, 1);
}
std::shared_ptr<Inst> Align() {
  // The attribute record stays at its defaults. The row that writes -0 into the first augmentation
  // parameter expects equality, so it relies on that default being zero.
  return MakeInst<RoiAlignInst>("a", Tensors{F("f"), F("rois")}, Tensors{F("out")}, RoiAlignAttr{});
}
std::shared_ptr<Inst> Rcnn() {
  // Default parameters matter here too: the row that sets the NMS threshold to -0 is equal only
  // because the untouched threshold is zero.
  return MakeInst<RCNNPostProcessInst>("r", Tensors{F("boxes")}, Tensors{F("a"), F("b")}, RcnnPostProcessParams{});
}
// Both tables are filled because rows write to boundary_table_[0] and stepwise_values_[255]
// directly, which needs at least 1 and 256 entries to exist.
std::shared_ptr<Inst> Stepwise() {
  auto s = MakeInst<StepwiseFitInst>("s", Tensors{F("in")}, Tensors{F("out")});
  // The boundaries 0 to 254 split the number line into 256 intervals, one for each of the 256
  // values assigned below. Changing the first to -1 keeps them ascending.
  for (int32_t i = 0; i < 255; ++i) s->boundary_table_.push_back(i);
  s->stepwise_values_.assign(256, 0);
  return s;
}
std::shared_ptr<Inst> Softmax() {
  auto s = MakeInst<SoftmaxOutputInst>("s", Tensors{F("in")}, Tensors{F("out")});
  // Without a table a softmax is unequal even to its own clone, so each softmax row would already
  // fail its first check. SoftmaxWithoutTableIsNeverEqual covers that state.
  s->softmax_lut_ = lut::LutAttrV31ForInt8::Create();
  return s;
}

// A pair of one class: b is a clone of a (so every member agrees) with one change applied.
struct PairCase {
  // Printed when a check fails. The rows run in one loop, so this text is what tells them apart.
  const char* name;
  // Called afresh for each row, so a change made by one row cannot reach another.
  std::function<std::shared_ptr<Inst>()> make;
  // Takes the base class, which lets rows of different classes sit in one list; Change does the
  // cast down.
  std::function<void(Inst&)> change;
  // The expected answer in both directions. It is true for members that equality leaves out and
  // for a float that changes only from +0 to -0.
  bool equal;
};

// Wraps a change to one class as a change to any Inst. The cast is to a reference, so a row that
// pairs a maker with the wrong class throws std::bad_cast instead of writing to a foreign object.
// The function is captured by value because the rows outlive the expression that builds them.
template <typename Class>
std::function<void(Inst&)> Change(std::function<void(Class&)> f) {
  return [f](Inst& inst) { f(dynamic_cast<Class&>(inst)); };
}

// A requantisation record with one output shift.
template <typename Class>
std::function<void(Inst&)> Requantise(int8_t shift) {
  // Class may also be a base of the instruction's real class, since the cast in Change works for
  // either. RequantisationRecords uses this to serve two classes through SQuantiInst.
  return Change<Class>([shift](Class& i) {
    kernel::SQuantiParam p;
    p.output_right_shift = {shift};
    // A new record is allocated on each call, so two instructions treated this way hold equal
    // contents at different addresses. In the table only b is treated, so those rows test a record
    // against none and the shift itself does not decide the result.
    i.sq_param = std::make_shared<kernel::SQuantiParam>(p);
  });
}

// Built once, on the first call, and handed out by reference. A new member of an operation class
// needs a row here: false if IsEqual compares it, true if it is left out on purpose, so that a
// later change to either choice shows up as a failure.
const std::vector<PairCase>& PairCases() {
  static const std::vector<PairCase> cases = {
      // Windows and reductions.
      {"conv3d kernel d", Plain<Conv3dInst>, Change<Conv3dInst>([](auto& i) { i.kernel_d_ = 3; }), false},
      {"conv3d pad h", Plain<Conv3dInst>, Change<Conv3dInst>([](auto& i) { i.pad_h_ = 1; }), false},
      {"conv3d stride w", Plain<Conv3dInst>, Change<Conv3dInst>([](auto& i) { i.stride_w_ = 2; }), false},
      {"conv3d dilation d", Plain<Conv3dInst>, Change<Conv3dInst>([](auto& i) { i.dilation_d_ = 2; }), false},
      {"conv3d depth factor", Plain<Conv3dInst>, Change<Conv3dInst>([](auto& i) { i.depth_factor_ = 2; }), false},
      {"conv3d option", Plain<Conv3dInst>, Change<Conv3dInst>([](auto& i) { i.conv3d_option_ = 1; }), false},
      {"conv3d flag a", Plain<Conv3dInst>, Change<Conv3dInst>([](auto& i) { i.conv3d_flag_a_ = true; }), false},
      {"conv3d flag b", Plain<Conv3dInst>, Change<Conv3dInst>([](auto& i) { i.conv3d_flag_b_ = true; }), false},
      {"conv3d params ignored", Plain<Conv3dInst>, Change<Conv3dInst>([](auto& i) { i.conv3d_params_[2] = 9; }), true},
      {"conv3d map ignored", Plain<Conv3dInst>, Change<Conv3dInst>([](auto& i) {
         // Adds an entry to the map of b alone. The pair must stay equal although the two maps now
         // differ in size.
         i.conv3d_map_[{1, 2}] = 3;
       }),
       true},
      {"conv3d quantisation", Plain<Conv3dInst>, Requantise<Conv3dInst>(2), false},
      {"pooling kernel", Pool, Change<PoolingInst>([](auto& i) {
         // Pool starts from a 2 x 2 kernel, so both extents differ here.
         i.kernel = {3, 3};
       }),
       false},
      {"pooling padding", Pool, Change<PoolingInst>([](auto& i) {
         // Only one of the two components leaves 0, so a comparison that looked at the other
         // component alone would miss it.
         i.padding = {1, 0};
       }),
       false},
      {"pooling stride", Pool, Change<PoolingInst>([](auto& i) {
         // Pool starts from a stride of 2 x 2.
         i.stride = {1, 1};
       }),
       false},
      {"pooling mode", Pool, Change<PoolingInst>([](auto& i) { i.pooling_mode_ = 1; }), false},
      {"pooling option a", Pool, Change<PoolingInst>([](auto& i) { i.pooling_option_a_ = 1; }), false},
      {"pooling avg shift", Pool, Change<PoolingInst>([](auto& i) { i.avg_shift_ = 3; }), false},
      {"pooling option b", Pool, Change<PoolingInst>([](auto& i) { i.pooling_option_b_ = 3; }), false},
      {"pooling multiplier", Pool, Change<PoolingInst>([](auto& i) { i.avg_multiplier_ = 3; }), false},
      {"pooling flag a", Pool, Change<PoolingInst>([](auto& i) { i.pooling_flag_a_ = true; }), false},
      {"pooling ceil mode", Pool, Change<PoolingInst>([](auto& i) { i.ceil_mode_ = true; }), false},
      {"pooling flag b ignored", Pool, Change<PoolingInst>([](auto& i) { i.pooling_flag_b_ = true; }), true},
      {"pooling flag c ignored", Pool, Change<PoolingInst>([](auto& i) { i.pooling_flag_c_ = true; }), true},
      {"pooling quantisation", Pool, Requantise<PoolingInst>(1), false},
      {"mean axis", Mean, Change<MeanInst>([](auto& i) { i.axis_ = 2; }), false},
      {"mean dim index", Mean, Change<MeanInst>([](auto& i) { i.dim_index_ = 1; }), false},
      {"mean quantisation", Mean, Requantise<MeanInst>(1), false},
      // Matrices.
      {"gemm alpha", Gemm, Change<GemmInst>([](auto& i) { i.alpha_ = 2; }), false},
      {"gemm beta", Gemm, Change<GemmInst>([](auto& i) { i.beta_ = 1; }), false},
      {"gemm transpose a", Gemm, Change<GemmInst>([](auto& i) { i.transpose_a_ = true; }), false},
      {"gemm transpose b", Gemm, Change<GemmInst>([](auto& i) { i.transpose_b_ = false; }), false},
      {"gemm m", Gemm, Change<GemmInst>([](auto& i) { i.gemm_m_ = 5; }), false},
      {"gemm n", Gemm, Change<GemmInst>([](auto& i) { i.gemm_n_ = 5; }), false},
      {"gemm k", Gemm, Change<GemmInst>([](auto& i) { i.gemm_k_ = 5; }), false},
      {"gemm flag ignored", Gemm, Change<GemmInst>([](auto& i) { i.gemm_flag_ = false; }), true},
      {"gemm quantisation", Gemm, Requantise<GemmInst>(3), false},
      {"matmul sumin", Plain<MatrixMultiplyInst>, Change<MatrixMultiplyInst>([](auto& i) { i.has_sumin_ = true; }),
       false},
      {"matmul rounding ignored", Plain<MatrixMultiplyInst>,
       Change<MatrixMultiplyInst>([](auto& i) { i.enable_rounding_ = true; }), true},
      {"matmul quantisation", Plain<MatrixMultiplyInst>, Requantise<MatrixMultiplyInst>(1), false},
      // Tables and activations.
      {"layer norm param", Plain<LayerNormInst>, Change<LayerNormInst>([](auto& i) { i.layer_norm_param_ = 1; }),
       false},
      {"layer norm gamma", Plain<LayerNormInst>, Change<LayerNormInst>([](auto& i) { i.gamma_values_ = {1}; }), false},
      {"layer norm beta", Plain<LayerNormInst>, Change<LayerNormInst>([](auto& i) { i.beta_values_ = {0}; }), false},
      {"layer norm gamma shifts", Plain<LayerNormInst>, Change<LayerNormInst>([](auto& i) { i.gamma_shifts_ = {1}; }),
       false},
      {"layer norm beta shifts", Plain<LayerNormInst>, Change<LayerNormInst>([](auto& i) { i.beta_shifts_ = {1}; }),
       false},
      {"layer norm quantisation", Plain<LayerNormInst>, Requantise<LayerNormInst>(1), false},
      {"softmax preserve shape", Softmax, Change<SoftmaxOutputInst>([](auto& i) { i.preserve_shape_ = true; }), false},
      {"softmax max only", Softmax, Change<SoftmaxOutputInst>([](auto& i) { i.max_value_only_ = 1; }), false},
      {"softmax exp table", Softmax, Change<SoftmaxOutputInst>([](auto& i) {
         // Replaces the whole table in b, so the pair differs by this vector while the attached
         // lookup table still agrees.
         i.exp_table_ = {1, 2};
       }),
       false},
      {"softmax exp shift", Softmax, Change<SoftmaxOutputInst>([](auto& i) { i.exp_shift_ = 1; }), false},
      {"softmax param d", Softmax, Change<SoftmaxOutputInst>([](auto& i) { i.softmax_param_d_ = 1; }), false},
      {"softmax exp table type", Softmax, Change<SoftmaxOutputInst>([](auto& i) { i.exp_table_type_ = 7; }), false},
      {"softmax exp sum offset", Softmax, Change<SoftmaxOutputInst>([](auto& i) { i.exp_sum_offset_ = 1; }), false},
      {"softmax exp value offset", Softmax, Change<SoftmaxOutputInst>([](auto& i) { i.exp_value_offset_ = 1; }), false},
      {"softmax table kind", Softmax,
       Change<SoftmaxOutputInst>([](auto& i) { i.softmax_lut_ = lut::LutAttrV31ForInt16::Create(); }), false},
      {"softmax flag a ignored", Softmax, Change<SoftmaxOutputInst>([](auto& i) { i.softmax_flag_a_ = 1; }), true},
      {"softmax param a ignored", Softmax, Change<SoftmaxOutputInst>([](auto& i) { i.softmax_param_a_ = 1; }), true},
      {"softmax quantisation", Softmax, Requantise<SoftmaxOutputInst>(1), false},
      {"div sum max only", Plain<SoftmaxDivSumInst>,
       Change<SoftmaxDivSumInst>([](auto& i) { i.max_value_only_ = true; }), false},
      {"stepwise boundaries", Stepwise, Change<StepwiseFitInst>([](auto& i) { i.boundary_table_[0] = -1; }), false},
      {"stepwise values", Stepwise, Change<StepwiseFitInst>([](auto& i) { i.stepwise_values_[255] = 1; }), false},
      {"stepwise mode", Stepwise, Change<StepwiseFitInst>([](auto& i) { i.fit_mode_ = 1; }), false},
      {"relu max", Plain<ReluX>, Change<ReluX>([](auto& i) { i.relu_max_ = 6; }), false},
      {"clamp min", Plain<ClampInst>, Change<ClampInst>([](auto& i) { i.clamp_min_ = -1; }), false},
      {"clamp max", Plain<ClampInst>, Change<ClampInst>([](auto& i) { i.clamp_max_ = 1; }), false},
      {"scale relu values", Plain<ScaleRelu>, Change<ScaleRelu>([](auto& i) { i.scale_values_ = {1}; }), false},
      {"scale relu shifts", Plain<ScaleRelu>, Change<ScaleRelu>([](auto& i) { i.scale_shifts_ = {1}; }), false},
      {"scale relu name", Plain<ScaleRelu>, Change<ScaleRelu>([](auto& i) { i.scale_name_ = "s"; }), false},
      {"scale relu shift name", Plain<ScaleRelu>, Change<ScaleRelu>([](auto& i) { i.scale_shift_name_ = "s"; }), false},
      {"scale relu hashed vector ignored", Plain<ScaleRelu>, Change<ScaleRelu>([](auto& i) { i.relu_values_a_ = {1}; }),
       true},
      {"rescale flag ignored", Plain<RescaleInst>, Change<RescaleInst>([](auto& i) { i.rescale_flag_ = true; }), true},
      {"rescale quantisation", Plain<RescaleInst>, Requantise<RescaleInst>(1), false},
      {"min max mode", Plain<MinMaxInst>, Change<MinMaxInst>([](auto& i) { i.min_max_mode_ = 1; }), false},
      // Movement and rearrangement.
      {"reorder mode", Reorder, Change<ReorderInst>([](auto& i) { i.reorder_mode = 1; }), false},
      {"reshape mode", Reshape, Change<ReshapeInst>([](auto& i) { i.reshape_mode_ = 1; }), false},
      {"reshape factor h", Reshape, Change<ReshapeInst>([](auto& i) { i.factor_h_ = 4; }), false},
      {"reshape factor w", Reshape, Change<ReshapeInst>([](auto& i) { i.factor_w_ = 4; }), false},
      {"reshape shape", Reshape, Change<ReshapeInst>([](auto& i) {
         i.reshape_shape_ = {1, 2, 3, 4};
       }),
       false},
      {"reshape ddr layer", Reshape, Change<ReshapeInst>([](auto& i) { i.is_ddr_layer_ = true; }), false},
      {"transpose perm vector", Transpose, Change<TransposeInst>([](auto& i) {
         // This vector decides equality, whereas the next row puts the same order 0, 2, 1, 3 into
         // perm_ and expects no effect. Code that alters a transpose must therefore set
         // perm_vector_ for the two to be told apart.
         i.perm_vector_ = {0, 2, 1, 3};
       }),
       false},
      {"transpose perm ignored", Transpose, Change<TransposeInst>([](auto& i) {
         // The same order as in the row above, stored in the member that equality does not read.
         i.perm_ = {0, 2, 1, 3};
       }),
       true},
      {"transpose buffer ignored", Transpose, Change<TransposeInst>([](auto& i) { i.buffer_mode_ = 1; }), true},
      {"pad mode", Pad, Change<PadInst>([](auto& i) { i.pad_mode_ = 1; }), false},
      {"pad value", Pad, Change<PadInst>([](auto& i) { i.pad_value_ = 1; }), false},
      {"pad before", Pad, Change<PadInst>([](auto& i) {
         // The amounts before and after are separate members with a row each, so dropping either
         // comparison fails exactly one row.
         i.pad_before_ = {0, 1};
       }),
       false},
      {"pad after", Pad, Change<PadInst>([](auto& i) {
         i.pad_after_ = {0, 1};
       }),
       false},
      {"slice begin", Slice, Change<SliceFillInst>([](auto& i) { i.begin_.h = 1; }), false},
      {"slice end", Slice, Change<SliceFillInst>([](auto& i) { i.end_.w = 1; }), false},
      {"slice step", Slice, Change<SliceFillInst>([](auto& i) { i.step_.c = 2; }), false},
      {"slice output begin", Slice, Change<SliceFillInst>([](auto& i) { i.output_begin_.h = 1; }), false},
      {"slice output end", Slice, Change<SliceFillInst>([](auto& i) { i.output_end_.h = 1; }), false},
      {"slice output step", Slice, Change<SliceFillInst>([](auto& i) { i.output_step_.n = 2; }), false},
      {"slice work mode", Slice, Change<SliceFillInst>([](auto& i) { i.work_mode_ = 2; }), false},
      {"slice vectors ignored", Slice, Change<SliceFillInst>([](auto& i) { i.slice_vectors_[0] = {1}; }), true},
      {"set constant mode", Plain<SetConstantInst>, Change<SetConstantInst>([](auto& i) { i.constant_mode_ = 1; }),
       false},
      {"set constant value", Plain<SetConstantInst>, Change<SetConstantInst>([](auto& i) { i.constant_value_ = 1; }),
       false},
      {"shuffle axis", Shuffle, Change<ShuffleInst>([](auto& i) { i.axis_ = 1; }), false},
      {"shuffle index", Shuffle, Change<ShuffleInst>([](auto& i) {
         i.shuffle_index_ = {1, 0};
       }),
       false},
      {"shuffle ranges", Shuffle, Change<ShuffleInst>([](auto& i) {
         // A list of pairs: one range with the bounds 0 and 3.
         i.channel_ranges_ = {{0, 3}};
       }),
       false},
      {"shuffle flag ignored", Shuffle, Change<ShuffleInst>([](auto& i) { i.shuffle_flag_ = false; }), true},
      {"batch to space h", Plain<BatchToSpaceInst>, Change<BatchToSpaceInst>([](auto& i) { i.block_h_ = 3; }), false},
      {"batch to space w", Plain<BatchToSpaceInst>, Change<BatchToSpaceInst>([](auto& i) { i.block_w_ = 3; }), false},
      {"space to batch h", Plain<SpaceToBatchInst>, Change<SpaceToBatchInst>([](auto& i) { i.block_h_ = 3; }), false},
      {"space to batch w", Plain<SpaceToBatchInst>, Change<SpaceToBatchInst>([](auto& i) { i.block_w_ = 3; }), false},
      {"crop offsets", Plain<CropInst>, Change<CropInst>([](auto& i) {
         // A single offset that is not zero is enough to make two crops differ.
         i.crop_params_ = {0, 1, 0, 0};
       }),
       false},
      {"gather elements axis", Plain<GatherElementsInst>, Change<GatherElementsInst>([](auto& i) { i.axis_ = 1; }),
       false},
      {"gather values a", Plain<GatherInst>, Change<GatherInst>([](auto& i) { i.gather_values_a_ = {1.0f}; }), false},
      {"gather values b", Plain<GatherInst>, Change<GatherInst>([](auto& i) { i.gather_values_b_ = {1.0f}; }), false},
      {"gather param a", Plain<GatherInst>, Change<GatherInst>([](auto& i) { i.gather_param_a_ = 1; }), false},
      {"gather param b", Plain<GatherInst>, Change<GatherInst>([](auto& i) { i.gather_param_b_ = 1; }), false},
      {"gather list c ignored", Plain<GatherInst>, Change<GatherInst>([](auto& i) { i.gather_list_c_ = {1}; }), true},
      {"onnx gather indices", Plain<OnnxGatherInst>, Change<OnnxGatherInst>([](auto& i) { i.indices_ = {1}; }), false},
      {"onnx gather shape", Plain<OnnxGatherInst>, Change<OnnxGatherInst>([](auto& i) { i.gather_shape_ = {1}; }),
       false},
      {"onnx gather axis", Plain<OnnxGatherInst>, Change<OnnxGatherInst>([](auto& i) { i.axis_ = 1; }), false},
      {"onnx gather param a", Plain<OnnxGatherInst>, Change<OnnxGatherInst>([](auto& i) { i.gather_param_a_ = 1; }),
       false},
      {"onnx gather param b", Plain<OnnxGatherInst>, Change<OnnxGatherInst>([](auto& i) { i.gather_param_b_ = 1; }),
       false},
      {"roll shifts", Roll, Change<RollInst>([](auto& i) { i.shifts_ = {2}; }), false},
      {"roll axes", Roll, Change<RollInst>([](auto& i) { i.axes_ = {1}; }), false},
      {"top k axis", Plain<TopKInst>, Change<TopKInst>([](auto& i) { i.axis_ = 1; }), false},
      {"top k largest", Plain<TopKInst>, Change<TopKInst>([](auto& i) { i.largest_ = true; }), false},
      {"top k k", Plain<TopKInst>, Change<TopKInst>([](auto& i) { i.k_ = 5; }), false},
      {"top k sorted", Plain<TopKInst>, Change<TopKInst>([](auto& i) { i.sorted_ = true; }), false},
      {"top k flag", Plain<TopKInst>, Change<TopKInst>([](auto& i) { i.topk_flag_ = true; }), false},
      // Resampling.
      {"warping mode", Warp, Change<WarpingInst>([](auto& i) { i.warping_mode_ = 1; }), false},
      {"warping pad", Warp, Change<WarpingInst>([](auto& i) { i.pad_w_ = -1; }), false},
      {"warping stride", Warp, Change<WarpingInst>([](auto& i) { i.stride_h_ = 2; }), false},
      {"warping kernel", Warp, Change<WarpingInst>([](auto& i) { i.kernel_w_ = 2; }), false},
      {"warping param c", Warp, Change<WarpingInst>([](auto& i) { i.warping_param_c_ = 2; }), false},
      {"warping yx", Warp, Change<WarpingInst>([](auto& i) { i.map_order_yx_ = true; }), false},
      {"warping output uint8", Warp, Change<WarpingInst>([](auto& i) { i.is_output_uint8_ = true; }), false},
      {"warping flag", Warp, Change<WarpingInst>([](auto& i) { i.warping_flag_ = 0; }), false},
      {"warping param e", Warp, Change<WarpingInst>([](auto& i) { i.warping_param_e_ = 2; }), false},
      {"warping cache ignored", Warp, Change<WarpingInst>([](auto& i) {
         // Equality does not read the cached values, so a warp whose cache has been filled still
         // equals one whose cache has not.
         i.warping_cache_ = {1, 1, 1, 1};
       }),
       true},
      {"resize ratio", Resize, Change<RoiResizeInst>([](auto& i) { i.ratio_w_ = 0.5f; }), false},
      {"resize align mode", Resize, Change<RoiResizeInst>([](auto& i) { i.align_mode_ = 1; }), false},
      {"resize coord", Resize, Change<RoiResizeInst>([](auto& i) {
         // This member and the step below are changed in one component only, and in separate rows,
         // so neither can hide a missing comparison of the other.
         i.resizing_roi_coord_with_decimal_ = {1, 0};
       }),
       false},
      {"resize step", Resize, Change<RoiResizeInst>([](auto& i) {
         i.step_with_decimal_ = {1, 0};
       }),
       false},
      {"resize calibrate", Resize, Change<RoiResizeInst>([](auto& i) { i.calibrate_step_block_size_ = 4; }), false},
      {"resize weight bits", Resize, Change<RoiResizeInst>([](auto& i) {
         i.interpolation_weight_bit_num_ = {8, 10};
       }),
       false},
      {"resize padding uv", Resize, Change<RoiResizeInst>([](auto& i) { i.padding_value_uv_ = 128; }), false},
      {"resize output uint8", Resize, Change<RoiResizeInst>([](auto& i) { i.is_output_uint8_ = true; }), false},
      {"align area index", Align, Change<RoiAlignInst>([](auto& i) { i.attr_.area_index = 1; }), false},
      {"align augmentation param", Align,
       Change<RoiAlignInst>([](auto& i) { i.attr_.box_augmentation_params[4] = 0.5f; }), false},
      {"align augmentation param -0", Align,
       Change<RoiAlignInst>([](auto& i) { i.attr_.box_augmentation_params[0] = -0.0f; }), true},
      {"align stride list", Align, Change<RoiAlignInst>([](auto& i) { i.attr_.feature_stride_w[3] = 8; }), false},
      {"align output shape", Align, Change<RoiAlignInst>([](auto& i) {
         // Part of the attribute record that RoiAlignInst holds, so equality has to go into the
         // record member by member, as the -0 row above also shows.
         i.attr_.output_shape = {7, 7};
       }),
       false},
      {"align flags", Align, Change<RoiAlignInst>([](auto& i) { i.attr_.roi_flags = RoiAlignAttr::kAligned; }), false},
      {"align box scale", Align, Change<RoiAlignInst>([](auto& i) { i.attr_.box_scale_params[3] = 2.0f; }), false},
      // Post-process.
      {"rcnn mean", Rcnn, Change<RCNNPostProcessInst>([](auto& i) { i.bbox_delta_mean_[1] = 0.1f; }), false},
      {"rcnn std", Rcnn, Change<RCNNPostProcessInst>([](auto& i) { i.bbox_delta_std_[3] = 0.2f; }), false},
      {"rcnn nms -0", Rcnn, Change<RCNNPostProcessInst>([](auto& i) { i.nms_threshold_ = -0.0f; }), true},
      {"rcnn score", Rcnn, Change<RCNNPostProcessInst>([](auto& i) { i.score_threshold_ = 0.5f; }), false},
      {"rcnn classes", Rcnn, Change<RCNNPostProcessInst>([](auto& i) { i.num_classes_ = 3; }), false},
      {"rcnn agnostic", Rcnn, Change<RCNNPostProcessInst>([](auto& i) { i.class_agnostic_ = 1; }), false},
      {"rcnn reserved", Rcnn, Change<RCNNPostProcessInst>([](auto& i) { i.rcnn_reserved_[1] = 1; }), false},
      {"heat map fold", Plain<HeatMapPostProcessInst>,
       Change<HeatMapPostProcessInst>([](auto& i) { i.fold_factor_ = 2; }), false},
  };
  return cases;
}

// Each row is a clone with one change, so an unequal result can only come from the member that the
// row names.
TEST(ClassEqualityTest, OnePairPerMember) {
  for (const PairCase& c : PairCases()) {
    auto a = c.make();
    auto b = a->Clone();
    // Checked before the change, because a clone that lost a member would make the rows that
    // expect false pass for the wrong reason. EXPECT rather than ASSERT lets the remaining rows
    // run after a failure.
    EXPECT_TRUE(a->IsEqual(*b)) << c.name << ": an unchanged clone";
    c.change(*b);
    EXPECT_EQ(a->IsEqual(*b), c.equal) << c.name;
    // IsEqual is dispatched on its left side, so the reverse call catches a comparison that gives
    // another answer when the operands are swapped.
    EXPECT_EQ(b->IsEqual(*a), c.equal) << c.name << " (the other way)";
  }
}

TEST(ClassEqualityTest, FloatsAndNaNs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto a = Rcnn();
  auto b = a->Clone();
  // Both sides get the very same NaN, so a comparison by bits would call them equal and only one
  // by value calls them different.
  dynamic_cast<RCNNPostProcessInst&>(*a).nms_threshold_ = nan;
  dynamic_cast<RCNNPostProcessInst&>(*b).nms_threshold_ = nan;
  EXPECT_FALSE(a->IsEqual(*b)) << "a NaN equals nothing, not even a NaN";
  // The resize ratios compare by plain equality: -0 equals +0, a NaN nothing.
  auto r = Resize();
  auto s = r->Clone();
  // Only s is changed. The check below holds because r still has the ratio from Resize, which must
  // be zero for -0 to equal it.
  dynamic_cast<RoiResizeInst&>(*s).ratio_h_ = -0.0f;
  EXPECT_TRUE(r->IsEqual(*s));
  dynamic_cast<RoiResizeInst&>(*r).ratio_h_ = nan;
  dynamic_cast<RoiResizeInst&>(*s).ratio_h_ = nan;
  EXPECT_FALSE(r->IsEqual(*s));
  // Floats in vectors compare by their bits: -0 and +0 differ there.
  auto g = Plain<GatherInst>();
  auto h = g->Clone();
  // The vectors have the same length and their single elements differ only in the sign bit,
  // 0x00000000 against 0x80000000. By value they would be equal, so the expected inequality pins
  // the comparison by bits.
  dynamic_cast<GatherInst&>(*g).gather_values_a_ = {0.0f};
  dynamic_cast<GatherInst&>(*h).gather_values_a_ = {-0.0f};
  EXPECT_FALSE(g->IsEqual(*h));
}

TEST(ClassEqualityTest, RequantisationRecords) {
  // Both absent is equal; one absent is not; equal contents in two records are equal.
  for (auto make : {Gemm, Plain<RescaleInst>}) {
    // Runs for a Gemm and for a plain rescale, so the rule for absent records is checked on two
    // classes.
    auto a = make();
    auto b = a->Clone();
    EXPECT_TRUE(a->IsEqual(*b));
    // Gives b a record while a still has none.
    Requantise<SQuantiInst>(1)(*b);
    EXPECT_FALSE(a->IsEqual(*b));
    // The absent record is now on the other side of the call, so a comparison that tested only its
    // own pointer for null would fail here.
    EXPECT_FALSE(b->IsEqual(*a));
    // This call allocates a second record with the same shift of 1. The result turns equal again
    // only if contents, not pointers, are compared.
    Requantise<SQuantiInst>(1)(*a);
    EXPECT_TRUE(a->IsEqual(*b));
  }
}

TEST(ClassEqualityTest, SoftmaxWithoutTableIsNeverEqual) {
  auto a = MakeInst<SoftmaxOutputInst>("s", Tensors{F("in")}, Tensors{F("out")});
  // The clone agrees in each member and is still unequal, so code that looks for duplicate
  // instructions cannot merge softmaxes that have no table yet.
  EXPECT_FALSE(a->IsEqual(*a->Clone()));
  // Each call of Softmax creates its own table object, so this also shows that tables are not
  // compared by address.
  EXPECT_TRUE(Softmax()->IsEqual(*Softmax())) << "two tables of one kind with equal contents";
}

TEST(ClassEqualityTest, KindTests) {
  // Two plain scatters are equal, which shows that the inequalities that follow come from the
  // kind.
  auto scatter = Plain<ScatterInst>();
  EXPECT_TRUE(scatter->IsEqual(*Plain<ScatterInst>()));
  EXPECT_FALSE(scatter->IsEqual(*Roll()));
  // The reverse call runs the IsEqual of the roll, a different override, so both classes must
  // reject a foreign kind.
  EXPECT_FALSE(Roll()->IsEqual(*scatter));
  // Every call of make builds a new instruction, so equality is tested between separate objects
  // and not between an object and itself.
  for (auto make : {Plain<QuantiFlattenInst>, Plain<ResizeInputInst>, Plain<CropInst>, Plain<TopKInst>}) {
    EXPECT_TRUE(make()->IsEqual(*make()));
    EXPECT_FALSE(make()->IsEqual(*scatter));
  }
  // An Inst of another class that reports the same kind is not taken for this class.
  testing::FakeInst fake(TOP_K, "fake", {}, {});
  // The kind alone would match, since the fake reports TOP_K. IsEqual must also check the real
  // class before it reads members such as the axis or k, which the fake does not have.
  EXPECT_FALSE(Plain<TopKInst>()->IsEqual(fake));
}

// The list is taken by value and moved on, so callers can pass a braced list. The mode defaults to
// 0, and one check passes 3 to show that it has no influence.
std::shared_ptr<BundleInst> Bundle(std::vector<std::shared_ptr<Inst>> insts, int32_t mode = 0) {
  return MakeInst<BundleInst>("b", std::move(insts), mode);
}

// Bundles are equal when they hold the same number of instructions and these are equal pair by
// pair, in order.
TEST(ClassEqualityTest, Bundles) {
  // Builds a new instruction on each call, so equal bundles never share inner objects and the
  // comparison has to look inside them.
  auto relu6 = [] {
    auto r = MakeInst<ReluX>("r", Tensors{F("in")}, Tensors{F("out")});
    // Must differ from the default limit, because the check against a plain ReluX below expects
    // the bundles to be unequal.
    r->relu_max_ = 6;
    return r;
  };
  EXPECT_TRUE(Bundle({relu6(), Roll()})->IsEqual(*Bundle({relu6(), Roll()}, 3))) << "the mode is not compared";
  EXPECT_FALSE(Bundle({relu6(), Roll()})->IsEqual(*Bundle({relu6()}))) << "other size";
  // The shorter bundle is on the left here and on the right in the line above. Sizes have to be
  // compared before the elements, or one of the two orders would index past the end of the shorter
  // list.
  EXPECT_FALSE(Bundle({relu6()})->IsEqual(*Bundle({relu6(), Roll()}))) << "other size";
  // The same two instructions in another order are unequal, since elements are matched by position
  // and not searched for.
  EXPECT_FALSE(Bundle({relu6(), Roll()})->IsEqual(*Bundle({Roll(), relu6()}))) << "other kinds in order";
  EXPECT_FALSE(Bundle({relu6()})->IsEqual(*Bundle({Plain<ReluX>()}))) << "an inner difference";
  // With no elements to compare, equal sizes are enough.
  EXPECT_TRUE(Bundle({})->IsEqual(*Bundle({})));
  // An empty bundle has no contents that could differ, so only the test of the kind keeps it apart
  // from another instruction.
  EXPECT_FALSE(Bundle({})->IsEqual(*Plain<NopInst>()));
}

// googletest runs suites whose names end in DeathTest before the others, which is why this case
// has a suite of its own.
TEST(ClassEqualityDeathTest, NestedBundleIsAnInternalError) {
  auto outer = Bundle({Roll()});
  auto other = Bundle({Roll()});
  // Only the right-hand bundle is nested; outer still holds a plain roll. The comparison therefore
  // has to look at the inner instructions of both sides, and do so before the differing kinds
  // could give a simple false.
  other->inner_insts[0] = Bundle({Roll()});  // the constructor refuses it; a pass could still build one
  // The call runs in a child process, so the abort does not end the test program. The expected
  // text is a regular expression that is searched for in the error output.
  EXPECT_DEATH(outer->IsEqual(*other), "internal error: not support nested bundle inst now.");
}

}  // namespace
}  // namespace qxdk
