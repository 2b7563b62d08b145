// Mapper rules by instruction kind.
#include "pass/views/mapper_rules.h"

#include <algorithm>
#include <limits>

#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/view_insts.h"
#include "pass/views/dim_vector_splitter.h"

namespace qxdk::pass {

namespace {

// Picks, for an instruction, the mappers that send the real axes of its tensors to hardware axes.
// ApplyMapperRule finds the rule for the instruction's kind in a table and runs it. Apart from the
// elementwise and transpose rules, a rule gives one mapper to all tensors; those that care about
// certain axes pass them as limits to a DimVectorSplitter. Several rules then rewrite an axis
// field through the chosen mapper. RollRule and SingleAxisRule write the field they read, so a
// second run would take a hardware axis for a real one.
const std::vector<uint32_t>& RootDimVector(const Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  return tensor.attributes->real_dim_vector;
}

std::vector<DimMapper> TensorMappers(const Inst& inst) {
  std::vector<DimMapper> mappers;
  for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
    mappers.push_back(inst.GetInputOutput(i)->attributes->real_dim_mapper);
  }
  return mappers;
}

// The mapper a splitter over `dims` with `limits` chooses, preferring the most common mapper of
// the instruction's tensors.
DimMapper ChooseBySplitter(const Inst& inst, const std::vector<uint32_t>& dims, PieceList limits) {
  DimVectorSplitter splitter(dims, std::move(limits));
  return splitter.ChooseMapper(MostCommonMapper(TensorMappers(inst)));
}

std::vector<DimMapper> AllGet(const Inst& inst, const DimMapper& mapper) {
  return std::vector<DimMapper>(inst.GetInputOutputNumber(), mapper);
}

PieceList OneLimitPerAxis(const std::vector<uint32_t>& axes) {
  PieceList limits;
  // Half-open ranges: axes {1, 3} become {1, 2} and {3, 4}.
  for (const uint32_t a : axes) limits.push_back({a, a + 1});
  return limits;
}

// With mapper {0, 1, 1, 2, 3}, real axis 3 is hardware axis 2; at() throws for an axis outside the
// mapper, a negative one included.
int32_t HardwareAxis(const DimMapper& mapper, int64_t real_axis) { return mapper.at(static_cast<size_t>(real_axis)); }

std::vector<DimMapper> ElementwiseRule(Inst& inst) {
  const std::vector<DimMapper> candidates = ElementwiseMapperCandidates(inst);
  const DimMapper common = MostCommonMapper(TensorMappers(inst));
  // The common mapper wins when it is a candidate; otherwise the first candidate decides.
  const DimMapper& chosen =
      std::find(candidates.begin(), candidates.end(), common) != candidates.end() ? common : candidates.front();
  std::vector<DimMapper> result;
  for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
    const size_t rank = RootDimVector(*inst.GetInputOutput(i)).size();
    if (rank > chosen.size()) QXDK_INTERNAL_ERROR("invalid Elementwise input shape");
    // Lower-rank tensors align from the right and take the mapper's tail: rank 3 under {0, 1, 2,
    // 2, 3} gets {2, 2, 3}. The check above keeps the start iterator inside the mapper.
    result.emplace_back(chosen.end() - static_cast<std::ptrdiff_t>(rank), chosen.end());
  }
  return result;
}

std::vector<DimMapper> TransposeRule(Inst& inst) { return TransposeMapperRule(static_cast<TransposeInst&>(inst)); }

std::vector<DimMapper> SliceFillRule(Inst& inst) {
  const auto& slice = static_cast<SliceFillInst&>(inst);
  return AllGet(inst, ChooseBySplitter(inst, RootDimVector(*inst.OutputAt(0)), OneLimitPerAxis(slice.slice_dims_)));
}

std::vector<DimMapper> ChannelMaxRule(Inst& inst) { return AllGet(inst, MostCommonMapper(TensorMappers(inst))); }

std::vector<DimMapper> SumRule(Inst& inst) {
  auto& sum = static_cast<SumInst&>(inst);
  PieceList limits;
  const bool given = sum.reduce_dim_index != std::numeric_limits<int32_t>::max();
  const uint32_t r = static_cast<uint32_t>(sum.reduce_dim_index);
  if (given) limits.push_back({r, r + 1});
  const DimMapper c = ChooseBySplitter(inst, RootDimVector(*inst.OutputAt(0)), limits);
  sum.reduce_direction = HardwareAxis(c, r);
  return AllGet(inst, c);
}

