// The image-information input of a detection post-process, as the layer groups and the march
// configuration find it.
#pragma once

#include <memory>

namespace qxdk {

class DetectionPostProcessInst;
class Tensor;

/// The input that carries the image size: second from last when the table is encoded (one
/// trailing table), else third from last, or fourth from last when there is an auxiliary input.
/// A detection post-process with a fixed image size has none (internal error).
std::shared_ptr<Tensor> GetDppSelectedInput(const DetectionPostProcessInst& dpp);

}  // namespace qxdk
