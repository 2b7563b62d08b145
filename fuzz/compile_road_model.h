// The model builder of the compile-road fuzz target: the bytes of one input become a small,
// well-formed quantised layer-IR model and the march it is compiled for.
//
// Byte layout. A byte past the end of the input reads as 0; bytes after the last record are left
// unread.
//   byte 0  march: value % 5 picks velna, velna2, doraq, doraq-e, doraq-k317-03.
//   byte 1  bit 0: the scale form (see below), else the shift form; bit 1: the model input goes
//           through a QuantiInput layer first; bits 2-4: the model input's shift (shift form);
//           bits 5-6 (with bit 7): the model input's element type {int8, int8, uint8, int16},
//           which the kinds that keep their input's quantisation keep too;
//           bit 7: the records choose among the kinds below up to kPad (and the widest ones with
//           byte 4 bit 7), else among the first kCompileRoadFirstKindCount (the kinds up to the
//           conversion), so that an input without it stands for the model it stood for before the
//           later kinds came.
//   byte 2  the model input's height 1 + (value & 15) and width 1 + (value >> 4).
//   byte 3  the model input's channels {1, 2, 3, 4, 8, 16, 32, 64}[value & 7]; bits 3-7 choose
//           the input's scale (scale form).
//   byte 4  only with byte 1 bit 7: bits 0-1 enlarge the model input's height and width by
//           1 + (value & 3) (less when it would pass 96 Ki elements); bits 2-4, when not 0, give
//           it {5, 17, 24, 40, 96, 136, 256}[value - 1] channels instead; bit 7: the records choose
//           among the widest kinds too (from kTranspose on), else among the kinds up to kPad, so that
//           an input without it stands for the model it stood for before the widest kinds came.
//   then one record of four bytes per layer, at least one and at most kCompileRoadMaxLayers:
//     kind      value % kCompileRoadKindCount (or % kCompileRoadWiderKindCount, or
//               % kCompileRoadFirstKindCount), the CompileRoadKind below;
//     operands  bits 0-2: the first operand, counted back from the newest open tensor (0 is the
//               newest, so records chain by default); bits 3-5: the second operand of a two-input
//               kind, among the open tensors of the first one's shape; bit 6: the second operand
//               is a new model input of that shape instead; bit 7: kind-specific;
//     p, q      the kind's parameters (each kind's comment in compile_road_model.cpp says which
//               bits choose what).
// Every feature is 4-D NHWC with N = 1. Open tensors are the model inputs and the outputs of the
// layers so far, except the outputs of a softmax, which stay model outputs. After the last record
// every feature that no layer reads is marked as a model output.
//
// The two forms. In the shift form every feature carries one shift and the kinds are the plain
// ones (Convolution, ElementwiseAdd, AveragePooling, ...). In the scale form every feature
// carries one scale and the shift 0, and the kinds that requantise are the scaled ones
// (SConvolution, SELEMENTWISE_ADD, SAveragePooling, ...), with their records filled from the
// bytes. A model never mixes the forms: a scaled addition or multiplication sets its operands'
// shifts to 0 for every reader, so a plain reader of the same tensor would meet its shift rules
// with shifts the model did not give.
//
// The rules the builder keeps, so that every model is valid: the rules of the converters (tensor
// counts, shapes that agree, group numbers that divide) and these, each of which the compile road
// enforces with an internal error for a model that breaks it:
//   - a Relu or ReLUX writes the shift it reads, and a ReLUX's bound is 127;
//   - an addition or subtraction writes a shift no larger than either input's;
//   - a max, average or global pooling, a concatenation, a split, a reduction and an upsampling
//     write the shift they read; a concatenation's inputs share one shift;
//   - a convolution's output and bias shifts are at most its input's plus its weight's shift;
//   - a conversion between int8 and uint8 only on the second generation (doraq family), with
//     int8 tensors on both sides (one of them read as unsigned);
//   - on the first generation (velna, velna2) a scaled addition or subtraction gives its input
//     factor as a left shift of at most 6 or a scale of at most 127, and on velna2 its sum-in
//     left shift is not negative;
//   - a scaled addition's or subtraction's positive sum-in left shift is at most its accumulator
//     and output right shifts together, so the right shifts it is folded into stay in their fields;
//   - on the first generation an element-wise layer truncates or rounds (no CEIL round mode), and
//     on velna a scaled element-wise layer that rounds has output scales large enough that its
//     rounding bias fits the int8 bias field of the convolution it becomes;
//   - a scaled global average pooling's record, and a scaled average pooling's (whose window may
//     cover the whole input), holds one value for every channel;
//   - a scaled average pooling whose window covers the whole input has no padding (the
//     conversion makes it a global average, whose padding the pooling expansion refuses);
//   - an upsampling enlarges its input: one by (1, 1) does nothing, and a model of nothing else
//     is left without a model input (the internal error of the model-input lookup).
//   - a softmax on the second generation is quantised by scale, has its exponent and reciprocal
//     tables (kind-2 table parameters) and preserves the shape;
//   - an element-wise maximum or minimum, a slice and a padding write the quantisation they read,
//     and the maximum's or minimum's operands share it;
//   - a grouped convolution's group number divides its input and output channels, and a dilated
//     window fits the padded input;
//   - a deconvolution's weight is [input channels, kernel, kernel, filters / groups], its padding
//     below its kernel;
//   - a transpose and a reshape write the quantisation they read, a reshape keeps the element
//     count (a quantised flattening is refused wherever it changes the shape, so a reshape
//     flattens);
//   - a fully connected layer is a matrix product of the feature and a constant of
//     [1, 1, C, filters] with alpha 1 and beta 0 (the scale form takes the whole-input
//     convolution instead), its output shift at most its input's plus its constant's;
//   - a layer's output that is a model output may be read on by later layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qxdk::qxir {
class Layer;
}

