// Compiler::BuildCpuSegments: the argument words of every CPU segment, the fixed record of its
// operator's parameters that the runtime's CPU operators read by position.
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/detection_insts.h"
#include "inst/lut_insts.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// Flattens the parameters of each CPU segment into 32-bit words. BuildCpuSegments walks the
// segments, and FillSegmentArgs picks a writer function by cpu_operator, checks the instruction's
// class and lets the function append fields to segment.args through an ArgWriter. The words carry
// no names or tags, so the order of the append calls is the format: moving or inserting one shifts
// every later word of that record. Words are added after whatever args already holds; nothing
// clears it first. Bad input ends in an internal error, while an operator number without a case
// adds no words.
constexpr int kCpuArgsFilled = 33;

// The gather record is exactly this many float words, five of them before the three lists.
constexpr size_t kGatherWords = 30;
// The 8 are the five leading words plus one count word for each of the three lists, which leaves
// 22 for the entries themselves.
constexpr size_t kGatherListEntries = kGatherWords - 8;

// Appends the words of one record.
class ArgWriter {
 public:
  // The writer keeps a reference and owns nothing, so the vector must outlive it. Some functions
  // put a second writer on a local vector to pad a part before it goes into the record.
  explicit ArgWriter(std::vector<uint32_t>& words) : words_(words) {}

  void Word(uint32_t value) { words_.push_back(value); }
  void Signed(int32_t value) { words_.push_back(static_cast<uint32_t>(value)); }
  // Keeps the bit pattern instead of converting the number: 1.0f becomes 0x3F800000, not 1.
  void Float(float value) { words_.push_back(std::bit_cast<uint32_t>(value)); }
  // Bytes filled in increasing address order, padded with zero bytes to a whole word.
  template <typename Byte>
  void Bytes(const std::vector<Byte>& bytes) {
    static_assert(sizeof(Byte) == 1);
    const size_t first = words_.size();
    // Bytes start on a new word and the count is rounded up: 5 bytes take (5 + 3) / 4 = 2 words.
    // The new words must be zero because the loop only ORs into them.
    words_.resize(first + (bytes.size() + 3) / 4, 0);
    for (size_t k = 0; k < bytes.size(); ++k) {
      // The first byte goes to the low end of the word, so 1, 2, 3, 4 give 0x04030201. The cast to
      // uint8_t stops a negative int8_t from being sign-extended over the neighbouring bytes.
      words_[first + k / 4] |= uint32_t{static_cast<uint8_t>(bytes[k])} << (8 * (k % 4));
    }
  }
  template <typename Layout>
  void Record(const Layout& record) {
    // The struct's memory layout becomes the word order, so reordering its fields changes the
    // record. A size that is not a multiple of 4 would lose its tail in the division below.
    static_assert(sizeof(Layout) % 4 == 0);
    const size_t first = words_.size();
    words_.resize(first + sizeof(Layout) / 4);
    std::memcpy(words_.data() + first, &record, sizeof(Layout));
  }
  template <typename Value>
  void CountedList(const std::vector<Value>& values) {
    // The count goes first so that a reader can find the end of the list: {7, 9} becomes 2, 7, 9,
    // and an empty list is a single 0.
    Word(static_cast<uint32_t>(values.size()));
    for (const Value& v : values) Signed(static_cast<int32_t>(v));
  }

 private:
  std::vector<uint32_t>& words_;
};

// The class of the table; a failed view is an internal error with an empty message, and so is a
// type other than `type` when one is given.
template <typename Class>
const Class& ViewAs(const Inst& inst, int32_t type = -1) {
  const auto* view = dynamic_cast<const Class*>(&inst);
  if (view == nullptr) QXDK_INTERNAL_ERROR();
  // The cast also accepts classes derived from Class, so the exact type needs its own test. The
  // default of -1 leaves that test out.
  if (type >= 0 && inst.GetType() != type) QXDK_INTERNAL_ERROR();
  return *view;
}

