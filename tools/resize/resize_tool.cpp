// The command line of qxdk-resize, the reading of the image into the resizer's input buffer, the
// fixed-point steps and the resize through the march's model, and the output file's layout.
#include "tools/resize/resize_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cxxopts.hpp>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "common/numeric.h"
#include "common/report.h"
#include "common/startup.h"
#include "compiler/time_record.h"
#include "hwmodel/simulator.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/interface/march_name.h"
#include "march/make_march_config.h"
#include "sim/q7_resizer.h"
#include "sim/simulate_funccalls.h"
#include "tools/common/repeated_options.h"

namespace qxdk {

namespace {

// A longer --time path is cut to this many characters, not refused.
constexpr size_t kTimePathLimit = 4096;
// The first size that is refused: 4294967295 bytes still fit the 32-bit size handed to the
// simulator, 4294967296 do not.
constexpr uint64_t kMaxInputBytes = uint64_t{1} << 32;

// Decides the fixed-point unit of the region's start (256 or 65536), the rule for the steps, and
// whether ResizeImage goes through the simulator's resizer buffer or through ResampleBilinear.
bool IsFirstGeneration(uint32_t march) { return march == kMarchQ7 || march == kMarchQ7A; }

// Help prints the "required" and "optional" groups, so options of the "hidden" group parse but are
// not listed. Stray words on the command line are collected as infile, which lets the tool name
// them in its refusal.
std::unique_ptr<cxxopts::Options> DeclareOptions() {
  auto options = std::make_unique<cxxopts::Options>(
      "qxdk-resize",
      "Resize an NV12 or gray image (optionally a ROI of it)\nRoi is allowed to be beyond the boundary of the source "
      "image");
  options->custom_help("[OPTION...]");
  options->positional_help("positional parameters");
  options->add_options("hidden")("infile", "Input binary file", cxxopts::value<std::vector<std::string>>())(
      "time", "Time individual commands", cxxopts::value<std::string>()->implicit_value(""));
  options->add_options("required")("march", "Target TNX micro architecture", cxxopts::value<std::string>())(
      "src-size", "The size of the entire input NV12 or gray image (HxW)", cxxopts::value<std::string>())(
      "dst-size", "The size of the entire output NV12 or gray image (HxW)", cxxopts::value<std::string>())(
      "src-file", "The input NV12 or gray image filename", cxxopts::value<std::string>())(
      "dst-file", "The output image filename. File type is the same as the input file", cxxopts::value<std::string>());
  options->add_options("optional")("roi-coord",
                                   "To resize a portion of the input, the ROI coordination (HxW) to be resized",
                                   cxxopts::value<std::string>())(
      "roi-size", "To resize a portion of the input, The ROI size (HxW) to be resized", cxxopts::value<std::string>())(
      "src-stride", "The stride of width of the input. Default is the same as the width specified by --src-size",
      cxxopts::value<std::string>())("compatible-nv12", "Generate result in compatible NV12 format.")(
      "h,help", "Display this help and exit")("v,version", "Display version info and exit");
  options->parse_positional({"infile"});
  return options;
}

// Splits `text` at every 'x' into two parts that each read as a number with only blanks around;
// the "Expect" refusal otherwise.
std::pair<int64_t, int64_t> SplitTwoNumbers(const std::string& text) {
  // "480x640" gives {480, 640} and "-16x0" gives {-16, 0}; the sign is left to the callers to
  // judge. "2x3x4" has three parts and is refused, as is text without an x.
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == 'x') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  // The last part has no x behind it and must be added here. For "64x" it is empty, and reading a
  // number from it fails below.
  parts.push_back(part);
  // Must not return: the loop below indexes two parts and would run past the end of a shorter
  // list.
  const auto fail = [&]() { ReportErrorAndExit("Expect \"", text, "\" to be two numbers separated by x"); };
  if (parts.size() != 2) fail();
  int64_t values[2] = {0, 0};
  for (size_t i = 0; i < 2; ++i) {
    std::istringstream in(parts[i]);
    if (!(in >> values[i])) fail();
    in >> std::ws;
    // Refuses whatever follows the number, as in "12ax5"; blanks were skipped just before.
    if (!in.eof()) fail();
  }
  return {values[0], values[1]};
}

// A whole-image size: both sides positive.
std::pair<uint32_t, uint32_t> ParsePositiveSize(const std::string& text) {
  const std::pair<uint32_t, uint32_t> size = ParseResizeHxW(text);
  if (size.first == 0 || size.second == 0) ReportErrorAndExit("Except positive size ", text);
  return size;
}

uint32_t ParseStride(const std::string& text, uint32_t width) {
  // strtoull sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // refuse a good value.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str()) ReportErrorAndExit("invalid src-stride ", text, ", which is not an integer");
  // A negative text wraps as strtoul lets it; either way a value past 32 bits is refused.
  if (errno == ERANGE || value > 0xFFFFFFFFull || text.find('-') != std::string::npos) {
    ReportErrorAndExit("invalid src-stride ", text, ", which does not fit in 32 bits");
  }
  const uint32_t stride = static_cast<uint32_t>(value);
  // Rows would overlap if the stride were smaller than the width. For width 100, 128 is accepted
  // and 64 is refused.
  if (stride < width) {
    ReportErrorAndExit("Image width should be less or equal to image stride, but ", width, " and ", stride);
  }
  return stride;
}

// Moves `rows` rows of `packed` bytes from a pitch of `packed` to one of `pitch`, the last row
// first so that no row is overwritten before it moved; the bytes between rows become zero.
void MoveRows(uint8_t* base, uint64_t rows, uint64_t packed, uint64_t pitch) {
  // Needs pitch >= packed and rows * pitch bytes at base. With 3 rows, packed 10 and pitch 16, row
  // 2 goes from 20 to 32, then row 1 from 10 to 16; row 0 is already in place. Row 1's old and new
  // ranges overlap, hence copy_backward.
  for (uint64_t r = rows; r-- > 1;)
    std::copy_backward(base + r * packed, base + (r + 1) * packed, base + r * pitch + packed);
  // Has to wait until all rows have moved: in the example above, the gap behind row 0, bytes 10 to
  // 15, held the start of row 1.
  for (uint64_t r = 0; r < rows; ++r) std::fill(base + r * pitch + packed, base + (r + 1) * pitch, uint8_t{0});
}

// The decimal digits of `value`.
std::string DecimalText(unsigned __int128 value) {
  std::string digits;
  // A do-while, so that zero gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// Opening the file already destroys its old content, so the caller comes here only after the
// resize has succeeded.
void WriteOutput(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) ReportErrorAndExit("cannot open file (for writing): ", path, " ", StreamErrorText(out, errno));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) ReportErrorAndExit("Fail to write ", path, " ", StreamErrorText(out, errno));
}

