// Input names, shapes, sources, layouts, pyramid strides and the segment-splitting option.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "compiler/command_line.h"
#include "compiler/tests/command_line_fixture.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/layer_archive.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;
using Shapes = std::vector<std::vector<int32_t>>;

TEST_F(CommandLineTest, ShapesNamesAndSources) {
  struct Case {
    const char* name;
    const char* march;
    std::vector<std::string> args;
    Shapes want_shapes;
    std::vector<std::string> want_names;
    std::vector<std::string> want_sources;
  };
  // Without -s the helper's command line yields one input of 1x8x8x3, as the last case shows.
  // Sources default to ddr, are turned to lower case, and a single one is repeated for each shape.
  // A letter ends the number before it, so 3a is read as 3.
  const Case kCases[] = {
      {"two shapes", "velna", {"-s", "1x3x224x224,1x1x1x16"}, {{1, 3, 224, 224}, {1, 1, 1, 16}}, {}, {"ddr", "ddr"}},
      {"conversion stops at a letter", "velna", {"-s", "1x3ax5"}, {{1, 3, 5}}, {}, {"ddr"}},
      {"largest dimension", "velna", {"-s", "1x2147483647x1x1"}, {{1, 2147483647, 1, 1}}, {}, {"ddr"}},
      {"names and upper-case sources",
       "velna",
       {"-s", "1x8x8x3,1x4x4x1", "--input-name", "a,b", "-i", "DDR,Pyramid"},
       {{1, 8, 8, 3}, {1, 4, 4, 1}},
       {"a", "b"},
       {"ddr", "pyramid"}},
      {"one source for all inputs",
       "velna",
       {"-s", "1x8x8x3,1x4x4x1", "-i", "resizer"},
       {{1, 8, 8, 3}, {1, 4, 4, 1}},
       {},
       {"resizer", "resizer"}},
      {"last names win", "velna", {"--input-name", "x", "--input-name", "y"}, {{1, 8, 8, 3}}, {"y"}, {"ddr"}},
  };
  for (const Case& c : kCases) {
    const CompilerCommandLine r = Parse(Mxnet(c.march, c.args));
    EXPECT_EQ(r.input_shapes, c.want_shapes) << c.name;
    EXPECT_EQ(r.input_names, c.want_names) << c.name;
    EXPECT_EQ(r.input_sources, c.want_sources) << c.name;
  }
}

// Shapes are stored in 32 bits: every dimension must be a positive 32-bit extent.
TEST_F(CommandLineTest, ShapeDimensionOutsideThirtyTwoBitsIsRejected) {
  // 2147483648 is one past the largest int32_t, 4294967297 is 2^32 + 1 and would become 1 if cut
  // to 32 bits, and the twenty-digit value does not fit 64 bits either. An empty piece, as in
  // 1xx5, is refused too. The valid first shape shows that the message quotes just the offending
  // one.
  for (const char* shape :
       {"1x2147483648x1x1", "1x4294967297x1x1", "1x0x3x4", "1x-1x3x4", "1x99999999999999999999x1x1", "1xx5", "x"}) {
    EXPECT_EXIT(Parse(Mxnet("velna", {"-s", std::string("1x1x1x1,") + shape})), ExitedWithCode(2),
                std::string("^ERROR: invalid shape \"") + shape +
                    "\", the correct format like NxHxWxC and each dimension must be integer\n$")
        << shape;
  }
}

TEST_F(CommandLineTest, TensorflowKeepsASingleSourceForItsPlaceholders) {
  const std::string pb = MakeFile("net.pb");
  const std::vector<std::string> base = {"-f",
                                         "tf",
                                         "-m",
                                         pb,
                                         "-o",
                                         dir_ + "/n.qxm",
                                         "--march",
                                         "velna",
                                         "-s",
                                         "1x2x2x1,1x2x2x1",
                                         "-i",
                                         "pyramid",
                                         "--tf-output-node-names",
                                         "o1,o2"};
  // For this framework a single source is not repeated per shape: two shapes and one pyramid leave
  // one entry.
  const CompilerCommandLine r = Parse(base);
  EXPECT_EQ(r.input_sources, std::vector<std::string>{"pyramid"});
  EXPECT_EQ(r.tf_output_nodes, (std::vector<std::string>{"o1", "o2"}));
  // Naming the inputs turns the short source list into an error, as one source is then compared
  // with two names. The warning about using one source for all inputs still comes first.
  std::vector<std::string> named = base;
  named.insert(named.end(), {"--input-name", "a,b"});
  EXPECT_EXIT(Parse(named), ExitedWithCode(2),
              "WARNING: the model has 2 inputs, but given 1 sources types. all inputs will be set as the same input "
              "type\n.*ERROR: number of input sources provided does not match number of input names\n$");
}

