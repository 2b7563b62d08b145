// The data-move evaluator of the view and transpose tests.
#include "pass/views/tests/view_evaluator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "inst/shape_insts.h"
#include "inst/view_insts.h"

namespace qxdk::testing {

namespace {

uint64_t ElementCount(const Tensor& tensor) {
  uint64_t count = 1;
  for (const uint32_t d : tensor.GetParentOrSelf()->attributes->real_dim_vector) count *= d;
  return count;
}

ElementOrder Transpose(const ElementOrder& in, const std::vector<uint32_t>& dims, const std::vector<uint32_t>& perm) {
  const size_t rank = dims.size();
  std::vector<uint64_t> in_strides(rank, 1);
  for (size_t i = rank; i-- > 1;) in_strides[i - 1] = in_strides[i] * dims[i];
  std::vector<uint32_t> out_dims;
  for (const uint32_t p : perm) out_dims.push_back(dims.at(p));
  ElementOrder out;
  out.reserve(in.size());
  std::vector<uint32_t> index(rank, 0);
  for (size_t n = 0; n < in.size(); ++n) {
    uint64_t source = 0;
    for (size_t i = 0; i < rank; ++i) source += index[i] * in_strides[perm[i]];
    out.push_back(in.at(source));
    for (size_t i = rank; i-- > 0;) {
      if (++index[i] < out_dims[i]) break;
      index[i] = 0;
    }
  }
  return out;
}

std::vector<uint32_t> Dims(const T4<uint32_t>& dims) { return {dims.n, dims.h, dims.w, dims.c}; }

// The exchange of two axes that each fake-swap mode stands for.
const std::vector<uint32_t>* FakeSwapPerm(int32_t mode) {
  static const std::vector<std::vector<uint32_t>> kPerms = {{0, 3, 2, 1}, {0, 2, 1, 3}, {0, 1, 3, 2},
                                                            {1, 0, 2, 3}, {2, 1, 0, 3}, {3, 1, 2, 0}};
  return mode >= 1 && mode <= 6 ? &kPerms[mode - 1] : nullptr;
}

// Mode 7 keeps the memory order under other dims; mode 9 reshapes N, H, W in order and keeps C;
// mode 8 reshapes N, H, C in order and keeps W; modes 1 to 6 exchange two axes.
ElementOrder ChangeView(const ChangeViewInst& view, const ElementOrder& source) {
  const T4<uint32_t> in = view.inputs.at(0)->GetRealDim();
  const T4<uint32_t> out = view.outputs.at(0)->GetRealDim();
  const int32_t mode = view.change_kind;
  if (const std::vector<uint32_t>* perm = FakeSwapPerm(mode)) {
    if (out != T4<uint32_t>{in.dim((*perm)[0]), in.dim((*perm)[1]), in.dim((*perm)[2]), in.dim((*perm)[3])}) {
      ADD_FAILURE() << view.name << ": the output is not the swapped input";
    }
    return Transpose(source, Dims(in), *perm);
  }
  switch (mode) {
    case 7:
      return source;
    case 9:
      if (in.c != out.c) ADD_FAILURE() << view.name << ": mode 9 changes C";
      return source;
    case 8: {
      if (in.w != out.w) ADD_FAILURE() << view.name << ": mode 8 changes W";
      // W outermost, then N, H, C reshaped in their order, then W back in its place.
      const ElementOrder w_outer = Transpose(source, Dims(in), {2, 0, 1, 3});
      return Transpose(w_outer, {out.w, out.n, out.h, out.c}, {1, 2, 0, 3});
    }
    default:
      ADD_FAILURE() << view.name << ": mode " << mode << " is not a data move";
      return source;
  }
}

// A join along its axis: for every index above the axis, each part's slab in turn. A split cuts
// the same slabs apart.
bool ConcatOrSplit(const ConcatSplitInst& k, TensorValues& values) {
  const bool join = k.inputs.size() >= 2;
  const Tensor& whole = join ? *k.outputs.at(0) : *k.inputs.at(0);
  const auto& parts = join ? k.inputs : k.outputs;
  const auto axis = static_cast<uint32_t>(k.direction);
  const T4<uint32_t> dims = whole.GetRealDim();
  uint64_t outer = 1;
  for (uint32_t i = 0; i < axis; ++i) outer *= dims.dim(i);
  uint64_t inner = 1;
  for (uint32_t i = axis + 1; i < 4; ++i) inner *= dims.dim(i);
  const auto read = [&](const Tensor& t) -> const ElementOrder* {
    auto found = values.find(&t);
    if (found == values.end()) ADD_FAILURE() << k.name << " reads " << t.name << " before anything wrote it";
    return found == values.end() ? nullptr : &found->second;
  };
  if (join) {
    ElementOrder out;
    for (uint64_t o = 0; o < outer; ++o) {
      for (const auto& part : parts) {
        const ElementOrder* in = read(*part);
        if (in == nullptr) return false;
        const uint64_t slab = part->GetRealDim().dim(axis) * inner;
        out.insert(out.end(), in->begin() + static_cast<int64_t>(o * slab),
                   in->begin() + static_cast<int64_t>((o + 1) * slab));
      }
    }
    values[&whole] = std::move(out);
    return true;
  }
  const ElementOrder* in = read(whole);
  if (in == nullptr) return false;
  const ElementOrder source = *in;
  std::vector<ElementOrder> outs(parts.size());
  uint64_t at = 0;
  for (uint64_t o = 0; o < outer; ++o) {
    for (size_t j = 0; j < parts.size(); ++j) {
      const uint64_t slab = parts[j]->GetRealDim().dim(axis) * inner;
      outs[j].insert(outs[j].end(), source.begin() + static_cast<int64_t>(at),
                     source.begin() + static_cast<int64_t>(at + slab));
      at += slab;
    }
  }
  for (size_t j = 0; j < parts.size(); ++j) values[parts[j].get()] = std::move(outs[j]);
  return true;
}

// A slice-fill of one input with unit steps: the box [begin, end) of the input, in N, H, W, C
// order, becomes the output, which the box [output begin, output end) covers whole.
ElementOrder CutBox(const SliceFillInst& fill, const ElementOrder& source) {
  const T4<uint32_t> in = fill.inputs.at(0)->GetRealDim();
  const T4<uint32_t> out = fill.outputs.at(0)->GetRealDim();
  const T4<int32_t> ones(1, 1, 1, 1);
  const T4<int32_t> size = fill.end_ - fill.begin_;
  if (fill.inputs.size() != 1 || fill.step_ != ones || fill.output_step_ != ones ||
      fill.output_begin_ != T4<int32_t>(0, 0, 0, 0) || fill.output_end_ != size || size.ToUnsigned() != out) {
    ADD_FAILURE() << fill.name << " is no cut of one box into a whole output";
    return {};
  }
  ElementOrder result;
  result.reserve(source.size());
  for (int32_t n = 0; n < size.n; ++n)
    for (int32_t h = 0; h < size.h; ++h)
      for (int32_t w = 0; w < size.w; ++w)
        for (int32_t c = 0; c < size.c; ++c) {
          const auto at = [](int32_t base, int32_t k) { return static_cast<uint64_t>(base + k); };
          const uint64_t i =
              ((at(fill.begin_.n, n) * in.h + at(fill.begin_.h, h)) * in.w + at(fill.begin_.w, w)) * in.c +
              at(fill.begin_.c, c);
          result.push_back(source.at(i));
        }
  return result;
}

// The 2 x 2 block at (h, w) of `big` as the pixel (h, w) of `small`, block position (i, j) at
// channels (2i + j) x C on: folded from big to small, or unfolded from small to big.
ElementOrder FoldTwoByTwo(const T4<uint32_t>& in, const T4<uint32_t>& out, const ElementOrder& source, bool fold) {
  const T4<uint32_t>& small = fold ? out : in;
  const T4<uint32_t>& big = fold ? in : out;
  if (small.n != big.n || small.h * 2 != big.h || small.w * 2 != big.w || small.c != big.c * 4) {
    ADD_FAILURE() << "a fold of 2 x 2 blocks from " << in.n << "x" << in.h << "x" << in.w << "x" << in.c << " to "
                  << out.n << "x" << out.h << "x" << out.w << "x" << out.c;
    return source;
  }
  ElementOrder result(source.size());
  for (uint32_t n = 0; n < big.n; ++n)
    for (uint32_t h = 0; h < big.h; ++h)
      for (uint32_t w = 0; w < big.w; ++w)
        for (uint32_t c = 0; c < big.c; ++c) {
          const size_t at_big = ((static_cast<size_t>(n) * big.h + h) * big.w + w) * big.c + c;
          const size_t at_small = ((static_cast<size_t>(n) * small.h + h / 2) * small.w + w / 2) * small.c +
                                  ((h % 2) * 2 + w % 2) * big.c + c;
          if (fold) {
            result[at_small] = source.at(at_big);
          } else {
            result[at_big] = source.at(at_small);
          }
        }
  return result;
}

}  // namespace

ElementOrder DistinctValues(const Tensor& tensor, int64_t first) {
  ElementOrder values(ElementCount(tensor));
  for (size_t i = 0; i < values.size(); ++i) values[i] = first + static_cast<int64_t>(i);
  return values;
}

TensorValues EvaluateDataMoves(const std::vector<std::shared_ptr<Inst>>& insts, TensorValues values) {
  for (const auto& inst : insts) {
    if (inst->GetType() == CONCAT_SPLIT) {
      if (!ConcatOrSplit(static_cast<const ConcatSplitInst&>(*inst), values)) return values;
      continue;
    }
    const Tensor* in = inst->inputs.at(0).get();
    const Tensor* out = inst->outputs.at(0).get();
    auto found = values.find(in);
    if (found == values.end()) {
      ADD_FAILURE() << inst->name << " reads " << in->name << " before anything wrote it";
      return values;
    }
    const ElementOrder& source = found->second;
    ElementOrder result;
    switch (inst->GetType()) {
      case TRANSPOSE: {
        const auto& t = static_cast<const TransposeInst&>(*inst);
        // Hardware transposes carry only the four-axis permutation.
        result =
            Transpose(source, in->attributes->real_dim_vector, t.perm_vector_.empty() ? t.GetPerm() : t.perm_vector_);
        break;
      }
      case CHANGE_VIEW:
        result = ChangeView(static_cast<const ChangeViewInst&>(*inst), source);
        break;
      case ELEMENTWISE: {
        // Stands for an operation with one full operand and one-element others: the full
        // operand's order passes through.
        const auto full =
            std::find_if(inst->inputs.begin(), inst->inputs.end(), [](const auto& t) { return ElementCount(*t) > 1; });
        const Tensor* operand = full == inst->inputs.end() ? in : full->get();
        const auto value = values.find(operand);
        if (value == values.end()) {
          ADD_FAILURE() << inst->name << " reads " << operand->name << " before anything wrote it";
          return values;
        }
        result = value->second;
        break;
      }
      case SLICE_FILL: {
        // A stand-in of the type, or a fill whose box is the whole input or not given (negative
        // ends), moves the whole tensor.
        const auto* fill = dynamic_cast<const SliceFillInst*>(inst.get());
        const T4<uint32_t> d = in->GetRealDim();
        const T4<int32_t> whole(static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w),
                                static_cast<int32_t>(d.c));
        const bool given =
            fill != nullptr && fill->end_.n >= 0 && fill->end_.h >= 0 && fill->end_.w >= 0 && fill->end_.c >= 0;
        const bool cut = given && (fill->begin_ != T4<int32_t>(0, 0, 0, 0) || fill->end_ != whole);
        result = cut ? CutBox(*fill, source) : source;
        break;
      }
      case RESHAPE: {
        // The reinterpretation of NHWC-ordered elements with other dims, and the folds of 2 x 2
        // blocks into the channels (mode 0) and out of them (mode 2).
        const int32_t mode = static_cast<const ReshapeInst&>(*inst).reshape_mode_;
        if (mode == 0 || mode == 2) {
          result = FoldTwoByTwo(in->GetRealDim(), out->GetRealDim(), source, mode == 0);
          break;
        }
        if (mode != 9) {
          ADD_FAILURE() << inst->name << " is no NHWC reinterpretation or fold of 2 x 2 blocks";
          return values;
        }
        result = source;
        break;
      }
      case CONV: {
        // A 1 x 1 convolution whose weight holds at most one 1 per output channel: the channels
        // permuted, widened by zeros or narrowed.
        const Tensor& weight = *inst->inputs.at(1);
        const T4<uint32_t> wd = weight.GetRealDim();
        const T4<uint32_t> d = in->GetRealDim();
        if (wd.h != 1 || wd.w != 1 || wd.c != d.c || wd.n != out->GetRealDim().c) {
          ADD_FAILURE() << inst->name << " is no 1 x 1 convolution over its input's channels";
          return values;
        }
        const std::vector<int8_t>& w = weight.GetData<int8_t>();
        std::vector<uint32_t> from(wd.n, wd.c);
        for (uint32_t o = 0; o < wd.n; ++o) {
          for (uint32_t i = 0; i < wd.c; ++i) {
            const int8_t v = w.at(static_cast<size_t>(o) * wd.c + i);
            if (v == 0) continue;
            if (v != 1 || from[o] != wd.c) ADD_FAILURE() << inst->name << ": output channel " << o << " is no copy";
            from[o] = i;
          }
        }
        for (size_t pixel = 0; pixel < source.size() / d.c; ++pixel) {
          for (uint32_t o = 0; o < wd.n; ++o) result.push_back(from[o] == wd.c ? 0 : source.at(pixel * d.c + from[o]));
        }
        break;
      }
      case MOVE_TENSOR:
      case REORDER:
        result = source;
        break;
      default:
        ADD_FAILURE() << inst->name << " is not a data move";
        return values;
    }
    if (result.size() != ElementCount(*out)) ADD_FAILURE() << inst->name << " changes the element count";
    values[out] = std::move(result);
  }
  return values;
}

}  // namespace qxdk::testing