// Checks the whole command line before it touches a file, then reads, resizes and writes. Parse
// errors leave as exceptions for RunResizeTool to print; the tool's own refusals go through
// ReportErrorAndExit.
int RunResizeToolBody(int argc, char** argv) {
  const std::unique_ptr<cxxopts::Options> options = DeclareOptions();
  if (argc == 1) {
    std::cout << options->help({"required", "optional"});
    return 0;
  }
  const cxxopts::ParseResult result = options->parse(argc, argv);
  // Help and version are answered before the check for required options, so that each works as the
  // only argument.
  if (result.count("help") != 0) {
    std::cout << options->help({"required", "optional"});
    return 0;
  }
  if (result.count("version") != 0) {
    std::cout << BuildVersionText() << '\n';
    return 0;
  }
  if (result.count("infile") != 0) {
    std::string listed;
    for (const std::string& value : result["infile"].as<std::vector<std::string>>()) listed += " \"" + value + "\"";
    ReportErrorAndExit("invalid option :", listed);
  }
  if (result.count("time") != 0) {
    TimeRecordRequest& request = GetTimeRecordRequest();
    request.requested = true;
    request.path = result["time"].as<std::string>().substr(0, kTimePathLimit);
  }
  // Done before any of these values is read, because cxxopts throws on as<>() of an option that
  // was not given.
  for (const char* name : {"march", "src-size", "dst-size", "src-file", "dst-file"}) {
    if (result.count(name) == 0) ReportErrorAndExit("must specify --", name, "\n", options->help({"required"}));
  }
  ResizeRequest request;
  std::string march_text = result["march"].as<std::string>();
  std::transform(march_text.begin(), march_text.end(), march_text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  request.march = GetMarchFromName(march_text.c_str());
  if (request.march == kMarchUnset) ReportErrorAndExit(march_text, " is not supported.");

  const std::string src_text = result["src-size"].as<std::string>();
  const std::string dst_text = result["dst-size"].as<std::string>();
  // Height comes first in every HxW text: "480x640" is 480 rows of 640 pixels.
  std::tie(request.src_height, request.src_width) = ParsePositiveSize(src_text);
  std::tie(request.dst_height, request.dst_width) = ParsePositiveSize(dst_text);
  // The corner rule divides by each output side minus one.
  if (request.dst_height == 1 || request.dst_width == 1) ReportErrorAndExit("Except dst-size above 1, but ", dst_text);
  if (result.count("roi-coord") != 0) {
    const std::string text = result["roi-coord"].as<std::string>();
    // Read with SplitTwoNumbers and not ParseResizeHxW, because a region may start above or left
    // of the image and then has negative coordinates.
    const std::pair<int64_t, int64_t> coord = SplitTwoNumbers(text);
    for (int64_t v : {coord.first, coord.second}) {
      if (v < INT32_MIN || v > INT32_MAX) {
        ReportErrorAndExit("invalid shape \"", text,
                           "\", the correct format like HxW and each dimension must be integer");
      }
    }
    request.roi_top = static_cast<int32_t>(coord.first);
    request.roi_left = static_cast<int32_t>(coord.second);
  }
  // Without --roi-size the region keeps the full source size, even if --roi-coord moves it partly
  // off the image.
  request.roi_height = request.src_height;
  request.roi_width = request.src_width;
  if (result.count("roi-size") != 0) {
    const std::string text = result["roi-size"].as<std::string>();
    std::tie(request.roi_height, request.roi_width) = ParseResizeHxW(text);
    if (request.roi_height == 0 || request.roi_width == 0) ReportErrorAndExit("Except positive roi size ", text);
  }
  // The region's end and its fixed-point start are signed 32-bit values of the resizer.
  const int64_t unit = IsFirstGeneration(request.march) ? 256 : 65536;
  for (const auto& [start, extent] : {std::pair<int64_t, int64_t>{request.roi_top, request.roi_height},
                                      std::pair<int64_t, int64_t>{request.roi_left, request.roi_width}}) {
    if (start + extent > INT32_MAX || start * unit > INT32_MAX || start * unit < INT32_MIN) {
      ReportErrorAndExit("Except a roi inside 32-bit fixed-point coordinates, but ",
                         result.count("roi-coord") != 0 ? result["roi-coord"].as<std::string>() : "0x0", " and ",
                         result.count("roi-size") != 0 ? result["roi-size"].as<std::string>() : src_text);
    }
  }
  if (result.count("src-stride") != 0) {
    request.stride = ParseStride(result["src-stride"].as<std::string>(), request.src_width);
    request.stride_given = true;
  } else {
    // Width 100 gives a stride of 112. This is the pitch in memory only: the file is then taken as
    // packed, and ReadResizeInput spreads its rows.
    const uint64_t stride = AlignCeil(uint64_t{request.src_width}, 16);
    // Rounding up can pass 32 bits although the width fits: 4294967281 would become 4294967296.
    if (stride > 0xFFFFFFFFu) ReportErrorAndExit("invalid src-stride ", stride, ", which does not fit in 32 bits");
    request.stride = static_cast<uint32_t>(stride);
  }
  if (result.count("compatible-nv12") != 0) {
    // ResizeImage writes the NV12 layout for these marches in any case, so the flag would change
    // nothing.
    if (IsFirstGeneration(request.march)) {
      QXDK_WARN("compatible-nv12 has no effect on current march.");
    } else {
      request.compatible_nv12 = true;
    }
  }
  std::vector<std::pair<std::string, std::string>> occurrences;
  for (const cxxopts::KeyValue& kv : result.arguments()) occurrences.emplace_back(kv.key(), kv.value());
  WarnRepeatedOptions(occurrences, "infile");
  // Must be set before ResizeImage runs, since ComputeResizeSteps dereferences it.
  request.march_config = MakeMarchConfig(request.march);

  // Also fills in request.is_nv12, which ResizeImage needs, so the two calls cannot change places.
  std::vector<uint8_t> input = ReadResizeInput(result["src-file"].as<std::string>(), request);
  const std::vector<uint8_t> output = ResizeImage(request, input);
  WriteOutput(result["dst-file"].as<std::string>(), output);
  return 0;
}

}  // namespace

