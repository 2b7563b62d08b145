// The graphviz dump of the instruction graph.
#include "pass/graph/inst_graph_dump.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/report.h"
#include "common/startup.h"
#include "inst/conv_insts.h"
#include "inst/output_tensor_description.h"
#include "inst/pool_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// Renders an instruction list as a graphviz digraph. One walk over the kept instructions collects
// the DDR tensors and two maps from root tensor to the instructions that write and read it; nodes
// and then edges are printed from these. InstBody and TensorLabel supply the label text, and views
// are resolved to their root so that they meet in one node. The text is built in memory and the
// file is opened last, so a check that fails while labels are made leaves an existing file
// untouched.
template <typename T>
std::string Pair(const std::array<T, 2>& pair) {
  return std::to_string(pair[0]) + "x" + std::to_string(pair[1]);
}

/// Three stored values, the last first.
std::string Triple(uint32_t first, uint32_t second, uint32_t third) {
  // The arguments come in as depth, width, height and print as height x width x depth: (1, 2, 3)
  // gives "3x2x1".
  return std::to_string(third) + "x" + std::to_string(second) + "x" + std::to_string(first);
}

template <typename T>
std::string List(const std::vector<T>& values) {
  // The separator precedes each value but the first, so {0, 3, 1, 2} gives "0x3x1x2" and an empty
  // list gives an empty string.
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : "x") + std::to_string(values[i]);
  return text;
}

// A root in another region gets no node of its own; its name appears only as the label of edges
// between instructions.
bool IsDdrRegion(int32_t role) {
  return role == kFeatureModelInput || role == kFeatureModelOutput || role == kFeatureIntermediate;
}

