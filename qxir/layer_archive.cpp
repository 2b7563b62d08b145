// Model archives: the guarded binary reader, the model readers and writers, and the version
// report. This module also pulls every family's kind registrations into each program using it.
#include "qxir/layer_archive.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string_view>

#include "common/report.h"
#include "qxir/archive_impl.h"
#include "qxir/constant_bytes.h"
#include "qxir/model_file_io.h"
#include "qxir/quantisation_records.h"

// Registration lives next to each family's archive bodies; a static library would drop those
// modules from a program that never names a kind, so the reader references every one of them.
CEREAL_FORCE_DYNAMIC_INIT(qxir_tensor)
CEREAL_FORCE_DYNAMIC_INIT(qxir_conv_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_pool_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_elementwise_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_elementwise_quantized_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_elementwise_activation_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_elementwise_compare_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_matrix_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_shape_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_movement_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_movement_gather_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_lut_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_zoned_lut_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_roi_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_detection_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_input_layers)

namespace qxdk::qxir {

GuardedBinaryInputArchive::GuardedBinaryInputArchive(std::istream& stream)
    : cereal::BinaryInputArchive(stream), stream_(stream) {
  const std::istream::pos_type start = stream.tellg();
  if (start == std::istream::pos_type(-1)) return;  // not seekable: counts stay unbounded
  stream.seekg(0, std::ios::end);
  const std::istream::pos_type end = stream.tellg();
  stream.seekg(start);
  if (end == std::istream::pos_type(-1) || !stream) {
    stream.clear();
    stream.seekg(start);
    return;
  }
  end_ = static_cast<std::uint64_t>(static_cast<std::streamoff>(end));
  bounded_ = true;
}

std::uint64_t GuardedBinaryInputArchive::RemainingBytes() {
  const std::istream::pos_type here = stream_.tellg();
  if (!bounded_ || here == std::istream::pos_type(-1)) return UINT64_MAX;
  const auto position = static_cast<std::uint64_t>(static_cast<std::streamoff>(here));
  return position >= end_ ? 0 : end_ - position;
}

void LoadedObjectTable::ClaimNewObjectId(std::uint32_t id) {
  const std::uint32_t number = id & ~cereal::detail::msb_32bit;
  if (number == 0) throw cereal::Exception(FormatToString("Object id ", number, " cannot name a new object"));
  if (number > highest_claimed_) {
    highest_claimed_ = number;
    if (claimed_out_of_order_) claimed_ids_.Insert(number, 0);
  } else {
    if (!claimed_out_of_order_) {
      claimed_out_of_order_ = true;
      claimed_ids_.Reserve(object_ids_.capacity());
      for (const std::uint32_t claimed : object_ids_) claimed_ids_.Insert(claimed, 0);
    }
    bool added = false;
    claimed_ids_.Insert(number, 0, &added);
    if (!added) throw cereal::Exception(FormatToString("Object id ", number, " cannot name a new object"));
  }
  object_ids_.push_back(number);
}

void LoadedObjectTable::NoteLayer(const Layer* layer) {
  // Called from the layer's own archive body, so the layer is whole and its dynamic type known.
  bool added = false;
  const std::uint32_t number =
      layer_numbers_.Insert(Key(dynamic_cast<const void*>(layer)), static_cast<std::uint32_t>(layers_.size()), &added);
  if (added) {
    layers_.push_back(const_cast<Layer*>(layer));
  } else {
    layers_[number] = const_cast<Layer*>(layer);
  }
  layer_set_.Insert(Key(layer), 0);
}

void GuardedBinaryInputArchive::CheckCount(std::uint64_t count, std::uint64_t min_item_bytes) {
  const std::uint64_t remaining = RemainingBytes();
  if (remaining == UINT64_MAX || count <= remaining / min_item_bytes) return;
  // Refused before anything is allocated for them: the bytes the elements need at least, and all
  // the archive still holds, as a short read reports them.
  unsigned __int128 wanted = static_cast<unsigned __int128>(count) * min_item_bytes;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(wanted % 10)));
    wanted /= 10;
  } while (wanted != 0);
  throw cereal::Exception(FormatToString("Failed to read ", digits, " bytes from input stream! Read ", remaining));
}

