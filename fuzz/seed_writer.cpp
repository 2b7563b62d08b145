// Writes the seed corpus of the fuzz targets, made through our own API: one small model of every
// layer kind in both archive forms, a few GraphDefs, response files, command lines of qxdk-cc and
// of qxdk-model-check, an MXNet symbol file, MXNet parameter files and the compile road's inputs
// of every layer kind on every march. Usage: qxdk_fuzz_seed_writer <corpus directory>; one
// subdirectory per target is filled.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "compiler/compile_driver.h"
#include "frontend/tensorflow/proto/graph.pb.h"
#include "fuzz/compile_road_model.h"
#include "qxir/all_layers.h"
#include "qxir/archive_impl.h"
#include "qxir/layer_archive.h"
#include "sim/image_units/qxsim.h"
#include "testsupport/mxnet_param_files.h"

namespace {

using qxdk::qxir::Layer;
using qxdk::qxir::Tensor;
using LayerList = std::vector<std::shared_ptr<Layer>>;

// Set once in main before any writer runs, then read by Write and WriteDisasSeeds. A writer called
// earlier would resolve its paths against an empty path, that is, the working directory.
std::filesystem::path corpus;

// Creates the target's folder on first use, so a new target needs no setup elsewhere. A file of
// the same name is replaced, which makes names within one target a key that must stay unique.
// Binary mode and the string's own length keep NUL and newline bytes as they are; many seeds
// contain both.
void Write(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::filesystem::path dir = corpus / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

std::string Binary(const LayerList& model) {
  std::ostringstream out;
  qxdk::qxir::WriteLayerListArchive(out, model);
  return out.str();
}

std::string Json(const LayerList& model) {
  std::ostringstream out;
  {
    // cereal writes the closing brace in the archive's destructor, so the inner scope must end
    // before the stream is read. Calling out.str() inside it would give unfinished JSON.
    cereal::JSONOutputArchive ar(out);
    ar(cereal::make_nvp("model", model));
  }
  return out.str();
}

// Without data the tensor serves as a feature, with data as a constant. Shape, shift and scale are
// the same for both, so callers differ only in name and content.
std::shared_ptr<Tensor> MakeTensor(const std::string& name, std::vector<std::int8_t> data = {}) {
  auto t = std::make_shared<Tensor>(name, std::vector<std::uint32_t>{1, 2, 2, 4}, Tensor::INT8);
  t->shift = {3};
  t->scale = {0.5f};
  t->data = std::move(data);
  return t;
}

// The front-end check's inputs: one march byte (a march each, the verbose flag on the last) before
// the archive.
void WriteCheckOpsSeeds(const std::string& name, const std::string& archive) {
  // Six seeds for each archive. The first five bytes are 0 to 4 and the last is 5 | 0x80 = 0x85,
  // so the flag in bit 7 travels only with march 5.
  for (char march = 0; march < 6; ++march) {
    const char first = static_cast<char>(march == 5 ? march | 0x80 : march);
    // to_string promotes the char to int, so the name gets the digit and not the raw byte. The
    // count-and-char string constructor keeps the march byte for march 0 too, where a C string
    // would be empty.
    Write("check_ops", name + "_" + std::to_string(march) + ".in", std::string(1, first) + archive);
  }
}

// Every kind once, reading a feature and a constant and writing a shared tensor.
void WriteLayerModels() {
// The included list also holds entries of this form; expanding them to nothing leaves only the
// QXIR_LAYER entries to produce code.
#define QXIR_LAYER_CODE(code, type_name)
// Expands once for each entry of layer_kinds.def, in a block of its own so that the local names
// can repeat. The same y pointer is the layer's output and the relu's input, which puts a tensor
// shared between two layers into the archive. The class name becomes the file name, so one kind
// gives a binary seed, a JSON seed and six front-end check seeds.
#define QXIR_LAYER(code, type_name, cls, version, oldest, family)                                              \
  {                                                                                                            \
    auto x = MakeTensor("x");                                                                                  \
    auto w = MakeTensor("w", {1, -2, 3, -4});                                                                  \
    auto y = MakeTensor("y");                                                                                  \
    auto layer = std::make_shared<qxdk::qxir::cls>();                                                          \
    layer->name = #type_name;                                                                                  \
    layer->input_tensors = {x, w};                                                                             \
    layer->output_tensors = {y};                                                                               \
    auto relu = std::make_shared<qxdk::qxir::ReluLayer>("relu", std::vector{y}, std::vector{MakeTensor("z")}); \
    const LayerList model{layer, relu};                                                                        \
    Write("qxir_binary", #cls ".qxir", Binary(model));                                                         \
    Write("qxir_json", #cls ".json", Json(model));                                                             \
    WriteCheckOpsSeeds(#cls, Binary(model));                                                                   \
  }
#include "qxir/layer_kinds.def"
#undef QXIR_LAYER
#undef QXIR_LAYER_CODE
}

// Values of TensorFlow's DataType enumeration (DT_INT32 and DT_INT8), kept as ints and cast where
// a node or tensor takes them.
constexpr int kDtInt32 = 3;
constexpr int kDtInt8 = 6;

// Builds a GraphDef node by node. Nodes refer to each other by name only and nothing here checks
// that a name exists, so a misspelt input still serializes. The pointers handed out belong to def
// and must not outlive the Graph.
struct Graph {
  tensorflow::GraphDef def;
  // The order of inputs is the operator's argument order. Empty strings are added like any other
  // name, so they hold a place.
  tensorflow::NodeDef* Add(const std::string& name, const std::string& op, const std::vector<std::string>& inputs) {
    tensorflow::NodeDef* n = def.add_node();
    n->set_name(name);
    n->set_op(op);
    for (const auto& i : inputs) n->add_input(i);
    return n;
  }
  // The shape goes into the _output_shapes attribute, a list with one shape for the node's single
  // output; the element type is int8 for every placeholder.
  void Placeholder(const std::string& name, const std::vector<std::int64_t>& shape) {
    auto* n = Add(name, "Placeholder", {});
    (*n->mutable_attr())["dtype"].set_type(static_cast<tensorflow::DataType>(kDtInt8));
    auto* s = (*n->mutable_attr())["_output_shapes"].mutable_list()->add_shape();
    for (std::int64_t d : shape) s->add_dim()->set_size(d);
  }
  // The content is the raw bytes of the elements, and its length is not compared with the shape:
  // the caller must pass the product of the dimensions times the element size. The tensor is
  // returned so that a caller can add typed values instead of raw content.
  tensorflow::TensorProto* Const(const std::string& name, const std::vector<std::int64_t>& shape,
                                 const std::string& content, int dtype) {
    auto* t = (*Add(name, "Const", {})->mutable_attr())["value"].mutable_tensor();
    t->set_dtype(static_cast<tensorflow::DataType>(dtype));
    for (std::int64_t d : shape) t->mutable_tensor_shape()->add_dim()->set_size(d);
    t->set_tensor_content(content);
    return t;
  }
  std::string Bytes() const { return def.SerializeAsString(); }
};

// An attribute value is a protobuf oneof: the setter used decides its type, and setting another
// type later replaces the first value. Indexing the map creates the attribute when it is absent.
void Set(tensorflow::NodeDef* n, const std::string& key, std::int64_t v) { (*n->mutable_attr())[key].set_i(v); }
void SetS(tensorflow::NodeDef* n, const std::string& key, const std::string& v) { (*n->mutable_attr())[key].set_s(v); }
void SetB(tensorflow::NodeDef* n, const std::string& key, bool v) { (*n->mutable_attr())[key].set_b(v); }
void SetT(tensorflow::NodeDef* n, const std::string& key, int v) {
  (*n->mutable_attr())[key].set_type(static_cast<tensorflow::DataType>(v));
}
// Appends to the list, so a second call with the same key would lengthen it where the scalar
// setters would overwrite.
void SetIs(tensorflow::NodeDef* n, const std::string& key, const std::vector<std::int64_t>& v) {
  auto* list = (*n->mutable_attr())[key].mutable_list();
  for (std::int64_t x : v) list->add_i(x);
}

// One Graph grows through both seeds: the second file holds every node of the first plus those
// added after it, and so a change to the first part changes both files.
void WriteGraphs() {
  Graph g;
  g.Placeholder("data", {1, 8, 8, 4});
  Set(g.Add("q", "TnxQuantiInput", {"data"}), "output_shift", 5);
  // 4 x 3 x 3 x 4 = 144 int8 elements, hence 144 bytes of content; the four bytes of ws likewise
  // match its shape.
  g.Const("w", {4, 3, 3, 4}, std::string(144, '\x02'), kDtInt8);
  g.Const("ws", {4}, std::string(4, '\x07'), kDtInt8);
  // The empty names keep the places of inputs that are not given, so that ws stays at index 4 of
  // the six. Dropping them would move it to index 2.
  auto* c = g.Add("conv", "TnxQuantiConvolution", {"q", "w", "", "", "ws", ""});
  SetS(c, "data_format", "NHWC");
  SetIs(c, "strides", {1, 1});
  SetIs(c, "pads", {1, 1});
  Set(c, "filters", 4);
  SetB(c, "use_bias", false);
  SetB(c, "elementwise_input", false);
  SetS(c, "activation", "relu");
  Set(c, "output_shift", 4);
  SetT(c, "out_type", kDtInt8);
  SetB(c, "disable_output_quantization", false);
  auto* p = g.Add("pool", "TnxQuantiPooling", {"conv"});
  SetS(p, "data_format", "NHWC");
  SetIs(p, "pool_size", {2, 2});
  SetIs(p, "strides", {2, 2});
  SetIs(p, "pads", {0, 0});
  SetS(p, "pool_type", "max");
  SetB(p, "global_pool", false);
  SetS(p, "pool_convention", "valid");
  SetT(p, "dtype", kDtInt8);
  Set(p, "output_shift", 6);
  Set(p, "scale_shift", 3);
  Write("graphdef", "conv_pool.pb", g.Bytes());

  // A scalar: the shape has no dimensions and the content is empty, and the value 3 is carried by
  // int_val. With the data in NHWC, axis 3 is the channels: the 8x8 input is pooled to 1x4x4x4,
  // and joining that with itself gives 1x4x4x8.
  auto* axis = g.Const("axis", {}, "", kDtInt32);
  axis->add_int_val(3);
  g.Add("cat", "ConcatV2", {"pool", "pool", "axis"});
  // Four dimensions with a before and an after value each: 8 int32 values of 4 bytes make 32
  // bytes. All are zero, so the Pad node leaves the shape unchanged.
  g.Const("pads", {4, 2}, std::string(32, '\0'), kDtInt32);
  g.Add("pad", "Pad", {"cat", "pads"});
  g.Add("id", "Identity", {"axis"});
  Write("graphdef", "concat_pad.pb", g.Bytes());
}

// One seed per argument list, its arguments separated by NUL bytes.
void WriteCommandLines(const std::string& target, const std::vector<std::vector<std::string>>& lines) {
  // Seeds are numbered by position, so inserting a list in the middle renames those after it;
  // append to keep names stable.
  int n = 0;
  for (const auto& line : lines) {
    std::string bytes;
    for (const std::string& word : line) {
      // The separator goes between words and not after the last. The first word of a list must not
      // be empty, because the test looks at the bytes gathered so far and would add no separator
      // after it.
      if (!bytes.empty()) bytes += '\0';
      bytes += word;
    }
    Write(target, "line" + std::to_string(n++), bytes);
  }
}

// Packed-model builder inputs: a u16 record length, the record, three u16 stream lengths and the
// streams. A record of zeros names an empty model whose regions all start at the record.
void WriteQxmBuilderSeeds() {
  // Little-endian u16: 1472 is 0x05C0 and gives the bytes C0 05. Lengths above 65535 do not fit
  // the two bytes.
  const auto length = [](size_t n) { return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)}; };
  const std::string record(1472, '\0');
  // The lengths 8, 16 and 4 come first, then the three streams filled with 1, 2 and 3. The eight
  // bytes of 4 at the end have no length of their own: they are what remains after the counted
  // streams.
  const std::string streams = length(8) + length(16) + length(4) + std::string(8, '\1') + std::string(16, '\2') +
                              std::string(4, '\3') + std::string(8, '\4');
  Write("qxm_builder", "zero_record", length(record.size()) + record + streams);
  std::string named = record;
  named[128] = static_cast<char>(0xC0);  // name at byte 1472 (0x5C0), after the fixed part
  named[129] = 0x05;
  named += "net";
  // The three letters and 13 zeros add 16 bytes, which end the name with a NUL and bring the
  // record to 1488 bytes. The length prefix follows by itself, as it is taken from named.size().
  named += std::string(13, '\0');
  Write("qxm_builder", "named_record", length(named.size()) + named + streams);
}

// Small hand-made inputs for the targets that read text or short binary records. Binary ones with
// NUL bytes are built with an explicit length, since a plain literal converted to a string would
// end at the first NUL.
void WriteTexts() {
  Write("number_pair", "plain", "3,7");
  // 4294967295 is 2^32 - 1, the largest unsigned 32-bit value, here with blanks and a tab around
  // the numbers.
  Write("number_pair", "spaced", " 12 ,\t4294967295");
  Write("number_pair", "signed", "-1,2");
  Write("number_pair", "three", "1,2,3");
  // Even first byte: LSAN_OPTIONS; odd: QXDK_SIM_DDR_BASE.
  Write("sim_environment", "lsan_default", std::string("\0", 1) + "exitcode=3 detect_leaks=false");
  Write("sim_environment", "lsan_mixed", std::string("\0", 1) + "abort_on_error=TRUE exitcode=abc exitcode=+7:x");
  // 99999999999 is beyond the range of a 32-bit integer, and the second value is a negative zero
  // after a blank.
  Write("sim_environment", "lsan_range", std::string("\0", 1) + "exitcode=99999999999 leak_check_at_exit= -0");
  // The literal is split after the selector byte because a hex escape takes every hex digit that
  // follows: written as one, the 0 of 0x would become part of the escape.
  Write("sim_environment", "ddr_base",
        "\x01"
        "0x80000000");
  Write("sim_environment", "ddr_base_wide",
        "\x01"
        " -fffffffffffffffff0");
  // Eight 32-bit words, one per instruction of the fuzz target's list; seven are read.
  Write("q7_hw_perf_data", "eight_words",
        std::string("\x05\x00\x00\x10\x07\x00\x00\x00\x02\x00\x00\x40"
                    "\x01\x00\x00\x50\x03\x00\x00\x90\x04\x00\x00\xa0"
                    "\x06\x00\x00\xb0\x00\x00\x00\x00",
                    32));
  // Three bytes, one short of a single 32-bit word.
  Write("q7_hw_perf_data", "short", std::string("\x01\x02\x03", 3));
  // Sixteen header bytes, a count of one and one 22-byte record.
  Write("sram_record", "one_record",
        std::string(16, 'h') + std::string("\x01\0\0\0\0\0\0\0", 8) +
            std::string("\0\0\x02\0\x0a\0\x01\x02\x03\x04\x05\x06\x07\x08", 14) + std::string(8, '\0'));
  // Ends where the count would begin, so it covers an input with a header and nothing after it.
  Write("sram_record", "header_only", std::string(16, 'h'));
  // One 16-byte lane, threshold 3, fill 0: the packet bytes 25 02 20 01.
  Write("compressed_lane", "one_packet", std::string("\x00\x03\x00\x25\x02\x20\x01", 7) + std::string(12, '\0'));
  Write("search_cache", "empty", "{\"#V\":\"3.49.15\"}\n");
  // The lists y and z are empty and entry 18 has no A member, so the search cache target's
  // NamesTensors filter lets both entries through to the replay once the reader accepts the text.
  Write("search_cache", "entries",
        "{\"#V\":\"3.49.15\",\"17\":{\"A\":{\"a\":524304,\"b\":\"2x1x1x1\",\"c\":0,\"d\":1,\"y\":[],"
        "\"z\":[]},\"B\":[],\"C\":[],\"D\":[],\"E\":0,\"F\":0},\"18\":{\"E\":19}}\n");
  // The leading zero is the point: 02 reads as 2, which is written back as 2, so the text does not
  // read back to itself. The search cache target accepts a format error for such an entry.
  Write("search_cache", "bad_sn",
        "{\"#V\":\"3.49.15\",\"1\":{\"A\":{\"a\":0,\"b\":\"02x1x1x1\",\"c\":0,\"d\":1,\"y\":[],\"z\":[]},"
        "\"E\":0,\"F\":0}}");
  {
    // A well-formed answer: five blocks of 1, 5, 4, 4 and 3 floats.
    std::string answer;
    // Each block is its length in bytes as a u64, then its floats, both in the host's byte order.
    // The 17 floats take 68 bytes and the five lengths 40, so the whole answer has 108 bytes. The
    // values start again at 0.5 in every block.
    for (const uint64_t count : {1u, 5u, 4u, 4u, 3u}) {
      const uint64_t bytes = count * 4;
      answer.append(reinterpret_cast<const char*>(&bytes), 8);
      for (uint64_t i = 0; i < count; ++i) {
        const float value = 0.5f * static_cast<float>(i + 1);
        answer.append(reinterpret_cast<const char*>(&value), 4);
      }
    }
    Write("adviser_answer", "valid", answer);
    // The first block takes 8 + 4 = 12 bytes, so a cut at 13 leaves one byte of the second block's
    // length.
    Write("adviser_answer", "short", answer.substr(0, 13));
  }
  Write("response_file", "plain.rsp", "-m net.json -p net.params\n--march velna\n");
  // Covers both kinds of quote around a blank, then a double quote that is not closed before the
  // line and the text end, with a reference to another response file after it.
  Write("response_file", "quoted.rsp", "\"a b\" 'c d' \"open\n@b.rsp x\n");
  const std::vector<std::vector<std::string>> lines = {
      {"-m", "net.json", "-p", "net.params", "-s", "1x8x8x3", "-o", "out.qxm", "--march", "velna"},
      {"-f",
       "tf",
       "-m",
       "net.pb",
       "-s",
       "1x8x8x3",
       "-o",
       "out.qxm",
       "--march",
       "doraq",
       "--input-name",
       "data",
       "--tf-output-node-names",
       "a,b",
       "-i",
       "resizer",
       "--input-layout",
       "NCHW",
       "-O3",
       "-j",
       "2"},
      {"-f", "qxir", "-m", "net.qxir", "-o", "d/out.qxm", "--march", "velna2", "--core-num", "2",
       "--split-by-input-dims", "?x1x?x?", "--description", "desc.txt", "--name=model", "--time", "t.txt",
       "--args_json_", "{\"origin-cmd-option-str\": \"x\"}"},
      {"-h", "optimization"},
  };
  WriteCommandLines("command_line", lines);
  // The model checker's lines: each framework, the help topics and listings, the input options.
  const std::vector<std::vector<std::string>> check_lines = {
      {"-m", "net.json", "-p", "net.params", "-s", "1x8x8x3,1x4x4x3", "--march", "velna", "-i", "pyramid", "--core-num",
       "2"},
      {"-f", "tf", "-m", "net.pb", "-s", "1x8x8x3", "--march", "doraq", "--input-name", "data",
       "--tf-output-node-names", "a,b", "-i", "resizer", "--advice", "5"},
      {"-f", "qxir", "-m", "net.qxir", "--march", "doraq-e", "--input-name", "b,a", "-i", "ddr,ddr",
       "--skip-check-quanti-param", "--time=t.txt", "--args_json_", "{\"a\": 1}"},
      {"--display-limitation", "velna2"},
      {"--march", "velna", "-h"},
      {"-h", "tensorflow"},
  };
  WriteCommandLines("model_check_command_line", check_lines);
}

}  // namespace

// The small network of the MXNet reader's tests: an input quantiser, a convolution and a softmax.
void WriteMxnetSymbols() {
  // Inputs, arg_nodes and heads refer to nodes by their position in the list: conv is node 8,
  // label 9 and softmax 10. Inserting or moving a node means renumbering all of them. The raw
  // strings need the delimiter j because attribute values such as "(3, 3)" contain a parenthesis
  // followed by a quote, which would end a plain raw string.
  Write(
      "mxnet_symbol", "small_network.json",
      R"j({"nodes": [{"op": "null", "name": "data", "attr": {"__desc__": "front camera"}, "inputs": []},)j"
      R"j({"op": "null", "name": "data_shift", "inputs": []},)j"
      R"j({"op": "QuantiInput", "name": "q", "attr": {"fixed_output_shift": "3"}, "inputs": [[0, 0, 0], [1, 0, 0]]},)j"
      R"j({"op": "null", "name": "w", "inputs": []}, {"op": "null", "name": "b", "inputs": []},)j"
      R"j({"op": "null", "name": "s0", "inputs": []}, {"op": "null", "name": "s1", "inputs": []},)j"
      R"j({"op": "null", "name": "s2", "inputs": []},)j"
      R"j({"op": "AlphaPlusConvolution", "name": "conv", "attr": {"num_filter": "16", "kernel": "(3, 3)", )j"
      R"j("pad": "(1, 1)"}, "inputs": [[2, 0, 0], [3, 0, 0], [4, 0, 0], [5, 0, 0], [6, 0, 0], [7, 0, 0]],)j"
      R"j( "backward_source_id": -1}, {"op": "null", "name": "label", "inputs": []},)j"
      R"j({"op": "SoftmaxOutput", "name": "softmax", "inputs": [[8, 0, 0], [9, 0, 0]]},)j"
      R"j({"op": "QuantiMean", "name": "mean", "inputs": [[2, 0, 0]]}],)j"
      R"j( "arg_nodes": [0, 1, 3, 4, 5, 6, 7, 9], "heads": [[10, 0, 0], [8, 0, 0]],)j"
      R"j( "attrs": {"mxnet_version": ["int", 10500]}})j");
}

// Parameter files: one record of every element type the reader takes, and an empty list.
void WriteMxnetParams() {
  using namespace qxdk::testing;
  // Records and the names passed below correspond by position, so both lists must keep the same
  // length and order. Each value list has as many elements as its shape, for example 1 x 1 x 1 x 2
  // = 2 floats.
  const std::vector<MxnetParamRecord> records = {
      Int8Record({2, 2}, {1, -2, 3, 4}),
      Uint8Record({4}, {16, 32, 48, 64}),
      Int32Record({1, 2}, {7, -7}),
      Float32Record({1, 1, 1, 2}, {1.0f, -0.5f}),
  };
  Write("mxnet_params", "four_types.params",
        BuildMxnetParamFile(records, {"arg:w", "arg:table", "aux:bias", "arg:scale"}).bytes);
  Write("mxnet_params", "empty.params", BuildMxnetParamFile({}, {}).bytes);
}

// Compile-road inputs: every layer kind on every march in both forms, each a single record on an
// 8x8x16 input (shift 3, scale 9/64; the wider header for the kinds past the first ones), and the
// QuantiInput form of each march.
void WriteCompileRoadInputs() {
  using qxdk::fuzz::kCompileRoadFirstKindCount;
  using qxdk::fuzz::kCompileRoadKindCount;
  using qxdk::fuzz::kCompileRoadWiderKindCount;
  constexpr std::uint8_t kMarchCount = 5;
  for (std::uint8_t march = 0; march < kMarchCount; ++march) {
    for (std::uint8_t form = 0; form < 2; ++form) {
      for (std::uint8_t kind = 0; kind < kCompileRoadKindCount; ++kind) {
        // Kinds from this bound on need two changes that go together: bit 7 of the second byte,
        // and one more byte inserted at index 4, in front of the kind. The input then has nine
        // bytes instead of eight, with the kind at index 5.
        const bool later = kind >= kCompileRoadFirstKindCount;
        // Shifts bind tighter than the bitwise or: for form 1 the second byte is 1 | 12 = 0x0D, or
        // 0x8D for a later kind, and the fourth is 5 | 64 = 0x45. The casts are required, as a
        // braced list does not accept a narrowing from int to char.
        std::string bytes = {static_cast<char>(march),
                             static_cast<char>(form | 3 << 2 | (later ? 0x80 : 0)),
                             '\x77',
                             static_cast<char>(5 | 8 << 3),
                             static_cast<char>(kind),
                             '\0',
                             '\x09',
                             '\x1b'};
        // The wider header's fifth byte: the input as the first ones have it, bit 7 for the widest
        // kinds.
        if (later) bytes.insert(4, 1, kind >= kCompileRoadWiderKindCount ? '\x80' : '\0');
        Write("compile_road", "m" + std::to_string(march) + "f" + std::to_string(form) + "k" + std::to_string(kind),
              bytes);
      }
    }
    // The second byte 0x0e is 2 | 3 << 2: form 2, which the loop above does not reach, with the
    // same upper bits. It stands outside the kind loop because one such seed is written for each
    // march.
    const std::string quanti = {static_cast<char>(march), '\x0e', '\x77', '\x05', '\x04', '\0', '\0', '\0'};
    Write("compile_road", "m" + std::to_string(march) + "quanti_input", quanti);
  }
}

// Pyramid records: a first-generation configuration of 64 × 64 with one ROI and one up-sampling
// layer (for Q7 and Q7A), and a Q8 configuration with every output kind; then a few image bytes.
void WritePyramidSeeds() {
  // Copies the record's memory as it is, padding included, so the seeds follow the struct layout
  // and byte order of the machine that writes them. A changed struct means the seeds must be
  // written again.
  auto bytes = [](const auto& record) { return std::string(reinterpret_cast<const char*>(&record), sizeof(record)); };
  qxsim_pym_ctrl_config_t control = {64, 64, 23, 0, 1, 0};
  qxsim_pym_ds_config_t down{};
  down.roi[0] = {0, 0, 64, 64, 8};
  qxsim_pym_us_config_t up{};
  up.roi[0] = {0, 0, 64, 64, 48};
  const std::string image = "\x10\x80\xff\x00\x37";
  // The two files differ only in this first byte. It is passed through the count-and-char
  // constructor because the value 0 must still take up one byte.
  for (char kind : {'\0', '\2'}) {
    Write("pyramid_config", kind == 0 ? "q7" : "q7a",
          std::string(1, kind) + bytes(control) + bytes(down) + bytes(up) + image);
  }
  qxsim_pym_vorlek_config_t q8{};
  q8.input_format = 1;
  q8.input_width = 64;
  q8.input_height = 48;
  q8.bilinear_layer_num = 3;
  q8.gaussian_layer_num = 3;
  q8.bilinear_out_layer_enable = 1;
  q8.gaussian_out_layer_enable = 1;
  q8.gaussian_filter_coef_y = {{1, 4, 6, 4, 1}, {1, 4, 6, 4, 1}, 8};
  q8.gaussian_filter_coef_uv = q8.gaussian_filter_coef_y;
  q8.bilinear_basic_config[0] = {0, 0, 16, 16, 16};
  q8.gaussian_basic_config[0] = {0, 0, 16, 16, 16};
  q8.ds_layer_en = 1;
  q8.ds_roi_config[0] = {1000, 2000, 1, 1, 0, 0, 20, 20, 0, 0, 20};
  q8.us_layer_en = 1;
  q8.us_roi_config[0] = {40000, 40000, 1, 1, -10, -10, 16, 16, 0, 0, 16};
  // A plain literal is enough for the selector here, as its byte is not zero.
  Write("pyramid_config", "q8", "\x01" + bytes(q8) + image);
  // The record is reused with this one field changed, so the two Q8 seeds have everything else in
  // common.
  q8.input_format = 2;
  Write("pyramid_config", "q8_422", "\x01" + bytes(q8) + image);
}

// Optical-flow inputs: one and two function calls of a few points over 64 × 64 images.
void WriteOpticalFlowSeeds() {
  // Value initialization zeroes every field not set below, which keeps the seed's fields the same
  // from run to run.
  OpticalFlowFunccallConfig call{};
  call.tile_width = call.tile_height = 32;
  call.roi_width = call.roi_height = 63;
  call.calc_param_a = 10;
  call.calc_param_b = 100;
  call.aux_window = 3;
  call.err_output = 1;
  call.window = 7;
  call.start_level = 1;
  call.point_count = 6;
  call.search_range = 4;
  call.iterations = 2;
  call.point_output = 1;
  call.calc_param_c = 64;
  const std::string bytes(reinterpret_cast<const char*>(&call), sizeof(call));
  std::string rest(12000, '\0');
  // A linear congruential generator with a fixed start, so the image bytes are the same on every
  // run and platform. The unsigned arithmetic wraps at 2^32 by definition. The top byte is taken
  // because the low bits of such a generator repeat after short periods; the first state is
  // 0x41C67EA6 and gives the byte 0x41.
  uint32_t state = 1;
  for (char& c : rest) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  Write("optical_flow", "one_call", std::string(1, '\0') + bytes + rest);
  // The same record stands twice, followed by the same image bytes as in the first seed.
  Write("optical_flow", "two_calls", std::string(1, '\2') + bytes + bytes + rest);
}

// Scaler records of both chips over small sources, and a complete image-unit configuration file.
void WriteScalerSeeds() {
  auto bytes = [](const auto& record) { return std::string(reinterpret_cast<const char*>(&record), sizeof(record)); };
  crop_config crop{3, 64, 64, 0, 0, 64, 64, 1};
  scale_config scale{};
  scale.st_w = scale.st_h = 64;
  scale.ed_w = 1280;
  scale.ed_h = 720;
  const std::string image = "\x10\x80\xff\x00\x37\x5a";
  Write("scaler_config", "q7", std::string(1, '\0') + bytes(crop) + bytes(scale) + image);
  // Changes the first record in place: the source stays 64 x 64 while the output becomes 128 x 96,
  // a factor of 2 across and 1.5 down. The first byte's bit 0 selects Q7A in the scaler target.
  scale.ed_w = 128;
  scale.ed_h = 96;
  scale.bypass_x = 1;
  Write("scaler_config", "q7a_enlarge", std::string(1, '\1') + bytes(crop) + bytes(scale) + image);
  std::string ds;
  std::string us;
  // The layers 1 to 23 without the multiples of four, 18 in all, so the loop writes 18 x 5 = 90
  // members. Each value is its layer number, beginning with "roi_l_1": 1.
  const int layers[18] = {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 18, 19, 21, 22, 23};
  for (int n : layers) {
    for (const char* f : {"roi_l_", "roi_t_", "src_w_", "src_h_", "factor_"}) {
      // The comma is put before every member but the first, so the text can be placed between
      // braces without a trailing comma.
      ds += std::string(ds.empty() ? "" : ", ") + "\"" + f + std::to_string(n) + "\": " + std::to_string(n);
    }
  }
  for (int k = 0; k < 6; ++k) {
    for (const char* f : {"roi_l_", "roi_t_", "src_w_", "src_h_", "factor_"}) {
      us += std::string(us.empty() ? "" : ", ") + "\"" + f + std::to_string(k) + "\": " + std::to_string(k);
    }
  }
  // The two member lists have no braces of their own, so the literals around them supply these;
  // the last three close pymid_us_config, ipu and the root. Flags appear both as 0 and as false,
  // and the pre-scale values both as a fraction and as an integer.
  Write("ipu_config", "complete.json",
        "{\"ipu\": {\"ipu_config\": {\"crop_en\": 1, \"h\": 1080, \"w\": 1920}, \"crop_config\": {\"st_h\": 0, "
        "\"st_w\": 0, \"ed_h\": 1080, \"ed_w\": 1920}, \"scale_config\": {\"st_w\": 1920, \"st_h\": 1080, \"ed_w\": "
        "1280, \"ed_h\": 720, \"bypass_x\": 0, \"bypass_y\": false, \"pre_scale_x\": 0.5, \"pre_scale_y\": 0}, "
        "\"pymid_ctrl_config\": {\"src_w\": 1920, \"src_h\": 1080, \"us_layer_en\": 2, \"ds_layer_en\": 23, "
        "\"ds_uv_bypass\": 0, \"us_uv_bypass\": 0}, \"pymid_ds_config\": {" +
            ds + "}, \"pymid_us_config\": {" + us + "}}}");
}

// Stitch regions of every valid mode, with chroma.
void WriteStitchSeeds() {
  // Each byte value from 0 to 255 once, in order.
  std::string image;
  for (int i = 0; i < 256; ++i) image += static_cast<char>(i);
  for (uint32_t mode : {0u, 1u, 2u, 3u, 5u}) {
    uint32_t e[16] = {};
    // The mode takes the top three bits, so it must stay below 8. For mode 1 the word is
    // 0x20000000 | 0x10000000 | 0x80000 | 0x20 = 0x30080020.
    e[0] = mode << 29 | 1u << 28 | 16u << 15 | 8u << 2;
    e[9] = e[10] = e[11] = 16u << 16 | 16u;
    e[12] = 4u << 16 | 4096u;
    // The same pair of 256s, at bits 21 and 10, as in the next two words, with 0xF7 in the bits
    // below: 0x200400F7.
    e[13] = 256u << 21 | 256u << 10 | 0xF7u;
    e[14] = e[15] = 256u << 21 | 256u << 10;
    Write("stitch_config", "mode" + std::to_string(mode),
          std::string(1, '\1') + std::string(reinterpret_cast<const char*>(e), sizeof(e)) + image);
  }
}

// Packed models of the listing: a 1 x 1 convolution of 3 channels to 5 and of 17 to 20, with a
// shift per output channel, compiled for doraq and velna2 with both ends in the blocked layout,
// whose C is aligned to the march's channel block beyond the features' own lists of shifts. False
// when a compile fails (its report names the model).
bool WriteDisasSeeds() {
  // Holds the models and compiled files on their way into the corpus, apart from the seeds. It is
  // removed only after all four compiles succeed; a failed one returns earlier and leaves the
  // folder behind.
  const std::filesystem::path work = corpus / ".disas_models";
  std::filesystem::create_directories(work);
  for (const char* march : {"doraq", "velna2"}) {
    for (const auto& [in_c, out_c] : {std::pair<std::uint32_t, std::uint32_t>{3, 5}, {17, 20}}) {
      auto in = std::make_shared<Tensor>("data", std::vector<std::uint32_t>{1, 6, 6, in_c}, Tensor::INT8);
      in->shift = {4};
      auto weight = std::make_shared<Tensor>("w", std::vector<std::uint32_t>{out_c, 1, 1, in_c}, Tensor::INT8);
      // One weight for each output and input channel: 15 for 3 to 5, and 340 for 17 to 20. The
      // count is multiplied as size_t.
      weight->data = std::vector<std::int8_t>(std::size_t{out_c} * in_c, 3);
      weight->shift = {2};
      auto out = std::make_shared<Tensor>("conv_out", std::vector<std::uint32_t>{1, 6, 6, out_c}, Tensor::INT8);
      // The shifts run 1, 2, 3 and start again, so five channels get 1, 2, 3, 1, 2 and
      // neighbouring channels never share a shift.
      for (std::uint32_t c = 0; c < out_c; ++c) out->shift.push_back(static_cast<std::int32_t>(c % 3) + 1);
      out->is_model_output = true;
      // The two null inputs keep the convolution's list at four places.
      auto conv = std::make_shared<qxdk::qxir::ConvolutionLayer>(
          "conv", std::vector<std::shared_ptr<Tensor>>{in, weight, nullptr, nullptr}, std::vector{out},
          qxdk::qxir::SpatialPair{1, 1}, qxdk::qxir::SpatialPair{0, 0});
      const std::string name = std::string(march) + "_" + std::to_string(in_c) + "_" + std::to_string(out_c);
      const std::string model = (work / (name + ".qxir")).string();
      const std::string qxm = (work / (name + ".qxm")).string();
      qxdk::qxir::SaveQxirModelFile(model, {conv});
      std::vector<std::string> args = {"qxdk-cc", "--framework", "qxir", "--model",        model,     "--march",
                                       march,     "-o",          qxm,    "--input-layout", "TNX_RAW", "--output-layout",
                                       "TNX_RAW", "-j",          "1"};
      // Filled only once args is complete: the pointers lead into its strings, and a later growth
      // of args could move them. The closing null pointer is not part of the count passed to the
      // driver.
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (qxdk::RunCompileDriver(static_cast<int>(args.size()), argv.data()).status != 0) {
        std::cerr << "the compile of " << name << " failed\n";
        return false;
      }
      std::ifstream file(qxm, std::ios::binary);
      Write("disas_listing", name + ".qxm", std::string(std::istreambuf_iterator<char>(file), {}));
    }
  }
  std::filesystem::remove_all(work);
  return true;
}

// The corpus path must be set before the first writer. The writers do not depend on each other's
// files. The listing seeds come last as the only ones that need whole compiles, so when one of
// these reports failure the exit status is 1 but the other seeds are already written; 2 means
// wrong usage.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <corpus directory>\n";
    return 2;
  }
  corpus = argv[1];
  WriteLayerModels();
  WriteGraphs();
  WriteTexts();
  WriteQxmBuilderSeeds();
  WriteMxnetSymbols();
  WriteMxnetParams();
  WriteCompileRoadInputs();
  WritePyramidSeeds();
  WriteOpticalFlowSeeds();
  WriteScalerSeeds();
  WriteStitchSeeds();
  return WriteDisasSeeds() ? 0 : 1;
}