std::string TensorLabel(const Tensor& tensor) {
  // Indexed directly by the region value, so the order must stay in step with the region
  // constants. DumpInstGraphToDot passes only tensors that IsDdrRegion accepts.
  static const char* const kRoles[] = {"", "input", " output", " intermediate"};
  std::ostringstream text;
  // The escaped backslash puts the two characters \n into the file, which graphviz turns into a
  // line break inside the label.
  text << "tensor #" << tensor.id << ", " << kRoles[tensor.attributes->region] << "\\n'" << tensor.name << "'\\n";
  if (tensor.attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  text << tensor.GetRealDim().ToShapeString();
  // The aligned dims are added as soon as one axis has extra alignment; with all four at zero they
  // are left out.
  if (!(tensor.extra_alignment == T4<uint32_t>(0, 0, 0, 0))) {
    text << " (" << tensor.GetAlignedDim().ToShapeString() << ")";
  }
  text << "\\n" << GetElementTypeName(tensor.GetElementType()) << "\\n" << GetLayoutName(tensor.GetLayout());
  const TensorAttributes& a = *tensor.attributes;
  // Either flag alone is enough to print the DDR layout beside the tensor's current one.
  if (a.native_layout_pending || a.reduced_alignment_set) {
    text << " (" << GetLayoutName(a.reduced_alignment_layout) << " in DDR)";
  }
  return text.str();
}

/// What follows the type name of an Inst that runs elsewhere than on the accelerator.
std::string CpuSuffix(const Inst& inst, const MarchConfig& march) {
  // Both results end the label line, so the caller can append the next line directly.
  return march.GetExecutionTarget(inst) != 1 ? " (CPU)\\n" : "\\n";
}

std::string InstBody(const Inst& inst, const MarchConfig& march) {
  const std::string& type_name = inst.GetTypeName();
  // The out line comes last, after every check of the body before it.
  auto out = [&inst] { return DescribeOutputTensor(inst, false); };
  std::ostringstream text;
  // The casts below are unchecked and rely on the type code alone: an instruction reporting CONV
  // must really be a ConvInst, and likewise for the other cases.
  switch (inst.GetType()) {
    case CONV: {
      const auto& conv = static_cast<const ConvInst&>(inst);
      text << type_name << ", " << conv.GetConvTypeName() << "\\nk=" << Pair(conv.kernel)
           << ", p=" << Pair(conv.padding) << ", s=" << Pair(conv.stride);
      // Dilation and groups are printed only when they differ from 1, so a plain 3x3 convolution
      // shows just k, p and s.
      if (conv.dilation[0] != 1 || conv.dilation[1] != 1) text << ", d=" << Pair(conv.dilation);
      if (conv.GetGroupNumber() != 1) text << ", g=" << conv.GetGroupNumber();
      if (conv.has_relu) text << ", relu";
      // This weight layout is reported as sparse for second-generation targets only.
      if (IsSecondGenerationMarch(march.march) && conv.GetWeightInput()->GetLayout() == LAYOUT_NCWH_32N8C) {
        text << ", sparse";
      }
      text << "\\n" << out();
      break;
    }
    case DECONV: {
      const auto& deconv = static_cast<const DeconvInst&>(inst);
      const std::array<uint32_t, 2> padding{static_cast<uint32_t>(deconv.padding[0]),
                                            static_cast<uint32_t>(deconv.padding[1])};
      text << type_name << "\\nk=" << Pair(deconv.kernel) << ", p=" << Pair(padding) << ", s=" << Pair(deconv.stride);
      if (deconv.output_padding[0] != 0 || deconv.output_padding[1] != 0) {
        const std::array<uint32_t, 2> output_padding{static_cast<uint32_t>(deconv.output_padding[0]),
                                                     static_cast<uint32_t>(deconv.output_padding[1])};
        text << ", op=" << Pair(output_padding);
      }
      if (deconv.group_number != 1) text << ", g=" << deconv.group_number;
      if (deconv.option_a != 0) text << ", relu";
      text << "\\n" << out();
      break;
    }
    case CONV3D: {
      // The position in this table is the conv_type value. A value outside 0..4, negative ones
      // included, makes at() throw.
      static const std::vector<std::string> kTypes{"UNKNOWN", "NORMAL", "FULLY_CONNECTED", "DEPTHWISE", "GROUP_BY_SW"};
      const auto& conv = static_cast<const Conv3dInst&>(inst);
      // Unlike CONV, the dilation is printed even when it is 1 on all axes.
      text << type_name << ", " << kTypes.at(static_cast<size_t>(conv.conv_type))
           << "\\nk=" << Triple(conv.kernel_d_, conv.kernel_w_, conv.kernel_h_)
           << ", p=" << Triple(conv.pad_d_, conv.pad_w_, conv.pad_h_)
           << ", s=" << Triple(conv.stride_d_, conv.stride_w_, conv.stride_h_)
           << ", d=" << Triple(conv.dilation_d_, conv.dilation_w_, conv.dilation_h_);
      if (conv.group_number != 1) text << ", g=" << conv.group_number;
      if (conv.has_relu) text << ", relu";
      text << "\\n" << DescribeOutputTensor(inst, true) << "\\n" << out();
      break;
    }
    case POOLING: {
      static const std::map<int32_t, std::string> kModes{{0, "max"}, {1, "average"}, {2, "global_average"}};
      const auto& pooling = static_cast<const PoolingInst&>(inst);
      text << type_name << "\\nk=" << Pair(pooling.kernel) << ", p=" << Pair(pooling.padding)
           << ", s=" << Pair(pooling.stride) << ", " << kModes.at(pooling.pooling_mode_) << "\\n"
           << out();
      break;
    }
    case ROI_RESIZE: {
      const auto& resize = static_cast<const RoiResizeInst&>(inst);
      const std::array<uint32_t, 2> bits{static_cast<uint32_t>(resize.step_decimal_bit_num_[0]),
                                         static_cast<uint32_t>(resize.step_decimal_bit_num_[1])};
      text << type_name << "\\nstart_coord=" << Pair(resize.resizing_roi_coord_with_decimal_)
           << ", step=" << Pair(resize.step_with_decimal_) << "\\nbit_num=" << Pair(bits)
           << ", roi_size=" << Pair(resize.resizing_roi_size_) << "\\n"
           << out();
      break;
    }
    case ELEMENTWISE:
      text << type_name << "\\nmode\\n" << out();
      break;
    case QUANTI_INPUT:
      text << type_name << "\\n" << out();
      break;
    case PAD_TENSOR: {
      static const std::map<int32_t, std::string> kModes{{0, "constant"}, {1, "boundary"}};
      const auto& pad = static_cast<const PadInst&>(inst);
      text << type_name << "\\npad_before=" << List(pad.pad_before_) << "\\npad_after=" << List(pad.pad_after_) << "\\n"
           << kModes.at(pad.pad_mode_);
      // The fill value is shown for constant padding only, which is mode 0.
      if (pad.pad_mode_ == 0) text << ", value=" << pad.pad_value_;
      text << "\\n" << out();
      break;
    }
    case TRANSPOSE: {
      const auto& transpose = static_cast<const TransposeInst&>(inst);
      // One of the two permutation fields is enough; the error is for both being empty.
      if (transpose.perm_.empty() && transpose.perm_vector_.empty())
        QXDK_INTERNAL_ERROR("SetPermVector or SetPerm first");
      // perm_ is used only when it has exactly four entries, otherwise perm_vector_ is printed.
      // The chosen length also selects the form of the output description.
      const std::vector<uint32_t>& perm = transpose.perm_.size() == 4 ? transpose.perm_ : transpose.perm_vector_;
      text << type_name << CpuSuffix(inst, march) << "perm =" << List(perm) << "\\n"
           << DescribeOutputTensor(inst, perm.size() != 4);
      break;
    }
    case RESHAPE: {
      const auto& reshape = static_cast<const ReshapeInst&>(inst);
      text << type_name << CpuSuffix(inst, march) << "mode =" << GetLayoutConvertModeName(reshape.reshape_mode_)
           << "\\n"
           << out();
      break;
    }
    // A type without a case of its own still gets a node, with its name, target and output but no
    // parameters.
    default:
      text << type_name << CpuSuffix(inst, march) << out();
  }
  return text.str();
}

bool IsKept(const Inst& inst) {
  // Dropped types are left out of the endpoint maps as well as the nodes, so a DDR tensor that
  // only they touch does not appear.
  const int32_t type = inst.GetType();
  return type != RETURN && type != LOAD && type != STORE && type != FETCH_ROI;
}

/// Entries (Inst, tensor index) by root tensor, every entry kept, equal roots in insertion order.
using EndpointMap = std::multimap<const Tensor*, std::pair<const Inst*, uint32_t>>;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

void DumpInstGraphToDot(const std::vector<std::shared_ptr<Inst>>& insts, const std::string& file_name,
                        const MarchConfig& march) {
  std::vector<const Inst*> kept;
  for (const auto& inst : insts) {
    if (IsKept(*inst)) kept.push_back(inst.get());
  }
  // The DDR tensors in order of first appearance.
  std::vector<const Tensor*> ddr_tensors;
  // Used for membership only and never iterated; the vector keeps the order, so the output does
  // not depend on addresses. The endpoint maps, keyed by pointer, are likewise read only through
  // equal_range.
  std::unordered_set<const Tensor*> seen;
  EndpointMap producers;
  EndpointMap consumers;
  for (const Inst* inst : kept) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      const Tensor* tensor = inst->GetInputOutput(i);
      if (tensor == nullptr) continue;  // an absent optional input
      const Tensor* root = tensor->GetParentOrSelf();
      if (IsDdrRegion(root->attributes->region) && seen.insert(root).second) ddr_tensors.push_back(root);
    }
    // Inputs and outputs are walked separately here because the edge labels need the index within
    // each list, not the combined one above.
    for (uint32_t j = 0; j < inst->outputs.size(); ++j) {
      if (inst->outputs[j] == nullptr) continue;
      producers.emplace(inst->outputs[j]->GetParentOrSelf(), std::make_pair(inst, j));
    }
    for (uint32_t k = 0; k < inst->inputs.size(); ++k) {
      if (inst->inputs[k] == nullptr) continue;
      consumers.emplace(inst->inputs[k]->GetParentOrSelf(), std::make_pair(inst, k));
    }
  }

  std::ostringstream text;
  text << "digraph G {\n";
  // The position counts kept instructions only: in LOAD, CONV, STORE the CONV is number 0.
  for (size_t position = 0; position < kept.size(); ++position) {
    const Inst& inst = *kept[position];
    const int32_t type = inst.GetType();
    const char* colour = type == CONV || type == DECONV || type == CONV3D ? "aquamarine" : "aquamarine4";
    text << "  node_" << inst.id << " [shape=record, style=\"filled\", fillcolor=" << colour << ", label=\"" << position
         << "#" << inst.id << " '" << inst.name << "'\\n"
         << InstBody(inst, march) << "\"];\n";
  }
  for (const Tensor* tensor : ddr_tensors) {
    // The "t" keeps tensor ids apart from instruction ids: instruction 5 is node_5, tensor 5 is
    // node_t5.
    text << "  node_t" << tensor->id << " [label=\"" << TensorLabel(*tensor) << "\"];\n";
  }
  text << "\n";
  auto head_label = [](const Inst& consumer, uint32_t k) {
    // Slots are counted with absent optional inputs included, so one present input beside a null
    // one is still labelled.
    return consumer.inputs.size() > 1 ? "headlabel=" + Quoted(std::to_string(k)) + ", " : std::string();
  };
  for (const Inst* consumer : kept) {
    for (uint32_t k = 0; k < consumer->inputs.size(); ++k) {
      if (consumer->inputs[k] == nullptr) continue;
      const Tensor* root = consumer->inputs[k]->GetParentOrSelf();
      // Each writer of the root gets an edge, wherever it stands in the list: if a and b write two
      // views of one tensor that c reads, both a and b point to c. An instruction that reads and
      // writes the same root points to itself, and an input no kept instruction writes adds
      // nothing here.
      auto [begin, end] = producers.equal_range(root);
      for (auto entry = begin; entry != end; ++entry) {
        const auto& [producer, j] = entry->second;
        const std::string tail =
            producer->outputs.size() > 1 ? "taillabel=" + Quoted(std::to_string(j)) + ", " : std::string();
        text << "  node_" << producer->id << " -> node_" << consumer->id << " [color=grey, " << head_label(*consumer, k)
             << tail << "label=" << Quoted(root->name) << "];\n";
      }
    }
  }
  for (const Tensor* tensor : ddr_tensors) {
    const int32_t role = tensor->attributes->region;
    // An intermediate tensor passes both this test and the next. Written by a and read by b, it
    // gives three edges in all: a to b directly, tensor to b, and a to tensor.
    if (role == kFeatureModelInput || role == kFeatureIntermediate) {
      auto [begin, end] = consumers.equal_range(tensor);
      for (auto entry = begin; entry != end; ++entry) {
        const auto& [consumer, k] = entry->second;
        text << "  node_t" << tensor->id << " -> node_" << consumer->id << " [color=grey, " << head_label(*consumer, k)
             << "];\n";
      }
    }
    if (role == kFeatureModelOutput || role == kFeatureIntermediate) {
      auto [begin, end] = producers.equal_range(tensor);
      for (auto entry = begin; entry != end; ++entry) {
        text << "  node_" << entry->second.first->id << " -> node_t" << tensor->id << " [color=grey, ];\n";
      }
    }
  }
  text << "}\n";

  const std::string contents = text.str();
  // Cleared so that a failure below is not reported with a code left over from an earlier call.
  errno = 0;
  std::ofstream file(file_name, std::ios::out | std::ios::trunc | std::ios::binary);
  if (file) file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Flushing here brings a failed buffered write to light before the test; left to the destructor,
  // it would go unreported.
  if (file) file.flush();
  if (!file) {
    // Saved at once, since building the message may itself change errno.
    const int error_number = errno;
    ReportErrorAndExit("Fail to write to ", file_name, " ", StreamErrorText(file, error_number));
  }
}

}  // namespace qxdk
