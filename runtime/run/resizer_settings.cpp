// The resizer settings of a first-generation function call that reads a resizer-fed model input:
// planes, region of interest, fixed-point steps and destination size from the run instance's
// input record, the padding image or a shifted region for regions outside the image, and the
// resizer's limits.
#include <cstdio>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/qxm_table.h"
#include "runtime/run/run_instance.h"

namespace qxdk {

namespace {

// The checks print their message whatever the log level; every check runs and the first failure
// decides the status.
class Checks {
 public:
  // Holds qxrtSuccess until a check fails; later failures leave it as it is.
  int32_t status() const { return status_; }

  // The checks take int64_t so that callers can pass 16-bit fields and sums of them without
  // wrapping; values are narrowed to int just for the message.
  void Positive(const char* name, int64_t value) {
    if (value <= 0) Fail("Resizer config %s should be positive, but %d\n", name, static_cast<int>(value));
  }
  void NoGreaterThan(const char* name, const char* bound_name, int64_t bound, int64_t value) {
    if (value > bound) {
      Fail("Resizer config %s should be no greater than %s %d, but %d\n", name, bound_name, static_cast<int>(bound),
           static_cast<int>(value));
    }
  }
  void NoLessThan(const char* name, const char* bound_name, int64_t bound, int64_t value) {
    if (value < bound) {
      Fail("Resizer config %s should be no less than %s %d, but %d\n", name, bound_name, static_cast<int>(bound),
           static_cast<int>(value));
    }
  }
  void Even(const char* name, const char* what, int64_t value) {
    // The remainder of a negative odd number is -1 in C++, so comparing with 0 works on both sides
    // of zero, which the region edges need.
    if (value % 2 != 0) Fail("Resizer config %s should be even %s, but %d\n", name, what, static_cast<int>(value));
  }
  void Odd(const char* name, const char* what, int64_t value) {
    if (value % 2 == 0) Fail("Resizer config %s should be odd %s, but %d\n", name, what, static_cast<int>(value));
  }
  // Zero passes, so an absent chroma plane, whose address is 0, doesn't fail here.
  void Alignment(const char* name, uint64_t value) {
    if (value % 16 != 0)
      Fail("Resizer config %s should be a multiple of %d, but %d\n", name, 16, static_cast<int>(value));
  }
  void Between(const char* name, int64_t low, int64_t high, int64_t value) {
    if (value < low || value > high) {
      Fail("Resizer config %s should be between %s %d(inclusive) and %s %d(inclusive), but %d\n", name, "",
           static_cast<int>(low), "", static_cast<int>(high), static_cast<int>(value));
    }
  }
  // For conditions that fit none of the other checks: the caller supplies the whole message, which
  // must contain exactly one %d for the value.
  void Own(bool ok, const char* format, int value) {
    if (!ok) Fail(format, value);
  }
  // Sets a different status and prints no message. An earlier failure keeps its own status, so
  // this one shows just when the checks before it passed.
  void Developer(bool ok) {
    if (!ok && status_ == qxrtSuccess) status_ = qxrtErrorForDeveloper;
  }

