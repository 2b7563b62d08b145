// Splitting a pad copy piece whose destination starts behind its layout block.
#include "inst/pad_copy_piece.h"

#include "inst/tensor.h"

namespace qxdk {

T4<int32_t> Tensor::AlignedRoiFromParent(const Roi& roi) const {
  const Roi own = RoiFromParent(roi);
  const T4<uint32_t> block = GetAlignmentDim();
  T4<int32_t> behind;
  for (uint32_t d = 0; d < 4; ++d) {
    // Floor, not truncation: a start before the origin lies behind the block that holds it.
    const int64_t b = block.dim(d);
    const int64_t start = own.coord.dim(d);
    behind.dim(d) = static_cast<int32_t>(((start % b) + b) % b);
  }
  return behind;
}

void AppendPrePostPieces(const PadLoweringContext& context, const PadCopyPiece& piece, const Roi& pre_dest,
                         const Roi& post_source, const Roi& post_dest, std::shared_ptr<Tensor> big,
                         std::vector<PadCopyPiece>& pieces) {
  const Roi clip = context.output->RoiFromParent(context.lowering_clip);
  PadCopyPiece pre;
  pre.name = piece.name + "-pre";
  pre.clip_region = clip;
  pre.dest_region = context.output->RoiFromParent(pre_dest);
  pre.source_region = piece.source_region;
  pre.source = context.input;
  pre.dest = context.temporary;
  pre.slice_fill = true;
  pieces.push_back(std::move(pre));

  PadCopyPiece post;
  post.name = piece.name + "-post";
  post.clip_region = clip;
  post.dest_region = context.output->RoiFromParent(post_dest);
  post.source_region = context.output->RoiFromParent(post_source);
  post.source = context.temporary;
  post.dest = std::move(big);
  post.slice_fill = true;
  pieces.push_back(std::move(post));
}

void SplitUnalignedPadPiece(const PadLoweringContext& context, const PadCopyPiece& piece,
                            std::vector<PadCopyPiece>& pieces) {
  const Roi& dest = piece.dest_region;
  if (dest.Empty() || (dest.size.h <= 1 && dest.size.w <= 1)) {
    pieces.push_back(piece);
    return;
  }
  const T4<int32_t> q = context.input->AlignedRoiFromParent(piece.source_region);
  const T4<int32_t> d = context.output->AlignedRoiFromParent(dest);
  // An offset of 1 still counts as aligned.
  if (q.h <= 1 && d.h <= 1 && q.w <= 1 && d.w <= 1) {
    pieces.push_back(piece);
    return;
  }
  const T4<int32_t> start(dest.coord.n, dest.coord.h - d.h, dest.coord.w - d.w, dest.coord.c);
  const Roi enlarged(start, T4<uint32_t>(dest.size.n, dest.size.h + static_cast<uint32_t>(d.h),
                                         dest.size.w + static_cast<uint32_t>(d.w), dest.size.c));
  const Roi start_column(start, T4<uint32_t>(dest.size.n, 1, 1, dest.size.c));

  std::shared_ptr<Tensor> big = context.output->Clone();
  big->DetachFromParent();
  big->ResetFeatureType();
  big->name = "BIG(" + piece.name + ")" + context.output->name;

  AppendPrePostPieces(context, piece, start_column, start_column, enlarged, std::move(big), pieces);
}

}  // namespace qxdk