namespace {

// A damaged archive can give a layer slot the object id of a tensor (or the reverse); the
// library would hand out the object under the wrong class. Every pointer must name an object
// that the reader built as that class. Wrong pointers are dropped before the report, since a
// tensor slot that names a layer could otherwise keep that layer alive through itself.
void CheckLoadedClasses(const LoadedObjectTable& ar, std::vector<std::shared_ptr<Layer>>& model) {
  std::string failure;
  for (std::size_t i = 0; i < model.size(); ++i) {
    if (model[i] == nullptr) continue;
    if (!ar.IsLoadedLayer(model[i].get())) {
      if (failure.empty()) failure = FormatToString("Object id of layer record ", i, " does not name a layer");
      model[i].reset();
      continue;
    }
    for (auto* list : {&model[i]->input_tensors, &model[i]->output_tensors}) {
      for (auto& tensor : *list) {
        if (tensor != nullptr && !ar.IsLoadedTensor(tensor.get())) {
          if (failure.empty()) {
            failure = FormatToString("Object id of a tensor of layer record ", i, " does not name a tensor");
          }
          tensor.reset();
        }
      }
    }
  }
  if (!failure.empty()) throw cereal::Exception(failure);
}

// A model that reads whole is still refused when a constant does not fill its shape: the compile
// would read past its bytes or leave some unread.
void RequireConstantsFillTheirShapes(const std::vector<std::shared_ptr<Layer>>& layers) {
  if (std::string fault = ConstantBytesFault(layers); !fault.empty()) throw ConstantBytesError(fault);
}

}  // namespace

void ReadLayerListArchive(std::istream& stream, std::vector<std::shared_ptr<Layer>>& model) {
  if (stream.tellg() == std::istream::pos_type(-1)) {
    // A stream that cannot tell its position (a pipe) has no end to bound the counts by: it is
    // read whole first, so that no count can make the reader allocate more than the bytes that came.
    const std::string bytes = ReadModelStreamBytes(stream);
    MemoryStreamBuffer buffer(bytes.data(), bytes.size());
    std::istream in_memory(&buffer);
    ReadLayerListArchive(in_memory, model);
    return;
  }
  std::vector<std::shared_ptr<Layer>> layers;
  {
    GuardedBinaryInputArchive ar(stream);
    try {
      std::uint64_t count = 0;
      ar(count);
      // Every layer record takes at least its 4-byte type id.
      ar.CheckCount(count, 4);
      layers.resize(static_cast<std::size_t>(count));
      // Room for the reader's notes, within what the remaining bytes can hold (a real layer
      // record takes more than 32 bytes), so that a damaged count costs no more than the file.
      ar.Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, ar.RemainingBytes() / 32)));
      for (auto& layer : layers) ar(layer);
      CheckLoadedClasses(ar, layers);
      CheckQuantisationRecords(layers);
    } catch (...) {
      ar.DropTensorsOfLoadedLayers();
      throw;
    }
  }
  RequireConstantsFillTheirShapes(layers);
  model = std::move(layers);
}