 private:
  template <typename... Args>
  void Fail(const char* format, Args... args) {
    // The function name in the log line is fixed text, so a search for it leads to these checks
    // and not to a function of that name here.
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtInternalValidateResizerConfig", QXRT_SOURCE_TAG,
                             format, args...);
    std::fflush(GetStderrDetail());
    if (status_ == qxrtSuccess) status_ = qxrtErrorInvalidResizerParam;
  }
  int32_t status_ = qxrtSuccess;
};

// Rounds toward minus infinity, where plain division would round toward zero: -1 gives -1, -256
// gives -1 and -257 gives -2. This keeps the fraction left over by the caller between 0 and 255
// for positions above or left of the image.
int64_t FloorDiv256(int64_t v) { return v >= 0 ? v / 256 : -((-v + 255) / 256); }
// Setting the lowest bit makes the result odd: 4 becomes 5 and 5 stays 5.
int64_t MakeOdd(int64_t x) { return x >= 0 ? (x | 1) : ((x + 1) | 1); }
// Rounds up to a multiple of a, which must not be 0: 33 with a of 16 gives 48.
uint32_t RoundUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Works on the finished record fields, so it judges what the record will carry after narrowing and
// after any padding or shift, not the caller's input.
int32_t Validate(const qxrt_funccall_q7_middle_t& m) {
  Checks c;
  // A nonzero chroma address is the one sign of YUV mode, and it turns on the odd-edge checks
  // below.
  const bool chroma = m.uv_address != 0;
  // Common checks.
  c.Alignment("Y address", m.y_address);
  c.Alignment("UV address", m.uv_address);
  c.Positive("image height", m.resizer_img_height);
  c.Positive("image width", m.resizer_img_width);
  c.Positive("image stride", m.img_stride);
  c.NoGreaterThan("image width", "image stride", m.img_stride, m.resizer_img_width);
  c.NoGreaterThan("ROI top", "ROI bottom", m.roi_bottom, m.roi_top);
  c.NoGreaterThan("ROI left", "ROI right", m.roi_right, m.roi_left);
  c.Positive("step h", m.step_h);
  c.Positive("step w", m.step_w);
  c.Positive("dest height", m.dest_height);
  c.Positive("dest width", m.dest_width);
  c.Own(m.nearest_padding <= 1, "Resizer config pad setting should be bool (0 or 1), but %d\n", m.nearest_padding);
  // The first generation's limits.
  c.NoGreaterThan("image height", "", 4096, m.resizer_img_height);
  c.NoGreaterThan("image width", "", 4096, m.resizer_img_width);
  c.NoGreaterThan("image stride", "", 8191, m.img_stride);
  c.Alignment("image stride", m.img_stride);
  c.Between("ROI top", -256, 4095, m.roi_top);
  c.Between("ROI bottom", -256, 4095, m.roi_bottom);
  c.Between("ROI left", -256, 4095, m.roi_left);
  c.Between("ROI right", -256, 4095, m.roi_right);
  // The start of the region must fall on a whole pixel. A call whose first row or column lands
  // between pixels leaves a nonzero fraction and ends here with the developer status.
  c.Developer(m.roi_top_fraction == 0 && m.roi_left_fraction == 0);
  // Both edges are inclusive, hence the + 1: top -2 and bottom 253 make 256 lines, which still
  // passes. The int64_t start keeps the sum exact.
  c.NoGreaterThan("ROI H size (ROI Bottom - ROI Top + 1)", "", 256, int64_t{m.roi_bottom} - m.roi_top + 1);
  c.NoGreaterThan("ROI W size (ROI Right - ROI Left + 1)", "", 512, int64_t{m.roi_right} - m.roi_left + 1);
  c.NoGreaterThan("step h", "", 511, m.step_h);
  c.NoGreaterThan("step w", "", 511, m.step_w);
  c.Even("ROI top", "", m.roi_top);
  c.Even("ROI left", "", m.roi_left);
  // With an even start from the two checks above, an odd inclusive end gives an even number of
  // lines and columns: 0 to 127 is 128 lines.
  if (chroma) {
    c.Odd("ROI bottom", "in YUV mode", m.roi_bottom);
    c.Odd("ROI right", "in YUV mode", m.roi_right);
  }
  // These four checks together demand that the region overlaps the image by at least one pixel. It
  // may still reach past an edge.
  c.NoLessThan("ROI bottom", "the upper bound of image", 0, m.roi_bottom);
  c.NoLessThan("ROI right", "the left bound of image", 0, m.roi_right);
  c.NoGreaterThan("ROI top", "the bottom bound of image", int64_t{m.resizer_img_height} - 1, m.roi_top);
  c.NoGreaterThan("ROI left", "the right bound of image", int64_t{m.resizer_img_width} - 1, m.roi_left);
  c.Between("dest height", 32, 256, m.dest_height);
  c.Between("dest width", 32, 256, m.dest_width);
  c.Alignment("dest width", m.dest_width);
  // The limit applies to the rounded size, not the plain product: 256 wide by 72 high is exactly
  // 18432 and passes, while a height of 73 counts as 74 and fails with 18944.
  c.NoGreaterThan("dest height * dest width", "", 18432,
                  int64_t{RoundUp(m.dest_width, 16)} * RoundUp(m.dest_height, 2));
  // Source lines that the step walks over, less the ones above the image. With dest_height 128,
  // step_h 256 and roi_top 0 this is 127 * 256 / 256 + 1 = 128.
  int64_t a = (int64_t{m.dest_height} - 1) * m.step_h / 256 + 1 + (m.roi_top < 0 ? m.roi_top : 0);
  if (a < 0) a = 0;
  // The part of the region inside the image: the bottom is held to the last image line, and the
  // top to 0 on the next line.
  const int64_t bottom = m.roi_bottom < m.resizer_img_height - 1 ? m.roi_bottom : int64_t{m.resizer_img_height} - 1;
  const int64_t b = bottom - (m.roi_top > 0 ? m.roi_top : 0);
  // Compares both spans in units of 32 lines and refuses a region that extends further than the
  // step reaches. With a = 32 and b = 95 the units are 2 and 3, which fails; with a = 128 and b =
  // 127 they are 5 and 4, which passes.
  c.Developer(!((a + 32) / 32 < (b + 32) / 32));
  return QXRT_TRACED(c.status());
}

}  // namespace

