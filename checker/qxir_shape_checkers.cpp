// The march-independent checkers of shape and data-movement layers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checker/checker_helpers.h"
#include "checker/qxir_checkers.h"
#include "common/report.h"
#include "qxir/shape_layers.h"

namespace qxdk::checker {

namespace {

using TensorList = std::vector<std::shared_ptr<qxir::Tensor>>;

// Concat and Split compare each of their many tensors with the one tensor on the other side;
// `many_are_inputs` says which side is which, for the names in the messages.
struct JoinRoles {
  // True for Concat, where the inputs are the parts and the output is the whole; false for Split,
  // where it is the other way round. The code uses it to choose names and sides in messages, while
  // the arithmetic is the same for both.
  bool many_are_inputs;
  const char* direction;  // "concat" or "split"
};

// The dimension in which `part` differs from `whole`, or nothing (after recording the rank or
// the two-dimension message, or when the shapes are equal).
std::optional<size_t> DifferingDimension(const qxir::Tensor& part, const qxir::Tensor& whole, const JoinRoles& roles,
                                         const qxir::Layer& layer, QxirCheckerManager& manager) {
  // Part and whole are mapped back to input and output so that the messages name the sides as the
  // layer has them, whichever of the two is the list.
  const qxir::Tensor& input = roles.many_are_inputs ? part : whole;
  const qxir::Tensor& output = roles.many_are_inputs ? whole : part;
  // Equal ranks are a precondition of the loop below, which uses one index for both shapes.
  if (part.shape.size() != whole.shape.size()) {
    manager.AddErrorMessage(FormatToString(layer.name,
                                           " layer, the input shape should equal to the output shape, but the input "
                                           "shape is",
                                           input.shape.size(), ", and the output shape is ", output.shape.size()),
                            layer.name);
    return std::nullopt;
  }
  // Stays empty while the shapes agree. For a part [1, 8, 8, 16] and a whole [1, 8, 8, 48] it
  // becomes 3; a part [1, 4, 8, 16] also differs in dimension 1, so the second difference ends the
  // search with a message and no result.
  std::optional<size_t> first;
  for (size_t d = 0; d < part.shape.size(); ++d) {
    if (part.shape[d] == whole.shape[d]) continue;
    if (!first) {
      first = d;
      continue;
    }
    const auto describe = [&](size_t dim) {
      const std::string which =
          roles.many_are_inputs ? "input '" + part.name + "' and output" : "input and output '" + part.name + "'";
      return FormatToString("The ", dim, "th dimension of ", which, " are different (out: ", output.shape[dim],
                            ", in: ", input.shape[dim], ").");
    };
    manager.AddErrorMessage(
        "Expects only 1 different dimension, but 2 detected\n" + describe(*first) + "\n" + describe(d), layer.name);
    // The search ends at the second difference, so a part that differs in three or more dimensions
    // has just its first two described.
    return std::nullopt;
  }
  // Empty here means that the shapes are equal, and no message has been recorded yet. CheckJoin
  // counts such a part as unmatched and records the general message itself.
  return first;
}

// The common body of Concat (many inputs, one output) and Split (one input, many outputs),
// after their count checks.
void CheckJoin(const TensorList& many, const std::shared_ptr<qxir::Tensor>& whole, const JoinRoles& roles,
               const qxir::Layer& layer, QxirCheckerManager& manager) {
  const char* many_role = roles.many_are_inputs ? "input " : "output ";
  if (whole == nullptr) {
    manager.AddErrorMessage(MakeNullTensorMessage(roles.many_are_inputs ? "output 0" : "input 0"), layer.name);
    return;
  }
  // Holds one dimension for each part that differs from the whole in exactly one. Parts that are
  // null or fail the comparison add nothing, so a list shorter than `many` shows that at least one
  // part failed.
  std::vector<size_t> noted;
  for (size_t i = 0; i < many.size(); ++i) {
    if (many[i] == nullptr) {
      manager.AddErrorMessage(MakeNullTensorMessage(FormatToString(many_role, i)), layer.name);
      continue;
    }
    // The condition tests whether the optional holds a value, not whether the value is non-zero,
    // so a join along dimension 0 is noted like the others.
    if (const auto d = DifferingDimension(*many[i], *whole, roles, layer, manager)) noted.push_back(*d);
  }
  const std::string parts = roles.many_are_inputs ? "inputs" : "outputs";
  const std::string part = roles.many_are_inputs ? "input" : "output";
  const std::string other = roles.many_are_inputs ? "output" : "input";
  // This return protects what follows: past it no part is null, noted has an entry for each part,
  // and index k in noted is also the index of the part. It also rejects a part whose shape equals
  // that of the whole, since no join dimension can be found for it.
  if (noted.size() < many.size()) {
    manager.AddErrorMessage(FormatToString("The ", roles.direction, " dim of ", parts, " cannot match the ", other),
                            layer.name);
    return;
  }
  // The first part sets the join dimension. Reading noted[0] needs a non-empty list, which Split
  // and Concat ensure by demanding at least two parts before they call.
  const size_t m = noted[0];
  for (size_t k = 1; k < noted.size(); ++k) {
    // Parts that disagree with the first are recorded one by one without stopping. For noted = {3,
    // 3, 1} only part 2 is named, and the sum is then still taken along dimension 3.
    if (noted[k] == m) continue;
    manager.AddErrorMessage(
        FormatToString("All the ", roles.direction, " directions of ", parts, " are expected to be the same, but the ",
                       roles.direction, " direction of ", k, "th ", part, " is different from others."),
        layer.name);
  }
  // Every tensor here has the rank of `whole`, so dimension m exists in each. The sum is formed
  // in 64 bits: a 32-bit sum could wrap onto the right size.
  uint64_t sum = 0;
  // For a concat of sizes 16, 16 and 16 along m the sum is 48, which must be the size of the
  // output in that dimension. For Split the sizes of the outputs are summed and compared with the
  // input.
  for (const auto& tensor : many) sum += tensor->shape[m];
  if (sum != whole->shape[m]) {
    manager.AddErrorMessage(
        FormatToString("The sum of ", parts, " ", roles.direction, " dim size is expected to equal that dim of the ",
                       other, ",\nbut the sum of ", parts, " ", roles.direction, " dim is ", sum, ", the ", other, " ",
                       roles.direction, " dim is ", whole->shape[m]),
        layer.name);
  }
}

// Records "<role> cannot be null" for a null entry; true when the tensor is there.
bool RecordIfNull(const std::shared_ptr<qxir::Tensor>& tensor, const std::string& role, const qxir::Layer& layer,
                  QxirCheckerManager& manager) {
  if (tensor != nullptr) return true;
  manager.AddErrorMessage(MakeNullTensorMessage(role), layer.name);
  return false;
}

void CheckInputCount(const qxir::Layer& layer, size_t expected, const char* message, QxirCheckerManager& manager) {
  // This is the whole check for the four layers that use it: the number of inputs. Null entries,
  // shapes and outputs are not looked at.
  if (layer.input_tensors.size() != expected) manager.AddErrorMessage(message, layer.name);
}

}  // namespace

void SplitQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  if (layer.input_tensors.size() != 1) {
    manager.AddErrorMessage(MakeExpectCountMessage(1, layer.input_tensors.size(), "inputs"), layer.name);
    return;
  }
  // Besides enforcing the count, this gives CheckJoin the non-empty list that it relies on. The
  // same holds for the input test of Concat.
  if (layer.output_tensors.size() < 2) {
    manager.AddErrorMessage(MakeExpectCountMessage(2, layer.output_tensors.size(), "outputs"), layer.name);
    return;
  }
  CheckJoin(layer.output_tensors, layer.input_tensors[0], {false, "split"}, layer, manager);
}

void ConcatQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  if (layer.input_tensors.size() < 2) {
    manager.AddErrorMessage(MakeExpectCountMessage(2, layer.input_tensors.size(), "inputs"), layer.name);
    return;
  }
  if (layer.output_tensors.size() != 1) {
    manager.AddErrorMessage(MakeExpectCountMessage(1, layer.output_tensors.size(), "outputs"), layer.name);
    return;
  }
  CheckJoin(layer.input_tensors, layer.output_tensors[0], {true, "concat"}, layer, manager);
}

// The tests go from the tensors to the attributes, and each early return protects the indexing
// after it: both tensors present, both shapes non-empty, begin, end and step equally long, and
// that length equal to the input's rank.
void SliceQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const bool has_input = RecordIfNull(layer.input_tensors[0], "input 0", layer, manager);
  const bool has_output = RecordIfNull(layer.output_tensors[0], "output 0", layer, manager);
  if (!has_input || !has_output) return;
  const std::vector<uint32_t>& in = layer.input_tensors[0]->shape;
  const std::vector<uint32_t>& out = layer.output_tensors[0]->shape;
  // Dimension 0 of both shapes is read next, so rank 0 has to be ruled out first.
  if (in.empty() || out.empty()) {
    manager.AddErrorMessage("The given input or output is empty.", layer.name);
    return;
  }
  // Only dimension 0 of the output is compared with the input; a difference is recorded and the
  // check goes on to the slice attributes.
  if (out[0] != in[0]) manager.AddErrorMessage("Do not support slice at direction N.", layer.name);

  const auto* slice = dynamic_cast<const qxir::SliceLayer*>(&layer);
  if (slice == nullptr) QXDK_INTERNAL_ERROR();
  const size_t length = slice->begin.size();
  // The loop below indexes the three lists with one counter, so lists of unequal length must not
  // reach it.
  if (slice->end.size() != length || slice->step.size() != length) {
    manager.AddErrorMessage(FormatToString("The shape of begin, end, and step should be same, but get ", length, ", ",
                                           slice->end.size(), ", ", slice->step.size()),
                            layer.name);
    return;
  }
  // One begin, end and step is needed per input dimension. Without this return, in[i] could be
  // read past the end of the shape.
  if (length != in.size()) {
    manager.AddErrorMessage(
        FormatToString("The shape of begin, input should be same, but get ", length, ", ", in.size()), layer.name);
    return;
  }
  for (size_t i = 0; i < length; ++i) {
    const uint32_t begin = slice->begin[i], end = slice->end[i];
    // The range is half open and must not be empty. For an input size of 10, begin 2 and end 10
    // pass both tests, begin 10 and end 10 fail this one, and begin 2 and end 11 fail the next.
    // The dimensions are tested independently, so one layer can collect several messages.
    if (!(begin < end)) {
      manager.AddErrorMessage(
          FormatToString("The begin should be less than end in dimension ", i, " CHECK failed: ", begin, " < ", end),
          layer.name);
    }
    if (!(end <= in[i])) {
      manager.AddErrorMessage(FormatToString("The end should be less than or equal to shape in dimension ", i,
                                             " CHECK failed: ", end, " <= ", in[i]),
                              layer.name);
    }
    manager.AddErrorMessage(MakeCheckGreaterMessage(slice->step[i], 0, FormatToString("The step[", i, "]")),
                            layer.name);
  }
  for (size_t j = 0; j < out.size(); ++j) {
    manager.AddErrorMessage(MakeCheckGreaterMessage(out[j], 0, FormatToString("Output shape[", j, "]")), layer.name);
  }
}

void QuantiFlattenQxirChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  // Zero marks a size that was not read as well as one that really is zero. In both cases the
  // messages come from the input tests, and the comparison with the output is skipped further
  // down.
  uint32_t n = 0, h = 0, w = 0, c = 0;
  if (layer.input_tensors.size() != 1) {
    manager.AddErrorMessage(MakeExpectCountMessage(1, layer.input_tensors.size(), "inputs"), layer.name);
  } else if (RecordIfNull(layer.input_tensors[0], "input 0", layer, manager)) {
    const qxir::Tensor& input = *layer.input_tensors[0];
    if (input.shape.size() != 4) {
      manager.AddErrorMessage(MakeExpect4DimsMessage(input), layer.name);
    } else {
      n = input.shape[0], h = input.shape[1], w = input.shape[2], c = input.shape[3];
      const char* const names[] = {"N", "H", "W", "C"};
      for (size_t i = 0; i < 4; ++i) {
        // Each zero dimension is recorded under its own letter, so a shape such as [1, 0, 0, 8]
        // yields one message for H and one for W.
        if (input.shape[i] != 0) continue;
        manager.AddErrorMessage(FormatToString(names[i], " dimension is expected to be non zero, but 0 provided."),
                                layer.name);
      }
    }
  }

  // Reached even if the input was rejected, so that the count, presence and rank of the output are
  // reported in the same run.
  if (layer.output_tensors.size() != 1) {
    manager.AddErrorMessage(MakeExpectCountMessage(1, layer.output_tensors.size(), "outputs"), layer.name);
    return;
  }
  if (!RecordIfNull(layer.output_tensors[0], "output 0", layer, manager)) return;
  const qxir::Tensor& output = *layer.output_tensors[0];
  if (output.shape.size() != 4) {
    manager.AddErrorMessage(MakeExpect4DimsMessage(output), layer.name);
    return;
  }
  // Without four non-zero input sizes there is no expected shape to compare with, and the input
  // part has already recorded why.
  if (n == 0 || h == 0 || w == 0 || c == 0) return;
  // H*W*C is formed in 64 bits: a wrapped 32-bit product could equal the output's size.
  const uint64_t flat = uint64_t{h} * w * c;
  const std::vector<uint32_t>& o = output.shape;
  if (o[0] != n || o[1] != 1 || o[2] != 1 || o[3] != flat) {
    manager.AddErrorMessage(FormatToString("QuantiFlatten expects shape of [N, 1, 1, H*W*C] = [", n, ", 1, 1, ", flat,
                                           "], but [", o[0], ", ", o[1], ", ", o[2], ", ", o[3], "] provided."),
                            layer.name);
  }
}

void PadChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  // The reads of tensor 0 on each side and of four dimensions in each shape below depend on this
  // test having passed.
  if (!CheckLayerInputsAndOutputs(layer, 1, 4, 4, manager)) return;
  // The pad amounts belong to the derived layer type, so the base reference is cast first. The
  // cast gives null if the layer is of another type.
  const auto* pad = dynamic_cast<const qxir::PadLayer*>(&layer);
  if (pad == nullptr) QXDK_INTERNAL_ERROR();
  const std::vector<uint32_t>& in = layer.input_tensors[0]->shape;
  const std::vector<uint32_t>& out = layer.output_tensors[0]->shape;
  // A dimension without both pad amounts is not compared. The inferred size is formed in 64
  // bits, so that a sum wrapping past 32 bits cannot match the output.
  bool agrees = true;
  for (size_t i = 0; i < 4 && i < pad->pad_before.size() && i < pad->pad_after.size(); ++i) {
    // An input size of 224 with 1 before and 2 after must give an output size of 227. A before
    // amount of 4294967295 with 1 after adds exactly 2^32, which in 32 bits would look like no
    // padding.
    const uint64_t inferred = uint64_t{pad->pad_before[i]} + pad->pad_after[i] + in[i];
    agrees = agrees && inferred == out[i];
  }
  // The results of the dimensions were folded into one flag, so a layer gets a single message
  // however many dimensions disagree.
  if (!agrees) manager.AddErrorMessage("\tOutput shape disagree with inferred shape. \n", layer.name);
}

void ScatterChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  CheckInputCount(layer, 2, "Invalid input number,input number should be equals 2", manager);
}

void GatherChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  CheckInputCount(layer, 1, "Invalid input number,input number should be equals 1", manager);
}

void OnnxGatherChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  CheckInputCount(layer, 2, "Invalid input number,input number should be equals 2", manager);
}

void GatherElementsChecker::Check(const qxir::Layer& layer, QxirCheckerManager& manager) const {
  // The message names the roles of the two inputs, but the test is the same plain count as for the
  // other gather layers.
  CheckInputCount(layer, 2, "Invalid input number, should have two inputs, one is input tensor, another is indices",
                  manager);
}

}  // namespace qxdk::checker
