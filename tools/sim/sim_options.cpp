// qxdk-sim's value parsers, whole-file reader, core mask and input-file records.
#include "tools/sim/sim_options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "common/directories.h"
#include "common/numeric.h"
#include "common/report.h"

namespace qxdk {

namespace {

// Turns qxdk-sim's option text into checked values and ties the input files to the model's inputs.
// SplitAtEvery cuts the lists, the parsers convert the pieces, and BuildInputFileRecords joins
// both into one record per file. Malformed text leaves either through a finished error message or
// as a standard exception from std::stoul, which the caller must turn into a user error. The split
// keeps empty pieces, because in the image option lists the position of a piece says which file it
// belongs to.
constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();

std::string Lower(std::string text) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first, so that the subtraction cannot wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when `text` holds one number of type T, blanks before and after it allowed.
template <typename T>
bool ReadsAsOneNumber(const std::string& text, T& value) {
  std::istringstream in(text);
  // A number outside the range of T fails the extraction too, so overflow counts as "not a number"
  // here.
  if (!(in >> value)) return false;
  in >> std::ws;
  // Only the end of the text counts: "12 " passes, "12a" stops at the 'a' and fails. eof() is
  // asked rather than the stream's state, because skipping blanks at the end already reached may
  // set the fail bit.
  return in.eof();
}

// A `--yuv-roi-coord` piece: two signed 32-bit numbers separated by 'x'.
std::pair<int32_t, int32_t> ParseRoiCoord(const std::string& piece) {
  const std::vector<std::string> parts = SplitAtEvery(piece, 'x');
  int32_t top = 0;
  int32_t left = 0;
  if (parts.size() != 2 || !ReadsAsOneNumber(parts[0], top) || !ReadsAsOneNumber(parts[1], left))
    ReportErrorAndExit(ExpectTwoNumbersText(piece, 'x'));
  return {top, left};
}

// A `--yuv-stride` piece as the standard text-to-unsigned conversion reads it; a value past 32
// bits (a negative text included, which the conversion wraps) is refused as out of range.
uint32_t ParseStride(const std::string& piece) {
  const unsigned long value = std::stoul(piece);
  // Carries the same exception type the conversion throws for its own overflow, so both reach the
  // caller's handler alike. With a 64-bit unsigned long, "-1" arrives here as
  // 18446744073709551615.
  if (value > static_cast<unsigned long>(kU32Max)) throw std::out_of_range("stoul");
  return static_cast<uint32_t>(value);
}

void CheckPieceCount(const std::vector<std::string>& pieces, size_t files, const char* option) {
  // Empty pieces count: with three files, "64x64,,32x32" has the three pieces needed and leaves
  // the second file without a value.
  if (pieces.size() != files)
    ReportErrorAndExit(option, " should have ", files, " values because --input-binary has ", files);
}

}  // namespace

std::vector<std::string> SplitAtEvery(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      // The rest after the last separator is a piece even when empty: "a," gives "a" and "". There
      // `start` equals the text's size, which substr still accepts.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string ExpectTwoNumbersText(const std::string& text, char separator) {
  return FormatToString("Expect \"", text, "\" to be two numbers separated by ", separator);
}

void PrintExpectTwoNumbers(const std::string& text, char separator) {
  std::cerr << ExpectTwoNumbersText(text, separator);
}

void PrintShouldHaveValues(size_t count) { std::cerr << count << " values because --input-binary has " << count; }

uint32_t CheckedCastToU32(int64_t value) {
  QXDK_CHECK(value >= 0 && value <= kU32Max, "value ", value, " does not fit in 32 bits");
  return static_cast<uint32_t>(value);
}

HxW ParseHxW(const std::string& text) {
  const std::vector<std::string> parts = SplitAtEvery(text, 'x');
  // Read as signed 64-bit numbers, so that "-1" and 4294967296 are seen as they are and refused; a
  // direct read into an unsigned type would wrap the negative one.
  int64_t first = 0;
  int64_t second = 0;
  if (parts.size() != 2 || !ReadsAsOneNumber(parts[0], first) || !ReadsAsOneNumber(parts[1], second) || first < 0 ||
      first > kU32Max || second < 0 || second > kU32Max) {
    // Must not return, since the conversion below relies on both numbers being in range. Only a
    // lower-case 'x' separates; BuildInputFileRecords lowers its pieces before they come here.
    ReportErrorAndExit(ExpectTwoNumbersText(text, 'x'));
  }
  return {CheckedCastToU32(first), CheckedCastToU32(second)};
}

std::vector<ShapeNhwc> ParseShapeList(const std::string& text) {
  std::vector<ShapeNhwc> shapes;
  for (const std::string& piece : SplitAtEvery(text, ',')) {
    std::vector<uint32_t> numbers;
    bool valid = true;
    for (const std::string& part : SplitAtEvery(piece, 'x')) {
      try {
        const long long value = std::stoll(part);
        if (value < 0 || value > kU32Max) valid = false;
        // An out-of-range value is pushed truncated, but `valid` is already false then and the
        // piece is refused before its numbers are used.
        numbers.push_back(static_cast<uint32_t>(value));
      } catch (const std::logic_error&) {
        // std::logic_error is the common base of what std::stoll throws for text without a number
        // and for overflow, so both are refused with the same message.
        valid = false;
      }
    }
    // The product is taken in 64 bits: 65536x65536 would wrap to 0 in 32 bits and pass as a valid
    // channel count.
    if (numbers.size() == 5 && valid && uint64_t{numbers[3]} * numbers[4] > static_cast<uint64_t>(kU32Max))
      valid = false;
    if (!valid) {
      ReportErrorAndExit("invalid shape \"", piece,
                         "\", the correct format like NxHxWxC and each dimension must be integer");
    }
    if (numbers.size() == 5) {
      // "1x224x224x3x2" becomes {1, 224, 224, 6}.
      shapes.push_back({numbers[0], numbers[1], numbers[2], numbers[3] * numbers[4]});
    } else if (numbers.size() == 4) {
      shapes.push_back({numbers[0], numbers[1], numbers[2], numbers[3]});
    } else {
      ReportErrorAndExit("Require shape in 4 dimensional NxHxWxC format");
    }
  }
  return shapes;
}

std::vector<uint8_t> ReadWholeFile(const char* path, const std::vector<size_t>& accepted_sizes) {
  // A directory opens for reading, and its end lies past any size.
  if (IsDirectory(path))
    RaiseUserError("", FormatToString("cannot open (for reading) ", path, ": ", std::strerror(EISDIR)), 2);
  // Cleared so that the message cannot show an error left by an earlier call.
  errno = 0;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr)
    RaiseUserError("", FormatToString("cannot open (for reading) ", path, ": ", std::strerror(errno)), 2);
  long end = -1;
  // The size is found by seeking, so a path that cannot seek, such as a pipe, is refused. A failed
  // seek leaves `end` at -1 and shares the branch below with a failed ftell.
  if (std::fseek(file, 0, SEEK_END) == 0) end = std::ftell(file);
  if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    // Saved before fclose, which may overwrite errno.
    const int error = errno;
    std::fclose(file);
    RaiseUserError("", FormatToString("cannot open (for reading) ", path, ": ", std::strerror(error)), 2);
  }
  const size_t size = static_cast<size_t>(end);
  // An empty list accepts every size; at most the first two entries are compared.
  if (!accepted_sizes.empty() && size != accepted_sizes[0] &&
      (accepted_sizes.size() < 2 || size != accepted_sizes[1])) {
    std::fclose(file);
    std::string message = FormatToString("The file size of ", path, " is ", size, ", expected values: ");
    for (size_t i = 0; i < accepted_sizes.size(); ++i) message += (i ? ", " : "") + std::to_string(accepted_sizes[i]);
    RaiseUserError("", message, 2);
  }
  std::vector<uint8_t> bytes(size);
  // An empty file skips the read, as data() of an empty vector may be null.
  const size_t read = size == 0 ? 0 : std::fread(bytes.data(), 1, size, file);
  std::fclose(file);
  // Catches a read error as well as a file that became shorter after its size was taken.
  if (read != size)
    RaiseUserError("", FormatToString("Expect to read ", size, " bytes from ", path, ", but ", read), 2);
  return bytes;
}

