// The scaler unit models of the first-generation chips: the model object behind a handle, the
// Q7 crop and scaler model with its limit checks, the Q7A model, and the stages they share.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/image_units/qxsim.h"

namespace qxsim_ipu {

class qxsim_scaler {
 public:
  qxsim_scaler(uint32_t march_code, const crop_config& c, const scale_config& s)
      : march(march_code), crop(c), scale(s) {}
  virtual ~qxsim_scaler() = default;
  qxsim_scaler(const qxsim_scaler&) = delete;
  qxsim_scaler& operator=(const qxsim_scaler&) = delete;

  /// Runs the unit on the stored input. The base version only reports that the kind is unknown.
  virtual void process();

  /// The output row pitch: the output width rounded up to 16.
  uint32_t Stride() const { return (scale.ed_w + 15) & ~15u; }

  uint32_t march;
  crop_config crop;
  scale_config scale;
  std::vector<uint8_t> y, u, v;
  std::vector<uint8_t> output;

 protected:
  /// Lays the output out for a chip model: luma and chroma rows of exactly ed_w bytes.
  template <typename Model>
  void Run(Model&& model);
};

/// A plane of 32-bit samples, rows without gaps; reads outside it give 0.
using Plane = std::vector<int32_t>;

/// The distance between neighbouring output samples in 1/4096 input sample, unsigned 32-bit:
/// ((in >> pre) - 1)·4096 / (out - 1).
/// A pre-scale of 32 or more leaves nothing; an output of one sample has no step (0).
inline uint32_t ResizeStep(uint32_t in, uint32_t pre, uint32_t out) {
  if (out == 1) return 0;
  return ((pre >= 32 ? 0u : in >> pre) - 1u) * 4096u / (out - 1u);
}

/// The source planes as 32-bit values (the chroma of a yuv444 source halved first).
void LoadSourcePlanes(const crop_config& crop, const uint8_t* y, const uint8_t* u, const uint8_t* v, Plane& y0,
                      Plane& u0, Plane& v0);
/// The crop window of the source planes.
void CropPlanes(const crop_config& crop, const Plane& y0, const Plane& u0, const Plane& v0, Plane& yc, Plane& uc,
                Plane& vc);
/// Each chroma sample repeated once: R rows of half width M become R rows of 2M.
Plane WidenChroma422To444(const Plane& in, int64_t half, int64_t rows);
/// Linear resize along rows: R rows of G samples to rows of N samples, step in 1/4096.
void ScaleRowsLinear(const Plane& in, Plane& out, uint32_t step, int64_t rows, int64_t n, int64_t g);
/// Linear resize along columns: R output rows of L samples.
void ScaleColumnsLinear(const Plane& in, Plane& out, uint32_t step, int64_t rows, int64_t l);
/// The Q7A kernels: an exact 2:1 step (8192) takes samples 0, 1, 3, 5, ...
void ScaleRowsLinearQ7A(const Plane& in, Plane& out, uint32_t step, int64_t rows, int64_t n, int64_t g);
void ScaleColumnsLinearQ7A(const Plane& in, Plane& out, uint32_t step, int64_t rows, int64_t l);
/// Row pairs averaged once (level 1) or twice (level 2), truncating; any other level gives zeros.
void PreScaleRowsByPairs(const Plane& in, Plane& out, uint32_t level, int64_t rows, int64_t l);

}  // namespace qxsim_ipu

namespace qxsim_q7_ipu {

bool qxsimCheckCropConfigLegacy(const crop_config& crop);
bool qxsimCheckScaleConfigLegacy(const scale_config& scale);

/// The Q7 model into luma and chroma destinations of ed_w-byte rows; its status (0, 11 for an
/// unsupported format, 44 for a configuration it does not run) is not passed on by process.
int Q7ScalerModel(uint8_t* luma, uint8_t* chroma, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                  const crop_config& crop, const scale_config& scale);

class qxsim_scaler_q7 : public qxsim_ipu::qxsim_scaler {
 public:
  using qxsim_scaler::qxsim_scaler;
  void process() override;
};

}  // namespace qxsim_q7_ipu

namespace qxsim_q7a_ipu {

int Q7AScalerModel(uint8_t* luma, uint8_t* chroma, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                   const crop_config& crop, const scale_config& scale);

class qxsim_scaler_q7a : public qxsim_ipu::qxsim_scaler {
 public:
  using qxsim_scaler::qxsim_scaler;
  void process() override;
};

}  // namespace qxsim_q7a_ipu