// In the split option a piece with a point is read as a real number and must lie strictly between
// 0 and 1; one without is read as an integer and must not be negative. So 1.0 and 0.0 are refused
// although 1 and 0 are accepted, and .a fails in stod where a fails in stoll. Those endings match
// the exception text of libstdc++; another standard library may word it differently.
TEST_F(CommandLineTest, ModelInputErrors) {
  struct Case {
    const char* name;
    const char* march;
    std::vector<std::string> args;
    std::string want;
  };
  // Camera is reported in lower case because sources are lowered before the lookup. In the pyramid
  // copy case the single source is spread over three inputs, and the second shape, 1x2x2, then
  // fails. A stride must be numeric to its end, unlike a shape dimension, so 8a is refused.
  // 4294967296 fails as a number, while 4096 parses and then fails the range, which ends at 4095.
  const Case kCases[] = {
      {"empty name between commas",
       "velna",
       {"--input-name", "a,,b"},
       "^ERROR: --input-name has invalid value \"\"\n$"},
      {"trailing comma", "velna", {"--input-name", "a,"}, "^ERROR: --input-name has invalid value \"\"\n$"},
      {"names against shapes",
       "velna",
       {"--input-name", "a,b"},
       "^ERROR: number of shapes provided does not match number of input names\n$"},
      {"unknown source", "velna", {"-i", "Camera"}, "\nERROR: unrecognized input type camera\n$"},
      {"too many sources",
       "velna",
       {"-i", "ddr,ddr"},
       "\nERROR: the model has 1 inputs, but given 2 sources types. if all source are same, you can just give one\n$"},
      {"pyramid copy needs four dimensions",
       "velna",
       {"-s", "1x2x2x1,1x2x2,1x2x2x1", "-i", "pyramid"},
       "\nWARNING: the model has 3 inputs, but given 1 sources types. all inputs will be set as the same input type\n"
       "ERROR: shape of input from pyramid has to be 4 dim shape, but 1x2x2 provided.\n$"},
      {"stride count",
       "velna",
       {"-i", "pyramid", "--pyramid-stride", "8,8"},
       "\nERROR: number of pyramid stride and input source mismatch\n$"},
      {"stride for ddr input",
       "velna",
       {"--pyramid-stride", "8"},
       "\nERROR: cannot specify pyramid stride for non-pyramid input source\n$"},
      {"stride not a number",
       "velna",
       {"-i", "pyramid", "--pyramid-stride", "8a"},
       "\nERROR: invalid pyramid-stride 8a\n$"},
      {"stride beyond 32 bits",
       "velna",
       {"-i", "pyramid", "--pyramid-stride", "4294967296"},
       "\nERROR: invalid pyramid-stride 4294967296\n$"},
      {"stride out of range",
       "velna",
       {"-i", "pyramid", "--pyramid-stride", "4096"},
       "\nERROR: pyramid stride valid range is \\[0, 4095\\], bug given 4096\n$"},
      {"split counts differ",
       "velna",
       {"--split-by-input-dims", "?x1x?x?:?x2x?x?,?x1x?x?"},
       "\nERROR: Number of model inputs in --split-by-input-dims should be the same across all segments\n$"},
      {"split negative",
       "velna",
       {"--split-by-input-dims", "?x-1x?x?"},
       "\nERROR: Negative dimension to --split-by-input-dims is not not allowed\n$"},
      {"split not a number",
       "velna",
       {"--split-by-input-dims", "?xax?x?"},
       "\nERROR: Cannot parse a as a number: stoll\n$"},
      {"split real of one",
       "velna",
       {"--split-by-input-dims", "?x1.0x?x?"},
       "\nERROR: Dimension to --split-by-input-dims must be less than 1 if floating-pointer number\n$"},
      {"split real not a number",
       "velna",
       {"--split-by-input-dims", "?x.ax?x?"},
       "\nERROR: Cannot parse .a as floating pointer number: stod\n$"},
      {"split zero real",
       "velna",
       {"--split-by-input-dims", "?x0.0x?x?"},
       "\nERROR: Any float number in --split-by-input-dims must between 0 and 1\n$"},
  };
  // A pattern starting with ^ demands that the error be the first output, one starting with a
  // newline lets other lines come before it, and a closing $ allows nothing after it.
  for (const Case& c : kCases) {
    EXPECT_EXIT(Parse(Mxnet(c.march, c.args)), ExitedWithCode(2), c.want) << c.name;
  }
}