namespace qxdk::fuzz {

/// The layer kinds a record may ask for; the form decides between a plain kind and its scaled
/// twin.
enum class CompileRoadKind : std::uint8_t {
  kConvolution,
  kMaxPooling,
  kAveragePooling,
  kGlobalPooling,
  kRelu,
  kReluX,
  kAdd,
  kSubtract,
  kMultiply,
  kConcat,
  kSplit,
  kSoftmax,
  kReduceMax,
  kNearestUpsample,
  kMean,
  kConvertInt8Uint8,
  // The kinds a record chooses only when byte 1 bit 7 is set.
  kGroupedConvolution,
  kConvolutionSumin,
  kWideConvolution,
  kDeconvolution,
  kConstantOperand,
  kMaxMin,
  kConcatThree,
  kSlice,
  kPad,
  // The kinds a record chooses only when byte 4 bit 7 is set too.
  kTranspose,
  kReshape,
  kFullyConnected,
  kUpsampleConcat,
  kDepthwiseResidual,
  kOutputReadOn,
  kCount,
};

inline constexpr std::size_t kCompileRoadKindCount = static_cast<std::size_t>(CompileRoadKind::kCount);
inline constexpr std::size_t kCompileRoadFirstKindCount =
    static_cast<std::size_t>(CompileRoadKind::kConvertInt8Uint8) + 1;
/// The kinds of an input whose byte 1 has bit 7 set and whose byte 4 has not.
inline constexpr std::size_t kCompileRoadWiderKindCount = static_cast<std::size_t>(CompileRoadKind::kPad) + 1;
inline constexpr std::size_t kCompileRoadMaxLayers = 8;
inline constexpr std::size_t kCompileRoadHeaderBytes = 4;
/// The header of an input whose byte 1 has bit 7 set.
inline constexpr std::size_t kCompileRoadWiderHeaderBytes = 5;
inline constexpr std::size_t kCompileRoadRecordBytes = 4;

struct CompileRoadModel {
  std::string march;  ///< the march name of the command line ("velna", "doraq-e", ...)
  std::vector<std::shared_ptr<qxir::Layer>> layers;
};

/// The model and march that `size` bytes at `data` describe. Every input gives a model.
CompileRoadModel BuildCompileRoadModel(const std::uint8_t* data, std::size_t size);

}  // namespace qxdk::fuzz
