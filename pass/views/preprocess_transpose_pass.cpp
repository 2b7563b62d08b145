// Rewriting every four-axis transpose into what the V31 hardware runs: fake-swap views, reorders
// between layout series and hardware transposes exchanging N and H or H and W, then giving each
// hardware transpose the second input it reads while it runs.
#include <algorithm>
#include <string>
#include <utility>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/derived_feature_tensor.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/v31_config.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"
#include "pass/views/fake_swap_view.h"
#include "pass/views/preprocess_transpose.h"

namespace qxdk::pass {

// Replaces a four-axis transpose by a chain of views, reorders and N-H or H-W hardware transposes
// with the same overall permutation. Run passes each undecomposed transpose to DecomposeTranspose,
// whose TransposeSplit builds the chain step by step while tracking the axis order reached. The
// chain is then tied to the original output, and layouts and tiling units are filled in for the
// tensors between. Last, AddTransposeInputs gives the hardware transposes their second input. The
// field buffer_mode_ links the stages: 0 is undecomposed, 1 exchanges N and H, 2 exchanges H and
// W.
std::shared_ptr<Tensor> MakeSwappedFeatureTensor(const std::shared_ptr<Tensor>& source, const std::string& suffix,
                                                 uint32_t i, uint32_t j) {
  return MakeDerivedFeatureTensor(source, suffix, i, j, LAYOUT_NUM);
}

namespace {

constexpr uint32_t kNoSeries = 14;
// Marks an entry of the order list in DecomposeTranspose that is still open.
constexpr uint32_t kUnknownOrder = 15;
using Perm = std::vector<uint32_t>;

uint32_t SeriesOf(const V31Config& v31, const Tensor& t) { return v31.GetFeatureLayoutSeries(t.GetLayout()); }

std::shared_ptr<Tensor> DeriveForSeries(const V31Config& v31, const std::shared_ptr<Tensor>& source,
                                        const std::string& suffix, uint32_t series) {
  const uint32_t layout = series == kNoSeries ? static_cast<uint32_t>(LAYOUT_NUM)
                                              : v31.GetLayoutBySeries(series, source->GetElementBitSize());
  return MakeDerivedFeatureTensor(source, suffix, 0, 0, layout);
}

}  // namespace

std::shared_ptr<Tensor> ReorderToLayoutSeries(TransposeSplitContext& context, const std::shared_ptr<Tensor>& tensor,
                                              uint32_t series, const std::string& suffix) {
  if (SeriesOf(context.v31, *tensor) == series) return tensor;
  std::shared_ptr<Tensor> current = tensor;
  // Going from one nonzero series to another takes two reorders, through series 0; a target of 0
  // is met by this one alone.
  if (SeriesOf(context.v31, *current) != 0) {
    auto next = DeriveForSeries(context.v31, current, "_2h16w8c", 0);
    context.made.push_back(MakeReorderInst("Reorder_" + current->name + "_2h16w8c", current, next));
    current = std::move(next);
  }
  if (SeriesOf(context.v31, *current) != series) {
    auto next = DeriveForSeries(context.v31, current, suffix, series);
    context.made.push_back(MakeReorderInst("Reorder_" + current->name + suffix, current, next));
    current = std::move(next);
  }
  return current;
}

namespace {

// One decomposition: the order held so far, the tensor the next step reads, what was made.
class TransposeSplit {
 public:
  // context_ refers to made_, so copying or moving this object would leave the copy appending to
  // the old list.
  TransposeSplit(const V31Config& v31, std::shared_ptr<Tensor> x) : context_{v31, made_}, current_(std::move(x)) {}

  // C is placed first, then W, then H, and later steps do not move an axis already placed; N takes
  // what is left. For {2, 1, 0, 3} in a series other than L_ALL_C the order runs {1, 0, 2, 3}, {1,
  // 2, 0, 3}, {2, 1, 0, 3}: three exchanges.
  void Decompose(const Perm& p) {
    PlaceC(p);
    PlaceW(p);
    PlaceH(p);
    if (order_ != p) QXDK_INTERNAL_ERROR("Error transpose split.");
  }

  void ReorderTo(uint32_t series, const std::string& suffix) {
    current_ = ReorderToLayoutSeries(context_, current_, series, suffix);
  }

  uint32_t Series() const { return SeriesOf(context_.v31, *current_); }
  std::vector<std::shared_ptr<Inst>>& made() { return made_; }
  const std::shared_ptr<Tensor>& current() const { return current_; }