TEST_F(CommandLineTest, SplitSpecificationIsStoredPerInput) {
  // Commas separate inputs and colons separate segments, but the result is indexed by input first,
  // then segment, then dimension: split_dims[0] gathers ?x0.5x?x? and ?x1x?x?, the first input's
  // pieces from both segments.
  const CompilerCommandLine velna =
      Parse(Mxnet("velna", {"-s", "1x8x8x3,1x4x4x1", "--split-by-input-dims", "?x0.5x?x?,0x1x2x3:?x1x?x?,4x5x6x7"}));
  ASSERT_EQ(velna.split_dims.size(), 2u);
  // A ? is stored as 4294967295.0, the largest uint32_t, so open dimensions, fractions and whole
  // numbers share one vector of doubles.
  EXPECT_EQ(velna.split_dims[0], (std::vector<std::vector<double>>{{4294967295.0, 0.5, 4294967295.0, 4294967295.0},
                                                                   {4294967295.0, 1, 4294967295.0, 4294967295.0}}));
  EXPECT_EQ(velna.split_dims[1], (std::vector<std::vector<double>>{{0, 1, 2, 3}, {4, 5, 6, 7}}));
  // The second min_split entry depends on both the target and the option: -1 for velna with a
  // split, 8 for doraq with one and 1 for doraq without.
  EXPECT_EQ(velna.min_split[1], -1);
  EXPECT_EQ(Parse(Mxnet("doraq", {"--split-by-input-dims", "?x1x?x?"})).min_split[1], 8);
  EXPECT_EQ(Parse(Mxnet("doraq")).min_split[1], 1);
}

TEST_F(CommandLineTest, PyramidStrides) {
  struct Case {
    const char* name;
    const char* march;
    std::vector<std::string> args;
    std::vector<uint32_t> want;
    std::string want_warning;  // the last line on the error stream
  };
  // Input 0 comes from ddr and input 1 from pyramid, so a stride list has to leave its first piece
  // empty: ",8" is stored as 0 and 8.
  const std::vector<std::string> two = {"-s", "1x8x8x3,1x4x4x1", "-i", "ddr,pyramid"};
  // Appends to a copy, so the shared base arguments stay the same for the cases that follow.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = two;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // A 0 means that no stride was given. In the repeated-option case 9999 would break both the
  // count and the range, yet it raises no error because the last occurrence alone is read. The
  // doraq targets ignore the option without those checks: 4096, a stride for the ddr input and a
  // list of one piece all give zeros and a warning.
  const Case kCases[] = {
      {"given stride", "velna", with({"--pyramid-stride", ",8"}), {0, 8}, "threads for optimization\n$"},
      {"largest stride", "velna2", with({"--pyramid-stride", ",4095"}), {0, 4095}, "threads for optimization\n$"},
      {"only the last occurrence is read",
       "velna",
       with({"--pyramid-stride", "9999", "--pyramid-stride", ",8"}),
       {0, 8},
       "\nWARNING: specify --pyramid-stride multi times, use \"pyramid-stride=,8\"\n$"},
      {"missing stride",
       "velna",
       with({"--pyramid-stride", ","}),
       {0, 0},
       "\nWARNING: missing stride for pyramid input\\[1\\], use its aligned width by default.\n$"},
      {"no option",
       "velna",
       two,
       {0, 0},
       "\nWARNING: missing stride for pyramid input\\[1\\], use its aligned width by default.\n$"},
      {"doraq ignores strides",
       "doraq",
       with({"--pyramid-stride", ",4096"}),
       {0, 0},
       "\nWARNING: DORAQ does not support --pyramid-stride.\n$"},
      {"k317 is named as doraq",
       "doraq-k317-03",
       with({"--pyramid-stride", "1,2"}),
       {0, 0},
       "\nWARNING: DORAQ does not support --pyramid-stride.\n$"},
      {"doraq-e",
       "doraq-e",
       with({"--pyramid-stride", "1"}),
       {0, 0},
       "\nWARNING: V31E does not support --pyramid-stride.\n$"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Parse(Mxnet(c.march, c.args)).pyramid_strides, c.want) << c.name;
    // Parse returns normally here, so the child process must end itself with exit(0) for its error
    // stream to be matched. The $ makes the expected text the last output; in the first two cases
    // that is a message about threads, so no stride warning follows it.
    EXPECT_EXIT(
        {
          Parse(Mxnet(c.march, c.args));
          std::exit(0);
        },
        ExitedWithCode(0), c.want_warning)
        << c.name;
  }
}