namespace {

// The JSON parser descends once per nested array or object, on the stack; a document nested
// deeper than any model's records (a model needs about a dozen levels) is refused before parsing.
constexpr int kMaxJsonDepth = 128;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the number that starts at `begin`, read as the JSON parser reads one: the longest
// prefix of -?digits(.digits)?([eE][+-]?digits)?. `long_form` tells whether it has a fraction or
// an exponent.
std::size_t JsonNumberEnd(const std::string& text, std::size_t begin, bool& long_form) {
  std::size_t i = begin;
  long_form = false;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  if (i == digits) return i;  // no digit at all: not a number, left to the parser to refuse
  if (i + 1 < text.size() && text[i] == '.' && IsDigit(text[i + 1])) {
    long_form = true;
    for (++i; i < text.size() && IsDigit(text[i]); ++i) {
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && IsDigit(text[j])) {
      long_form = true;
      for (i = j; i < text.size() && IsDigit(text[i]); ++i) {
      }
    }
  }
  return i;
}

// What the number text [begin, end) (as JsonNumberEnd delimits it) is made of.
struct NumberShape {
  bool leading_zero = false;  // the integer part has more than one digit and starts with 0: invalid
  bool nonzero = false;       // a digit other than 0 comes before any exponent
  std::int64_t lead = 0;      // of a non-zero number: the power of ten of its first non-zero digit
  std::int64_t digits = 0;    // from the first non-zero digit to the exponent, the point left out
};

NumberShape ShapeOf(const std::string& text, std::size_t begin, std::size_t end) {
  constexpr std::int64_t kFar = 1000000000;  // beyond every double's exponent, and far from overflow
  NumberShape shape;
  std::size_t i = begin;
  if (i < end && text[i] == '-') ++i;
  const std::size_t integer_begin = i;
  while (i < end && IsDigit(text[i])) ++i;
  // The power of ten of the next digit taken, counted down from the point.
  std::int64_t place = static_cast<std::int64_t>(i - integer_begin) - 1;
  shape.leading_zero = i - integer_begin > 1 && text[integer_begin] == '0';
  auto digit = [&](char d) {
    if (!shape.nonzero && d != '0') {
      shape.nonzero = true;
      shape.lead = std::max(place, -kFar);
    }
    if (shape.nonzero) ++shape.digits;
    --place;
  };
  for (std::size_t k = integer_begin; k < i; ++k) digit(text[k]);
  if (i < end && text[i] == '.') {
    for (++i; i < end && IsDigit(text[i]); ++i) digit(text[i]);
  }
  std::int64_t exponent = 0;
  if (i < end && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < end && text[i] == '-';
    if (i < end && (text[i] == '+' || text[i] == '-')) ++i;
    for (; i < end && IsDigit(text[i]); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), kFar);
    if (negative) exponent = -exponent;
  }
  shape.lead += exponent;
  return shape;
}

// Whether the parser reads the integer text [begin, end) exactly, as a 64-bit integer.
bool FitsParserInteger(const std::string& text, std::size_t begin, std::size_t end) {
  const char* first = text.data() + begin;
  const char* last = text.data() + end;
  if (text[begin] == '-') {
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && ptr == last;
  }
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && ptr == last;
}

// The number as it is shown in a failure: long ones are cut.
std::string ShownNumber(const std::string& text, std::size_t begin, std::size_t end) {
  constexpr std::size_t kShown = 40;
  if (end - begin <= kShown) return text.substr(begin, end - begin);
  return text.substr(begin, kShown) + "...";
}

