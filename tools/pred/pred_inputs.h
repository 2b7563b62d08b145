// The model inputs' values of qxdk-pred, read from input files as qxdk-sim takes them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "march/interface/march_code.h"
#include "qxir/layer.h"
#include "qxir/tensor.h"
#include "reference/evaluate.h"
#include "tools/sim/sim_options.h"
#include "tools/sim/sim_run_record.h"

namespace qxdk {

/// The n, h, w, c of a tensor of `shape` as the compiler maps a shape onto them: from the right (c
/// last), a missing dimension 1, and the dimensions before the last three multiplied into n.
ShapeNhwc NhwcOfShape(const std::vector<uint32_t>& shape);

/// The values of the model inputs `inputs` (in the compiled model's input order) from `files`, the
/// list of qxdk-sim's -i: one file per input holding its whole batch, or one file per frame, input
/// after input (the refusal of another count is qxdk-sim's). A file holds its elements as the
/// input's element type in host byte order, row-major over n, h, w, c, and exactly the bytes of
/// its batch or frame (else the run ends with qxdk-sim's size message, status 2); elements
/// narrower than a byte are packed, as many to a byte as it holds, from its lowest bits up (the
/// last byte of an odd count of 4-bit elements half used). An image file (".yuv", ".y") feeds a
/// resizer input: see PredImages.
reference::TensorValues ReadPredInputs(const std::vector<std::string>& files,
                                       const std::vector<std::shared_ptr<qxir::Tensor>>& inputs);

/// The source qxdk-cc's --input-source names for a model input read from the pyramid.
inline constexpr const char* kInputSourcePyramid = "pyramid";

/// How the image files feed their inputs: qxdk-sim's per-file image options (--yuv-size,
/// --yuv-stride, --yuv-roi-coord, --yuv-roi-size), the march whose resizer makes the input's
/// values and the inputs' sources ("ddr", "resizer" or "pyramid", in the compiled model's input
/// order; none given: every image feeds its input as the resizer does). An image input is
/// 1 x H x W x 1 (a gray image) or 1 x H x W x 3 (NV12: Y, U and V); its values are the image's
/// region (of the input's H x W at the top left corner by default, as qxdk-sim hands it to the
/// runtime; the image is of the input's H x W when no size is given, its rows `stride` bytes
/// apart, the width by default) resized by the march's resizer to the input's H x W as
/// qxdk-resize resizes it, each byte less 128; a pyramid input of the first generation, whose load
/// copies the bytes as they are, reads each byte as an int8 value. Without a march an image file
/// is refused.
struct PredImages {
  ImageOptions options;
  uint32_t march = kMarchUnset;
  std::vector<std::string> input_sources;
};

/// The bytes of a file that holds `value` as ReadPredInputs reads it: its record's bytes, or for
/// elements narrower than a byte the elements packed.
std::vector<uint8_t> InputFileBytes(const qxir::Tensor& value);

/// One model input as qxdk-pred reads it. `quantised` is set for a float input that only a
/// quantisation-input layer (QuantiInput, SQuantiInput) reads: the compiled model takes that
/// layer's output in its place, so qxdk-sim's file holds the quantised values.
struct PredInput {
  std::shared_ptr<qxir::Tensor> tensor;
  std::shared_ptr<qxir::Tensor> quantised;
};

/// The inputs `inputs` (in the compiled model's input order) of the layers `layers`, each with
/// the quantised form the compiled model takes where it has one.
std::vector<PredInput> PredInputsOf(const std::vector<std::shared_ptr<qxir::Layer>>& layers,
                                    const std::vector<std::shared_ptr<qxir::Tensor>>& inputs);

/// As ReadPredInputs, where an input with a quantised form takes either file: the quantised
/// values (the file qxdk-sim takes; the values are then those of `quantised`, by its name) or the
/// float values of `tensor` (then its layer quantises them). The size tells them apart; where
/// both forms have one size (an int32 quantisation of float32), the file is qxdk-sim's. All the
/// files of one input hold one form.
reference::TensorValues ReadPredInputs(const std::vector<std::string>& files, const std::vector<PredInput>& inputs,
                                       const PredImages& images = {});

/// `layers` without the quantisation-input layers whose outputs `values` already holds: a layer
/// that would write a value given as an input is not evaluated.
std::vector<std::shared_ptr<qxir::Layer>> LayersToEvaluate(const std::vector<std::shared_ptr<qxir::Layer>>& layers,
                                                           const reference::TensorValues& values);

}  // namespace qxdk