TEST_F(CommandLineTest, Layouts) {
  struct Case {
    const char* name;
    const char* march;
    std::vector<std::string> args;
    std::vector<LayoutCode> want_in;
    std::vector<LayoutCode> want_out;
  };
  // A trailing comma makes an empty piece, which on doraq comes out as nchw, the same value as the
  // unset input layout in that case. The unset output layout on velna is nhwc instead.
  const Case kCases[] = {
      {"keywords in any case",
       "velna",
       {"--input-layout", "TNX_RAW,nchw", "--output-layout", "RoiAlign"},
       {kLayoutTnxRaw, kLayoutNchw},
       {kLayoutRoialign}},
      {"empty piece on doraq", "doraq", {"--output-layout", "nhwc,"}, {kLayoutNchw}, {kLayoutNhwc, kLayoutNchw}},
      {"last occurrence wins",
       "velna",
       {"--input-layout", "nchw,nchw", "--input-layout", "tnx_raw"},
       {kLayoutTnxRaw},
       {kLayoutNhwc}},
  };
  for (const Case& c : kCases) {
    const CompilerCommandLine r = Parse(Mxnet(c.march, c.args));
    EXPECT_EQ(r.input_layouts, c.want_in) << c.name;
    EXPECT_EQ(r.output_layouts, c.want_out) << c.name;
    // The native mode lists hold the same codes as plain uint32_t values, in the same order, so
    // the two must stay in step.
    EXPECT_EQ(r.input_native_mode, std::vector<uint32_t>(c.want_in.begin(), c.want_in.end())) << c.name;
    EXPECT_EQ(r.output_native_mode, std::vector<uint32_t>(c.want_out.begin(), c.want_out.end())) << c.name;
  }
}

// A name that is no layout ends the parse with the option and the names it takes, whatever its
// place in the list and its case; an earlier valid occurrence does not hide it.
TEST_F(CommandLineTest, ANameThatIsNoLayoutIsRefusedWithTheNamesTheOptionTakes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  // The message quotes the piece as typed, NWHC in capitals, whereas an unknown input source is
  // reported in lower case. ROIALIGN is offered for outputs but not for inputs.
  const Case kCases[] = {
      {"letters of a layout in another order",
       {"--input-layout", "NWHC"},
       "\nERROR: invalid --input-layout 'NWHC': give NHWC, NCHW or TNX_RAW, one per model input, separated by "
       "comma\n$"},
      {"second piece", {"--input-layout", "NHWC,foo"}, "\nERROR: invalid --input-layout 'foo': "},
      {"output layout",
       {"--output-layout", "nchw,RoiAlig"},
       "\nERROR: invalid --output-layout 'RoiAlig': give NHWC, NCHW, TNX_RAW or ROIALIGN, one per model output, "
       "separated by comma\n$"},
      {"after a valid occurrence", {"--input-layout", "nhwc", "--input-layout", "nhcw"}, "'nhcw'"},
  };
  for (const Case& c : kCases) {
    EXPECT_EXIT(Parse(Mxnet("velna", c.args)), ExitedWithCode(2), c.want) << c.name;
  }
}

