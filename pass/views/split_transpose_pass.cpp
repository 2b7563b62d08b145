// Splitting of transposes into chains of fake-swap views, one per exchange of two axes. The first
// generation moves no data across axes in one instruction: there an exchange of H and W cuts the
// input into its rows, reads each row again in NHWC order as a column (a DDR view of the same
// bytes) and joins the columns along W; on a map of blocks of pixels folded into the channels,
// where it can fold one, it cuts the map of blocks into its columns instead, reads each again as
// a row and joins the rows along H.
#include <string>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"
#include "pass/views/fake_swap_view.h"
#include "pass/views/whole_tensor_move.h"

namespace qxdk::pass {

namespace {

bool IsIdentity(const std::vector<uint32_t>& perm) {
  for (size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] != i) return false;
  }
  return true;
}

// The swaps that make up `transpose`, lowest fixed position first; the last writes its output.
InstList SplitIntoSwaps(TransposeInst& transpose) {
  std::vector<uint32_t> perm = transpose.GetPerm();
  const std::shared_ptr<Tensor> input = transpose.inputs.at(0);
  const std::shared_ptr<Tensor> output = transpose.outputs.at(0);
  InstList chain;
  if (IsIdentity(perm)) {
    // Nothing to swap, yet the readers of the output need a writer: a plain move keeps them fed.
    chain.push_back(MakeWholeTensorMove(transpose, input, output));
    return chain;
  }
  std::shared_ptr<Tensor> current = input;
  for (size_t i = 0; i < perm.size(); ++i) {
    while (perm[i] != i) {
      std::vector<uint32_t> swap(perm.size());
      for (size_t k = 0; k < swap.size(); ++k) swap[k] = static_cast<uint32_t>(k);
      std::swap(swap[i], swap.at(perm[i]));
      auto view = MakeFakeSwapView(current, swap);
      LinkToOriginalOf(*view, transpose);
      chain.push_back(view);
      current = view->outputs.at(0);
      std::vector<uint32_t> rest(perm.size());
      if (swap.size() != perm.size()) QXDK_INTERNAL_ERROR("");
      for (size_t k = 0; k < perm.size(); ++k) rest[k] = swap.at(perm[k]);
      perm = std::move(rest);
    }
  }
  chain.back()->ReplaceOutput(chain.back()->outputs.at(0).get(), output);
  return chain;
}

// The most times the first generation folds 2 x 2 blocks of pixels into the channels before it
// exchanges H and W, at -O3 and below, and the most channels a folded pixel may hold. On velna the
// support matrix's 224 x 224 x 16 transpose, its map of blocks joined row by row as columns along
// W, compiled at -O3 in 17 s of processor time with two folds, 25 s with one and 66 s with none,
// and ran in 14.0 ms, 13.7 ms and 14.9 ms; at -O0 it ran in 19.75 ms with two folds, 19.05 ms with
// one and 19.68 ms with none. Three folds (8 x 8 blocks of 1,024 channels) took 23 s and ran in
// 18.2 ms, the permuting convolution outweighing the rows they save. Joined column by column as
// rows along H (ExchangeColumnsAsRows) it compiles in 7.6 s with two folds and runs in 6.1 ms;
// with one it runs in 3.5 ms but compiles in 12-13 s, and 320 channels (two folds of 17 widened
// to 20) ran the 112 x 112 x 17 one in 2.45 ms instead of 1.47 ms.
constexpr uint32_t kTransposeBlockLevelsAtO3 = 2;
constexpr uint32_t kTransposeBlockLevels = 1;
constexpr uint64_t kTransposeBlockChannels = 256;

// Reshape mode that reads a tensor's NHWC-ordered bytes with other dims.
constexpr int32_t kNhwcReinterpretCast = 9;