const Inst& OnlyInst(const CodegenState& segment, const char* message = "") {
  if (segment.insts.size() != 1) QXDK_INTERNAL_ERROR(message);
  return *segment.insts.front();
}

// Unlike OnlyInst, this accepts further instructions in the segment; their parameters do not reach
// the words. An empty segment makes at() throw.
const Inst& FirstInst(const CodegenState& segment) { return *segment.insts.at(0); }

void SoftmaxOutputArgs(const SoftmaxOutputInst& inst, ArgWriter& out) {
  const size_t entries = inst.exp_table_.size();
  if (entries % 4 != 0) QXDK_INTERNAL_ERROR("softmax exp table of ", entries, " entries is not a multiple of 4");
  out.Word(inst.preserve_shape_ ? 1 : 0);
  out.Word(inst.max_value_only_);
  // Four times the entry count, although the table below takes one byte per entry: 256 entries
  // give 1024 here and 64 words of table.
  out.Word(static_cast<uint32_t>(4 * entries));
  out.Signed(inst.exp_shift_);
  std::vector<uint8_t> low_bytes;
  low_bytes.reserve(entries);
  // Only the low 8 bits of an entry are kept: 255 stays 255, and -1 becomes 255 too.
  for (int32_t entry : inst.exp_table_) low_bytes.push_back(static_cast<uint8_t>(entry));
  out.Bytes(low_bytes);
  out.Signed(inst.softmax_param_b_);
  out.Signed(inst.softmax_param_c_);
}

void DppResultArgs(const PostProcessDppResult& inst, ArgWriter& out) {
  // The table has no count word, so its length must be fixed for the two parameters after it to
  // stay at words 7 and 8.
  if (inst.result_table.size() != 6) QXDK_INTERNAL_ERROR();
  out.Signed(inst.leading_param);
  for (int32_t entry : inst.result_table) out.Signed(entry);
  out.Signed(inst.second_param);
  out.Signed(inst.third_param);
}

// Collects the fields in one struct, so the word order comes from the layout of
// RcnnPostProcessParams and not from the order of the assignments here.
void RcnnArgs(const RCNNPostProcessInst& inst, ArgWriter& out) {
  RcnnPostProcessParams params;
  params.bbox_delta_mean = inst.bbox_delta_mean_;
  params.bbox_delta_std = inst.bbox_delta_std_;
  params.nms_threshold = inst.nms_threshold_;
  params.score_threshold = inst.score_threshold_;
  params.image_h = inst.image_h_;
  params.image_w = inst.image_w_;
  params.num_classes = inst.num_classes_;
  params.max_box_num = inst.max_box_num_;
  params.nms_output_bbox_num = inst.nms_output_bbox_num_;
  params.image_size_fixed = inst.image_size_fixed_;
  params.class_agnostic = inst.class_agnostic_;
  params.reserved = inst.rcnn_reserved_;
  out.Record(params);
}

void StableSortArgs(const DppStableSortInst& inst, ArgWriter& out) {
  const auto n = static_cast<uint32_t>(inst.param_c);
  // Both lists are read entry by entry up to n: a shorter list would be read past its end.
  if (inst.param_c < 0 || inst.list_a.size() < n || inst.list_b.size() < n) QXDK_INTERNAL_ERROR();
  // This width counts words, not bytes. For n = 3, 2 * n = 6 is rounded up to 8: the six
  // interleaved bytes fill 2 words, 6 zero words follow, and the flag lands at word 3 + 8 = 11.
  const uint32_t width = AlignCeil(2 * n, 4);
  out.Signed(inst.param_a);
  out.Signed(inst.param_b);
  out.Word(n);
  std::vector<int8_t> pairs;
  pairs.reserve(2 * n);
  for (uint32_t i = 0; i < n; ++i) {
    pairs.push_back(inst.list_a[i]);
    pairs.push_back(inst.list_b[i]);
  }
  std::vector<uint32_t> area;
  ArgWriter(area).Bytes(pairs);
  area.resize(width, 0);
  for (uint32_t word : area) out.Word(word);
  out.Word(inst.flag);
}

