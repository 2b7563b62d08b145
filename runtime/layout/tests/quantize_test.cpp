// Quantisation and dequantisation: rounding, saturation, per-channel values, the order of the
// checks with their statuses and lines, and which overlaps are refused.
#include "runtime/layout/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "runtime/base/element_type.h"

namespace qxdk {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// "<stamp> pid=<pid> tid=<tid> [QXRT 3.15.55.0] (line <n> in <function> from file=<40 hex>) <message>"
std::string LogLinePattern(const std::string& function, const std::string& message) {
  // The message is inserted as a regular expression, so callers escape its dots and add a newline
  // where the line has one. Any pid is accepted here.
  return "\\[[0-9:]{16}\\] pid=[0-9]+ tid=[0-9]+ \\[QXRT 3\\.15\\.55\\.0\\] \\(line [0-9]+ in " + function +
         " from file=[0-9a-f]{40}\\) " + message;
}

// The trace ends the line itself, so it can follow a log line pattern directly, as in the overlap
// test.
std::string TracePattern(const std::string& status_name) {
  return status_name + " 3\\.15\\.55 file=[0-9a-f]{40} [0-9]+\n";
}

// The pattern must cover the whole text. Unexpected output before or after the line counts as a
// mismatch.
bool Matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// The ByScale members take one float per channel, the other two one uint8_t shift per channel.
// Quantising turns float32 into fixed point and unquantising turns it back.
enum class Fn { kQuantizeByScale, kQuantize, kUnquantizeByScale, kUnquantize };

// One call of `fn` with float values (scales) or shifts taken from `values`.
int32_t Call(Fn fn, void* output, uint32_t type, uint32_t n, uint32_t h, uint32_t w, uint32_t c,
             const std::vector<double>& values, const void* input) {
  // Both arrays are built from the same numbers and the switch passes on the one the function
  // takes. A caller must supply at least c values, because the functions receive no array length.
  std::vector<float> scales(values.begin(), values.end());
  std::vector<uint8_t> shifts;
  for (double v : values) shifts.push_back(static_cast<uint8_t>(v));
  // The untyped pointer is the fixed-point side: the output when quantising, the input when
  // unquantising. The other one is cast to float.
  switch (fn) {
    case Fn::kQuantizeByScale:
      return qxrtQuantizeByScale(output, type, n, h, w, c, scales.data(), static_cast<const float*>(input));
    case Fn::kQuantize:
      return qxrtQuantize(output, type, n, h, w, c, shifts.data(), static_cast<const float*>(input));
    case Fn::kUnquantizeByScale:
      return qxrtUnquantizeByScale(static_cast<float*>(output), type, n, h, w, c, scales.data(), input);
    case Fn::kUnquantize:
      return qxrtUnquantize(static_cast<float*>(output), type, n, h, w, c, shifts.data(), input);
  }
  // Reached only for a value outside the enumeration, and -1 matches no status expected in these
  // tests.
  return -1;
}

// The fixed-point element at `index` of a buffer of `type`, widened.
long double FixedAt(const void* data, uint32_t type, size_t index) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The argument serves only to give the lambda its type, and its value is overwritten. Copying
  // with memcpy lets a plain byte array be read as any of the types without alignment or aliasing
  // trouble.
  auto read = [&](auto value) {
    std::memcpy(&value, bytes + index * sizeof value, sizeof value);
    return static_cast<long double>(value);
  };
  switch (type) {
    case ELEMENT_TYPE_INT8:
      return read(int8_t{});
    case ELEMENT_TYPE_INT16:
      return read(int16_t{});
    case ELEMENT_TYPE_INT32:
      return read(int32_t{});
    case ELEMENT_TYPE_INT64:
      return read(int64_t{});
    case ELEMENT_TYPE_UINT8:
      return read(uint8_t{});
    case ELEMENT_TYPE_UINT16:
      return read(uint16_t{});
    case ELEMENT_TYPE_UINT32:
      return read(uint32_t{});
    case ELEMENT_TYPE_UINT64:
      return read(uint64_t{});
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a value still has to
  // be returned.
  ADD_FAILURE() << "type " << type;
  return 0;
}

// Writes `value` as element `index` of a buffer of `type`.
void SetFixed(void* data, uint32_t type, size_t index, long double value) {
  // The value has to fit the chosen type, since converting an out-of-range floating value to an
  // integer is undefined in C++.
  auto* bytes = static_cast<unsigned char*>(data);
  // Writes exactly the width of the element, so neighbours in the buffer keep their bytes.
  auto write = [&](auto typed) { std::memcpy(bytes + index * sizeof typed, &typed, sizeof typed); };
  switch (type) {
    case ELEMENT_TYPE_INT8:
      return write(static_cast<int8_t>(value));
    case ELEMENT_TYPE_INT16:
      return write(static_cast<int16_t>(value));
    case ELEMENT_TYPE_INT32:
      return write(static_cast<int32_t>(value));
    case ELEMENT_TYPE_INT64:
      return write(static_cast<int64_t>(value));
    case ELEMENT_TYPE_UINT8:
      return write(static_cast<uint8_t>(value));
    case ELEMENT_TYPE_UINT16:
      return write(static_cast<uint16_t>(value));
    case ELEMENT_TYPE_UINT32:
      return write(static_cast<uint32_t>(value));
    case ELEMENT_TYPE_UINT64:
      return write(static_cast<uint64_t>(value));
  }
  ADD_FAILURE() << "type " << type;
}

constexpr long double kInt64Min = std::numeric_limits<int64_t>::min();
constexpr long double kInt64Max = std::numeric_limits<int64_t>::max();
// This limit has 64 significant bits. A double would round it to 2^64, whereas a long double with
// a 64-bit significand holds it exactly and can tell a saturated result from its neighbour.
constexpr long double kUint64Max = std::numeric_limits<uint64_t>::max();

// Each case converts a single element, which keeps rounding and saturation apart from any question
// of channels or rows.
TEST(QuantizeTest, RoundsAndSaturatesOneElement) {
  struct Case {
    const char* name;
    Fn fn;
    uint32_t type;
    float x;
    // The double is narrowed to float or uint8_t by Call, depending on the function.
    double value;  // scale or shift
    long double want;
  };
  // A scale divides and rounds half up: 1.25 / 0.5 = 2.5 becomes 3 and -2.5 becomes -2. A shift
  // multiplies by a power of two and rounds down: 1.25 * 2 = 2.5 becomes 2 and -2.5 becomes -3.
  // Results outside the type stop at its nearest limit, so 300 gives 127 as int8 and 255 as uint8.
  const Case kCases[] = {
      {"scale rounds half up", Fn::kQuantizeByScale, ELEMENT_TYPE_INT8, 1.25f, 0.5, 3},
      {"scale rounds half up, negative", Fn::kQuantizeByScale, ELEMENT_TYPE_INT8, -1.25f, 0.5, -2},
      {"shift rounds down", Fn::kQuantize, ELEMENT_TYPE_INT8, 1.25f, 1, 2},
      {"shift rounds down, negative", Fn::kQuantize, ELEMENT_TYPE_INT8, -1.25f, 1, -3},
      {"shift 0 floors", Fn::kQuantize, ELEMENT_TYPE_INT16, 2.75f, 0, 2},
      {"300 to int8", Fn::kQuantizeByScale, ELEMENT_TYPE_INT8, 300.0f, 1.0, 127},
      {"300 to uint8", Fn::kQuantizeByScale, ELEMENT_TYPE_UINT8, 300.0f, 1.0, 255},
      {"-5 to uint8", Fn::kQuantizeByScale, ELEMENT_TYPE_UINT8, -5.0f, 1.0, 0},
      {"1e10 to int8", Fn::kQuantizeByScale, ELEMENT_TYPE_INT8, 1e10f, 1.0, 127},
      {"-1e10 to int8", Fn::kQuantizeByScale, ELEMENT_TYPE_INT8, -1e10f, 1.0, -128},
      {"40000 to int16", Fn::kQuantizeByScale, ELEMENT_TYPE_INT16, 40000.0f, 1.0, 32767},
      {"-40000 to int16", Fn::kQuantize, ELEMENT_TYPE_INT16, -40000.0f, 0, -32768},
      {"70000 to uint16", Fn::kQuantizeByScale, ELEMENT_TYPE_UINT16, 70000.0f, 1.0, 65535},
      {"3e9 to int32", Fn::kQuantizeByScale, ELEMENT_TYPE_INT32, 3e9f, 1.0, 2147483647},
      {"largest float below 2^31 to int32", Fn::kQuantizeByScale, ELEMENT_TYPE_INT32, 2147483520.0f, 1.0, 2147483520},
      {"-3e9 to int32", Fn::kQuantize, ELEMENT_TYPE_INT32, -3e9f, 0, -2147483648.0L},
      {"5e9 to uint32", Fn::kQuantizeByScale, ELEMENT_TYPE_UINT32, 5e9f, 1.0, 4294967295.0L},
      {"-1 to uint32", Fn::kQuantizeByScale, ELEMENT_TYPE_UINT32, -1.0f, 1.0, 0},
      {"shift 40 to int64", Fn::kQuantize, ELEMENT_TYPE_INT64, 1.5f, 40, 1649267441664.0L},
      {"shift 63 of -1 to int64", Fn::kQuantize, ELEMENT_TYPE_INT64, -1.0f, 63, kInt64Min},
      {"large int64 by scale", Fn::kQuantizeByScale, ELEMENT_TYPE_INT64, -0x1p40f, 0.5, -2199023255552.0L},
      {"negative to uint64", Fn::kQuantize, ELEMENT_TYPE_UINT64, -7.0f, 3, 0},
      {"2^63 to uint64", Fn::kQuantize, ELEMENT_TYPE_UINT64, 1.0f, 63, 9223372036854775808.0L},
      // Beyond the 64-bit ranges and NaN, which the types cannot hold: the nearest limit, and 0.
      {"1e30 to int64", Fn::kQuantizeByScale, ELEMENT_TYPE_INT64, 1e30f, 1.0, kInt64Max},
      {"-1e30 to int64", Fn::kQuantizeByScale, ELEMENT_TYPE_INT64, -1e30f, 1.0, kInt64Min},
      {"1e30 to uint64", Fn::kQuantize, ELEMENT_TYPE_UINT64, 1e30f, 0, kUint64Max},
      {"NaN to int8", Fn::kQuantizeByScale, ELEMENT_TYPE_INT8, std::nanf(""), 1.0, 0},
      {"NaN to uint64", Fn::kQuantize, ELEMENT_TYPE_UINT64, std::nanf(""), 2, 0},
  };
  for (const auto& c : kCases) {
    unsigned char out[8];
    // Bytes the conversion fails to write keep 0xAB, so a result that is too narrow shows up when
    // the element is read at full width.
    std::memset(out, 0xAB, sizeof out);
    ASSERT_EQ(Call(c.fn, out, c.type, 1, 1, 1, 1, {c.value}, &c.x), 0) << c.name;
    // Compared as long double for exact equality, one comparison serving signed and unsigned types
    // of every width.
    EXPECT_EQ(FixedAt(out, c.type, 0), c.want) << c.name;
  }
}

// The reverse direction: a scale multiplies the element and a shift divides it by a power of two.
TEST(QuantizeTest, DequantisesOneElement) {
  struct Case {
    const char* name;
    Fn fn;
    uint32_t type;
    long double x;
    double value;
    float want;
  };
  // By scale, -3 * 0.5 = -1.5; by shift, 100 / 2^3 = 12.5. Some rows pin where rounding happens:
  // 16777217 is 2^24 + 1, which float32 cannot hold, so it becomes 16777216 before the scale is
  // applied. The largest uint32 shifted by 1 is 2147483647.5 and rounds to 2^31.
  const Case kCases[] = {
      {"int8 by scale", Fn::kUnquantizeByScale, ELEMENT_TYPE_INT8, -3, 0.5, -1.5f},
      {"uint8 by scale", Fn::kUnquantizeByScale, ELEMENT_TYPE_UINT8, 255, 0.25, 63.75f},
      {"int32 converted to float32 before the product", Fn::kUnquantizeByScale, ELEMENT_TYPE_INT32, 16777217, 1.0,
       16777216.0f},
      {"uint64 by scale", Fn::kUnquantizeByScale, ELEMENT_TYPE_UINT64, kUint64Max, 0.5, 9223372036854775808.0f},
      {"int16 by shift", Fn::kUnquantize, ELEMENT_TYPE_INT16, -32768, 15, -1.0f},
      {"uint16 by shift 31", Fn::kUnquantize, ELEMENT_TYPE_UINT16, 3, 31, 0x3p-31f},
      {"int8 by shift", Fn::kUnquantize, ELEMENT_TYPE_INT8, 100, 3, 12.5f},
      {"int32 by shift 31", Fn::kUnquantize, ELEMENT_TYPE_INT32, -3, 31, -0x3p-31f},
      {"uint32 zero stays zero", Fn::kUnquantize, ELEMENT_TYPE_UINT32, 0, 20, 0.0f},
      {"uint32 by shift", Fn::kUnquantize, ELEMENT_TYPE_UINT32, 4294967295.0L, 1, 2147483648.0f},
      {"int64 by shift 40", Fn::kUnquantize, ELEMENT_TYPE_INT64, 1649267441664.0L, 40, 1.5f},
      // 2^60 + 2^36 + 1 is 2^60 + 2^36 in double precision, exactly half way between two float32
      // values, so the double route rounds to even (2^60); float32(x) alone would give 2^60 + 2^37.
      {"int64 by shift goes through double precision", Fn::kUnquantize, ELEMENT_TYPE_INT64, 1152921573326323713.0L, 0,
       1152921504606846976.0f},
  };
  for (const auto& c : kCases) {
    unsigned char in[8];
    SetFixed(in, c.type, 0, c.x);
    // No case expects -123, so an output that was never written cannot pass.
    float out = -123.0f;
    ASSERT_EQ(Call(c.fn, &out, c.type, 1, 1, 1, 1, {c.value}, in), 0) << c.name;
    // Exact equality is intended, as every expected value is representable in float32.
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The channel is the innermost dimension, so the per-channel values repeat from the start with
// each row of three.
TEST(QuantizeTest, ChannelJOfEveryRowUsesValueJ) {
  // N, H, W = 1, 2, 1 rows of C = 3 channels.
  const float input[6] = {8, 8, 8, -8, -8, -8};
  int16_t by_scale[6];
  // The divisors 1, 2 and 4 turn the row of eights into 8, 4, 2. A value index that ran on into
  // the second row, or stayed on one channel, would break the pattern.
  ASSERT_EQ(Call(Fn::kQuantizeByScale, by_scale, ELEMENT_TYPE_INT16, 1, 2, 1, 3, {1, 2, 4}, input), 0);
  EXPECT_EQ(std::vector<int16_t>(by_scale, by_scale + 6), (std::vector<int16_t>{8, 4, 2, -8, -4, -2}));
  int16_t by_shift[6];
  // Shifts 0, 1 and 2 multiply by 1, 2 and 4, so the same input gives 8, 16, 32.
  ASSERT_EQ(Call(Fn::kQuantize, by_shift, ELEMENT_TYPE_INT16, 1, 2, 1, 3, {0, 1, 2}, input), 0);
  EXPECT_EQ(std::vector<int16_t>(by_shift, by_shift + 6), (std::vector<int16_t>{8, 16, 32, -8, -16, -32}));
  float back[6];
  // Takes the output of the quantisation above as its input. All products are whole numbers, so
  // nothing is lost and the original floats must come back exactly.
  ASSERT_EQ(Call(Fn::kUnquantize, back, ELEMENT_TYPE_INT16, 1, 2, 1, 3, {0, 1, 2}, by_shift), 0);
  EXPECT_EQ(std::vector<float>(back, back + 6), std::vector<float>(input, input + 6));
  ASSERT_EQ(Call(Fn::kUnquantizeByScale, back, ELEMENT_TYPE_INT16, 1, 2, 1, 3, {1, 2, 4}, by_scale), 0);
  EXPECT_EQ(std::vector<float>(back, back + 6), std::vector<float>(input, input + 6));
}

TEST(QuantizeTest, EveryDimensionCountsTowardsTheRows) {
  // N = 2, H = 3, W = 2: twelve rows of one channel.
  std::vector<float> input(12);
  // Dividing i - 5.5 by 0.5 gives 2i - 11, a whole number from -11 to 11. Rounding plays no part,
  // and each row has a result of its own.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) - 5.5f;
  // One element more than the tensor needs; the thirteenth keeps 77 unless the row count comes out
  // too high.
  std::vector<int32_t> out(13, 77);
  // The three outer dimensions differ from 1, so leaving any of them out of the product would
  // leave elements of the output at 77.
  ASSERT_EQ(Call(Fn::kQuantizeByScale, out.data(), ELEMENT_TYPE_INT32, 2, 3, 2, 1, {0.5}, input.data()), 0);
  for (size_t i = 0; i < input.size(); ++i) EXPECT_EQ(out[i], static_cast<int32_t>(2 * i) - 11) << i;
  EXPECT_EQ(out[12], 77);  // nothing past the tensor
}

// Each failing call must leave the output as it was.
struct Failure {
  const char* name;
  Fn fn;
  uint32_t type;
  std::vector<double> values;
  bool null_output;
  bool null_input;
  // Refers to the scales or the shifts, whichever the function takes.
  bool null_values;
  int32_t want_status;
  std::string want_stderr;  // a pattern of the whole error stream
};

// The order of the checks shows in the cases that break two rules at once: the status returned
// belongs to the check that ran first.
TEST(QuantizeTest, ChecksInOrderWithTheirStatusesAndLines) {
  const std::string k8 = TracePattern("qxrtErrorMemoryOverflow");
  const std::string k9 = TracePattern("qxrtErrorNumericOverflow");
  const std::string k14 = TracePattern("qxrtErrorIllegalElementType");
  // The messages go into a regular expression, hence the escaped full stops. Neither has a newline
  // or a trace behind it, and the whole-text match holds the functions to that.
  const std::string kCannotQuantize = "Cannot quantize data to specified data type\\.";
  const std::string kCannotUnquantize = "Cannot unquantize, input element type is not supported\\.";
  // Null pointers come first, even before an unknown type. Next is a type above 17, with a trace
  // only. Shift and scale limits follow: float32 with shift 40 gives 9, not 14. Last is a known
  // type that the conversion does not support, reported by a log line naming the public function.
  // Shifts must stay below 32, or below 64 for 64-bit types, and a quantising scale must exceed
  // 2^-23 in magnitude, so NaN fails too.
  const Failure kCases[] = {
      {"null output", Fn::kQuantizeByScale, ELEMENT_TYPE_INT8, {1}, true, false, false, 8, k8},
      {"null input", Fn::kUnquantize, ELEMENT_TYPE_INT8, {1}, false, true, false, 8, k8},
      {"null values", Fn::kQuantize, ELEMENT_TYPE_INT8, {1}, false, false, true, 8, k8},
      {"null values before an unknown type", Fn::kUnquantizeByScale, 18, {1}, false, false, true, 8, k8},
      {"type above 17", Fn::kQuantizeByScale, 18, {1}, false, false, false, 14, k14},
      {"type far above 17", Fn::kUnquantize, 0xFFFFFFFFu, {1}, false, false, false, 14, k14},
      {"shift 32 for int8", Fn::kQuantize, ELEMENT_TYPE_INT8, {32}, false, false, false, 9, k9},
      {"shift 32 for uint32", Fn::kUnquantize, ELEMENT_TYPE_UINT32, {32}, false, false, false, 9, k9},
      {"shift 64 for int64", Fn::kQuantize, ELEMENT_TYPE_INT64, {64}, false, false, false, 9, k9},
      {"shift checked before the type is refused",
       Fn::kUnquantize,
       ELEMENT_TYPE_FLOAT32,
       {40},
       false,
       false,
       false,
       9,
       k9},
      {"scale 1e-8", Fn::kQuantizeByScale, ELEMENT_TYPE_INT8, {1e-8}, false, false, false, 9, k9},
      {"scale -2^-23", Fn::kQuantizeByScale, ELEMENT_TYPE_INT8, {-0x1p-23}, false, false, false, 9, k9},
      {"scale 0", Fn::kQuantizeByScale, ELEMENT_TYPE_UINT16, {0}, false, false, false, 9, k9},
      {"scale NaN", Fn::kQuantizeByScale, ELEMENT_TYPE_INT32, {std::nan("")}, false, false, false, 9, k9},
      {"scale checked before the type is refused",
       Fn::kQuantizeByScale,
       ELEMENT_TYPE_FLOAT32,
       {0},
       false,
       false,
       false,
       9,
       k9},
      {"float32 quantised by scale",
       Fn::kQuantizeByScale,
       ELEMENT_TYPE_FLOAT32,
       {1},
       false,
       false,
       false,
       14,
       LogLinePattern("qxrtQuantizeByScale", kCannotQuantize)},
      {"float32 quantised by shift",
       Fn::kQuantize,
       ELEMENT_TYPE_FLOAT32,
       {1},
       false,
       false,
       false,
       14,
       LogLinePattern("qxrtQuantize", kCannotQuantize)},
      {"int4 dequantised by scale",
       Fn::kUnquantizeByScale,
       ELEMENT_TYPE_INT4,
       {1},
       false,
       false,
       false,
       14,
       LogLinePattern("qxrtUnquantizeByScale", kCannotUnquantize)},
      {"bool8 dequantised by shift",
       Fn::kUnquantize,
       ELEMENT_TYPE_BOOL8,
       {1},
       false,
       false,
       false,
       14,
       LogLinePattern("qxrtUnquantize", kCannotUnquantize)},
  };
  for (const auto& c : kCases) {
    float input[2] = {1.0f, 2.0f};
    unsigned char out[16];
    std::memset(out, 0xAB, sizeof out);
    // The arrays are prepared here rather than through Call, which has no way to pass a null
    // pointer for the values.
    std::vector<float> scales(c.values.begin(), c.values.end());
    std::vector<uint8_t> shifts;
    for (double v : c.values) shifts.push_back(static_cast<uint8_t>(v));
    void* output = c.null_output ? nullptr : out;
    const void* in = c.null_input ? nullptr : input;
    const bool by_scale = c.fn == Fn::kQuantizeByScale || c.fn == Fn::kUnquantizeByScale;
    // The cast to const void* gives both branches a common type; float and uint8_t pointers have
    // none of their own.
    const void* values = c.null_values ? nullptr : by_scale ? static_cast<const void*>(scales.data()) : shifts.data();
    CaptureStderr();
    // Starts at a value no case expects, so a function that is not called cannot look like a
    // refusal.
    int32_t status = -1;
    switch (c.fn) {
      case Fn::kQuantizeByScale:
        status = qxrtQuantizeByScale(output, c.type, 1, 1, 1, 1, static_cast<const float*>(values),
                                     static_cast<const float*>(in));
        break;
      case Fn::kQuantize:
        status = qxrtQuantize(output, c.type, 1, 1, 1, 1, static_cast<const uint8_t*>(values),
                              static_cast<const float*>(in));
        break;
      case Fn::kUnquantizeByScale:
        status = qxrtUnquantizeByScale(static_cast<float*>(output), c.type, 1, 1, 1, 1,
                                       static_cast<const float*>(values), in);
        break;
      case Fn::kUnquantize:
        status =
            qxrtUnquantize(static_cast<float*>(output), c.type, 1, 1, 1, 1, static_cast<const uint8_t*>(values), in);
        break;
    }
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(status, c.want_status) << c.name;
    EXPECT_TRUE(Matches(err, c.want_stderr)) << c.name << ": " << err;
    // ASSERT stops at the first changed byte, which avoids up to sixteen messages for one bad
    // write.
    for (unsigned char b : out) ASSERT_EQ(b, 0xAB) << c.name;
  }
}

// The counterpart of the refusals above: values just inside the limits, and values that look
// doubtful but are accepted.
TEST(QuantizeTest, LimitsThatPass) {
  struct Case {
    const char* name;
    Fn fn;
    uint32_t type;
    double value;
  };
  // 2^-23 is about 1.192e-7, so 1.2e-7 lies just above it. The scale limit applies to the
  // magnitude, so -0.5 passes, and only to quantising, so a scale of 0 is accepted in the other
  // direction.
  const Case kCases[] = {
      {"shift 31 for int8", Fn::kQuantize, ELEMENT_TYPE_INT8, 31},
      {"shift 40 for int64", Fn::kQuantize, ELEMENT_TYPE_INT64, 40},
      {"shift 63 for uint64", Fn::kUnquantize, ELEMENT_TYPE_UINT64, 63},
      {"scale just above 2^-23", Fn::kQuantizeByScale, ELEMENT_TYPE_INT8, 1.2e-7},
      {"negative scale", Fn::kQuantizeByScale, ELEMENT_TYPE_INT8, -0.5},
      {"scale 0 dequantises", Fn::kUnquantizeByScale, ELEMENT_TYPE_INT8, 0},
  };
  for (const auto& c : kCases) {
    // Eight zero bytes are a valid zero for float32 and for each integer type, so one variable
    // serves as input in both directions. It is also wide enough for a 64-bit element.
    uint64_t in = 0;
    uint64_t out = 0;
    EXPECT_EQ(Call(c.fn, &out, c.type, 1, 1, 1, 1, {c.value}, &in), 0) << c.name;
  }
}

TEST(QuantizeTest, EmptyTensorsWriteNothing) {
  struct Case {
    const char* name;
    uint32_t n, h, w, c;
  };
  // Zero appears in the innermost, the outermost and a middle dimension. The other dimensions stay
  // non-zero, so a count that ignored the zero would write into the buffer.
  const Case kCases[] = {{"C = 0", 1, 2, 3, 0}, {"N = 0", 0, 2, 3, 4}, {"W = 0", 4, 2, 0, 4}};
  for (const auto& c : kCases) {
    for (Fn fn : {Fn::kQuantizeByScale, Fn::kQuantize, Fn::kUnquantizeByScale, Fn::kUnquantize}) {
      // With C = 0 no scale is read, so even a scale of 0 passes.
      unsigned char out[8];
      // With every element count at zero, all eight bytes must still be 0xAB after the call.
      std::memset(out, 0xAB, sizeof out);
      const float in[2] = {1.0f, 1.0f};
      EXPECT_EQ(Call(fn, out, ELEMENT_TYPE_INT8, c.n, c.h, c.w, c.c, {c.c == 0 ? 0.0 : 1.0, 1, 1, 1}, in), 0) << c.name;
      for (unsigned char b : out) ASSERT_EQ(b, 0xAB) << c.name;
    }
  }
}

// The log line names the inner conversion for the element type, not the public function, so both
// directions are listed for each of the eight types.
TEST(QuantizeTest, EveryOverlapLineNamesItsConversion) {
  struct Case {
    uint32_t type;
    const char* to_fixed_function;
    const char* to_float_function;
    const char* to_float_message;
  };
  // Shared by the four types of 32 and 64 bits, which refuse partial overlap only. The narrower
  // types have messages of their own that demand no overlap at all.
  const char* kWide = "int_data and float_data must be not partially overlapped\n";
  // Only the message of the float direction is stored, because quantising prints the same message
  // for all types and differs in the function name alone.
  const Case kCases[] = {
      {ELEMENT_TYPE_INT8, "convertFloat32ArrayToInt8", "convertInt8ArrayToFloat",
       "int8_data and to_float_data must be non-overlapped\n"},
      {ELEMENT_TYPE_INT16, "convertFloat32ArrayToInt16", "convertInt16ArrayToFloat",
       "int16_data and float_data must be non-overlapped\n"},
      {ELEMENT_TYPE_INT32, "convertFloat32ArrayToInt32", "convertInt32ArrayToFloat", kWide},
      {ELEMENT_TYPE_INT64, "convertFloat32ArrayToInt64", "convertInt64ArrayToFloat", kWide},
      {ELEMENT_TYPE_UINT8, "convertFloat32ArrayToUint8", "convertUint8ArrayToFloat",
       "uint8_data and to_float_data must be non-overlapped\n"},
      {ELEMENT_TYPE_UINT16, "convertFloat32ArrayToUint16", "convertUint16ArrayToFloat",
       "uint16_data and float_data must be non-overlapped\n"},
      {ELEMENT_TYPE_UINT32, "convertFloat32ArrayToUint32", "convertUint32ArrayToFloat", kWide},
      {ELEMENT_TYPE_UINT64, "convertFloat32ArrayToUint64", "convertUint64ArrayToFloat", kWide},
  };
  const std::string trace = TracePattern("qxrtErrorInvalidAddress");
  for (const auto& c : kCases) {
    // The output starts one byte into the input: a partial overlap in both directions.
    alignas(8) unsigned char buffer[64];
    // One repeated byte would hide a shift of the data, but any converted result differs from the
    // 0x11 pattern.
    std::memset(buffer, 0x11, sizeof buffer);
    unsigned char before[64];
    std::memcpy(before, buffer, sizeof buffer);
    for (Fn fn : {Fn::kQuantizeByScale, Fn::kQuantize, Fn::kUnquantizeByScale, Fn::kUnquantize}) {
      const bool to_fixed = fn == Fn::kQuantizeByScale || fn == Fn::kQuantize;
      CaptureStderr();
      // Four elements in two channels; the value 1 is valid both as a scale and as a shift, so the
      // overlap is the only thing to refuse. The longest range is four 64-bit elements, 32 bytes
      // from offset 1, well inside the 64-byte buffer.
      const int32_t status = Call(fn, buffer + 1, c.type, 1, 1, 2, 2, {1, 1}, buffer);
      const std::string err = GetCapturedStderr();
      EXPECT_EQ(status, 40) << c.to_fixed_function;
      const std::string line = to_fixed ? LogLinePattern(c.to_fixed_function,
                                                         "float_data and int_data must be "
                                                         "non-overlapped\n")
                                        : LogLinePattern(c.to_float_function, c.to_float_message);
      // Two lines are expected: the log line with its newline, then the status trace.
      EXPECT_TRUE(Matches(err, line + trace)) << err;
      EXPECT_EQ(std::memcmp(buffer, before, sizeof buffer), 0) << c.to_float_function;
    }
  }
}

// Output and input start at the same address here, unlike the shifted overlap above, and the
// outcome depends on the element widths and the direction.
TEST(QuantizeTest, SameStartIsAllowedOnlyWhereElementsConvertInPlace) {
  struct Case {
    const char* name;
    Fn fn;
    uint32_t type;
    bool allowed;
  };
  // In-place use is open to 32-bit types both ways and to 64-bit types when dequantising. There
  // float i is written at byte 4i and its source lies at byte 8i, so writing from the front never
  // reaches an unread element. Quantising to 64 bits would overwrite float 1, at bytes 4 to 7,
  // with result 0. The 8-bit and 16-bit types are refused in both directions.
  const Case kCases[] = {
      {"quantise to int32", Fn::kQuantizeByScale, ELEMENT_TYPE_INT32, true},
      {"quantise to uint32", Fn::kQuantize, ELEMENT_TYPE_UINT32, true},
      {"quantise to int8", Fn::kQuantizeByScale, ELEMENT_TYPE_INT8, false},
      {"quantise to uint16", Fn::kQuantize, ELEMENT_TYPE_UINT16, false},
      // int64 is twice as wide as the float32 it is made from.
      {"quantise to int64", Fn::kQuantizeByScale, ELEMENT_TYPE_INT64, false},
      {"quantise to uint64", Fn::kQuantize, ELEMENT_TYPE_UINT64, false},
      {"dequantise int32", Fn::kUnquantize, ELEMENT_TYPE_INT32, true},
      {"dequantise uint32", Fn::kUnquantizeByScale, ELEMENT_TYPE_UINT32, true},
      {"dequantise int64", Fn::kUnquantizeByScale, ELEMENT_TYPE_INT64, true},
      {"dequantise uint64", Fn::kUnquantize, ELEMENT_TYPE_UINT64, true},
      {"dequantise int8", Fn::kUnquantizeByScale, ELEMENT_TYPE_INT8, false},
      {"dequantise uint16", Fn::kUnquantize, ELEMENT_TYPE_UINT16, false},
  };
  constexpr uint32_t kCount = 8;
  for (const auto& c : kCases) {
    const bool to_fixed = c.fn == Fn::kQuantizeByScale || c.fn == Fn::kQuantize;
    // Sized for eight elements of the widest type, so the same buffers serve every case.
    alignas(8) unsigned char buffer[8 * kCount];
    alignas(8) unsigned char want[8 * kCount];
    // The same conversion between separate buffers is the reference.
    alignas(8) unsigned char source[8 * kCount];
    for (uint32_t i = 0; i < kCount; ++i) {
      if (to_fixed) {
        // Gives 1, 4, 7 and so on up to 22. The values differ, so an element converted from the
        // wrong place is noticed.
        const float x = 3.0f * static_cast<float>(i) + 1.0f;
        std::memcpy(source + 4 * i, &x, 4);
      } else {
        // Gives 2, 7, 12 and so on up to 37, which fits even int8.
        SetFixed(source, c.type, i, 5 * i + 2);
      }
    }
    std::memcpy(buffer, source, sizeof source);
    // The single value 2 is either a scale or a shift of 2, and both are within the limits. This
    // call must pass for the refused cases too, which shows that the type itself is supported and
    // only the shared address is not.
    ASSERT_EQ(Call(c.fn, want, c.type, 1, 1, kCount, 1, {2}, source), 0) << c.name;
    CaptureStderr();
    const int32_t status = Call(c.fn, buffer, c.type, 1, 1, kCount, 1, {2}, buffer);
    const std::string err = GetCapturedStderr();
    if (c.allowed) {
      EXPECT_EQ(status, 0) << c.name;
      // An accepted in-place conversion must also be silent.
      EXPECT_EQ(err, "") << c.name;
      // Only four-byte outputs are allowed in place.
      EXPECT_EQ(std::memcmp(buffer, want, 4 * kCount), 0) << c.name;
    } else {
      EXPECT_EQ(status, 40) << c.name;
      // A refused call has to leave the shared buffer whole, since it holds the only copy of the
      // caller's input.
      EXPECT_EQ(std::memcmp(buffer, source, sizeof source), 0) << c.name;
    }
  }
}

TEST(QuantizeTest, DequantisingIntoTheNextElementIsRefused) {
  // The fifth element is room behind the four that are converted.
  alignas(8) int64_t data[5] = {1, 2, 3, 4, 0};
  const uint8_t shifts[4] = {};
  CaptureStderr();
  const int32_t status =
      qxrtUnquantize(reinterpret_cast<float*>(data + 1), ELEMENT_TYPE_INT64, 1, 1, 1, 4, shifts, data);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(status, 40);
  EXPECT_TRUE(Matches(
      err, LogLinePattern("convertInt64ArrayToFloat", "int_data and float_data must be not partially overlapped\n") +
               TracePattern("qxrtErrorInvalidAddress")))
      << err;
  // Element 1 is where the first result would have gone.
  EXPECT_EQ(data[1], 2);
}

TEST(QuantizeTest, RowCountsDoNotWrapAt32Bits) {
  // 65536 x 65536 rows wrap to 0 in 32 bits, which would make the overlapping output below look
  // empty; the count is taken in 64 bits, so the overlap is seen (and nothing is read).
  alignas(8) int32_t data[4] = {};
  const uint8_t shift = 0;
  CaptureStderr();
  // The buffer holds 16 bytes while the shape asks for 2^32 elements. The call is possible only
  // because the overlap is refused before any element is touched.
  EXPECT_EQ(qxrtUnquantize(reinterpret_cast<float*>(data + 1), ELEMENT_TYPE_INT32, 65536, 65536, 1, 1, &shift, data),
            40);
  // A byte size past 64 bits cannot be addressed at all.
  const std::vector<uint8_t> shifts(1, 0);
  // The row count alone is close to 2^96, so the size calculation has to detect the overflow and
  // return 9 instead of a wrapped size.
  EXPECT_EQ(qxrtUnquantize(reinterpret_cast<float*>(data), ELEMENT_TYPE_INT32, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1,
                           shifts.data(), data + 2),
            9);
  const std::string err = GetCapturedStderr();
  // Searches the text instead of matching it, because the capture also holds the overlap report of
  // the first call.
  EXPECT_NE(err.find("qxrtErrorNumericOverflow"), std::string::npos) << err;
}

}  // namespace
}  // namespace qxdk
