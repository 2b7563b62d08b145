// The second generation's lowering of space-to-batch and batch-to-space by a block of fh x fw:
// strided slice fills per block phase p = r x fw + s, moving every fh-th row and fw-th column
// that starts at (r, s) to or from batch slot p, in place in the output; a phase of several
// images has one fill per image.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/inst.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// What the two lowerings take from their Inst before any fill is made.
struct SpaceBatchStart {
  uint32_t fh = 0;
  uint32_t fw = 0;
  std::shared_ptr<Tensor> out;
  std::vector<std::shared_ptr<Tensor>> ins;
  Roi written;
  Roi inner;
  std::shared_ptr<Tensor> before;  ///< second input of every fill: the output's earlier content
  std::shared_ptr<Tensor> after;   ///< output of every fill
};

int32_t SpaceBatchWorkMode(const V31Config& config, uint32_t layout, const char* refusal) {
  const uint32_t series = config.GetFeatureLayoutSeries(layout);
  if (series == V31Config::L_ALL_C) return 4;
  if (series == V31Config::L_2H_16W_8C) return 6;
  QXDK_NOT_IMPLEMENTED(refusal);
}

// The written region less the margins recorded with it; a record whose margins exceed the
// region is broken.
Roi InnerRegion(const Inst& inst, const Roi& written) {
  const T4<int32_t>& b = inst.written_margin_begin;
  const T4<int32_t>& e = inst.written_margin_end;
  const T4<uint32_t>& s = written.size;
  return Roi(written.coord + b,
             T4<uint32_t>::FromInt64(static_cast<int64_t>(s.n) - b.n - e.n, static_cast<int64_t>(s.h) - b.h - e.h,
                                     static_cast<int64_t>(s.w) - b.w - e.w, static_cast<int64_t>(s.c) - b.c - e.c));
}

SpaceBatchStart StartSpaceBatch(const Inst& inst, uint32_t fh, uint32_t fw, bool batch_to_space,
                                const char* negative_message) {
  SpaceBatchStart s;
  s.fh = fh;
  s.fw = fw;
  inst.OutputAt();
  s.out = inst.outputs[0];
  s.ins = inst.inputs;
  if (batch_to_space) {
    const Tensor& in = *s.ins.at(0);
    if (in.GetParentOrSelf()->attributes->real_dim_mapper.empty()) FailRealDimNotSetInV31Config();
    // A zero factor has no block to be a multiple of.
    const uint64_t block = static_cast<uint64_t>(fh) * fw;
    if (block == 0 || in.GetRealDim().n % block != 0) QXDK_INTERNAL_ERROR("V3S n factor illegal, not aligned");
  }
  s.written = inst.GetOutputWrittenRoi();
  if (s.written.coord.h < 0 || s.written.coord.w < 0) QXDK_INTERNAL_ERROR(negative_message);
  s.inner = InnerRegion(inst, s.written);

  std::shared_ptr<Tensor> target = s.out->Clone();
  target->DetachFromParent();
  target->ResetFeatureType();
  target->attributes->located_region = 0;
  target->name = s.out->name;
  s.before = target->Clone();
  s.after = target->Clone();
  return s;
}

std::shared_ptr<SliceFillInst> MakeFill(const std::string& name, const SpaceBatchStart& s, const T4<int32_t>& in_begin,
                                        const T4<int32_t>& in_end, const T4<int32_t>& in_step,
                                        const T4<int32_t>& out_begin, const T4<int32_t>& out_end,
                                        const T4<int32_t>& out_step) {
  // The fill's fields are unsigned on the hardware.
  for (const T4<int32_t>* value : {&in_begin, &in_end, &in_step, &out_begin, &out_end, &out_step}) {
    (void)value->ToUnsigned();
  }
  // A fill steps through its input or its output, not both: the callers move the batch slots of
  // a block one image at a time, by fills that step through the space side only.
  const T4<int32_t> ones(1, 1, 1, 1);
  if (in_step != ones && out_step != ones) QXDK_INTERNAL_ERROR("a space-batch fill steps through both sides");
  return MakeSliceFillInst(name, {s.ins.at(0), s.before}, {s.after}, in_begin, in_end, in_step, out_begin, out_end,
                           out_step);
}