 private:
  void View(const std::string& suffix, uint32_t i, uint32_t j) {
    auto next = MakeSwappedFeatureTensor(current_, suffix, i, j);
    Perm perm = {0, 1, 2, 3};
    std::swap(perm[i], perm[j]);
    made_.push_back(MakeFakeSwapViewInst(current_, next, perm));
    std::swap(order_[i], order_[j]);
    current_ = std::move(next);
  }

  void HardwareTranspose(const std::string& suffix, const std::string& prefix, uint32_t i, uint32_t j, int32_t kind) {
    auto next = MakeSwappedFeatureTensor(current_, suffix, i, j);
    auto t = MakeTransposeInst(prefix + current_->name, current_, next);
    Perm perm = {0, 1, 2, 3};
    std::swap(perm[i], perm[j]);
    t->SetPerm(perm);
    // The nonzero kind tells AddTransposeInputs which second input to add, and keeps Run from
    // decomposing this transpose again.
    t->buffer_mode_ = kind;
    made_.push_back(std::move(t));
    std::swap(order_[i], order_[j]);
    current_ = std::move(next);
  }

  void NhTranspose() { HardwareTranspose("_transpose10", "TransposeNH_", 0, 1, 1); }
  void HwStep() {
    ReorderTo(V31Config::L_2H_2W_64C, "_2h2w64c");
    HardwareTranspose("_transpose21", "TransposeHW_", 1, 2, 2);
  }

  void PlaceC(const Perm& p) {
    if (p[3] == 3) return;
    // C can move when W stays put and the layout is L_ALL_W: for {1, 3, 2, 0} a view swaps axes 0
    // and 3, giving {3, 1, 2, 0}, and PlaceH swaps the first two.
    if (p[2] != 2 || Series() != V31Config::L_ALL_W) {
      QXDK_INTERNAL_ERROR(
          "early subpass in determine layout should ensure that all transpose will not permute axis c, except with "
          "layout allw.");
    }
    const uint32_t j = p[3];
    View("_changeview3" + std::to_string(j), j, 3);
  }

  void PlaceW(const Perm& p) {
    if (p[2] == order_[2]) return;
    // Position the wanted axis holds now; 3 is ruled out, since PlaceC has settled C.
    const uint32_t j = order_[0] == p[2] ? 0 : 1;
    if (Series() == V31Config::L_ALL_C) {
      View("_changeview2" + std::to_string(j), j, 2);
    } else if (j == 1) {
      HwStep();
    } else if (order_[2] == p[0]) {
      // This case needs a further N-H exchange in PlaceH; the series the H-W step asks for is
      // taken before the first exchange.
      ReorderTo(V31Config::L_2H_2W_64C, "_2h2w64c");
      NhTranspose();
      HwStep();
    } else {
      if (Series() > 2) ReorderTo(V31Config::L_2H_16W_8C, "_2h16w8c");
      NhTranspose();
      HwStep();
    }
  }

  void PlaceH(const Perm& p) {
    if (p[1] == order_[1]) return;
    // With W and C in place, the wanted axis has to be at 0 or 1, so anything else means p is no
    // permutation.
    if (p[1] != order_[0]) QXDK_INTERNAL_ERROR("unexpected tranpose split.");
    const uint32_t series = Series();
    if (series == V31Config::L_ALL_W || series == V31Config::L_ALL_C) {
      View("_changeview10", 0, 1);
      return;
    }
    if (series > 2) ReorderTo(V31Config::L_2H_16W_8C, "_2h16w8c");
    NhTranspose();
  }