void CopyFillArgs(const CpuCopyFillInst& inst, const T4<uint32_t>& extent, ArgWriter& out) {
  const T4<int32_t>& source_offset = inst.InputAt(0)->root_offset;
  const T4<int32_t>& target_offset = inst.InputAt(1)->root_offset;
  // Coordinates are made relative to each tensor by taking off its offset in the root: 12 with an
  // offset of 9 is written as 3. Input 0 is the source and input 1 the target.
  for (uint32_t a = 0; a < 4; ++a) out.Signed(inst.src_coord.dim(a) - source_offset.dim(a));
  for (uint32_t a = 0; a < 4; ++a) out.Signed(inst.dst_coord.dim(a) - target_offset.dim(a));
  for (uint32_t a = 0; a < 4; ++a) out.Word(extent.dim(a));
  out.Signed(inst.fill_value);
}

void StepwiseFitArgs(const StepwiseFitInst& inst, ArgWriter& out) {
  if (inst.fit_mode_ != 0) QXDK_INTERNAL_ERROR();
  const size_t boundaries = inst.boundary_table_.size();
  if (boundaries != 0 && boundaries != StepwiseFitInst::kBoundaryCount) {
    QXDK_INTERNAL_ERROR("stepwise fit layer boundary table for cpu op should have 255 elemetns, but ", boundaries);
  }
  if (inst.stepwise_values_.size() != StepwiseFitInst::kValueCount) {
    QXDK_INTERNAL_ERROR("stepwise fit layer output table for cpu op should have 256 elemetns, but ",
                        inst.stepwise_values_.size());
  }
  // A missing boundary table still takes its full space in zeros, so the output values start at
  // the same word in both cases.
  if (boundaries == 0) {
    for (size_t k = 0; k < StepwiseFitInst::kBoundaryCount; ++k) out.Word(0);
  } else {
    for (int32_t entry : inst.boundary_table_) out.Signed(entry);
  }
  out.Bytes(inst.stepwise_values_);
}

void SoftmaxDivSumArgs(const SoftmaxDivSumInst& inst, ArgWriter& out) {
  // The two softmax parameters come from the instruction this one was derived from, while
  // max_value_only_ comes from the instruction itself. Without an origin the instruction stands in
  // for it, so the type check below is reached without following a null pointer.
  const Inst& source = inst.original_inst != nullptr ? *inst.original_inst : static_cast<const Inst&>(inst);
  if (source.GetType() != SOFTMAX_OUTPUT) {
    QXDK_INTERNAL_ERROR("the source layer of SoftmaxDivSumInst should be SoftmaxOutput");
  }
  const auto& softmax = ViewAs<SoftmaxOutputInst>(source);
  out.Word(inst.max_value_only_ ? 1 : 0);
  out.Signed(softmax.softmax_param_b_);
  out.Signed(softmax.softmax_param_c_);
}

