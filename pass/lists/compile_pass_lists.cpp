// The eight pass lists of a compile, in run order.
#include "pass/lists/compile_pass_lists.h"

#include <initializer_list>
#include <utility>

#include "common/report.h"
#include "pass/lists/make_pass.h"

namespace qxdk::pass {
namespace {

// A catalogue class and the constructor argument of the classes that take one.
using Entry = std::pair<PassId, bool>;

PassList Make(std::initializer_list<Entry> entries) {
  PassList list;
  list.reserve(entries.size());
  for (const Entry& entry : entries) list.push_back(MakePass(entry.first, entry.second));
  return list;
}

}  // namespace

PassList MakeCompilePassList(CompilePassList list) {
  switch (list) {
    case CompilePassList::A:
      return Make({{PassId::kPassMergeViewInst, false},
                   {PassId::kPassMergeBreadthTransposeInst, true},
                   {PassId::kPassMergeDepthTransposeInst, true},
                   {PassId::kPassLegalizeTransposeInst, false},
                   {PassId::kPassLegalizeRollInst, false},
                   {PassId::kPassFuseReshapeAndTransposeToAReshape, false},
                   {PassId::kPassDetermineDimVectorMapper, false},
                   {PassId::kPassMergeViewInst, false},
                   {PassId::kPassRemoveLiteralOp, false},
                   {PassId::kPassHandleFpnRoiresizeLegacyRoi, false}});
    case CompilePassList::B:
      return Make({{PassId::kPassRemoveUnsupportedOutputOp, false}, {PassId::kPassCheckRealDimVectorMapper, false}});
    case CompilePassList::C:
      return Make({{PassId::kPassSetInputSource, false},
                   {PassId::kPassCheckSconv, false},
                   {PassId::kPassSetGatherScatterInput, false},
                   {PassId::kPassCheckCorrelation, false},
                   {PassId::kPassSetImplicitModelOutput, false},
                   {PassId::kPassSetSpecifiedModelOutput, false},
                   {PassId::kPassInitializeDynamicNSourceFeatureId, false},
                   {PassId::kPassSetDppHwRoisInOriginFeature, false},
                   {PassId::kPassSetSoftmaxExpTable, false},
                   {PassId::kPassMergeSliceToBeforeLayer, false},
                   {PassId::kPassSetRoiAlignLineQuantization, false},
                   {PassId::kPassBroadcastSquantiParam, false}});
    case CompilePassList::D:
      return Make({{PassId::kPassSortLayerByTotalSizeOfLiveTensor, false}});
    case CompilePassList::E:
      return Make({{PassId::kPassRemoveUselessViewInst, false},
                   {PassId::kPassRemoveUselessTransposeInst, false},
                   {PassId::kPassOptTransposeGemm, false},
                   {PassId::kPassTransposeOptTransposeConcatInst, false},
                   {PassId::kPassMergeBreadthTransposeInst, false},
                   {PassId::kPassMergeDepthTransposeInst, false},
                   {PassId::kPassAdjustChangviewTransposeOrder, false},
                   {PassId::kPassRecognizeChangviewTransposePattern, false},
                   {PassId::kPassOptimizeSumC, false},
                   {PassId::kPassRemoveExtraOutputCpuOp, false}});
    case CompilePassList::F:
      return Make({{PassId::kPassTransform16bitConv, false},
                   {PassId::kPassTransformLayerNorm, false},
                   {PassId::kPassPreProcessPadTensor, false},
                   {PassId::kPassSetInputIndex, false},
                   {PassId::kPassSetOutputIndex, false},
                   {PassId::kPassRemoveQuantiInput, false},
                   {PassId::kPassRemoveQuantiFlattern, false},
                   {PassId::kPassHandleResizerInput, false},
                   {PassId::kPassChangeElementTypeAndEndianness, true},
                   {PassId::kPassPreProcessWarping, false},
                   {PassId::kPassPreProcessRoiResize, false},
                   {PassId::kPassPreProcessDpp, false},
                   {PassId::kPassPreProcessRpp, false},
                   {PassId::kPassPreProcessRoiAlign, false},
                   {PassId::kPassPreProcessChannelMax, false},
                   {PassId::kPassPreProcessCorrelation, false},
                   {PassId::kPassTransformClamp, false},
                   {PassId::kPassPreProcessElementwise, false},
                   {PassId::kPassPreProcessConvolution, false},
                   {PassId::kPassPreProcessPooling, false},
                   {PassId::kPassTransformScaleRelu, false},
                   {PassId::kPassPreProcessLut, false},
                   {PassId::kPassMergeConvAndLut, false},
                   {PassId::kPassPreProcessStepwiseFit, false},
                   {PassId::kPassTransformDilateInst, false},
                   {PassId::kPassPreProcessReshape, false},
                   {PassId::kPassTransformMinMax, false},
                   {PassId::kPassPreProcessShuffle, false},
                   {PassId::kPassTransformMean, false},
                   {PassId::kPassTransformSoftmax, false},
                   {PassId::kPassProcessChannelSum, false},
                   {PassId::kPassProcessSum, false},
                   {PassId::kPassTransformGemm, false},
                   {PassId::kPassConvertEndian, false},
                   {PassId::kPassOpticalPyramid, false},
                   {PassId::kPassConvertBetweenInt8AndUint8, false},
                   {PassId::kPassModifyStrideForSinglePixelOutput, false},
                   {PassId::kPassSplitConcatWithTooManyInputs, false},
                   {PassId::kPassLinearPolynomial, false},
                   {PassId::kPassReluX, false},
                   {PassId::kPassSplitDilatedConv, false},
                   {PassId::kPassSplitDeconvolution, false},
                   {PassId::kPassFormatComposite, false},
                   {PassId::kPassPreprocessFilter, false},
                   {PassId::kPassSplitSliceFillBeforeAllocateSram, false},
                   {PassId::kPassRemoveInputOutputTransposeInst, false},
                   {PassId::kPassSplitTransposeInst, false},
                   {PassId::kPassSplitViewInst, false},
                   {PassId::kMergeTransposeAndChangeView, false},
                   {PassId::kPassInsertCopyLayers, false},
                   {PassId::kPassFormatSplit, false},
                   {PassId::kPassReorderHeterogeneousLayers, false},
                   {PassId::kPassChangeElementTypeAndEndianness, false},
                   {PassId::kPassMergeConsecutivePadTensor, false},
                   {PassId::kPassFormatK1Conv, false},
                   {PassId::kPassMarkNoSramTensors, false},
                   {PassId::kPassReformatSmallBias, false},
                   {PassId::kPassModifyGroupConvolution, false},
                   {PassId::kPassTransformTile, false},
                   {PassId::kPassTransformRoll, false},
                   {PassId::kPassTransformCrop, false},
                   {PassId::kPassTransformRle, false},
                   {PassId::kPassExplicitlyPadForConv3d, false},
                   {PassId::kPassAddChannelMaxBeforeFilter, false},
                   {PassId::kPassCanonicalizeConcatSplitInst, false},
                   {PassId::kPassRemoveUselessSliceInst, false},
                   {PassId::kPassRemoveExtraOutputCpuOp, false},
                   {PassId::kPassCommonSubExpElimination, false},
                   {PassId::kPassEliminateReciprocalInsts, false},
                   {PassId::kPassRemoveUnusedNodes, false},
                   {PassId::kPassInitializeDynamicNSourceFeatureId, false},
                   {PassId::kPassMergeConcatArgmaxAmax, false}});
    case CompilePassList::G:
      return Make({{PassId::kPassReshapeSmallConv, false},
                   {PassId::kPassTransformSplitInst, false},
                   {PassId::kPassMarkNoSramTensors, false},
                   {PassId::kPassExplicitlyPadWeightBias, false},
                   {PassId::kPassAddMoveForInplaceTensor, false},
                   {PassId::kPassDetermineNativeLayoutInDDR, false},
                   {PassId::kPassFormatPadInst, false},
                   {PassId::kPassReorderHeterogeneousLayers, false},
                   {PassId::kPassDetermineSegmentAndPe, false},
                   {PassId::kPassMarkIntermediateFeatures, false},
                   {PassId::kPassDetermineLocatedRegion, false},
                   {PassId::kPassEncodeBias, false},
                   {PassId::kPassSetWorkModeForConcatHW, false},
                   {PassId::kPassSetWorkModeForConcatC, false},
                   {PassId::kPassSetSramBufferForReorder, false},
                   {PassId::kPassWorkAroundQ7ARoiResizeWrongResult, false},
                   {PassId::kPassCanonicalizeConcatSplitInst, false},
                   {PassId::kPassPreprocessTranspose, false},
                   {PassId::kPassRemoveUselessSliceInst, false},
                   {PassId::kPassCommonSubExpElimination, false},
                   {PassId::kPassEliminateReciprocalInsts, false},
                   {PassId::kPassRemoveUnusedNodes, false}});
    case CompilePassList::H:
      return Make({{PassId::kPassCheckWarping, false}, {PassId::kPassCheckModelBeforeAllocateSram, false}});
  }
  QXDK_UNREACHABLE("unknown pass list");
}

}  // namespace qxdk::pass
