// Transpose legalisation: a transpose whose permutation has five or more pieces becomes a chain
// of transposes of at most four pieces each, the hardware transpose's limit.
#include <algorithm>
#include <array>
#include <string>

#include "common/report.h"
#include "inst/shape_insts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"
#include "pass/views/dim_vector_pieces.h"

namespace qxdk::pass {

namespace {

// Three groups of pieces (indices into the current order's pieces), an ordering and its score.
struct Candidate {
  std::array<std::vector<uint32_t>, 3> groups;
  std::array<uint32_t, 3> ordering{0, 1, 2};
  // 0 means that no candidate was found. A scored candidate has 1 for its built-in join plus 1 for
  // each border between groups that also joins, so 3 is the maximum.
  uint32_t score = 0;
};

constexpr std::array<std::array<uint32_t, 3>, 6> kOrderings = {
    {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};

uint32_t FirstAxis(const PermutationPieces& p, uint32_t piece) { return p.order[p.pieces[piece].first]; }
uint32_t LastAxis(const PermutationPieces& p, uint32_t piece) { return p.order[p.pieces[piece].second - 1]; }

// The best ordering of `groups` (the first met with the highest score), scored into `candidate`.
void ScoreOrderings(const PermutationPieces& p, Candidate& candidate) {
  candidate.score = 0;
  for (const auto& ordering : kOrderings) {
    const auto& g0 = candidate.groups[ordering[0]];
    const auto& g1 = candidate.groups[ordering[1]];
    const auto& g2 = candidate.groups[ordering[2]];
    uint32_t score = 1;
    // The axes on both sides of this border are consecutive, so the two pieces merge in the next
    // order and one more piece disappears.
    if (LastAxis(p, g0.back()) + 1 == FirstAxis(p, g1.front())) ++score;
    if (LastAxis(p, g1.back()) + 1 == FirstAxis(p, g2.front())) ++score;
    if (score > candidate.score) {
      candidate.score = score;
      candidate.ordering = ordering;
    }
    if (score == 3) return;
  }
}

// Looks for a regrouping that places some piece a directly before piece b, the one that continues
// its axes. The piece list is cut into four runs, so undoing the move is a transpose of at most
// four pieces. Pieces are maximal, so cutting between them breaks no consecutive entries, and the
// next order has exactly score fewer pieces; this makes the loop in LegalSteps end.
Candidate SearchBestCandidate(const PermutationPieces& p) {
  const uint32_t n = static_cast<uint32_t>(p.pieces.size());
  Candidate best;
  for (uint32_t a = 0; a + 1 < n && best.score < 3; ++a) {
    const uint32_t successor = LastAxis(p, a) + 1;
    uint32_t b = n;
    for (uint32_t piece = 0; piece < n; ++piece) {
      if (FirstAxis(p, piece) == successor) {
        b = piece;
        break;
      }
    }
    // b stays n when a ends with the highest axis. With b at 0, the cut before b would leave an
    // empty first run.
    if (b == n || b == 0) continue;
    if (b == a + 1) QXDK_INTERNAL_ERROR("the insert point must be different");
    // When b lies before a, the third cut must fall between them; otherwise one run would both
    // start with b and end with a, and could not be split to put a first.
    const uint32_t x_first = b > a ? 1 : b;
    const uint32_t x_last = b > a ? n - 1 : a;
    for (uint32_t x = x_first; x <= x_last; ++x) {
      if (x == b || x == a + 1) continue;
      std::array<uint32_t, 4> cuts{a + 1, b, x, n};
      std::sort(cuts.begin(), cuts.end());
      // Runs [0, c1), [c1, c2), [c2, c3), [c3, n) of pieces; the run that ends with piece a and
      // the run that starts with piece b become one group.
      std::vector<std::vector<uint32_t>> runs;
      uint32_t begin = 0;
      for (const uint32_t cut : {cuts[0], cuts[1], cuts[2], n}) {
        std::vector<uint32_t> run;
        for (uint32_t piece = begin; piece < cut; ++piece) run.push_back(piece);
        runs.push_back(std::move(run));
        begin = cut;
      }
      std::vector<uint32_t> joined;
      std::vector<std::vector<uint32_t>> others;
      for (const auto& run : runs) {
        if (run.back() != a && run.front() != b) others.push_back(run);
      }
      // Two passes over the runs, because the run ending with a must come first even when it
      // stands after the run starting with b.
      for (const auto& run : runs) {
        if (run.back() == a) joined.insert(joined.end(), run.begin(), run.end());
      }
      for (const auto& run : runs) {
        if (run.front() == b) joined.insert(joined.end(), run.begin(), run.end());
      }
      if (others.size() != 2) QXDK_INTERNAL_ERROR("only 3 pieces allowed");
      Candidate candidate;
      candidate.groups = {joined, others[0], others[1]};
      ScoreOrderings(p, candidate);
      if (candidate.score > best.score) best = candidate;
      if (best.score == 3) break;
    }
  }
  if (best.score == 0) QXDK_INTERNAL_ERROR("should have 3 pieces");
  return best;
}

// The steps of a legal chain: step 0 is applied last; every step has at most four pieces.
std::vector<PermutationPieces> LegalSteps(const std::vector<uint32_t>& perm) {
  std::vector<PermutationPieces> steps;
  PermutationPieces current(perm);
  while (current.pieces.size() >= 5) {
    const Candidate best = SearchBestCandidate(current);
    std::vector<uint32_t> position_map(current.order.size());
    std::vector<uint32_t> next_order;
    uint32_t index = 0;
    for (const uint32_t g : best.ordering) {
      for (const uint32_t piece : best.groups[g]) {
        for (uint32_t pos = current.pieces[piece].first; pos < current.pieces[piece].second; ++pos) {
          position_map[pos] = index++;
          next_order.push_back(current.order[pos]);
        }
      }
    }
    steps.emplace_back(std::move(position_map));
    current = PermutationPieces(std::move(next_order));
  }
  steps.push_back(std::move(current));
  return steps;
}

}  // namespace

void PassLegalizeTransposeInst::Run(PassManager& pm) {
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != TRANSPOSE) {
      result.push_back(inst);
      continue;
    }
    auto& transpose = static_cast<TransposeInst&>(*inst);
    const std::vector<PermutationPieces> steps = LegalSteps(transpose.GetPermVector());
    if (transpose.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    const size_t m = steps.size();
    std::shared_ptr<Tensor> source = transpose.inputs[0];
    // Walks from the step applied first down to step 1; step 0 is left for the original
    // instruction. A permutation of at most four pieces has m = 1 and inserts nothing.
    for (size_t j = m - 1; j >= 1; --j) {
      const std::string name = transpose.name + "_legalize" + std::to_string(m - 1 - j);
      if (!source->IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
      const std::vector<uint32_t>& source_dims = source->attributes->real_dim_vector;
      std::vector<uint32_t> dims;
      // Entry i of the step's order names the source axis that becomes axis i: dims {10, 20, 30,
      // 40, 50} under {2, 3, 4, 1, 0} become {30, 40, 50, 20, 10}.
      for (const uint32_t axis : steps[j].order) dims.push_back(source_dims.at(axis));
      std::shared_ptr<Tensor> out = transpose.outputs.at(0)->Clone();
      out->DetachFromParent();
      out->name = "Output_" + name;
      out->SetRealDimVector(std::move(dims));
      // The clone of a model output would count as a model output too, although it only holds an
      // intermediate result.
      if (out->IsModelOutput()) out->ResetFeatureType();
      if (j == 1) transpose.ReplaceInput(transpose.inputs[0].get(), out);
      auto made = MakeTransposeInst(name, source, out);
      made->SetPermVector(steps[j].order, false);
      LinkToOriginalOf(*made, transpose);
      result.push_back(made);
      source = out;
    }
    // The original transpose ends the chain and keeps its output tensor, so readers of the result
    // need no change.
    transpose.SetPermVector(steps[0].order, false);
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