TEST_F(CommandLineTest, QxirModelInputsComeFromTheModel) {
  using qxir::Tensor;
  // The expected inputs are image and side, in the order the layers first read them. side holds no
  // data and no layer writes it, so it counts as an input although just the second layer reads it.
  auto image = std::make_shared<Tensor>("image", std::vector<uint32_t>{1, 8, 8, 3});
  auto weight = std::make_shared<Tensor>("weight", std::vector<uint32_t>{4, 3, 3, 3});
  const std::vector<int8_t> weights(4 * 3 * 3 * 3, 1);
  // Holding data keeps the weight from counting as an input. The 4 * 3 * 3 * 3 = 108 bytes fill
  // its shape with one int8 per element.
  weight->SetData(weights.data(), weights.size());
  auto conv_out = std::make_shared<Tensor>("conv_out", std::vector<uint32_t>{1, 8, 8, 4});
  auto side = std::make_shared<Tensor>("side", std::vector<uint32_t>{1, 2, 2});
  auto relu_out = std::make_shared<Tensor>("relu_out", std::vector<uint32_t>{1, 8, 8, 4});
  const std::vector<std::shared_ptr<qxir::Layer>> model = {
      std::make_shared<qxir::ConvolutionLayer>("conv", std::vector<std::shared_ptr<Tensor>>{image, weight},
                                               std::vector<std::shared_ptr<Tensor>>{conv_out}),
      // conv_out is written by a layer, image is read twice: neither adds an input.
      std::make_shared<qxir::ReluLayer>("relu", std::vector<std::shared_ptr<Tensor>>{conv_out, side, image},
                                        std::vector<std::shared_ptr<Tensor>>{relu_out}),
  };
  const std::string path = dir_ + "/net.qxir";
  qxir::SaveQxirModelFile(path, model);
  const CompilerCommandLine r = Parse({"-f", "qxir", "-m", path, "-o", dir_ + "/n.qxm", "--march", "doraq"});
  EXPECT_EQ(r.framework, kFrameworkQxir);
  // No -s is given: the shapes come from the archive, and side keeps its three dimensions.
  EXPECT_EQ(r.input_shapes, (Shapes{{1, 8, 8, 3}, {1, 2, 2}}));
  EXPECT_EQ(r.input_sources, (std::vector<std::string>{"ddr", "ddr"}));

  // Plain text is no archive, so loading fails in the reader. The pattern leaves the reason open
  // with .+ but demands that one is printed.
  const std::string broken = MakeFile("broken.qxir", "not an archive");
  EXPECT_EXIT(Parse({"-f", "qxir", "-m", broken, "-o", dir_ + "/n.qxm", "--march", "doraq"}), ExitedWithCode(2),
              "\nERROR: Deserialize qxir file " + broken + " failed! .+\n$");
}

// A model file cut short ends with the reader's own text naming what it missed.
TEST_F(CommandLineTest, ATruncatedQxirModelEndsWithTheShortReadMessage) {
  auto image = std::make_shared<qxir::Tensor>("image", std::vector<uint32_t>{1, 8, 8, 3});
  auto out = std::make_shared<qxir::Tensor>("out", std::vector<uint32_t>{1, 8, 8, 3});
  const std::vector<std::shared_ptr<qxir::Layer>> model = {std::make_shared<qxir::ReluLayer>(
      "relu", std::vector<std::shared_ptr<qxir::Tensor>>{image}, std::vector<std::shared_ptr<qxir::Tensor>>{out})};
  const std::string whole = dir_ + "/whole.qxir";
  qxir::SaveQxirModelFile(whole, model);
  // Binary mode keeps the bytes, and so their count, exactly as saved.
  std::ifstream in(whole, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last field is the layer's annotation length: 8 bytes, of which 5 remain.
  const std::string cut = MakeFile("cut.qxir", bytes.substr(0, bytes.size() - 3));
  // Cutting 3 of the 8 bytes leaves the 5 that the message reports. These numbers hold while that
  // length is the last thing saved; a field written after it would change them.
  EXPECT_EXIT(
      Parse({"-f", "qxir", "-m", cut, "-o", dir_ + "/n.qxm", "--march", "doraq"}), ExitedWithCode(2),
      "(^|\n)ERROR: Deserialize qxir file " + cut + " failed! Failed to read 8 bytes from input stream! Read 5\n$");
}

}  // namespace
}  // namespace qxdk