  std::vector<std::shared_ptr<Inst>> made_;
  TransposeSplitContext context_;
  std::shared_ptr<Tensor> current_;
  Perm order_ = {0, 1, 2, 3};
};

int32_t ViewMode(const Inst& inst) { return static_cast<const ChangeViewInst&>(inst).change_kind; }

TensorAttributes& RootAttributesOf(Tensor& t) {
  if (!t.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  return *t.attributes;
}

// Per axis: {1, 2, 16, 8} and {1, 2, 2, 64} give {1, 2, 16, 64}.
T4<uint32_t> Max(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return {std::max(a.n, b.n), std::max(a.h, b.h), std::max(a.w, b.w), std::max(a.c, b.c)};
}

// The instructions that replace `transpose`, in execution order.
std::vector<std::shared_ptr<Inst>> DecomposeTranspose(const V31Config& v31, TransposeInst& transpose) {
  if (transpose.inputs.size() != 1) QXDK_INTERNAL_ERROR("");
  const std::shared_ptr<Tensor> x = transpose.inputs[0];
  const std::shared_ptr<Tensor> y = transpose.OutputAt()->shared_from_this();
  const Perm p = transpose.GetPerm();
  TransposeSplit split(v31, x);
  split.Decompose(p);
  split.ReorderTo(SeriesOf(v31, *y), "_output");
  std::vector<std::shared_ptr<Inst>>& made = split.made();

  const size_t n = made.size();
  // v[i] is the axis-order type of the tensor after i instructions, v[0] being the input's.
  // Leading views carry a known order forward; from the first reorder or transpose on, the entries
  // stay open.
  std::vector<uint32_t> v(n + 1, kUnknownOrder);
  v[0] = GetLayoutOrderType(x->GetLayout());
  for (size_t i = 0; i < n && made[i]->GetType() == CHANGE_VIEW; ++i) {
    v[i + 1] = ApplyFakeSwapToOrderType(v[i], ViewMode(*made[i]));
  }
  const uint32_t y_order = GetLayoutOrderType(y->GetLayout());
  const Tensor* last_output = split.current().get();
  if (n == 0) {
    // Nothing to rewire: the whole tensor moves into Y, which keeps the order Y asks for.
    made.push_back(MakeMoveTensorInst("AdjustOrder_" + x->name, x, y));
  } else if (v[n] == kUnknownOrder) {
    // The order is still open, so the last instruction can write Y directly. The order Y wants is
    // then carried backwards over trailing views; a swap undoes itself, so the same call serves
    // both directions.
    made.back()->ReplaceOutputLocked(last_output, y);
    v[n] = y_order;
    for (size_t k = n - 1; k >= 1 && made[k]->GetType() == CHANGE_VIEW; --k) {
      v[k] = ApplyFakeSwapToOrderType(v[k + 1], ViewMode(*made[k]));
    }
  } else if (v[n] == y_order) {
    made.back()->ReplaceOutputLocked(last_output, y);
  } else {
    // Views alone led here and fixed an order other than Y's, so a move into Y makes the change.
    made.push_back(MakeMoveTensorInst("AdjustOrder_" + split.current()->name, split.current(), y));
  }

  // The last instruction is left out: it writes Y, whose layout is given.
  for (size_t i = 0; i + 1 < made.size(); ++i) {
    Tensor& o = *made[i]->OutputAt();
    if (v[i + 1] == kUnknownOrder && made[i]->GetType() == CHANGE_VIEW) {
      // Going left to right, v[i] is filled by now, so a view in mid-chain can derive its order
      // from it.
      v[i + 1] = ApplyFakeSwapToOrderType(v[i], ViewMode(*made[i]));
    }
    uint32_t layout = v31.GetLayoutBySeries(SeriesOf(v31, o), o.GetElementBitSize());
    if (v[i + 1] != kUnknownOrder) layout = FindLayoutWithOrder(layout, v[i + 1], true);
    TensorAttributes& a = RootAttributesOf(o);
    a.layout = layout;
    a.stage_flags[kLayoutDetermined] = true;
    if (v[i + 1] == kUnknownOrder) v[i + 1] = GetLayoutOrderType(layout);
  }

  for (const auto& inst : made) {
    Tensor& o = *inst->OutputAt();
    if (&o != y.get()) {
      // A tensor derived before its source's tiling unit was raised keeps the source's old unit,
      // which may be finer than its own layout's blocks: no tile can then be cut from it.
      TensorAttributes& a = RootAttributesOf(o);
      a.stage_dim_a = Max(Max(a.min_loadstore_alignment, a.min_sram_layout_alignment), a.stage_dim_a);
    }
    if (inst->GetType() == REORDER) {
      if (inst->inputs.size() != 1) QXDK_INTERNAL_ERROR("");
      const TensorAttributes& in = *inst->inputs[0]->attributes;
      TensorAttributes& out = RootAttributesOf(*inst->OutputAt());
      // A reorder's output is cut in units that suit both of its layouts, so the input's
      // alignments join in; Y gets this raise too when a reorder writes it.
      out.stage_dim_a = Max(Max(Max(in.min_loadstore_alignment, in.min_sram_layout_alignment),
                                Max(out.min_loadstore_alignment, out.min_sram_layout_alignment)),
                            out.stage_dim_a);
    }
    LinkToOriginalOf(*inst, transpose);
  }
  // made is a reference, so a plain return would copy the list.
  return std::move(made);
}

void SetAlignments(TensorAttributes& a, const T4<uint32_t>& alignment) {
  a.min_loadstore_alignment = alignment;
  a.min_sram_layout_alignment = alignment;
  a.stage_dim_a = alignment;
  a.inplace_alignment = alignment;
}

std::shared_ptr<Tensor> MakeWarpMap(const V31Config& v31, const std::string& name) {
  auto t = Tensor::Create(name, kTensorLiteralFeature, ELEMENT_TYPE_INT16);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim({1, 2, 16, 2});
  TensorAttributes& a = RootAttributesOf(*t);
  a.layout = v31.GetLayoutBySeries(V31Config::L_2H_16W_8C, t->GetElementBitSize());
  a.stage_flags[kLayoutDetermined] = true;
  t->SetAlignedDim({1, 2, 16, 4});
  t->SetDdrDim({1, 2, 16, 4});
  SetAlignments(a, {1, 2, 16, 4});
  std::vector<int16_t> data;
  data.reserve(64);
  // The two loops fill rows h = 0 and h = 1 with pairs over w: {0, 0}, {-1, 1} repeating, then {1,
  // -1}, {0, 0} repeating. Taken as steps in w and h, the pair at h 0, w 1 leads to h 1, w 0 and
  // the other way round. That makes 2 * 16 * 2 = 64 values, the real dims without the padding of C
  // to 4.
  for (int16_t w = 0; w < 16; ++w) {
    const int16_t odd = w % 2;
    data.push_back(static_cast<int16_t>(-odd));
    data.push_back(odd);
  }
  for (int16_t w = 0; w < 16; ++w) {
    const int16_t even = static_cast<int16_t>(1 - w % 2);
    data.push_back(even);
    data.push_back(static_cast<int16_t>(-even));
  }
  t->SetData<int16_t>(std::move(data));
  t->SetShift(0);
  return t;
}

std::shared_ptr<Tensor> MakeNhBuffer(const V31Config& v31, const std::string& name, const Tensor& input) {
  auto t = Tensor::CreateFeature(name, input.GetElementType());
  // Scratch space no instruction writes: as a feature it would wait for a writer in the list
  // scheduling and have no definer when features are marked across segments.
  t->SetTensorType(kTensorSramBuffer);
  const T4<uint32_t> b = input.GetAlignedDim().DivExactly(input.GetAlignmentDim());
  // b counts alignment blocks. With b = {1, 3, 5, 2}, w is 80, rounded up to 96 and halved to 48,
  // so the dims are {1, 12, 48, 16}. Rounding before halving keeps w a multiple of the 16 set as
  // alignment below.
  const T4<uint32_t> dims = {b.n, 4 * b.h, T4<uint32_t>(1, 1, 16 * b.w, 1).AlignCeil({1, 1, 32, 1}).w / 2, 8 * b.c};
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim(dims);
  t->SetAlignedDim(dims);
  t->SetDdrDim(dims);
  TensorAttributes& a = RootAttributesOf(*t);
  a.layout = v31.GetLayoutBySeries(V31Config::L_2H_16W_8C, t->GetElementBitSize());
  a.stage_flags[kLayoutDetermined] = true;
  SetAlignments(a, {1, 2, 16, 8});
  return t;
}

void AddTransposeInputs(const V31Config& v31, PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != TRANSPOSE) continue;
    const int32_t kind = static_cast<const TransposeInst&>(*inst).buffer_mode_;
    if (kind == 0) QXDK_INTERNAL_ERROR("unexpected transpose, split error");
    // A second input added by an earlier run is kept, so repeating the pass adds none.
    if (inst->inputs.size() > 1) continue;
    ++pm.num_changes_;
    const Tensor& input = *inst->inputs.at(0);
    std::shared_ptr<Tensor> extra;
    if (kind == 1) {
      inst->OutputAt();
      extra = MakeNhBuffer(v31, inst->name + "_Buffer", input);
    } else if (kind == 2) {
      extra = MakeWarpMap(v31, inst->name + "_WarpMap");
    } else {
      continue;
    }
    inst->inputs.insert(inst->inputs.begin() + 1, std::move(extra));
  }
}

}  // namespace

void PassPreprocessTranspose::Run(PassManager& pm) {
  // "V3S" compiles as "V31": the transpose splitting leaves its transposes to this pass too.
  if (pm.march_->march != kMarchV31) return;
  // The reference cast throws std::bad_cast if the march object is not a V31Config.
  const auto& v31 = dynamic_cast<const V31Config&>(*pm.march_);
  std::vector<std::shared_ptr<Inst>> next;
  next.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != TRANSPOSE || static_cast<const TransposeInst&>(*inst).buffer_mode_ != 0) {
      next.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    for (auto& made : DecomposeTranspose(v31, static_cast<TransposeInst&>(*inst))) next.push_back(std::move(made));
  }
  pm.insts_ = std::move(next);
  AddTransposeInputs(v31, pm);
}

}  // namespace qxdk::pass