// The text the JSON parser is given: the document as it is, with the zeros above rewritten.
std::string PrepareJsonText(const std::string& text) {
  std::string prepared;
  prepared.reserve(text.size());
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      prepared += c;
      if (c == '\\' && i + 1 < text.size()) {
        prepared += text[++i];  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '-' || IsDigit(c)) {
      // The parser's full-precision path reads some numbers wrongly, and some out of its bounds:
      // - a zero written with a fraction or an exponent ("0e-88", "-0.0E5", "0.000...0" with
      //   many zeros) comes out as a wrong non-zero value (and passes zero to a bit count on the
      //   way);
      // - a number too small for any double, with many digits ("314.1592653589793238462e-336"),
      //   indexes its table of powers of ten far out of its bounds;
      // - a number of more than 17 digits can come out wrong ("0.184467440737095516157" as -0);
      // - a number too large for a double ("2e308") comes out as NaN.
      // So a zero, or a number that rounds to one, is written as the short zero it is, keeping its
      // sign; a longer number is written as the shortest text of the double it rounds to; and a
      // number too large is refused. The parser then only sees the short forms it reads right.
      // Integers that fit in 64 bits are read exactly as they are.
      bool long_form = false;
      const std::size_t end = std::max(JsonNumberEnd(text, i, long_form), i + 1);
      const NumberShape shape = ShapeOf(text, i, end);
      // A number with a leading zero is left to the parser to refuse.
      bool as_zero = long_form && !shape.nonzero && !shape.leading_zero;
      char shortest[32];
      std::size_t shortest_size = 0;
      if (!as_zero && shape.nonzero && !shape.leading_zero &&
          (shape.digits > 17 || shape.lead >= 308 || shape.lead <= -323) &&
          (long_form || !FitsParserInteger(text, i, end))) {
        double value = 0;
        const auto read = std::from_chars(text.data() + i, text.data() + end, value);
        if (read.ec == std::errc::result_out_of_range && shape.lead < 0) {
          as_zero = true;
        } else if (read.ec == std::errc::result_out_of_range) {
          throw cereal::Exception(
              FormatToString("JSON number ", ShownNumber(text, i, end), " is too large for a double"));
        } else if (read.ec == std::errc() && shape.digits > 17) {
          const auto written = std::to_chars(shortest, shortest + sizeof(shortest) - 2, value);
          shortest_size = static_cast<std::size_t>(written.ptr - shortest);
          if (std::string_view(shortest, shortest_size).find_first_of(".e") == std::string_view::npos) {
            shortest[shortest_size++] = '.';  // stays a number with a fraction, as it was written
            shortest[shortest_size++] = '0';
          }
        }
      }
      if (as_zero || shortest_size != 0) {
        if (as_zero) {
          prepared += c == '-' ? "-0.0" : "0.0";
        } else {
          prepared.append(shortest, shortest_size);
        }
        // A number character right after it makes the document invalid; it must not join the
        // short form into a new long one ("0e9e9" would become "0.0e9").
        if (end < text.size() && std::string_view("0123456789.eE+-").find(text[end]) != std::string_view::npos) {
          prepared += ' ';
        }
      } else {
        prepared.append(text, i, end - i);
      }
      i = end - 1;
      continue;
    }
    prepared += c;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        throw cereal::Exception(FormatToString("JSON nesting deeper than ", kMaxJsonDepth, " levels"));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return prepared;
}

}  // namespace

void ReadLayerListJsonArchive(std::istream& stream, std::vector<std::shared_ptr<Layer>>& model) {
  std::ostringstream whole;
  whole << stream.rdbuf();
  std::istringstream in(PrepareJsonText(whole.str()));
  std::vector<std::shared_ptr<Layer>> layers;
  {
    GuardedJsonInputArchive ar(in);
    try {
      ar(cereal::make_nvp("model", layers));
      CheckLoadedClasses(ar, layers);
      CheckQuantisationRecords(layers);
    } catch (...) {
      ar.DropTensorsOfLoadedLayers();
      throw;
    }
  }
  RequireConstantsFillTheirShapes(layers);
  model = std::move(layers);
}

void LoadQxirModelFile(const std::string& path, std::vector<std::shared_ptr<Layer>>& model) {
  // The file is read whole first, so that the reader's position and end are pointers in memory;
  // an unopened file gives no bytes and fails at its first read with the library's short-read text.
  const std::string bytes = ReadModelFileBytes(path);
  MemoryStreamBuffer buffer(bytes.data(), bytes.size());
  std::istream stream(&buffer);
  try {
    ReadLayerListArchive(stream, model);
  } catch (const ConstantBytesError& e) {
    throw ConstantBytesError(FormatToString(path, ": ", e.what()));
  }
}

void WriteLayerListArchive(std::ostream& stream, const std::vector<std::shared_ptr<Layer>>& model) {
  cereal::BinaryOutputArchive ar(stream);
  ar(model);
}

void SaveQxirModelFile(const std::string& path, const std::vector<std::shared_ptr<Layer>>& model) {
  WriteFileReplacing(path, [&model](std::ostream& stream) { WriteLayerListArchive(stream, model); });
}

}  // namespace qxdk::qxir