// A copy of `source` with real dims `dims` (the plain four-axis mapper), named `name`.
std::shared_ptr<Tensor> ResizedClone(Tensor& source, std::string name, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> clone = source.Clone();
  clone->DetachFromParent();
  clone->name = std::move(name);
  clone->ResetFeatureType();
  clone->ResetRealDimAndVectorAndMapper();
  clone->SetDefaultDimVectorMapper(false);
  clone->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  clone->extra_alignment = T4<uint32_t>(0, 0, 0, 0);
  return clone;
}

// The exchange of H and W as pieces of the input read again the other way: its rows (its columns
// where `by_columns`) cut from it, each read again in NHWC order as a column (a row) of the output,
// a DDR view of the same bytes, and the pieces joined along W (along H).
InstList CutReadAgainAndJoin(Inst& transpose, const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out,
                             bool by_columns) {
  const T4<uint32_t> d = in->GetRealDim();
  const T4<uint32_t> cut_dims = by_columns ? T4<uint32_t>(d.n, d.h, 1, d.c) : T4<uint32_t>(d.n, 1, d.w, d.c);
  const T4<uint32_t> read_dims = by_columns ? T4<uint32_t>(d.n, 1, d.h, d.c) : T4<uint32_t>(d.n, d.w, 1, d.c);
  const T4<int32_t> signed_cut(static_cast<int32_t>(cut_dims.n), static_cast<int32_t>(cut_dims.h),
                               static_cast<int32_t>(cut_dims.w), static_cast<int32_t>(cut_dims.c));
  const T4<int32_t> ones(1, 1, 1, 1);
  const T4<int32_t> origin(0, 0, 0, 0);
  const std::string cut_kind = by_columns ? "Column" : "Row";
  const std::string read_kind = by_columns ? "Row" : "Column";
  const std::string cut_suffix = by_columns ? "_column" : "_row";
  const std::string read_suffix = by_columns ? "_row" : "_column";
  InstList made;
  std::vector<std::shared_ptr<Tensor>> pieces;
  const uint32_t count = by_columns ? d.w : d.h;
  for (uint32_t k = 0; k < count; ++k) {
    const std::string index = std::to_string(k);
    auto piece = ResizedClone(*in, in->name + cut_suffix + index, cut_dims);
    const auto at = static_cast<int32_t>(k);
    const T4<int32_t> start = by_columns ? T4<int32_t>(0, 0, at, 0) : T4<int32_t>(0, at, 0, 0);
    const T4<int32_t> end = by_columns ? T4<int32_t>(signed_cut.n, signed_cut.h, at + 1, signed_cut.c)
                                       : T4<int32_t>(signed_cut.n, at + 1, signed_cut.w, signed_cut.c);
    auto cut = MakeSliceFillInst(cut_kind + index + "_of_" + transpose.name, {in}, {piece}, start, end, ones, origin,
                                 signed_cut, ones);
    LinkToOriginalOf(*cut, transpose);
    made.push_back(cut);
    auto read = ResizedClone(*in, in->name + read_suffix + index, read_dims);
    auto reread = MakeReshapeInst(read_kind + index + "_of_" + transpose.name, piece, read);
    reread->reshape_mode_ = kNhwcReinterpretCast;
    reread->reshape_shape_ = read_dims;
    reread->is_ddr_layer_ = true;
    LinkToOriginalOf(*reread, transpose);
    made.push_back(reread);
    pieces.push_back(read);
  }
  auto join = MakeConcatSplitInst(read_kind + "s_of_" + transpose.name, by_columns ? 1 : 2, pieces, {out}, {0});
  LinkToOriginalOf(*join, transpose);
  made.push_back(join);
  return made;
}