const std::vector<int32_t>& Int32Table(const std::shared_ptr<Tensor>& table) {
  // The element type is tested before GetData reads the table as int32_t.
  if (table == nullptr || table->GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  return table->GetData<int32_t>();
}

void DetectionArgs(const DetectionPostProcessInst& inst, ArgWriter& out) {
  // Everything is checked and copied before the first word is written.
  const std::vector<int32_t> exp_table = Int32Table(inst.aux_tensor_b);
  const std::vector<int32_t> anchor_table = Int32Table(inst.aux_tensor_a);
  const DetectionPostProcessAttr a = inst.attributes;
  // Since this is required, the image_size_fixed flag among the last four words is always 1.
  if (!a.image_size_fixed) QXDK_INTERNAL_ERROR();
  const size_t features = inst.GetFeatureInputs().size();
  const int8_t exp_shift = inst.aux_tensor_b->GetShifts().at(0);

  out.Word(static_cast<uint32_t>(features));
  out.Word(2);
  // The order in the braces is the word order. With the two words before and the shift after, 12
  // words precede the first list; from there on, positions depend on the list lengths and must be
  // found through the counts.
  for (int32_t v : {a.padding_value, a.nms_threshold, a.nms_output_bbox_num, a.nms_margin, a.score_shift,
                    a.box_filter_threshold, a.image_h, a.image_w, a.initial_seed}) {
    out.Signed(v);
  }
  out.Signed(exp_shift);
  out.CountedList(a.use_clipping_list);
  out.CountedList(a.anchor_start_addr);
  out.CountedList(a.class_num_list);
  out.CountedList(a.class_offset_list);
  out.CountedList(a.class_threshold_indexes);
  out.CountedList(a.class_threshold_values);
  out.CountedList(a.feature_stride_h);
  out.CountedList(a.feature_stride_w);
  out.CountedList(a.num_anchors);
  out.CountedList(a.__w_block_size_list__);
  out.CountedList(a.__h_block_size_list__);
  out.CountedList(exp_table);
  out.CountedList(anchor_table);
  // Counts coordinate words, not regions: 3 regions give 12. The region sizes are not written.
  out.Word(static_cast<uint32_t>(4 * inst.input_regions.size()));
  for (const Roi& region : inst.input_regions) {
    for (uint32_t axis = 0; axis < 4; ++axis) out.Signed(region.coord.dim(axis));
  }
  for (bool flag : {a.skip_nms, a.stable_sort, a.image_size_fixed, a.use_special_sort}) out.Word(flag ? 1 : 0);
}

void GatherArgs(const GatherInst& inst, ArgWriter& out) {
  const size_t entries = inst.gather_list_d_.size() + inst.gather_values_b_.size() + inst.norm_range_.size();
  // Over 22 list entries the record would run past its 30 words.
  if (entries > kGatherListEntries) {
    QXDK_INTERNAL_ERROR("gather lists hold ", entries, " entries, more than ", kGatherListEntries);
  }
  if (inst.gather_values_a_.size() < 3) QXDK_INTERNAL_ERROR("gather voxel size has fewer than 3 entries");
  // The record is built apart from segment.args so that it can be padded to its fixed length
  // whatever args already holds.
  std::vector<uint32_t> words;
  ArgWriter record(words);
  for (size_t k = 0; k < 3; ++k) record.Float(inst.gather_values_a_[k]);
  record.Float(static_cast<float>(inst.gather_param_a_));
  record.Float(static_cast<float>(inst.gather_param_b_));
  // Counts are stored as floats as well, so every word of this record has the same type.
  record.Float(static_cast<float>(inst.gather_list_d_.size()));
  for (int32_t dim : inst.gather_list_d_) record.Float(static_cast<float>(dim));
  record.Float(static_cast<float>(inst.gather_values_b_.size()));
  for (float v : inst.gather_values_b_) record.Float(v);
  record.Float(static_cast<float>(inst.norm_range_.size()));
  for (float v : inst.norm_range_) record.Float(v);
  // The entry check above ensures that this only grows the record. Lists of 3, 6 and 2 entries use
  // 8 + 11 = 19 words, and 11 zero words follow.
  words.resize(kGatherWords, 0);
  for (uint32_t word : words) out.Word(word);
}

void FillSegmentArgs(CodegenState& segment) {
  ArgWriter out(segment.args);
  switch (segment.cpu_operator) {
    case 1:
      SoftmaxOutputArgs(ViewAs<SoftmaxOutputInst>(OnlyInst(segment), SOFTMAX_OUTPUT), out);
      break;
    case 3:
      DppResultArgs(ViewAs<PostProcessDppResult>(OnlyInst(segment), POST_PROCESS_DPP_RESULT), out);
      break;
    case 4:
      out.Record(ViewAs<RoiAlignInst>(FirstInst(segment), ROI_ALIGN).attr_);
      // Three zero words follow the attribute struct; the instruction supplies no value for them.
      for (int k = 0; k < 3; ++k) out.Word(0);
      break;
    case 5: {
      const auto& inst = ViewAs<FilterPostProcess>(OnlyInst(segment), FILTER_POST_PROCESS);
      out.Signed(inst.anchor_dim);
      out.Signed(inst.max_output_num);
      break;
    }
    case 6:
      RcnnArgs(ViewAs<RCNNPostProcessInst>(FirstInst(segment), RCNN_POST_PROCESS), out);
      break;
    case 7:
      StableSortArgs(ViewAs<DppStableSortInst>(OnlyInst(segment), DPP_STABLE_SORT), out);
      break;
    case 8: {
      const Inst& first = FirstInst(segment);
      // ViewAs is not used here because its type check would come too early: the class is needed
      // to ask for the extent, but the type matters only once the copy is known not to be empty.
      const auto* fill = dynamic_cast<const CpuCopyFillInst*>(&first);
      if (fill == nullptr) QXDK_INTERNAL_ERROR();
      // An empty copy gets no words, whatever the rest of the Inst holds.
      const T4<uint32_t> extent = fill->GetCopyExtent();
      if (extent.reduceMultiply() == 0) break;
      if (first.GetType() != CPU_COPY_FILL) QXDK_INTERNAL_ERROR();
      CopyFillArgs(*fill, extent, out);
      break;
    }
    case 9: {
      const auto& inst = ViewAs<ChannelMaxPostProcessInst>(OnlyInst(segment), CHANNEL_MAX_POST_PROCESS);
      out.Word(inst.height_divisor);
      // This flag is read from the attributes of the input tensor, not from the instruction.
      out.Word(inst.InputAt(0)->attributes->channel_max_split_output ? 1 : 0);
      out.Signed(inst.second_param);
      break;
    }
    case 10:
      StepwiseFitArgs(ViewAs<StepwiseFitInst>(OnlyInst(segment), STEPWISE_FIT), out);
      break;
    case 12:
      SoftmaxDivSumArgs(ViewAs<SoftmaxDivSumInst>(OnlyInst(segment, "cpu segment has 1 inst only")), out);
      break;
    case 16:
      DetectionArgs(ViewAs<DetectionPostProcessInst>(OnlyInst(segment, "cpu segment has 1 inst only")), out);
      break;
    case 17:
      GatherArgs(ViewAs<GatherInst>(OnlyInst(segment), GATHER), out);
      break;
    case 18: {
      // No type is passed here or in the next two cases, so only the class is checked.
      const auto& inst = ViewAs<OnnxGatherInst>(FirstInst(segment));
      out.Word(inst.gather_param_a_);
      out.Word(inst.gather_param_b_);
      out.Word(inst.axis_);
      break;
    }
    case 19:
      out.Word(ViewAs<GatherElementsInst>(FirstInst(segment)).axis_);
      break;
    case 20: {
      const auto& inst = ViewAs<TopKInst>(FirstInst(segment));
      out.Word(inst.k_);
      out.Word(inst.axis_);
      out.Word(inst.largest_ ? 1 : 0);
      out.Word(inst.sorted_ ? 1 : 0);
      out.Word(inst.topk_flag_ ? 1 : 0);
      break;
    }
    // Other operator numbers add no words and raise no error, so a new operator with parameters
    // needs its own case here.
    default:
      break;
  }
}

}  // namespace

void Compiler::BuildCpuSegments() {
  for (CodegenState& segment : segments) {
    // Accelerator segments are passed over and keep their args untouched.
    if (segment.IsCpuSegment()) FillSegmentArgs(segment);
  }
  // The step is marked as completed even when there was no CPU segment to fill; an internal error
  // on the way must not reach this line.
  completed_steps.insert(kCpuArgsFilled);
}

}  // namespace qxdk
