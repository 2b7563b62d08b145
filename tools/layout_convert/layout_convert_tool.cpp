// The command line of qxdk-layout-convert: the options and their checks, the reading of the source
// file and its staging as a tensor (a gray or NV12 image becomes a native-layout tensor first).
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxopts.hpp>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "common/directories.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/startup.h"
#include "compiler/time_record.h"
#include "runtime/base/element_type.h"
#include "tools/layout_convert/layout_convert.h"

namespace qxdk {

namespace {

// Turns the command line into a LayoutConvertJob and runs it. Run answers help and version, checks
// the options, fills in the job's shapes, element type and bias, lets Stage read the source, and
// then hands the job to ConvertLayoutJob. Stage checks the file against the job's source shape and
// element size, so both must be set before it is called. Errors end the run by exception or
// through ReportErrorAndExit, and RunLayoutConvertTool turns the exceptions into an exit status,
// except UserError, which it passes on.
constexpr size_t kTimePathLimit = 4096;

// The element size and the bias are declared as text because Run applies its own rules to them.
// The hidden group is parsed like the others, but PrintHelp names only the two groups it shows.
std::unique_ptr<cxxopts::Options> DeclareOptions() {
  auto options = std::make_unique<cxxopts::Options>("qxdk-layout-convert", "QXDK data layout conversion tool");
  options->add_options("hidden")("infile", "Input binary file", cxxopts::value<std::vector<std::string>>())(
      "time", "Time individual commands", cxxopts::value<std::string>()->implicit_value(""));
  options->add_options("required")("src-dim", "The source dimension, dim (NxHxWxC)", cxxopts::value<std::string>())(
      "dst-dim", "the destination dimension, dim (NxHxWxC), crop/padding src-dim to dst-dim",
      cxxopts::value<std::string>())("src-layout", "The source layout", cxxopts::value<std::string>())(
      "dst-layout", "The destination layout", cxxopts::value<std::string>())(
      "src-file", "The source binary file", cxxopts::value<std::string>())("dst-file", "The destination binary file",
                                                                           cxxopts::value<std::string>());
  options->add_options("optional")("element-size", "The element size, one of the : 1, 2, 4, 8, default is 1",
                                   cxxopts::value<std::string>()->default_value("1"))("convert-endian",
                                                                                      "Convert the source endianness")(
      "bias", "Add a bias to each element of the input before converting, default is 0",
      cxxopts::value<std::string>()->default_value("0"))("h,help", "Display this help and exit")(
      "v,version", "Display version info and exit");
  options->parse_positional({"infile"});
  return options;
}

void PrintHelp(const cxxopts::Options& options) {
  std::cout << options.help({"required", "optional"});
  std::cout.flush();
  PrintTypicalLayouts();
}

// Each repeated option is named once, in the order of first appearance. The value shown is the
// last one given, which is also the one that as() returns for an option with a single value.
void WarnRepeated(const cxxopts::ParseResult& result) {
  std::vector<std::string> keys;
  for (const cxxopts::KeyValue& kv : result.arguments()) {
    if (std::find(keys.begin(), keys.end(), kv.key()) == keys.end()) keys.push_back(kv.key());
  }
  for (const std::string& key : keys) {
    size_t count = 0;
    std::string last;
    for (const cxxopts::KeyValue& kv : result.arguments()) {
      if (kv.key() != key) continue;
      ++count;
      last = kv.value();
    }
    if (count < 2) continue;
    // An empty value, such as the implicit one of --time, is left out of the message.
    if (last.empty()) {
      QXDK_WARN("specify --", key, " multi times");
    } else {
      QXDK_WARN("specify --", key, " multi times, use \"", key, "=", last, "\"");
    }
  }
}

// The dimensions of an option: every element above 0 and within 32 bits.
T4<uint32_t> CheckedDims(const std::string& text) {
  const Dims64 d = ParseDims(text);
  for (const int64_t v : {d.n, d.h, d.w, d.c}) {
    // ParseDims lets negative and large numbers through, so the range is checked before the casts,
    // where 4294967296 would become 0.
    if (v <= 0 || v > 0xFFFFFFFFll) ReportErrorAndExit(text, " is not a valid dimension string");
  }
  return T4<uint32_t>(static_cast<uint32_t>(d.n), static_cast<uint32_t>(d.h), static_cast<uint32_t>(d.w),
                      static_cast<uint32_t>(d.c));
}

ByteBuffer ReadSource(const std::string& path) {
  // A directory opens as a stream whose end lies past any size.
  if (IsDirectory(path)) ReportErrorAndExit("cannot open file (for reading): ", path, " ", std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) ReportErrorAndExit("cannot open file (for reading): ", path, " ", StreamErrorText(in, errno));
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  // tellg gives -1 when it fails; the size then counts as 0 and the condition at the read reports
  // the failure.
  const uint64_t size = end < 0 ? 0 : static_cast<uint64_t>(end);
  in.seekg(0, std::ios::beg);
  ByteBuffer bytes(size);
  // Cleared so that the message can't show an error number left by an earlier call.
  errno = 0;
  // A file that yields fewer bytes than its measured size fails here too, since a short read sets
  // the stream's fail bit. An empty file passes and is left to the size checks in Stage.
  if (end < 0 || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    ReportErrorAndExit("Fail to read ", size, " bytes from ", path, " ", StreamErrorText(in, errno));
  }
  return bytes;
}

std::string Upper(std::string text) {
  // toupper is defined for unsigned char values and EOF only, so a negative char must be cast
  // first.
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// The source file as the job's tensor, by the source layout name.
void Stage(LayoutConvertJob& job, const std::string& layout_name, const std::string& path) {
  // Every branch demands exactly the number of bytes its shape implies before the job receives
  // them. The image names are compared in full ahead of the table lookup, so a part of one, such
  // as GRA, goes to ResolveLayoutName.
  ByteBuffer file = ReadSource(path);
  const T4<uint32_t>& d = job.src_dims;
  if (layout_name == "Y" || layout_name == "GRAY") {
    if (job.element_bytes != 1) ReportErrorAndExit("GRAY image must be UINT8");
    if (d.n != 1 || d.c != 1) ReportErrorAndExit("GRAY image dimension N should be 1 and C should be 1");
    // Widening one factor makes the product 64 bits wide; 65536 x 65536 would wrap to 0 in 32.
    const uint64_t expected = uint64_t{d.h} * d.w;
    if (file.size() != expected) {
      ReportErrorAndExit("GRAY image should be ", expected, " bytes, but ", path, " has ", file.size(), " bytes");
    }
    // With one channel, pixel (h, w) already lies at h * W + w as in a native tensor, so the bytes
    // move over unchanged.
    job.src_layout = LAYOUT_NHWC_NATIVE;
    job.data = std::move(file);
    return;
  }
  if (layout_name == "YUV" || layout_name == "NV12") {
    if (job.element_bytes != 1) ReportErrorAndExit("YUV image must be UINT8");
    if (d.n != 1 || d.c != 3) ReportErrorAndExit("YUV image dimension N should be 1 and C should be 3");
    const uint64_t plane = uint64_t{d.h} * d.w;
    // Two columns share a UV pair, so an odd width is rounded up: 7 columns take 4 pairs, or 8
    // bytes a row.
    const uint64_t row = AlignCeil(uint64_t{d.w}, 2);
    // Rows are paired in the same way. A 5x7 image has 35 Y bytes and 3 chroma rows of 8 bytes, 59
    // in all.
    const uint64_t expected = plane + (AlignCeil(uint64_t{d.h}, 2) / 2) * (row / 2) * 2;
    if (file.size() != expected) {
      ReportErrorAndExit("YUV image should be ", expected, " bytes, but ", path, " has ", file.size(), " bytes");
    }
    ByteBuffer tensor(plane * 3);
    for (uint64_t h = 0; h < d.h; ++h) {
      for (uint64_t w = 0; w < d.w; ++w) {
        // Clearing the lowest bit of w lands on the first byte of the pair. In a 5x7 image, pixel
        // (3, 5) takes its chroma from 35 + 1 * 8 + 4 = 47 and from 48. The four pixels of a 2x2
        // group get the same two values, without interpolation.
        const uint64_t uv = plane + (h / 2) * row + (w & ~uint64_t{1});
        uint8_t* out = tensor.data() + (h * d.w + w) * 3;
        out[0] = file[h * d.w + w];
        out[1] = file[uv];
        out[2] = file[uv + 1];
      }
    }
    job.src_layout = LAYOUT_NHWC_NATIVE;
    job.data = std::move(tensor);
    return;
  }
  const qxrt_layout_info_t& layout = ResolveLayoutName(layout_name);
  const T4<uint32_t> block = LayoutBlock(layout);
  // The file already holds whole blocks, so each extent must be a multiple of the block's: 20
  // channels don't fit a block of 32.
  if (d.n % block.n != 0 || d.h % block.h != 0 || d.w % block.w != 0 || d.c % block.c != 0) {
    ReportErrorAndExit(layout.name, " dimension should be a multiple of ", block.ToShapeString());
  }
  const uint64_t expected = uint64_t{d.reduceMultiply()} * job.element_bytes;
  if (file.size() != expected) {
    ReportErrorAndExit(d.ToShapeString(), " ", layout.name, " should be ", expected, " bytes, but ", path, " has ",
                       file.size(), " bytes");
  }
  job.src_layout = layout.id;
  job.data = std::move(file);
}

int Run(int argc, char** argv) {
  const std::unique_ptr<cxxopts::Options> options = DeclareOptions();
  if (argc == 1) {
    PrintHelp(*options);
    return 0;
  }
  const cxxopts::ParseResult result = options->parse(argc, argv);
  // Help and version come before the check for required options, so each works on its own.
  if (result.count("help") != 0) {
    PrintHelp(*options);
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
    // This only records the request. The path is cut to its first 4096 characters and is empty
    // when --time has no value.
    TimeRecordRequest& request = GetTimeRecordRequest();
    request.requested = true;
    request.path = result["time"].as<std::string>().substr(0, kTimePathLimit);
  }
  // The first option missing in this order ends the run, so one message names one option.
  for (const char* name : {"src-dim", "dst-dim", "src-layout", "dst-layout", "src-file", "dst-file"}) {
    if (result.count(name) == 0) ReportErrorAndExit("must specify --", name, "\n", options->help({"required"}));
  }
  LayoutConvertJob job;
  job.src_dims = CheckedDims(result["src-dim"].as<std::string>());
  job.dst_dims = CheckedDims(result["dst-dim"].as<std::string>());
  // Stage compares the image names with upper-case text, so the case is settled here.
  const std::string src_layout = Upper(result["src-layout"].as<std::string>());
  const std::string dst_layout = Upper(result["dst-layout"].as<std::string>());
  const std::string element = result["element-size"].as<std::string>();
  // The comparison is by text, so 08 is refused although it equals 8. It also guarantees the
  // single digit that the subtraction of '0' relies on.
  if (element != "1" && element != "2" && element != "4" && element != "8") {
    ReportErrorAndExit("Element size ", element, " is not a valid size");
  }
  job.element_bytes = static_cast<uint32_t>(element[0] - '0');
  // The user gives a width and not a type, so the integer type of that width describes the
  // elements to the runtime.
  job.element_type = job.element_bytes == 1   ? ELEMENT_TYPE_INT8
                     : job.element_bytes == 2 ? ELEMENT_TYPE_INT16
                     : job.element_bytes == 4 ? ELEMENT_TYPE_INT32
                                              : ELEMENT_TYPE_INT64;
  job.convert_endian = result.count("convert-endian") != 0;
  // Base 0 lets the prefix choose: 0x10 is 16 and 010 is 8. Text without a number throws
  // std::invalid_argument and a value past 64 bits std::out_of_range; both end in status 2.
  job.bias = std::stoll(result["bias"].as<std::string>(), nullptr, 0);
  WarnRepeated(result);
  job.dst_path = result["dst-file"].as<std::string>();
  Stage(job, src_layout, result["src-file"].as<std::string>());
  // A destination goes straight to the table, without the image names that Stage accepts. As the
  // source is staged first, an error in it is reported before one in this name.
  job.dst_layout = ResolveLayoutName(dst_layout).id;
  ConvertLayoutJob(job);
  return 0;
}

}  // namespace

// Reads up to four numbers leniently, then formats them as NxHxWxC and demands the same text back.
// That refuses what strtoll tolerates, such as a plus sign, leading zeros or spaces, and also
// wrong separators and trailing text. Missing numbers stay 0, so 1x2x2 comes back as 1x2x2x0 and
// fails. A number past 64 bits is clamped by strtoll and fails as well.
Dims64 ParseDims(const std::string& text) {
  int64_t values[4] = {0, 0, 0, 0};
  const char* p = text.c_str();
  const char* end = p + text.size();
  for (int i = 0; i < 4 && p < end; ++i) {
    char* next = nullptr;
    errno = 0;
    values[i] = std::strtoll(p, &next, 10);
    if (next == p) break;
    p = next;
    if (i < 3 && p < end) ++p;  // one separator character
  }
  // Four numbers of at most 20 characters, three separators and the terminator need 84 bytes.
  char formatted[96];
  std::snprintf(formatted, sizeof formatted, "%" PRId64 "x%" PRId64 "x%" PRId64 "x%" PRId64, values[0], values[1],
                values[2], values[3]);
  if (text != formatted) ReportErrorAndExit("String ", text, " format error. Expected N", "x", "H", "x", "W", "x", "C");
  return Dims64{values[0], values[1], values[2], values[3]};
}

// UserError must be rethrown ahead of the general handler, so that the caller still gets its
// status and text. std::invalid_argument needs its place before std::exception, its base class, to
// get the prefix that explains a bare "stoll".
int RunLayoutConvertTool(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const ToolExit& exit) {
    return exit.status;
  } catch (const cxxopts::exceptions::exception& error) {
    std::cerr << error.what() << '\n';
    return 2;
  } catch (const UserError&) {
    throw;
  } catch (const std::invalid_argument& error) {
    std::cerr << "invalid argument: " << error.what() << '\n';
    return 2;
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 2;
  }
}

}  // namespace qxdk