// The fill of phase (r, s); `image` numbers the fills of a phase when there are several.
std::string PhaseName(const Inst& inst, uint32_t r, uint32_t s, uint32_t images, uint32_t image) {
  std::string name = inst.name + "_fill_h" + std::to_string(r) + "_w" + std::to_string(s);
  if (images > 1) name += "_n" + std::to_string(image);
  return name;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> V31Config::TransformSpaceToBatch(const V31Config& config,
                                                                    const std::shared_ptr<Inst>& inst) {
  if (inst->GetType() != SPACE_TO_BATCH) QXDK_INTERNAL_ERROR("Not SpaceToBatchInst");
  const auto& s2b = dynamic_cast<const SpaceToBatchInst&>(*inst);
  const SpaceBatchStart s =
      StartSpaceBatch(*inst, s2b.block_h_, s2b.block_w_, false, "space_to_batch inst written from negative coord?");
  const Roi in = inst->InferInputRoisBackward({s.written}).at(0);
  const Roi w = s.out->RoiFromParent(s.written);
  const Roi v = s.out->RoiFromParent(s.inner);
  const uint32_t block = s.fh * s.fw;
  if (v.coord.n % static_cast<int64_t>(block) != 0) QXDK_INTERNAL_ERROR("Dimension N not aligned");
  const int32_t work_mode =
      SpaceBatchWorkMode(config, s.out->GetLayout(), "not support layout of space_to_batch inst on V31");

  InstList result;
  const T4<int32_t> in_step(1, static_cast<int32_t>(s.fh), static_cast<int32_t>(s.fw), 1);
  const T4<int32_t> unit(1, 1, 1, 1);
  // With a block of one the one fill moves every image; else image i of the input fills batch
  // slot i x block + p, one fill per image whose slot is written, so that the fill steps through
  // its input only.
  const uint32_t images = block == 1 ? 1 : in.size.n;
  const uint32_t per_fill = block == 1 ? in.size.n : 1;
  const int32_t w_end = w.OuterEndCoord().n;
  for (uint32_t r = 0; r < s.fh; ++r) {
    for (uint32_t c = 0; c < s.fw; ++c) {
      const auto p = static_cast<int32_t>(r * s.fw + c);
      for (uint32_t i = 0; i < images; ++i) {
        const int32_t slot = w.coord.n + static_cast<int32_t>(i * block) + p;
        if (slot >= w_end) break;
        const int32_t image = in.coord.n + static_cast<int32_t>(i);
        const T4<int32_t> out_begin(slot, w.coord.h, w.coord.w, w.coord.c);
        const T4<int32_t> out_end(slot + static_cast<int32_t>(per_fill), w.OuterEndCoord().h, w.OuterEndCoord().w,
                                  w.OuterEndCoord().c);
        auto fill = MakeFill(
            PhaseName(*inst, r, c, images, i), s,
            T4<int32_t>(image, in.coord.h + static_cast<int32_t>(r), in.coord.w + static_cast<int32_t>(c), in.coord.c),
            T4<int32_t>(image + static_cast<int32_t>(per_fill), in.OuterEndCoord().h, in.OuterEndCoord().w,
                        in.OuterEndCoord().c),
            in_step, out_begin, out_end, unit);
        fill->work_mode_ = work_mode;
        // The fill's region runs from its slot to the end of the written batches, as the run of
        // slots of a phase does. The reference extent may run out before that slot; its size then
        // wraps as the margins do, so that the margins recorded stay those of the Inst.
        const auto d = static_cast<uint32_t>(slot - w.coord.n);
        const Roi written(out_begin, T4<uint32_t>(w.size.n - d, w.size.h, w.size.w, w.size.c));
        const Roi reference(T4<int32_t>(v.coord.n + static_cast<int32_t>(d), v.coord.h, v.coord.w, v.coord.c),
                            T4<uint32_t>(v.size.n - d, v.size.h, v.size.w, v.size.c));
        fill->SetOutputWrittenRoi(written, reference);
        result.push_back(std::move(fill));
      }
    }
  }
  return result;
}

std::vector<std::shared_ptr<Inst>> V31Config::TransformBatchToSpace(const V31Config& config,
                                                                    const std::shared_ptr<Inst>& inst) {
  if (inst->GetType() != BATCH_TO_SPACE) QXDK_INTERNAL_ERROR("Not BatchToSpaceInst");
  const auto& b2s = dynamic_cast<const BatchToSpaceInst&>(*inst);
  const SpaceBatchStart s =
      StartSpaceBatch(*inst, b2s.block_h_, b2s.block_w_, true, "batch_to_space inst written from negative coord?");
  const int32_t work_mode =
      SpaceBatchWorkMode(config, s.out->GetLayout(), "not support layout of batch_to_space inst on V31");
  const Roi& w = s.written;
  const Roi& v = s.inner;
  const T4<int32_t>& offset = s.out->root_offset;
  const int32_t block = static_cast<int32_t>(s.fh * s.fw);
  const int64_t h_end = std::min<int64_t>(static_cast<int64_t>(w.coord.h) + s.fh, w.OuterEndCoord().h);
  const int64_t w_end = std::min<int64_t>(static_cast<int64_t>(w.coord.w) + s.fw, w.OuterEndCoord().w);

  InstList result;
  const T4<int32_t> unit(1, 1, 1, 1);
  const T4<int32_t> out_step(1, static_cast<int32_t>(s.fh), static_cast<int32_t>(s.fw), 1);
  for (int32_t h = w.coord.h; h < h_end; ++h) {
    for (int32_t x = w.coord.w; x < w_end; ++x) {
      const uint32_t r = static_cast<uint32_t>(h) % s.fh;
      const uint32_t c = static_cast<uint32_t>(x) % s.fw;
      const auto p = static_cast<int32_t>(r * s.fw + c);
      const auto dh = static_cast<uint32_t>(h - w.coord.h);
      const auto dw = static_cast<uint32_t>(x - w.coord.w);
      const Roi piece(T4<int32_t>(w.coord.n, h, x, w.coord.c),
                      T4<uint32_t>(w.size.n, w.size.h - dh, w.size.w - dw, w.size.c));
      const Roi in = inst->InferInputRoisBackward({piece}).at(0);
      // With a block of one the one fill moves every image; else output image i takes batch
      // slot i x block + p of the input, one fill per image, so that the fill steps through its
      // output only.
      const uint32_t images = block == 1 ? 1 : piece.size.n;
      const uint32_t per_fill = block == 1 ? piece.size.n : 1;
      for (uint32_t i = 0; i < images; ++i) {
        const int32_t slot = in.coord.n + static_cast<int32_t>(i) * block + p;
        const T4<int32_t> out_begin =
            T4<int32_t>(piece.coord.n + static_cast<int32_t>(i), h, x, piece.coord.c) - offset;
        const T4<int32_t> out_end = out_begin + T4<uint32_t>(per_fill, piece.size.h, piece.size.w, piece.size.c);
        auto fill =
            MakeFill(PhaseName(*inst, r, c, images, i), s, T4<int32_t>(slot, in.coord.h, in.coord.w, in.coord.c),
                     T4<int32_t>(slot + static_cast<int32_t>(per_fill), in.OuterEndCoord().h, in.OuterEndCoord().w,
                                 in.OuterEndCoord().c),
                     unit, out_begin, out_end, out_step);
        fill->work_mode_ = work_mode;
        // The fill's region runs from its image to the end of the piece, as the run of images of
        // a phase does; as for the space-to-batch phases, a reference extent that runs out wraps
        // with the margins.
        const Roi written(out_begin, T4<uint32_t>(piece.size.n - i, piece.size.h, piece.size.w, piece.size.c));
        const Roi reference(T4<int32_t>(v.coord.n + static_cast<int32_t>(i), v.coord.h + static_cast<int32_t>(dh),
                                        v.coord.w + static_cast<int32_t>(dw), v.coord.c) -
                                offset,
                            T4<uint32_t>(v.size.n - i, v.size.h - dh, v.size.w - dw, v.size.c));
        fill->SetOutputWrittenRoi(written, reference);
        result.push_back(std::move(fill));
      }
    }
  }
  return result;
}

}  // namespace qxdk