// Output (n, a, b, c) = input (n, b, a, c): row b of the input, (n, 1, W, c), holds in NHWC order
// the same bytes as the column (n, W, 1, c) that is column b of the output.
// A single column is read again as the output's one row where `column_as_row` (velna2): on velna
// its reread ends in a reorder before the move out that outweighs the joins of its pixels (the
// support matrix's mean over the 14 rows of 14 x 14 x 1000 ran in 6.68 ms instead of 5.58 ms at
// -O3), while on velna2 it ran in 4.87 ms instead of 5.62 ms and compiled in 4.7 s instead of
// 7.5 s, the 28 x 28 x 1000 one in 19.2 ms instead of 19.4 ms and 19.7 s instead of 28.9 s.
InstList ExchangeHeightAndWidth(Inst& transpose, const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out,
                                bool column_as_row) {
  RequireRealDimMapper(*in);
  const T4<uint32_t> d = in->GetRealDim();
  if (d.h == 1 || (d.w == 1 && column_as_row)) {
    // One row is the whole output's one column, or one column its one row: the bytes are read
    // again in their order, as a reshape of the same bytes reads them.
    auto reread = MakeReshapeInst("Column0_of_" + transpose.name, in, out);
    reread->reshape_mode_ = kNhwcReinterpretCast;
    reread->reshape_shape_ = T4<uint32_t>(d.n, d.w, d.h, d.c);
    LinkToOriginalOf(*reread, transpose);
    return {reread};
  }
  return CutReadAgainAndJoin(transpose, in, out, false);
}

// Output (n, a, b, c) = input (n, b, a, c) read the other way: column a of the input, (n, H, 1, c),
// holds in NHWC order the same bytes as the row (n, 1, H, c) that is row a of the output. The
// exchange of a map of blocks takes this form: a column of blocks is cut from a map the fold has
// just written, and the rows join along H as they lie in the output, where the rows of the other
// form each move to a place of their own along W before a join of at most four parts at a time.
// On velna the support matrix's 224 x 224 x 16 transpose ran in 6.1 ms instead of 14.0 ms at -O3
// and compiled in 7.6 s instead of 18.8 s; cut from a map not folded, a column costs more
// than the joins it saves (the 28 x 28 x 1000 one ran in 33.6 ms instead of 12.4 ms), so an
// exchange of pixels not folded keeps the rows.
InstList ExchangeColumnsAsRows(Inst& transpose, const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out) {
  RequireRealDimMapper(*in);
  const T4<uint32_t> d = in->GetRealDim();
  if (d.w < 2 || d.h < 2) QXDK_INTERNAL_ERROR("a map of blocks of ", d.h, " x ", d.w, " has no columns to join");
  return CutReadAgainAndJoin(transpose, in, out, true);
}

// Reshape modes that fold each 2 x 2 block of pixels into the channels, block position (i, j) at
// channels (2i + j) x C on, and unfold it again.
constexpr int32_t kTwoByTwoToChannels = 0;
constexpr int32_t kChannelsToTwoByTwo = 2;

// How many times, up to `most`, the exchange of H and W of `in` folds 2 x 2 blocks of pixels into
// the channels (ExchangeBlocks): 0 for a tensor the permuting convolution does not take as it is,
// or whose channels are no multiple of 4 unless it `widens` them (at -O3 alone: at -O0 the widening
// and narrowing convolutions took the 224 x 224 x 3 transpose from 5.32 ms to 5.43 ms on velna,
// while at -O3 it ran in 3.41 ms instead of 4.13 ms and compiled in 10.2 s instead of 14.9 s).
uint32_t BlockLevels(const Tensor& in, uint32_t most, bool widens) {
  const T4<uint32_t> d = in.GetRealDim();
  if (in.GetElementType() != ELEMENT_TYPE_INT8 || !in.HasUniformShift() || (!widens && d.c % 4 != 0)) return 0;
  const uint64_t channels = AlignCeil(d.c, 4u);
  uint32_t levels = 0;
  // Each fold halves both sides, which must stay whole and keep at least two blocks.
  while (levels < most && d.h % (2u << levels) == 0 && d.w % (2u << levels) == 0 && (d.h >> (levels + 1)) >= 2 &&
         (d.w >> (levels + 1)) >= 2 && (channels << (2 * (levels + 1))) <= kTransposeBlockChannels) {
    ++levels;
  }
  return levels;
}

