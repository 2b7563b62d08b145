// Shape matchers of reinterpreting views and permutation matchers of transposes.
#include "pass/views/view_matchers.h"

#include "common/report.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/legalize/view_services.h"

namespace qxdk::pass {

namespace {

// Answers yes-or-no questions about single instructions: whether a reinterpreting view regroups
// its axes in a given way, and whether a transpose has a given permutation. Each public matcher
// hands its rule or its four axes to MatchView or MatchPerm, which check the instruction type
// before the cast. Nothing is modified.
constexpr int32_t kUnhandledReinterpret = 7;

// Plain names are input extents and names ending in 2 are output extents, so a rule reads as
// equations between the two shapes.
struct ViewShapes {
  uint32_t n, h, w, c;      // input
  uint32_t n2, h2, w2, c2;  // output
};

// The shapes of a mode-7 view, or false for anything else. Products wrap as 32-bit unsigned
// values, as the hardware's extents do.
template <typename Rule>
bool MatchView(const std::shared_ptr<Inst>& inst, Rule rule) {
  if (inst->GetType() != CHANGE_VIEW ||
      static_cast<const ChangeViewInst&>(*inst).change_kind != kUnhandledReinterpret) {
    return false;
  }
  const Tensor& in = *inst->InputAt(0);
  const Tensor& out = *inst->OutputAt(0);
  // Both tensors must pass this check before their real dims are compared.
  RequireRealDimMapper(in);
  RequireRealDimMapper(out);
  const ViewShapes s{in.real_dim.n,  in.real_dim.h,  in.real_dim.w,  in.real_dim.c,
                     out.real_dim.n, out.real_dim.h, out.real_dim.w, out.real_dim.c};
  return rule(s);
}

bool MatchPerm(const std::shared_ptr<Inst>& inst, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  if (inst->GetType() != TRANSPOSE) return false;
  const std::vector<uint32_t>& perm = static_cast<const TransposeInst&>(*inst).GetPerm();
  // The size test comes first so that a shorter permutation is a mismatch and not an out-of-range
  // read; entries past the fourth are not compared.
  return perm.size() >= 4 && perm[0] == a && perm[1] == b && perm[2] == c && perm[3] == d;
}

}  // namespace

// Example: (2, 3, 8, 4) to (6, 2, 4, 4).
bool IsViewFoldNHSplitW(const std::shared_ptr<Inst>& inst) {
  return MatchView(inst, [](const ViewShapes& s) { return s.n2 == s.n * s.h && s.h2 * s.w2 == s.w && s.c2 == s.c; });
}
// Example: (2, 3, 8, 4) to (1, 2, 24, 4).
bool IsViewShiftNIntoHFoldHW(const std::shared_ptr<Inst>& inst) {
  return MatchView(inst,
                   [](const ViewShapes& s) { return s.n2 == 1 && s.h2 == s.n && s.w2 == s.h * s.w && s.c2 == s.c; });
}
// Example: (2, 3, 8, 4) to (2, 1, 3, 32).
bool IsViewShiftHIntoWFoldWC(const std::shared_ptr<Inst>& inst) {
  return MatchView(inst,
                   [](const ViewShapes& s) { return s.n2 == s.n && s.h2 == 1 && s.w2 == s.h && s.c2 == s.w * s.c; });
}
// Example: (2, 3, 8, 4) to (2, 24, 2, 2).
bool IsViewFoldHWSplitC(const std::shared_ptr<Inst>& inst) {
  return MatchView(inst, [](const ViewShapes& s) { return s.n2 == s.n && s.h2 == s.h * s.w && s.w2 * s.c2 == s.c; });
}
// Example: (2, 6, 8, 4) to (2, 2, 3, 32).
bool IsViewSplitHFoldWC(const std::shared_ptr<Inst>& inst) {
  return MatchView(inst, [](const ViewShapes& s) { return s.n2 == s.n && s.h2 * s.w2 == s.h && s.c2 == s.w * s.c; });
}
// Wider than IsViewSplitHFoldWC, whose matches all pass here too, since N may also change: (2, 3,
// 8, 4) to (1, 2, 3, 32).
bool IsViewRegroupNHWFoldWC(const std::shared_ptr<Inst>& inst) {
  return MatchView(inst, [](const ViewShapes& s) { return s.n2 * s.h2 * s.w2 == s.n * s.h && s.c2 == s.w * s.c; });
}
// An unchanged shape also satisfies this rule and the next two, because only the product of the
// two regrouped axes is compared.
bool IsViewRegroupWC(const std::shared_ptr<Inst>& inst) {
  return MatchView(inst, [](const ViewShapes& s) { return s.n2 == s.n && s.h2 == s.h && s.w2 * s.c2 == s.w * s.c; });
}
bool IsViewRegroupNH(const std::shared_ptr<Inst>& inst) {
  return MatchView(inst, [](const ViewShapes& s) { return s.n2 * s.h2 == s.n * s.h && s.w2 == s.w && s.c2 == s.c; });
}
bool IsViewRegroupHW(const std::shared_ptr<Inst>& inst) {
  return MatchView(inst, [](const ViewShapes& s) { return s.n2 == s.n && s.h2 * s.w2 == s.h * s.w && s.c2 == s.c; });
}

// The digits are the permutation entries in order. 0312 and 0231 undo each other, while 0132 and
// 0213 each swap two axes and are their own inverses.
bool IsTransposePerm0312(const std::shared_ptr<Inst>& inst) { return MatchPerm(inst, 0, 3, 1, 2); }
bool IsTransposePerm0231(const std::shared_ptr<Inst>& inst) { return MatchPerm(inst, 0, 2, 3, 1); }
bool IsTransposePerm0132(const std::shared_ptr<Inst>& inst) { return MatchPerm(inst, 0, 1, 3, 2); }
bool IsTransposePerm0213(const std::shared_ptr<Inst>& inst) { return MatchPerm(inst, 0, 2, 1, 3); }

}  // namespace qxdk::pass