std::vector<DimMapper> MeanRule(Inst& inst) {
  auto& mean = static_cast<MeanInst&>(inst);
  PieceList limits;
  // The uint32_t maximum means no axis was given: adding 1 to it would wrap to 0, so no limit is
  // made and axis_ stays as it was.
  const bool given = mean.dim_index_ != std::numeric_limits<uint32_t>::max();
  if (given) limits.push_back({mean.dim_index_, mean.dim_index_ + 1});
  const DimMapper c = ChooseBySplitter(inst, RootDimVector(*inst.OutputAt(0)), limits);
  if (given) mean.axis_ = HardwareAxis(c, mean.dim_index_);
  return AllGet(inst, c);
}

std::vector<DimMapper> RollRule(Inst& inst) {
  auto& roll = static_cast<RollInst&>(inst);
  const DimMapper c = ChooseBySplitter(inst, RootDimVector(*inst.OutputAt(0)), OneLimitPerAxis(roll.axes_));
  for (uint32_t& axis : roll.axes_) axis = static_cast<uint32_t>(HardwareAxis(c, axis));
  return AllGet(inst, c);
}

// Serves instruction classes whose single axis_ field holds a real axis on entry and a hardware
// axis on return.
template <typename Class>
std::vector<DimMapper> SingleAxisRule(Inst& inst) {
  auto& typed = static_cast<Class&>(inst);
  const DimMapper c =
      ChooseBySplitter(inst, RootDimVector(*inst.OutputAt(0)), OneLimitPerAxis({static_cast<uint32_t>(typed.axis_)}));
  typed.axis_ = static_cast<uint32_t>(HardwareAxis(c, typed.axis_));
  return AllGet(inst, c);
}

std::vector<DimMapper> TileRule(Inst& inst) {
  const std::vector<uint32_t>& in = RootDimVector(*inst.InputAt(0));
  const std::vector<uint32_t>& out = RootDimVector(*inst.OutputAt(0));
  // A tile that repeats nothing keeps its last real axis alone, a limit inside the dim vector;
  // the tile lowering bypasses such tiles later.
  uint32_t a = static_cast<uint32_t>(in.size()) - 1;
  for (uint32_t i = 0; i < in.size(); ++i) {
    // The last differing axis wins: {2, 3, 4} to {2, 6, 4} gives a = 1 and the limit {1, 2}.
    if (in[i] != out.at(i)) a = i;
  }
  return AllGet(inst, ChooseBySplitter(inst, out, {{a, a + 1}}));
}

std::vector<DimMapper> ConcatSplitRule(Inst& inst) {
  auto& concat = static_cast<ConcatSplitInst&>(inst);
  // A dim_index of -1 means direction still holds the real axis; direction ends as the hardware
  // axis either way.
  const int32_t r = concat.dim_index != -1 ? concat.dim_index : concat.direction;
  const Tensor& whole = concat.IsJoining() ? *inst.OutputAt(0) : *inst.InputAt(0);
  const uint32_t axis = static_cast<uint32_t>(r);
  const DimMapper c = ChooseBySplitter(inst, RootDimVector(whole), {{axis, axis + 1}});
  concat.direction = HardwareAxis(c, r);
  return AllGet(inst, c);
}

struct MapperRuleRow {
  int32_t type;
  std::vector<DimMapper> (*rule)(Inst&);
};

constexpr MapperRuleRow kMapperRules[] = {
    {ELEMENTWISE, ElementwiseRule},
    {MIN_MAX, ElementwiseRule},
    {TRANSPOSE, TransposeRule},
    {SLICE_FILL, SliceFillRule},
    {CHANNEL_MAX, ChannelMaxRule},
    {SUM, SumRule},
    {MEAN, MeanRule},
    {ROLL, RollRule},
    {TOP_K, SingleAxisRule<TopKInst>},
    {GATHER_ELEMENTS, SingleAxisRule<GatherElementsInst>},
    {TILE, TileRule},
    {CONCAT_SPLIT, ConcatSplitRule},
};

}  // namespace

std::optional<std::vector<DimMapper>> ApplyMapperRule(Inst& inst) {
  for (const MapperRuleRow& row : kMapperRules) {
    if (row.type == inst.GetType()) return row.rule(inst);
  }
  return std::nullopt;
}