// The channel of a block folded `levels` times that holds the pixel at offset (i, j) of the block,
// channel c: level k's offsets (bit k of i and j) select the block of the k-th fold.
uint32_t FoldedChannel(uint32_t levels, uint32_t i, uint32_t j, uint32_t c, uint32_t channels) {
  uint32_t channel = c;
  uint32_t width = channels;
  for (uint32_t k = 0; k < levels; ++k) {
    channel += (((i >> k) & 1u) * 2 + ((j >> k) & 1u)) * width;
    width *= 4;
  }
  return channel;
}

// A 1 x 1 convolution of `transpose`'s name and `suffix` from `in` to `out` whose output channel o
// copies input channel from[o], or is 0 where from[o] is no input channel.
std::shared_ptr<Inst> ChannelCopy(Inst& transpose, const std::string& suffix, const std::shared_ptr<Tensor>& in,
                                  const std::shared_ptr<Tensor>& out, const std::vector<uint32_t>& from) {
  const uint32_t n_in = in->GetRealDim().c;
  const auto n_out = static_cast<uint32_t>(from.size());
  std::vector<int8_t> weight_data(static_cast<size_t>(n_out) * n_in, 0);
  for (uint32_t o = 0; o < n_out; ++o) {
    if (from[o] < n_in) weight_data.at(static_cast<size_t>(o) * n_in + from[o]) = 1;
  }
  auto weight = Tensor::CreateWeight(transpose.name + suffix + "_weight", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim({n_out, 1, 1, n_in});
  weight->SetShift(0);
  weight->SetData(std::move(weight_data));
  auto bias = Tensor::Create(transpose.name + suffix + "_bias", kTensorBias, ELEMENT_TYPE_INT8);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDim({n_out, 1, 1, 1});
  bias->SetShift(0);
  bias->SetData(std::vector<int8_t>(n_out, 0));
  auto conv = MakeConvInst(transpose.name + suffix, in, weight, bias, nullptr, out, HwPair<uint32_t>{1, 1},
                           HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 1);
  LinkToOriginalOf(*conv, transpose);
  return conv;
}

// The exchange of H and W on whole 2^levels x 2^levels blocks of pixels: the blocks folded into
// the channels (level by level), the map of blocks exchanged column by column, each block's pixels
// exchanged by a 1 x 1 convolution that permutes its channels, the blocks unfolded again.
// Output (n, a, b) = input (n, b, a) holds for the pixels of a block at (a', b'), which come from
// the block at (b', a') of the input with their offsets (i, j) within it exchanged: fewer rows,
// each of wider pixels, for the column by column exchange.
InstList ExchangeBlocks(Inst& transpose, const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out,
                        uint32_t levels) {
  const T4<uint32_t> d = in->GetRealDim();
  const int8_t shift = in->GetShifts().at(0);
  // A tensor of the blocks, of the input's one shift.
  const auto blocks = [&](Tensor& source, const std::string& name, const T4<uint32_t>& dims) {
    std::shared_ptr<Tensor> t = ResizedClone(source, name, dims);
    t->SetShift(shift);
    return t;
  };
  InstList made;
  const auto fold = [&](const std::shared_ptr<Tensor>& from, const std::string& name, int32_t mode,
                        const T4<uint32_t>& dims, const std::shared_ptr<Tensor>& to) {
    std::shared_ptr<Tensor> target = to != nullptr ? to : blocks(*from, name, dims);
    auto reshape = MakeReshapeInst(name + "_of_" + transpose.name, from, target);
    reshape->reshape_mode_ = mode;
    reshape->factor_h_ = 2;
    reshape->factor_w_ = 2;
    LinkToOriginalOf(*reshape, transpose);
    made.push_back(reshape);
    return target;
  };
  // Channels of no multiple of 4 are widened to one by zeros first, as a fold moves whole blocks of
  // 4 channels, and narrowed again last.
  const uint32_t channels = AlignCeil(d.c, 4u);
  std::shared_ptr<Tensor> folded = in;
  if (channels != d.c) {
    folded = blocks(*in, in->name + "_widened", {d.n, d.h, d.w, channels});
    std::vector<uint32_t> widen(channels, d.c);
    for (uint32_t c = 0; c < d.c; ++c) widen[c] = c;
    made.push_back(ChannelCopy(transpose, "_widen", in, folded, widen));
  }
  T4<uint32_t> dims = folded->GetRealDim();
  for (uint32_t k = 0; k < levels; ++k) {
    dims = T4<uint32_t>(dims.n, dims.h / 2, dims.w / 2, dims.c * 4);
    folded = fold(folded, in->name + "_blocks" + std::to_string(k), kTwoByTwoToChannels, dims, nullptr);
  }
  // The map of blocks exchanged column by column.
  const T4<uint32_t> exchanged_dims(dims.n, dims.w, dims.h, dims.c);
  auto exchanged = blocks(*folded, in->name + "_exchanged_blocks", exchanged_dims);
  for (auto& part : ExchangeColumnsAsRows(transpose, folded, exchanged)) made.push_back(std::move(part));
  // Output channel (i, j, c) of a block takes input channel (j, i, c).
  const uint32_t side = 1u << levels;
  const uint32_t n = dims.c;
  std::vector<uint32_t> from(n);
  for (uint32_t i = 0; i < side; ++i) {
    for (uint32_t j = 0; j < side; ++j) {
      for (uint32_t c = 0; c < channels; ++c) {
        from.at(FoldedChannel(levels, i, j, c, channels)) = FoldedChannel(levels, j, i, c, channels);
      }
    }
  }
  auto permuted = blocks(*folded, in->name + "_exchanged_pixels", exchanged_dims);
  made.push_back(ChannelCopy(transpose, "_block_exchange", exchanged, permuted, from));
  std::shared_ptr<Tensor> unfolded = permuted;
  dims = exchanged_dims;
  for (uint32_t k = levels; k-- > 0;) {
    dims = T4<uint32_t>(dims.n, dims.h * 2, dims.w * 2, dims.c / 4);
    unfolded = fold(unfolded, out->name + "_blocks" + std::to_string(k), kChannelsToTwoByTwo, dims,
                    k == 0 && channels == d.c ? out : nullptr);
  }
  if (channels != d.c) {
    std::vector<uint32_t> narrow(d.c);
    for (uint32_t c = 0; c < d.c; ++c) narrow[c] = c;
    made.push_back(ChannelCopy(transpose, "_narrow", unfolded, out, narrow));
  }
  return made;
}

}  // namespace