uint32_t CoreMaskFromOptions(const std::vector<std::pair<std::string, std::string>>& occurrences) {
  uint32_t mask = 1;
  for (const auto& [name, value] : occurrences) {
    if (name != "core-id") continue;
    // Starting over at each occurrence makes the last one win, yet earlier ones are still parsed
    // and can end the run. "1" gives mask 2, "0,1" gives 3, and repeated ids change nothing.
    mask = 0;
    for (const std::string& piece : SplitAtEvery(value, ',')) {
      long long core = 0;
      try {
        core = std::stoll(piece);
      } catch (const std::logic_error&) {
        ReportErrorAndExit("invalid core id: \"", value, "\", 0 and 1 is vaild");
      }
      // The whole 64-bit value is tested: 4294967297 is no core 1.
      if (core == 0) {
        mask |= 1;
      } else if (core == 1) {
        mask |= 2;
      } else {
        ReportErrorAndExit("invaild core id ", core, ", 0 and 1 is vaild");
      }
    }
  }
  return mask;
}

bool IsImageFileName(const std::string& name) {
  const std::string lower = Lower(name);
  return EndsWith(lower, ".yuv") || EndsWith(lower, ".y");
}

std::vector<InputFileRecord> BuildInputFileRecords(const std::vector<std::string>& files,
                                                   const std::vector<ModelInputInfo>& inputs,
                                                   const ImageOptions& options) {
  const size_t count = files.size();
  std::vector<InputFileRecord> records(count);
  std::vector<bool> image(count);
  int64_t first_image = -1;
  for (size_t i = 0; i < count; ++i) {
    // The record borrows the string's characters, so `files` must outlive the records and stay
    // unchanged; PrepareParsed passes the list it keeps in the prepared run.
    records[i].path = files[i].c_str();
    image[i] = IsImageFileName(files[i]);
    // Only the first image is named in the warnings about an option that is missing altogether.
    if (image[i] && first_image < 0) first_image = static_cast<int64_t>(i);
  }

  // Files onto inputs: one file per input holding its batch, or one file per frame.
  uint64_t total = 0;
  for (const ModelInputInfo& input : inputs) total += input.valid.n;
  // Inputs with batches of 4 and 1 take either 2 files or 5.
  if (count != inputs.size() && count != total) {
    std::cerr << "error: model has " << inputs.size() << " inputs with valid dim: ";
    for (const ModelInputInfo& input : inputs)
      std::cerr << "[" << input.valid.n << "x" << input.valid.h << "x" << input.valid.w << "x" << input.valid.c
                << "], ";
    std::cerr << "\nPlease provide " << inputs.size() << " input files that containing a batch of data in each or "
              << total << " input files that containing a single frame data in each.\n";
    ReportErrorAndExit("input file number mismatch. simulation will be aborted.");
  }
  // When every batch is 1 both counts agree and this branch serves both readings; batch_index
  // keeps its default of 0.
  if (count == inputs.size()) {
    for (size_t i = 0; i < count; ++i) {
      records[i].input_index = static_cast<uint32_t>(i);
      records[i].input_source = inputs[i].source;
    }
  } else {
    // `file` runs on across the inputs: with batches of 2 and 1, files 0 and 1 become frames 0 and
    // 1 of input 0, and file 2 becomes frame 0 of input 1. It ends at `total`, which equals
    // `count` here.
    size_t file = 0;
    for (size_t input = 0; input < inputs.size(); ++input) {
      for (uint32_t frame = 0; frame < inputs[input].valid.n; ++frame, ++file) {
        records[file].input_index = static_cast<uint32_t>(input);
        records[file].batch_index = frame;
        records[file].input_source = inputs[input].source;
      }
    }
  }

  // Lowering lets "480X640" split at 'x'. The count check guarantees a piece for each file, which
  // the loops below rely on when they index by file.
  const auto lowered_pieces = [&](const std::string& value, const char* option) {
    std::vector<std::string> pieces = SplitAtEvery(value, ',');
    for (std::string& piece : pieces) piece = Lower(piece);
    CheckPieceCount(pieces, count, option);
    return pieces;
  };

  // Sizes have to be handled before strides, because the stride step compares with image_width and
  // takes its defaults from it.
  if (options.size) {
    const std::vector<std::string> pieces = lowered_pieces(*options.size, "--yuv-size");
    for (size_t i = 0; i < count; ++i) {
      if (!pieces[i].empty()) {
        // A value given for a feature map only draws a warning; it is still parsed and stored.
        if (!image[i]) WarnOnce("WARNING: ", "input ", i, " seems to be a feature map, but its size (HxW) is provided");
        const HxW size = ParseHxW(pieces[i]);
        records[i].image_height = size.height;
        records[i].image_width = size.width;
      } else if (image[i]) {
        WarnOnce("WARNING: ", "input ", i, " seems to be a YUV, but its size (HxW) is not provided");
      }
    }
  } else if (first_image >= 0) {
    WarnOnce("WARNING: ", "input ", first_image,
             " seems to be a YUV, but --yuv-size is not specified. use model input size by default.");
  }

  if (options.stride) {
    const std::vector<std::string> pieces = lowered_pieces(*options.stride, "--yuv-stride");
    for (size_t i = 0; i < count; ++i) {
      InputFileRecord& record = records[i];
      if (!pieces[i].empty()) {
        if (!image[i]) WarnOnce("WARNING: ", "input ", i, " seems to be a feature map, but its stride is provided");
        record.stride = ParseStride(pieces[i]);
        // Only a warning, and the stride is kept. Without a size the width is still 0, so nothing
        // is reported.
        if (record.stride < record.image_width) {
          WarnOnce("WARNING: ", "input ", i, "'s stride (", record.stride, ") is smaller than its width (",
                   record.image_width, ")");
        }
      } else {
        // An empty piece takes the width unchanged, while a missing option passes it through
        // AlignCeil with 16.
        record.stride = record.image_width;
        if (image[i]) WarnOnce("WARNING: ", "input ", i, " seems to be a YUV, but its stride is not provided");
      }
      // Set for every file once the option is present, empty pieces included; it stays 0 when the
      // strides are defaulted below.
      record.stride_given = 1;
    }
  } else if (first_image >= 0) {
    // One image is enough to default the stride of all records, feature maps included.
    for (InputFileRecord& record : records) record.stride = AlignCeil(record.image_width, 16);
    WarnOnce("WARNING: ", "input ", first_image,
             " seems to be a YUV, but --yuv-stride is not specified. use corresponding input width as stride by "
             "default.");
  }

  if (options.roi_coord) {
    const std::vector<std::string> pieces = lowered_pieces(*options.roi_coord, "--yuv-roi_coord");
    for (size_t i = 0; i < count; ++i) {
      if (!pieces[i].empty()) {
        if (!image[i]) {
          WarnOnce("WARNING: ", "input ", i, " seems to be a feature map, but its roi_coord (HxW) is provided");
        }
        // The coordinates are signed, so "-8x16" is accepted as top -8 and left 16.
        const auto [top, left] = ParseRoiCoord(pieces[i]);
        records[i].roi_top = top;
        records[i].roi_left = left;
      } else if (image[i]) {
        WarnOnce("WARNING: ", "input ", i, " seems to be a YUV, but its roi_coord (HxW) is not provided");
      }
    }
  } else if (first_image >= 0) {
    WarnOnce("WARNING: ", "input ", first_image,
             " seems to be a YUV, but --yuv-roi-coord is not specified. use 0x0 by default.");
  }

  if (options.roi_size) {
    const std::vector<std::string> pieces = lowered_pieces(*options.roi_size, "--yuv-roi_size");
    for (size_t i = 0; i < count; ++i) {
      if (!pieces[i].empty()) {
        if (!image[i]) {
          WarnOnce("WARNING: ", "input ", i, " seems to be a feature map, but its roi_size (HxW) is provided");
        }
        const HxW size = ParseHxW(pieces[i]);
        records[i].roi_height = size.height;
        records[i].roi_width = size.width;
      } else if (image[i]) {
        WarnOnce("WARNING: ", "input ", i, " seems to be a YUV, but its roi_size (HxW) is not provided");
      }
    }
  } else if (first_image >= 0) {
    // The record's ROI height and width stay 0 here, which stands for "not given".
    WarnOnce("WARNING: ", "input ", first_image,
             " seems to be a YUV, but --yuv-roi-size is not specified. use corresponding input HxW by default.");
  }
  return records;
}

}  // namespace qxdk
