// Splits a warping of a pyramid-fed YUV image into one warping per plane between plane splits and
// a plane join.
#include "pass/lowering/yuv_warping_split.h"

#include "common/report.h"
#include "common/t4.h"
#include "inst/tensor_attributes.h"
#include "inst/view_insts.h"

namespace qxdk::pass {

std::shared_ptr<Tensor> CloneTensorWithSuffix(Tensor& tensor, const std::string& suffix, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> copy = tensor.Clone();
  copy->DetachFromParent();
  copy->name = tensor.name + suffix;
  copy->SetRealDim(dims);
  return copy;
}

namespace {

struct Planes {
  std::shared_ptr<Tensor> of_input;
  std::shared_ptr<Tensor> of_output;
};

// The chroma plane has half the height and width; an odd extent is an internal error.
T4<uint32_t> UvDims(const T4<uint32_t>& dims) { return dims.DivExactly(T4<uint32_t>(1, 2, 2, 1)); }

std::shared_ptr<Inst> MakeSplit(const std::string& name, const std::shared_ptr<Tensor>& image,
                                const std::shared_ptr<Tensor>& plane) {
  auto split = std::make_shared<SplitYuvInst>(name, std::vector<std::shared_ptr<Tensor>>{image},
                                              std::vector<std::shared_ptr<Tensor>>{plane});
  if (!split->Validate(false)) QXDK_INTERNAL_ERROR();
  plane->GetRealDim();  // the plane's mapper must be set
  return split;
}

std::shared_ptr<Inst> ClonePerPlane(const Inst& warping, const Tensor* image, const Tensor* out, const Planes& p) {
  std::shared_ptr<Inst> copy = warping.Clone();
  copy->ReplaceInputOnce(image, p.of_input);
  copy->ReplaceOutput(out, p.of_output);
  return copy;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> SplitWarpingIntoYuvPlanes(const std::shared_ptr<Inst>& warping) {
  std::shared_ptr<Tensor> x = warping->inputs.at(0);
  if (x->GetFeatureType() != kFeatureModelInput || x->attributes->input_source != kInputFromPyramid) {
    QXDK_INTERNAL_ERROR();
  }
  const T4<uint32_t> x_dims = x->GetRealDim();
  if (x_dims.c < 1 || x_dims.c > 3) QXDK_INTERNAL_ERROR();
  std::shared_ptr<Tensor> y = warping->outputs.at(0);
  const T4<uint32_t> y_dims = y->GetRealDim();

  // Every plane is copied before any link is made: a copy taken later would inherit the image's
  // links to its other plane and could not be linked itself.
  Planes luma;
  Planes chroma;
  if (x_dims.c % 2 == 1) {
    luma.of_input = CloneTensorWithSuffix(*x, "_y", T4<uint32_t>(x_dims.n, x_dims.h, x_dims.w, 1));
    luma.of_output = CloneTensorWithSuffix(*y, "_y", T4<uint32_t>(y_dims.n, y_dims.h, y_dims.w, 1));
  }
  if (x_dims.c > 1) {
    const T4<uint32_t> x_uv = UvDims(x_dims);
    const T4<uint32_t> y_uv = UvDims(y_dims);
    chroma.of_input = CloneTensorWithSuffix(*x, "_uv", T4<uint32_t>(x_uv.n, x_uv.h, x_uv.w, 2));
    chroma.of_output = CloneTensorWithSuffix(*y, "_uv", T4<uint32_t>(y_uv.n, y_uv.h, y_uv.w, 2));
  }

  std::vector<std::shared_ptr<Inst>> result;
  if (luma.of_input != nullptr) {
    result.push_back(MakeSplit("SplitY_" + luma.of_input->name, x, luma.of_input));
    x->LinkYuvPlane(luma.of_input.get());
  }
  if (chroma.of_input != nullptr) {
    result.push_back(MakeSplit("SplitUV_" + chroma.of_input->name, x, chroma.of_input));
    x->LinkYuvPlanes(nullptr, chroma.of_input.get());
  }
  if (luma.of_input != nullptr) result.push_back(ClonePerPlane(*warping, x.get(), y.get(), luma));
  if (chroma.of_input != nullptr) result.push_back(ClonePerPlane(*warping, x.get(), y.get(), chroma));

  // A two-channel input has no luma plane to join.
  if (luma.of_output == nullptr) QXDK_INTERNAL_ERROR();
  if (chroma.of_output == nullptr) {
    auto join =
        std::make_shared<ConcatYuvInst>("ConcatY_" + y->name, std::vector<std::shared_ptr<Tensor>>{luma.of_output},
                                        std::vector<std::shared_ptr<Tensor>>{y});
    join->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), y->GetRealDim()), Inst::UnsetRoi());
    if (!join->Validate(false)) QXDK_INTERNAL_ERROR();
    y->LinkYuvPlane(luma.of_output.get());
    result.push_back(join);
  } else {
    auto join = std::make_shared<ConcatYuvInst>("ConcatYUV_" + y->name,
                                                std::vector<std::shared_ptr<Tensor>>{luma.of_output, chroma.of_output},
                                                std::vector<std::shared_ptr<Tensor>>{y});
    if (!join->Validate(false)) QXDK_INTERNAL_ERROR();
    y->LinkYuvPlanes(luma.of_output.get(), chroma.of_output.get());
    result.push_back(join);
  }
  return result;
}

}  // namespace qxdk::pass