void PassSplitTransposeInst::Run(PassManager& pm) {
  if (pm.march_->march == kMarchV31) return;
  const bool first_generation = IsFirstGenerationMarch(pm.march_->march);
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != TRANSPOSE) {
      result.push_back(inst);
      continue;
    }
    for (auto& made : SplitIntoSwaps(static_cast<TransposeInst&>(*inst))) {
      const auto* view = dynamic_cast<const ChangeViewInst*>(made.get());
      if (first_generation && view != nullptr && view->change_kind == FAKE_SWAP_EXCEPT_C) {
        const bool o3 = pm.compiler_options_->opt_level >= 3;
        const uint32_t levels =
            BlockLevels(*view->inputs.at(0), o3 ? kTransposeBlockLevelsAtO3 : kTransposeBlockLevels, o3);
        const bool column_as_row = pm.march_->march == kMarchQ7A;
        for (auto& part : levels == 0
                              ? ExchangeHeightAndWidth(*inst, view->inputs.at(0), view->outputs.at(0), column_as_row)
                              : ExchangeBlocks(*inst, view->inputs.at(0), view->outputs.at(0), levels)) {
          result.push_back(std::move(part));
        }
        continue;
      }
      result.push_back(std::move(made));
    }
    ++pm.num_changes_;
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