// Accepts 0 to 4294967295 on each side. Zero passes here; the callers refuse it with messages of
// their own.
std::pair<uint32_t, uint32_t> ParseResizeHxW(const std::string& text) {
  const std::pair<int64_t, int64_t> parts = SplitTwoNumbers(text);
  for (int64_t v : {parts.first, parts.second}) {
    if (v < 0 || v > int64_t{0xFFFFFFFF}) {
      ReportErrorAndExit("invalid shape \"", text,
                         "\", the correct format like HxW and each dimension must be integer");
    }
  }
  return {static_cast<uint32_t>(parts.first), static_cast<uint32_t>(parts.second)};
}

// Tells gray from NV12 by the file size alone and records it in the request. A 4x6 image without a
// stride is gray at 24 bytes and NV12 at 24 + 2 * 6 = 36. In memory its stride is 16, so UV starts
// at 64 and the buffer has 64 + 2 * 16 = 96 bytes.
std::vector<uint8_t> ReadResizeInput(const std::string& path, ResizeRequest& request) {
  const uint64_t height = request.src_height;
  const uint64_t width = request.src_width;
  // An odd height needs a UV row for its last line: 5 rows have 3 UV rows.
  const uint64_t uv_rows = (height + 1) / 2;
  // The pitch of the rows in the file, as opposed to request.stride, the pitch in the buffer. They
  // differ when no stride was given and the width is not a multiple of 16.
  const uint64_t file_pitch = request.stride_given ? request.stride : width;
  const uint64_t gray_size = height * file_pitch;
  // Past 64 bits, where a sum that wraps could match a small file; such a size is no file's.
  const unsigned __int128 nv12_size =
      static_cast<unsigned __int128>(gray_size) + static_cast<unsigned __int128>(AlignCeil(file_pitch, 2)) * uv_rows;
  const uint64_t y_bytes = height * request.stride;
  const uint64_t uv_pitch = AlignCeil(uint64_t{request.stride}, 2);
  // In the buffer the UV plane starts on a 16-byte boundary, while in the file it follows the Y
  // plane directly. With height 3 and stride 10, Y ends at 30 and UV starts at 32. ResizeImage
  // computes the same offset and pitch again, so a change here has to be made there too.
  const uint64_t uv_offset = AlignCeil(y_bytes, 16);

  // Opened at the end, so that tellg gives the file size; the seek to 0 below takes the position
  // back before reading.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) ReportErrorAndExit("Fail to open file (for reading): ", path, " ", StreamErrorText(in, errno));
  const std::streamoff end = in.tellg();
  if (end < 0) ReportErrorAndExit("Fail to get file size of ", path, " ", StreamErrorText(in, errno));
  const uint64_t file_size = static_cast<uint64_t>(end);
  // With positive sides the UV plane has at least two bytes, so the two sizes differ and one file
  // cannot match both.
  if (file_size == gray_size) {
    request.is_nv12 = false;
  } else if (file_size == nv12_size) {
    request.is_nv12 = true;
  } else {
    ReportErrorAndExit(request.stride_given ? "Expect the file size of the image with stride to be "
                                            : "Expect the file size of the image without stride to be ",
                       gray_size, " for gray image, or ", DecimalText(nv12_size), " for NV12 image, but ", file_size);
  }
  const uint64_t total = request.is_nv12 ? uv_offset + uv_rows * uv_pitch : uv_offset;
  // The resizer addresses its memory with 32-bit sizes.
  if (total >= kMaxInputBytes) {
    ReportErrorAndExit("Expect the input buffer of the image to be less than 4294967296 bytes, but it needs ", total);
  }
  std::vector<uint8_t> buffer(total, 0);
  in.seekg(0);
  const auto read = [&](uint8_t* to, uint64_t size) {
    in.read(reinterpret_cast<char*>(to), static_cast<std::streamsize>(size));
    if (!in) ReportErrorAndExit("Fail to read from ", path, " ", StreamErrorText(in, errno));
  };
  read(buffer.data(), gray_size);
  // nv12_size equals the 64-bit file size once is_nv12 is set, so the cast loses nothing.
  if (request.is_nv12) read(buffer.data() + uv_offset, static_cast<uint64_t>(nv12_size) - gray_size);
  // With a given stride the file's rows already have that pitch and were read into place.
  if (!request.stride_given && request.stride != width) {
    // The file's rows were packed: move them to the stride's pitch.
    MoveRows(buffer.data(), height, width, request.stride);
    // A packed UV row holds whole U, V pairs, so an odd width of 5 has rows of 6 bytes.
    if (request.is_nv12) MoveRows(buffer.data() + uv_offset, uv_rows, AlignCeil(width, 2), uv_pitch);
  }
  return buffer;
}

