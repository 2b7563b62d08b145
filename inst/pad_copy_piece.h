// The copy pieces of the second-generation pad lowering, and the split of a piece whose
// destination does not start near the beginning of a layout block.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Tensor;

/// One copy piece of the pad lowering. Each region is in the coordinates of the root of the tensor
/// it refers to.
struct PadCopyPiece {
  std::string name;   ///< carried by the instructions made for the piece
  Roi clip_region;    ///< dest_region is clipped to it before the piece is written
  Roi dest_region;    ///< region of dest written
  Roi source_region;  ///< region of source read
  std::shared_ptr<Tensor> source;
  std::shared_ptr<Tensor> dest;
  bool slice_fill = false;  ///< a source extent of 1 in h or w is repeated over the destination's extent
};

/// What the pad lowering shares among the pieces of one pad instruction.
struct PadLoweringContext {
  std::shared_ptr<Tensor> input;
  std::shared_ptr<Tensor> output;
  Roi lowering_clip;                  ///< in the output's root coordinates
  std::shared_ptr<Tensor> temporary;  ///< detached copy of the output, "TMP_" + its name
};

/// Appends the "-pre" and "-post" pieces of `piece`: the source into `pre_dest` of the temporary,
/// then `post_source` of the temporary spread over `post_dest` of `big`. The three regions are in
/// the output's coordinates; both pieces are clipped to the lowering clip and are slice fills.
void AppendPrePostPieces(const PadLoweringContext& context, const PadCopyPiece& piece, const Roi& pre_dest,
                         const Roi& post_source, const Roi& post_dest, std::shared_ptr<Tensor> big,
                         std::vector<PadCopyPiece>& pieces);

/// Appends `piece` to `pieces`, or, when its destination or source starts more than one element
/// behind the start of its layout block in h or w, the two pieces "-pre" (the source into a start
/// column of the temporary) and "-post" (that column spread over the destination extended back to
/// its block start, in a new enlarged tensor "BIG(" + piece name + ")" + output name).
void SplitUnalignedPadPiece(const PadLoweringContext& context, const PadCopyPiece& piece,
                            std::vector<PadCopyPiece>& pieces);

}  // namespace qxdk
