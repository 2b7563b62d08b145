// Small services of the lowering passes: the unit-side test of window steps, the comparison of
// quantisation shifts, the name suffix of the tensors and instructions that pad the top and left of
// a feature, and the pad of a feature with one constant.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/shape_insts.h"
#include "inst/stencil2d_inst.h"
#include "inst/tensor.h"

namespace qxdk::pass {

/// The Inst that instructions made in place of `inst` link to: its own origin, else itself.
inline Inst* OriginOf(Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

/// A per-channel list of one entry stands for every one of `count` channels: that entry repeated;
/// any other list as it is.
template <typename T>
std::vector<T> ForEveryChannel(const std::vector<T>& values, uint32_t count) {
  if (values.size() == 1 && count > 1) return std::vector<T>(count, values[0]);
  return values;
}

/// Whether two features of one channel count carry the same quantisation shifts, a list of one
/// standing for every channel. Both must have their mappers.
inline bool HaveSameShifts(const Tensor& a, const Tensor& b) {
  return ForEveryChannel(a.GetShifts(), a.GetRealDim().c) == ForEveryChannel(b.GetShifts(), b.GetRealDim().c);
}

/// True when one side of the step's kernel is 1, except the kernels (1, 2) and (2, 1) with a
/// stride of 1 or of 2 along their long side only.
bool WindowHasUnitKernelSide(WindowParams step);

/// True when some step of `steps` has a unit kernel side; false for none.
bool AnyWindowHasUnitKernelSide(const std::vector<WindowParams>& steps);

/// "_top" + top when top is not 0, then "_left" + left when left is not 0.
std::string MakePadSuffix(uint32_t top, uint32_t left);

/// The pad of `in` into `out` with `value`, by `before` and `after` elements along N, H, W and C
/// (each from 0 to UINT32_MAX).
std::shared_ptr<PadInst> MakeConstantPad(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                                         int32_t value, const std::array<int64_t, 4>& before,
                                         const std::array<int64_t, 4>& after);

}  // namespace qxdk::pass
