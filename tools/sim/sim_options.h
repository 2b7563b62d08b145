// The value parsers of qxdk-sim's command line (shape list, height-by-width pairs, core mask),
// the whole-file reader, and the matching of the input files with the model's inputs together
// with their image options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/sim/sim_run_record.h"

namespace qxdk {

/// A height-by-width pair.
struct HxW {
  uint32_t height = 0;
  uint32_t width = 0;
  bool operator==(const HxW&) const = default;
};

/// Every piece of `text` between occurrences of `separator`, empty pieces included: a text without
/// the separator is one piece, the empty text one empty piece.
std::vector<std::string> SplitAtEvery(const std::string& text, char separator);

/// "Expect \"<text>\" to be two numbers separated by <separator>".
std::string ExpectTwoNumbersText(const std::string& text, char separator);
/// Writes ExpectTwoNumbersText to standard error.
void PrintExpectTwoNumbers(const std::string& text, char separator);
/// Writes "<count> values because --input-binary has <count>" to standard error.
void PrintShouldHaveValues(size_t count);

/// `value` as unsigned 32 bits; a value that does not fit is an internal error (callers check).
uint32_t CheckedCastToU32(int64_t value);

/// "HxW": two numbers, blanks around each allowed. Anything else, and a number that does not fit
/// in 32 bits unsigned, ends the run with "ERROR: Expect \"<text>\" to be two numbers separated by x".
HxW ParseHxW(const std::string& text);

/// The `--shape` list: NxHxWxC pieces separated by ','; a fifth number multiplies the fourth.
/// A part that is not a number or does not fit in 32 bits unsigned, and a product that does not,
/// is refused with "invalid shape \"<piece>\", ..."; another count of parts with "Require shape in
/// 4 dimensional NxHxWxC format".
std::vector<ShapeNhwc> ParseShapeList(const std::string& text);

/// The whole file at `path`. With accepted sizes (one or two), a file of another size is refused
/// ("The file size of <path> is <n>, expected values: <a>, <b>"). Open and read failures end the
/// run with status 2.
std::vector<uint8_t> ReadWholeFile(const char* path, const std::vector<size_t>& accepted_sizes);

/// The core mask of the `--core-id` occurrences (name and value pairs in command-line order, other
/// options among them): 1 without any; otherwise the last occurrence's list of 0 and 1.
uint32_t CoreMaskFromOptions(const std::vector<std::pair<std::string, std::string>>& occurrences);

/// A file whose name ends with ".yuv" or ".y", in any letter case, is an image.
bool IsImageFileName(const std::string& name);

/// What the runtime tells of one model input.
struct ModelInputInfo {
  ShapeNhwc valid;
  uint32_t source = 0;
};

/// The per-file image options as given (absent: not on the command line).
struct ImageOptions {
  std::optional<std::string> size;
  std::optional<std::string> stride;
  std::optional<std::string> roi_coord;
  std::optional<std::string> roi_size;
};

/// One record per file of `files`: the model input and batch index each feeds (a file per input
/// holding its batch, or one file per frame), and its image options. Refusals end the run with
/// status 2; warnings are given once each.
std::vector<InputFileRecord> BuildInputFileRecords(const std::vector<std::string>& files,
                                                   const std::vector<ModelInputInfo>& inputs,
                                                   const ImageOptions& options);

}  // namespace qxdk