// Returns the source distance between neighbouring output pixels, height first, as fixed-point
// numbers. The usual rule maps the region's corner pixels onto the output's corners;
// first-generation marches use a plain size ratio when the output exceeds a limit of their
// resizer.
std::pair<uint32_t, uint32_t> ComputeResizeSteps(const ResizeRequest& request) {
  const MarchConfig& config = *request.march_config;
  uint32_t frac_bits = 16;
  bool split = false;
  if (IsFirstGeneration(request.march)) {
    const ResizerConfig& resizer = config.resizer_config;
    frac_bits = resizer.resizer_value_c;
    // The limits are compared with the padded output, not the requested one: the height is rounded
    // up to even, the width to the march's alignment, and both are raised to the resizer's
    // minimum. 64-bit values keep the rounding and the area product from wrapping at 32 bits.
    const uint64_t padded_h =
        std::max<uint64_t>(resizer.resizer_min_height, AlignCeil(uint64_t{request.dst_height}, 2));
    const uint64_t padded_w = std::max<uint64_t>(resizer.resizer_min_width,
                                                 AlignCeil(uint64_t{request.dst_width}, ResizerWidthAlignment(config)));
    split =
        !ResizerHasNoLimits(config) && (padded_h > resizer.resizer_max_height || padded_w > resizer.resizer_max_width ||
                                        padded_h * padded_w > resizer.resizer_max_area);
  }
  const uint32_t scale = uint32_t{1} << frac_bits;
  if (split) {
    // Region height 4 to output height 8 at 8 fraction bits: 4 * 256 / 8 = 128, half a pixel per
    // step.
    return {request.roi_height * scale / request.dst_height, request.roi_width * scale / request.dst_width};
  }
  // A region side is at least 1, so this does not drop below zero, and the divisors below are not
  // zero because an output side of 1 was refused.
  const uint32_t span_h = request.roi_height - 1;
  const uint32_t span_w = request.roi_width - 1;
  // Adding half the divisor rounds to nearest. Region 5 to output 9 at 16 bits: (4 + 4 * 65536) /
  // 8 = 32768, half a pixel, so output pixel 8 falls on source pixel 4.
  return {((request.dst_height - 1) / 2 + span_h * scale) / (request.dst_height - 1),
          ((request.dst_width - 1) / 2 + span_w * scale) / (request.dst_width - 1)};
}