// Fills record->q7 from the input record and then validates it. Once the fields are being written,
// a failure leaves them partly or wholly filled, so the caller must go by the status and not by
// the contents.
int32_t qxrtInternalSetResizerConfig(qxrt_funccall_t* record, const QxrtRunInstance* ri, const uint8_t* call) {
  if (record == nullptr || ri == nullptr || call == nullptr) return QXRT_TRACED(qxrtErrorForDeveloper);
  const uint8_t* model = nullptr;
  int32_t status = qxrtInternalGetModelInfoFromHandle(&model, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const uint32_t march = Rd32(model + offsetof(ModelRecord, march));
  const uint32_t input = Rd32(call + offsetof(FunccallInfo, roi_input_index));
  // This byte of the call picks the sample within the input's records. It is checked against the
  // first aligned dimension before it is used as an index.
  const uint32_t sample = call[1206];
  const uint64_t* inputs = nullptr;
  uint32_t input_num = 0;
  status = qxrtGetInputFeatureNumber(&input_num, ri->model_handle);
  if (status == qxrtSuccess) status = qxrtGetInputFeatureHandles(&inputs, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // Must come before the first use of inputs[input], since the index is read from the call and not
  // yet bounded.
  if (input >= input_num) return QXRT_TRACED(qxrtErrorInvalidInputIndex);
  uint32_t valid[4] = {};
  uint32_t aligned[4] = {};
  status = qxrtGetFeatureValidDimension(valid, inputs[input]);
  if (status == qxrtSuccess) status = qxrtGetFeatureAlignedDimension(aligned, inputs[input]);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // A sample past the input's records has no record to read.
  if (ri->input_infos == nullptr || ri->input_infos[input] == nullptr || sample >= aligned[0]) {
    return QXRT_TRACED(qxrtErrorInvalidInputIndex);
  }
  const qxrt_ri_input_info_t& r = ri->input_infos[input][sample];
  if (r.input_source != 1) return QXRT_TRACED(qxrtErrorInvalidInputIndex);
  // The low 22 bits of a feature handle are the index of its record, and feature_info_offset
  // counts from the start of the model.
  const uint8_t* info = model + RdI32(model + offsetof(ModelRecord, feature_info_offset)) +
                        (inputs[input] & 0x3fffff) * sizeof(FeatureInfo);
  const bool step_mode = (info[offsetof(FeatureInfo, flags)] & kFeatureResizerAligned) != 0;
  const int64_t hv = valid[1];
  const int64_t wv = valid[2];
  const int64_t ch = valid[3];
  // Without the step mode the step divides by H - 1 and W - 1, which a one-line input makes 0.
  if ((step_mode && (hv == 0 || wv == 0)) || (!step_mode && (hv < 2 || wv < 2))) {
    return QXRT_TRACED(qxrtErrorInvalidResizerParam);
  }
  // Steps are in 1/256 of a source pixel per destination pixel, so 256 means no scaling.
  int64_t step_h = 0;
  int64_t step_w = 0;
  if (step_mode) {
    // Divides size by size and rounds down: a region of 300 lines for 224 model lines gives 76800
    // / 224 = 342.
    step_h = int64_t{r.roi_size[1]} * 256 / hv;
    step_w = int64_t{r.roi_size[2]} * 256 / wv;
  } else {
    // Divides the gaps between first and last line and rounds to nearest, so both ends line up:
    // 300 lines for 224 gives (299 * 256 + 111) / 223 = 343, and equal sizes give exactly 256.
    step_h = static_cast<int64_t>((static_cast<uint64_t>(int64_t{r.roi_size[1]} - 1) * 256 + (hv - 1) / 2) /
                                  static_cast<uint64_t>(hv - 1));
    step_w = static_cast<int64_t>((static_cast<uint64_t>(int64_t{r.roi_size[2]} - 1) * 256 + (wv - 1) / 2) /
                                  static_cast<uint64_t>(wv - 1));
  }
  // The test runs on 64-bit values, before the steps are narrowed to 16 bits. It also catches a
  // region size of 0 outside the step mode: the unsigned numerator wraps, and the quotient comes
  // out either far above 511 or negative. In step mode size 0 gives step 0, which Validate
  // refuses.
  if (step_h > 511 || step_w > 511 || step_h < 0 || step_w < 0) return QXRT_TRACED(qxrtErrorInvalidResizerParam);
  // The last check before record->q7 is touched, apart from the one for zero channels.
  if (march != QXRT_MARCH_Q7 && march != QXRT_MARCH_Q7A) return QXRT_TRACED(qxrtErrorIllegalMARCH);
  // The four words are first column, first row, end column and end row of the destination part
  // that this call computes. The ends are exclusive, as r1 - r0 becomes the destination height.
  const int64_t c0 = Rd32(call + offsetof(FunccallInfo, roi));
  const int64_t r0 = Rd32(call + offsetof(FunccallInfo, roi) + 4);
  const int64_t c1 = Rd32(call + offsetof(FunccallInfo, roi) + 8);
  const int64_t r1 = Rd32(call + offsetof(FunccallInfo, roi) + 12);
  const int64_t top = int64_t{r.roi_coord[1]} * 256 + step_h * r0;
  const int64_t left = int64_t{r.roi_coord[2]} * 256 + step_w * c0;
  int64_t bottom = (top + (r1 - r0 - 1) * step_h + 255) / 256;
  // Rounding up must not read past the last line of the user's region. The right edge is held in
  // the same way.
  if (bottom > int64_t{r.roi_coord[1]} + r.roi_size[1] - 1) bottom = int64_t{r.roi_coord[1]} + r.roi_size[1] - 1;
  int64_t right = (left + (c1 - c0 - 1) * step_w + 255) / 256;
  if (right > int64_t{r.roi_coord[2]} + r.roi_size[2] - 1) right = int64_t{r.roi_coord[2]} + r.roi_size[2] - 1;
  qxrt_funccall_q7_middle_t& m = record->q7;
  if (ch == 0) return QXRT_TRACED(qxrtErrorInvalidResizerParam);
  if (ch == 1) {
    m.y_address = r.y_ptr;
    m.uv_address = 0;
  } else {
    // Done after the limit above, so with chroma an edge may end one line or column beyond the
    // region: a last line of 198 becomes 199.
    bottom = MakeOdd(bottom);
    right = MakeOdd(right);
    if (r.uv_ptr == 0) return QXRT_TRACED(qxrtErrorInvalidResizerParam);
    m.uv_address = r.uv_ptr;
    // An odd count above 1, such as 3, takes both planes. An even count leaves the y address at 0,
    // which ends in qxrtErrorInvalidConfig once the other fields are set.
    m.y_address = ch % 2 == 1 ? r.y_ptr : 0;
  }
  m.resizer_img_height = static_cast<uint16_t>(r.img_height);
  m.resizer_img_width = static_cast<uint16_t>(r.img_width);
  m.img_stride = static_cast<uint16_t>(r.img_stride);
  m.dest_height = static_cast<uint16_t>(r1 - r0);
  m.dest_width = static_cast<uint16_t>(c1 - c0);
  m.nearest_padding = r.padding == 1 ? 1 : 0;
  m.roi_top = static_cast<int16_t>(FloorDiv256(top));
  // What the floor leaves over, from 0 to 255: a top of -300 gives line -2 and fraction 212.
  m.roi_top_fraction = static_cast<uint8_t>(top - FloorDiv256(top) * 256);
  m.roi_left = static_cast<int16_t>(FloorDiv256(left));
  m.roi_left_fraction = static_cast<uint8_t>(left - FloorDiv256(left) * 256);
  m.roi_bottom = static_cast<int16_t>(bottom);
  m.roi_right = static_cast<int16_t>(right);
  m.step_h = static_cast<uint16_t>(step_h);
  m.step_w = static_cast<uint16_t>(step_w);
  if (m.y_address == 0) return QXRT_TRACED(qxrtErrorInvalidConfig);

  const int64_t height = m.resizer_img_height;
  const int64_t width = m.resizer_img_width;
  // True when the region misses the image entirely on at least one side. A region that merely
  // overlaps an edge goes straight to Validate.
  if (m.roi_bottom < 0 || m.roi_right < 0 || m.roi_top > height - 1 || m.roi_left > width - 1) {
    const bool chroma = m.uv_address != 0;
    // Without nearest padding the record is pointed at the model's padding blocks instead of the
    // image; with it the region is moved until it touches the image.
    if (m.nearest_padding == 0) {
      const QxmSlot* slot = g_qxrt_qxm_slots[HandleSlot(ri->model_handle)].load();
      if (slot == nullptr) return QXRT_TRACED(qxrtErrorForDeveloper);
      const int64_t ph = slot->block_word_b;
      const int64_t pw = slot->block_word_a;
      // A destination of one line or column would divide by zero below.
      if (m.dest_height < 2 || m.dest_width < 2) return QXRT_TRACED(qxrtErrorInvalidResizerParam);
      // Planes, image size and stride are replaced together, because the old size and stride
      // describe the user's image and not the block.
      m.y_address = slot->zero_block;
      if (chroma) m.uv_address = slot->fill_block;
      m.resizer_img_height = static_cast<uint16_t>(ph);
      m.resizer_img_width = static_cast<uint16_t>(pw);
      m.img_stride = static_cast<uint16_t>(pw);
      m.roi_top = 0;
      m.roi_left = 0;
      m.roi_top_fraction = 0;
      m.roi_left_fraction = 0;
      const int64_t dh = m.dest_height;
      const int64_t dw = m.dest_width;
      // Spreads the whole block over the destination with the same rounding as above. For a block
      // of 64 lines and 128 destination rows the step is (63 * 256 + 63) / 127 = 127.
      m.step_h = static_cast<uint16_t>(((ph - 1) * 256 + (dh - 1) / 2) / (dh - 1));
      m.step_w = static_cast<uint16_t>(((pw - 1) * 256 + (dw - 1) / 2) / (dw - 1));
      int64_t b = (int64_t{m.step_h} * (dh - 1) + 255) / 256;
      // The rounded-up end can pass the block: step 127 over 127 gaps gives (16129 + 255) / 256 =
      // 64, held to 63 for a block of 64 lines.
      if (b > ph - 1) b = ph - 1;
      int64_t rr = (int64_t{m.step_w} * (dw - 1) + 255) / 256;
      if (rr > pw - 1) rr = pw - 1;
      // Validate wants odd ends with chroma, so this follows the limit to the block.
      if (chroma && b % 2 == 0) ++b;
      if (chroma && rr % 2 == 0) ++rr;
      m.roi_bottom = static_cast<int16_t>(b);
      m.roi_right = static_cast<int16_t>(rr);
    } else {
      if (m.roi_bottom < 0) {
        const int64_t target = chroma ? 1 : 0;
        // Top moves by the same distance as bottom, which keeps the size: -74 to -11 with chroma
        // becomes -62 to 1. It must be computed first, since the next line overwrites the old
        // bottom.
        m.roi_top = static_cast<int16_t>(m.roi_top + (target - m.roi_bottom));
        m.roi_bottom = static_cast<int16_t>(target);
      }
      if (m.roi_right < 0) {
        const int64_t target = chroma ? 1 : 0;
        m.roi_left = static_cast<int16_t>(m.roi_left + (target - m.roi_right));
        m.roi_right = static_cast<int16_t>(target);
      }
      if (m.roi_top > height - 1) {
        int64_t target = height - 1;
        // Rounds the target down to an even line to keep the start even: for 480 lines it is 478.
        if (chroma) target = target / 2 * 2;
        // Uses the old top, so it must precede the assignment to roi_top. With target 478 a region
        // from 500 to 563 becomes 478 to 541.
        m.roi_bottom = static_cast<int16_t>(m.roi_bottom - (m.roi_top - target));
        m.roi_top = static_cast<int16_t>(target);
      }
      if (m.roi_left > width - 1) {
        int64_t target = width - 1;
        if (chroma) target = target / 2 * 2;
        m.roi_right = static_cast<int16_t>(m.roi_right - (m.roi_left - target));
        m.roi_left = static_cast<int16_t>(target);
      }
    }
  }
  return Validate(m);
}

}  // namespace qxdk