// Tries the ways to cut the output's axes into four non-empty runs and keeps those where no
// considered input mixes broadcast and full positions. An output {2, 3, 4, 5, 6} with {4, 1, 6} as
// its one considered input has flags {1, 1, 2, 1, 2}, so {0, 0, 1, 2, 3} is the sole candidate.
std::vector<DimMapper> ElementwiseMapperCandidates(const Inst& inst) {
  uint32_t considered = inst.GetInputNumber();
  if (inst.GetType() == ELEMENTWISE && static_cast<const ElementwiseInst&>(inst).mode == 15) {
    considered = std::min<uint32_t>(considered, 2);
  }
  const std::vector<uint32_t>& out = RootDimVector(*inst.OutputAt());
  const uint32_t n = static_cast<uint32_t>(out.size());
  if (n <= 4) return {DefaultMapper(n)};

  // Per considered input and output position: 0 for an output extent of 1, 1 where the input
  // broadcasts, 2 where it has the full extent. Inputs align with the output from the right.
  std::vector<std::vector<int32_t>> flags(considered, std::vector<int32_t>(n, 0));
  for (uint32_t k = 0; k < considered; ++k) {
    const std::vector<uint32_t>& in = RootDimVector(*inst.InputAt(k));
    const int64_t r = static_cast<int64_t>(in.size());
    for (uint32_t i = 0; i < n; ++i) {
      if (out[i] == 1) continue;
      // Right-aligned position in the input: rank 3 under n = 5 puts output axis 2 at 0 and axes 0
      // and 1 below zero, which counts as broadcast.
      const int64_t x = r - n + i;
      if (x < 0 || in[static_cast<size_t>(x)] == 1) {
        flags[k][i] = 1;
      } else if (in[static_cast<size_t>(x)] == out[i]) {
        flags[k][i] = 2;
      } else {
        QXDK_INTERNAL_ERROR("invalid Elementwise input shape");
      }
    }
  }
  auto piece_is_uniform = [&](uint32_t begin, uint32_t end) {
    for (const std::vector<int32_t>& f : flags) {
      int32_t seen = 0;
      for (uint32_t i = begin; i < end; ++i) {
        // An output extent of 1 fits either side, so {2, 0, 2} is uniform while {2, 0, 1} is not.
        if (f[i] == 0) continue;
        if (seen != 0 && f[i] != seen) return false;
        seen = f[i];
      }
    }
    return true;
  };
  std::vector<DimMapper> candidates;
  // m starts the last piece, t is the third piece's length and j the first one's; the bounds leave
  // each piece at least one axis. The order matters, since ElementwiseRule falls back to the first
  // candidate.
  for (uint32_t m = n - 1; m >= 3; --m) {
    for (uint32_t t = 1; t + 2 <= m; ++t) {
      for (uint32_t j = m - 1 - t; j >= 1; --j) {
        if (piece_is_uniform(0, j) && piece_is_uniform(j, m - t) && piece_is_uniform(m - t, m) &&
            piece_is_uniform(m, n)) {
          DimMapper mapper;
          mapper.insert(mapper.end(), j, 0);
          mapper.insert(mapper.end(), m - t - j, 1);
          mapper.insert(mapper.end(), t, 2);
          mapper.insert(mapper.end(), n - m, 3);
          candidates.push_back(std::move(mapper));
        }
      }
    }
  }
  if (candidates.empty()) QXDK_INTERNAL_ERROR("Unsupported Elementwise, too much dimensions");
  return candidates;
}

std::vector<DimMapper> TransposeMapperRule(const TransposeInst& transpose) {
  const std::vector<uint32_t>& p = transpose.GetPermVector();
  const uint32_t n = static_cast<uint32_t>(p.size());
  const PermutationPieces pieces(p);
  if (pieces.pieces.size() > 4) QXDK_INTERNAL_ERROR("Illegal transpose order");
  if (n < 5) QXDK_INTERNAL_ERROR("The permute dimension is less than 4 should be valid mapper.");

  // Cut one-position pieces off the front of longer pieces until there are four.
  size_t cuts = 4 - pieces.pieces.size();
  PieceList out_pieces;
  for (Piece piece : pieces.pieces) {
    while (cuts > 0 && piece.second - piece.first > 1) {
      out_pieces.push_back({piece.first, piece.first + 1});
      ++piece.first;
      --cuts;
    }
    out_pieces.push_back(piece);
  }
  if (out_pieces.front().first != 0 || out_pieces.back().second != n) {
    QXDK_INTERNAL_ERROR("Transpose order should be from 0 to ", n);
  }
  PieceList in_pieces;
  for (const Piece& piece : out_pieces) {
    // Maps an output run to the input axes it reads: for p = {0, 1, 4, 2, 3}, the run {3, 5}
    // becomes {2, 4}. A run whose first axis lies past its last fails the check below.
    const Piece in_piece{p[piece.first], p[piece.second - 1] + 1};
    if (in_piece.first >= in_piece.second) QXDK_INTERNAL_ERROR("do not allow empty segment");
    in_pieces.push_back(in_piece);
  }
  // Extents of 1 make the choice rest on rank and pieces, not on the tensor's shape.
  const std::vector<uint32_t> dims(n, 1);
  DimVectorSplitter in_splitter(dims, std::move(in_pieces));
  DimVectorSplitter out_splitter(dims, std::move(out_pieces));
  return {in_splitter.ChooseBestMapper(), out_splitter.ChooseBestMapper()};
}

}  // namespace qxdk::pass