// Expects `input` as ReadResizeInput lays it out, and returns the bytes of the output file. Both
// branches fill y, and u and v if there is chroma; the end of the function then picks the layout.
std::vector<uint8_t> ResizeImage(const ResizeRequest& request, std::vector<uint8_t>& input) {
  // Plain variables, not a structured binding: the plane lambda below captures them.
  const std::pair<uint32_t, uint32_t> steps = ComputeResizeSteps(request);
  const uint32_t step_h = steps.first;
  const uint32_t step_w = steps.second;
  QXDK_CHECK(input.size() < kMaxInputBytes, "input buffer does not fit in device memory");
  const std::shared_ptr<Simulator> simulator =
      CreateSimulator(request.march, 0, input.data(), static_cast<uint32_t>(input.size()), 0, 0, {}, 0, nullptr);
  const uint64_t dst_h = request.dst_height;
  const uint64_t dst_w = request.dst_width;
  // The end is the last pixel inside the region, not one past it: top 10 and height 4 give 13.
  const int32_t roi_bottom = request.roi_top + static_cast<int32_t>(request.roi_height) - 1;
  const int32_t roi_right = request.roi_left + static_cast<int32_t>(request.roi_width) - 1;
  const uint64_t uv_offset = AlignCeil(uint64_t{request.src_height} * request.stride, 16);
  const uint64_t uv_pitch = AlignCeil(uint64_t{request.stride}, 2);
  std::vector<uint8_t> y;
  std::vector<uint8_t> u;
  std::vector<uint8_t> v;
  bool nv12_out = false;
  if (IsFirstGeneration(request.march)) {
    nv12_out = true;
    // The resizer reads both planes at one stride, but the UV rows of an odd stride lie at the
    // stride rounded up to even. Such an image goes to the resizer with its Y rows at that pitch
    // too, so that both planes are read where they lie.
    const uint8_t* y_plane = input.data();
    const uint8_t* uv_plane = request.is_nv12 ? input.data() + uv_offset : nullptr;
    uint64_t stride = request.stride;
    // Declared outside the if, because y_plane and uv_plane may point into it until
    // FillResizerBuffer has run.
    std::vector<uint8_t> even;
    if (request.is_nv12 && uv_pitch != stride) {
      const uint64_t rows = request.src_height;
      const uint64_t uv_bytes = (rows + 1) / 2 * uv_pitch;
      // With 3 rows and stride 7 the common pitch is 8: Y takes 24 bytes, UV starts at 24 with 2 *
      // 8 bytes, 40 in all.
      even.assign(rows * uv_pitch + uv_bytes, 0);
      for (uint64_t r = 0; r < rows; ++r) {
        std::copy_n(input.begin() + r * stride, request.src_width, even.begin() + r * uv_pitch);
      }
      // The UV rows already lie at uv_pitch, so the plane is copied in one piece; the Y rows above
      // had to be moved one at a time.
      std::copy_n(input.begin() + uv_offset, uv_bytes, even.begin() + rows * uv_pitch);
      y_plane = even.data();
      uv_plane = even.data() + rows * uv_pitch;
      stride = uv_pitch;
    }
    QXDK_CHECK(stride <= 0xFFFFFFFFu, "resizer stride does not fit in 32 bits");
    ResizerFillRequest fill;
    fill.image = y_plane;
    fill.chroma = uv_plane;
    fill.mode = 1;
    fill.height = request.src_height;
    fill.width = request.src_width;
    fill.stride = static_cast<uint32_t>(stride);
    // The start carries 8 fraction bits, while the end below is given in whole pixels.
    fill.start_y = request.roi_top * 256;
    fill.start_x = request.roi_left * 256;
    fill.end_y = roi_bottom;
    fill.end_x = roi_right;
    fill.step_h = step_h;
    fill.step_w = step_w;
    fill.dst_height = request.dst_height;
    fill.dst_width = request.dst_width;
    fill.nearest_padding = false;
    fill.reserved = 0;
    fill.padding_value = 128;
    simulator->FillResizerBuffer(fill);
    y = std::move(simulator->resizer_y);
    u = std::move(simulator->resizer_u);
    v = std::move(simulator->resizer_v);
    QXDK_CHECK(y.size() == dst_h * dst_w, "resizer buffer Y does not match size");
    QXDK_CHECK(u.empty() == v.empty(), "UV in resizer buffer is not loaded");
    // Odd output sides round up: a 5x7 output has 3 * 4 = 12 values in U and as many in V.
    const uint64_t chroma = (AlignCeil(dst_h, 2) / 2) * (AlignCeil(dst_w, 2) / 2);
    if (!u.empty()) {
      QXDK_CHECK(u.size() == chroma, "resizer buffer U does not match size");
      QXDK_CHECK(v.size() == chroma, "resizer buffer V does not match size");
    }
  } else {
    nv12_out = HasHardwareResizer(*request.march_config);
    const uint64_t rows = request.src_height;
    const uint64_t cols = request.src_width;
    const T4<uint32_t> in_extent(1, request.src_height, request.src_width, 1);
    const T4<uint32_t> out_extent(1, request.dst_height, request.dst_width, 1);
    // Resizes one full-size plane; Y, U and V share the same region and steps. `pad` is 0 for Y
    // and 128, the neutral chroma value, for U and V.
    const auto resize = [&](const std::vector<uint8_t>& plane, int32_t pad) {
      return ResampleBilinear(plane, in_extent, {request.roi_top * 65536, request.roi_left * 65536},
                              {request.roi_top, request.roi_left}, {roi_bottom, roi_right},
                              {static_cast<int32_t>(step_h), static_cast<int32_t>(step_w)}, {16, 16}, 8, false, false,
                              false, {pad}, out_extent, {T4<uint32_t>(0, 0, 0, 0), out_extent});
    };
    // Drops the stride, since in_extent describes rows of exactly src_width bytes.
    std::vector<uint8_t> plane(rows * cols);
    for (uint64_t r = 0; r < rows; ++r) {
      std::copy_n(input.begin() + r * request.stride, cols, plane.begin() + r * cols);
    }
    y = resize(plane, 0);
    if (request.is_nv12) {
      // Chroma is first spread to the full source size, each U, V pair repeated over its 2x2
      // pixels, so that the coordinates and steps of Y apply unchanged. Pixel (3, 5) takes bytes 4
      // and 5 of UV row 1.
      std::vector<uint8_t> pu(rows * cols);
      std::vector<uint8_t> pv(rows * cols);
      for (uint64_t r = 0; r < rows; ++r) {
        const uint8_t* uv_row = input.data() + uv_offset + (r / 2) * uv_pitch;
        for (uint64_t c = 0; c < cols; ++c) {
          pu[r * cols + c] = uv_row[(c / 2) * 2];
          pv[r * cols + c] = uv_row[(c / 2) * 2 + 1];
        }
      }
      u = resize(pu, 128);
      v = resize(pv, 128);
    }
    // U and V come out of the resize at full output size; this keeps the value at every even row
    // and column. A 5x7 output leaves rows 0, 2, 4 and columns 0, 2, 4, 6, so 12 values each.
    if (request.compatible_nv12 && !u.empty()) {
      QXDK_CHECK(u.size() == v.size(), "resizer result u buffer size and v buffer size disagree.");
      std::vector<uint8_t> su;
      std::vector<uint8_t> sv;
      for (uint64_t r = 0; r < dst_h; r += 2) {
        for (uint64_t c = 0; c < dst_w; c += 2) {
          su.push_back(u[r * dst_w + c]);
          sv.push_back(v[r * dst_w + c]);
        }
      }
      u = std::move(su);
      v = std::move(sv);
    }
  }
  QXDK_CHECK(!y.empty(), "there is no date in Y direction?");
  std::vector<uint8_t> out;
  // The Y plane followed by U, V pairs. In the second branch without compatible_nv12 the chroma is
  // still full size, which makes three bytes per pixel. For a gray image u is empty and the output
  // is Y alone.
  if (request.compatible_nv12 || nv12_out) {
    out = y;
    for (size_t i = 0; i < u.size(); ++i) {
      out.push_back(u[i]);
      out.push_back(v[i]);
    }
    return out;
  }
  if (u.empty()) return y;
  // The loop below indexes all three planes with one counter, so their sizes have to agree.
  QXDK_CHECK(u.size() == y.size(), "resized y size and u size disagree.");
  QXDK_CHECK(v.size() == y.size(), "resized y size and v size disagree.");
  out.reserve(y.size() * 3);
  // The remaining layout interleaves by pixel: Y0 U0 V0 Y1 U1 V1 and so on.
  for (size_t i = 0; i < y.size(); ++i) {
    out.push_back(y[i]);
    out.push_back(u[i]);
    out.push_back(v[i]);
  }
  return out;
}

// Turns exceptions into a message on stderr and exit code 2. The std::exception handler has to
// stay last: it also matches invalid_argument, which would then lose its prefix.
int RunResizeTool(int argc, char** argv) {
  try {
    return RunResizeToolBody(argc, argv);
  } catch (const cxxopts::exceptions::exception& e) {
    std::cerr << e.what() << '\n';
  } catch (const std::invalid_argument& e) {
    std::cerr << "invalid argument: " << e.what() << '\n';
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
  return 2;
}

}  // namespace qxdk
