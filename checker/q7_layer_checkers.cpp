// The first-generation checkers of inputs, activations, shapes, data movement, channel max and sum, ROI, detection and
// gather layers.
#include "checker/q7_checkers.h"

namespace qxdk::checker {

void QuantiInputQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void ReshapeQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void ConcatQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void PadQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void ReluQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void NearestUpsampleQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void StepwiseFitQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void ChannelMaxQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void QuantiShuffleQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void SliceQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void QuantiFlattenQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void ChannelSumQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void RoiAlignQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void DppQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void RoiResizeQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void GatherQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void OnnxGatherQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}
void GatherElementesQ7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}

}  // namespace qxdk::checker
