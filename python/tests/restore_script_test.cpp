// The restore script: its lines for models built in the context, its refusals, its file, and
// every script accepted by Python's compiler.
#include "python/restore_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <sstream>

#include "python/conv_builders.h"
#include "python/elementwise_builders.h"
#include "python/model_context.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/all_layers.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;
using TensorPtr = std::shared_ptr<qxir::Tensor>;
using Names = std::vector<std::string>;

// The fixed start of a generated script. Scripts are compared character for character, so the
// spelling here has to match the writer's exactly. Body also relies on the end of the last line to
// find where the generated statements begin.
constexpr const char* kHeader =
    "#!/usr/bin/env python\n"
    "import sys\n"
    "import argparse\n"
    "from qxdk import qxir_base\n"
    "from qxdk import qxir_helper as qxir\n"
    "\n"
    "def create_model(input_shape, use_interal = False):\n";

// The fixed end of a script. It turns a shape argument such as 1x224x224x3 into a list of
// integers, with commas separating several shapes, of which the first is handed to create_model.
// The scope is set from the march name before the model is built, because constructors such as the
// scale-quantised mean refuse to run outside it.
constexpr const char* kMainBlock =
    "if __name__ == '__main__':\n"
    "    # parse input paramaters\n"
    "    parser = argparse.ArgumentParser(description='Generate a network by qxir editor')\n"
    "    parser.add_argument('march', help='Target TNX micro architecture')\n"
    "    parser.add_argument('shape', help='NHWC shape for input feature')\n"
    "    parser.add_argument('output', help='Output qxir filename')\n"
    "    args = parser.parse_args()\n"
    "\n"
    "    input_shapes = []\n"
    "    for line in args.shape.strip().lower().split(','):\n"
    "        input_shapes.append([int(x) for x in line.split('x')])\n"
    "    output_qxir_file_name = args.output\n"
    "\n"
    "    qxir.SetSQuantiScope(\"_squanti\" in args.march)\n"
    "\n"
    "    # generate model\n"
    "\n"
    "    model = create_model(input_shapes[0], False)\n"
    "    model.InitParam(args.march, 'rand')\n"
    "    model.SerializeToFile(output_qxir_file_name)\n"
    "\n";

// A test fills the context with tensors through T and layers through Add or a constructor,
// collects a Model from output names, and compares the text the script writer produces for it.
// Script also has the Python interpreter compile that text, so a line that matches the expectation
// but is not valid Python still fails. Body cuts the fixed start and end away for tests that look
// only at the generated statements.
class RestoreScriptTest : public testing_support::ContextTest {
 protected:
  // The tensors get no data, so the Model takes one that no layer produces for a model input and
  // not for a literal.
  void T(const std::string& name, const std::vector<std::int32_t>& shape, const std::string& type = "int8") {
    CreateTensor(name, shape, type, {}, {}, {});
  }
  // The name "null" yields a null pointer, which is how tests leave an input slot empty. An
  // unknown name raises, so tensors have to be created first.
  static std::vector<TensorPtr> Tensors(const Names& names) {
    std::vector<TensorPtr> out;
    for (const auto& n : names) out.push_back(LookupTensorByName(n));
    return out;
  }
  template <class Kind>
  std::shared_ptr<Kind> Add(const std::string& name, const Names& inputs, const Names& outputs) {
    // The layer is built directly, without the checks and derived tensors of the named
    // constructors, so that tests can make layers which the writer must refuse. The returned
    // pointer is the registered object itself, and fields set on it afterwards show up in the
    // script.
    auto layer = std::make_shared<Kind>(name, Tensors(inputs), Tensors(outputs));
    RegisterLayerInContext(layer);
    return layer;
  }

  // Python's own verdict on a script: the exit status of compiling it.
  int CompileStatus(const std::string& script, const std::string& check = "") {
    // The counter gives each script its own file, so several scripts can be checked within one
    // test.
    const std::string path = dir_.File("script" + std::to_string(scripts_++) + ".py");
    qxdk::WriteTestFile(path, script);
    // The Python code is passed to the shell in double quotes. It must therefore use single quotes
    // throughout, and so must a check given by the caller.
    std::string code = "import ast, sys; src = open(sys.argv[1]).read(); compile(src, sys.argv[1], 'exec')";
    if (!check.empty()) code += "; " + check;
    // Standard error joins the pipe, so a syntax error's text reaches the test output as a failure
    // through the loop below.
    const std::string command = std::string(QXPY_TEST_PYTHON) + " -c \"" + code + "\" " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    // The value -1 differs from 0, so a pipe that cannot be opened counts as a failed compilation.
    if (pipe == nullptr) return -1;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) ADD_FAILURE() << buffer;
    // This is the wait status of the shell, which is 0 only for a normal exit with code 0. The
    // pipe has been read to its end by now, so the child is not stuck on a full pipe.
    return pclose(pipe);
  }

  // The script of `model`; every script a test looks at must compile.
  std::string Script(const Model& model) {
    std::ostringstream out;
    WriteRestoreScript(model, out);
    // A nonfatal check is used because the function returns a value. The text is handed back even
    // when Python rejects it, so the comparison in the test still runs.
    EXPECT_EQ(CompileStatus(out.str()), 0);
    return out.str();
  }
  // The lines of create_model between its header and its return line.
  std::string Body(const Model& model) {
    const std::string script = Script(model);
    // The 8 is the length of the searched text, counting the newline as one character. The first
    // match is the end of the create_model line, since the fixed start comes first in the script.
    const std::size_t begin = script.find("False):\n") + 8;
    const std::size_t end = script.find("    return qxir.Model(");
    return script.substr(begin, end - begin);
  }

  qxdk::ScopedTempDir dir_;
  int scripts_ = 0;
};

TEST_F(RestoreScriptTest, ConvolutionAndReluFromASavedFile) {
  T("x", {1, 224, 224, 3});
  const std::string y = CreateConvolutionLayer("x", "conv", 16, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true, false, "null",
                                               "int8", "y", "int8", "w", {}, "b", {}, false);
  const std::string z = CreateReluLayer(y, "relu", "int8", "z");
  // The temporary Model resets on saving, which empties the context of its layers. What the script
  // shows below therefore comes from the file alone.
  Model(Names{z}).SerializeToFile(dir_.File("m.qxir"));
  Model loaded;
  loaded.DeserializeFromFile(dir_.File("m.qxir"));
  // Variables are numbered by tensor: the input is f1 and each layer's output takes the next
  // number. The weight and bias get none. The int8 output type, the single group and the disabled
  // rounding are left out of the call, and they appear only when they differ, as a later test
  // shows.
  const std::string expected =
      std::string(kHeader) +
      "    f1 = qxir.ModelInput([1, 224, 224, 3])\n"
      "    f2 = qxir.Convolution(f1, sumin='null', num_filter=16, kernel=(3, 3), stride=(1, 1), pad=(1, 1), "
      "dilation=(1, 1), use_bias=True)\n"
      "    f3 = qxir.Relu(f2)\n"
      "    return qxir.Model([f3])\n"
      "\n" +
      kMainBlock;
  // The second call must start again at f1. A counter or name table surviving the first call would
  // change the numbers.
  EXPECT_EQ(Script(loaded), expected);
  // Nothing is kept between calls.
  EXPECT_EQ(Script(loaded), expected);
  loaded.RestoreGraphToPython(dir_.File("s.py"));
  EXPECT_EQ(qxdk::ReadTestFile(dir_.File("s.py")), expected);
}

TEST_F(RestoreScriptTest, ModelWithoutLayers) {
  T("x", {1, 8, 8, 3});
  Model model(Names{"x"});
  // Inputs are listed per reading layer, so a model without layers collects none. The list is set
  // by hand to get an input line.
  model.input_tensor_names = {"x"};
  // The tensor is input and output at once, so the return line names the same variable as the
  // input line.
  EXPECT_EQ(Script(model), std::string(kHeader) + "    f1 = qxir.ModelInput([1, 8, 8, 3])\n" +
                               "    return qxir.Model([f1])\n\n" + kMainBlock);
  T("flat", {1, 8});
  // Only the input is replaced and the output is still x. The refusal therefore comes from writing
  // the input line, which needs four dimensions.
  model.input_tensor_names = {"flat"};
  EXPECT_EQ(MessageOf([&] { Script(model); }), "Only support 4-dimensional input tensor for RestoreGraphToPython!");
}

TEST_F(RestoreScriptTest, QuantisedInputStandsForItsInput) {
  T("x", {1, 8, 8, 4});
  T("q", {1, 8, 8, 4});
  // The input layer produces no statement of its own. Its output q takes over the variable of x,
  // so the convolution reads f1.
  Add<qxir::QuantiInputLayer>("qi", {"x"}, {"q"});
  // Two groups, an int16 output and enabled rounding all differ from what the script leaves out,
  // so each has to appear as a keyword in the call.
  CreateConvolutionLayer("q", "conv", 8, {1, 1}, {2, 2}, {0, 0}, {1, 1}, 2, false, false, "null", "int16", "y", "int8",
                         "w", {}, "b", {}, true);
  Model model(Names{"y"});
  // A model collected from the context lists the input layer. One read from a file leaves it out.
  EXPECT_EQ(model.layer_names, (Names{"qi", "conv"}));
  EXPECT_EQ(Body(model),
            "    f1 = qxir.ModelInput([1, 8, 8, 4])\n"
            "    f2 = qxir.Convolution(f1, sumin='null', num_filter=8, kernel=(1, 1), stride=(2, 2), pad=(0, 0), "
            "dilation=(1, 1), num_group=2, use_bias=False, output_type=qxir.int16, enable_rounding=True)\n");
}

TEST_F(RestoreScriptTest, KindsOutsideTheTableWarnOnce) {
  T("x", {1, 4, 4, 2});
  T("a", {1, 4, 4, 2});
  T("b", {1, 4, 4, 2});
  Add<qxir::RleLayer>("r1", {"x"}, {"a"});
  // A second layer of the same kind shows that the warning is printed once and not once per layer.
  Add<qxir::RleLayer>("r2", {"a"}, {"b"});
  Model model(Names{"b"});
  ::testing::internal::CaptureStderr();
  const std::string body = Body(model);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The layers leave no statement behind, only the model input's line. An unsupported kind is thus
  // a warning and not an error.
  EXPECT_EQ(body, "    f1 = qxir.ModelInput([1, 4, 4, 2])\n");
  EXPECT_EQ(err, "WARNING: restore layer \"89\" to python has not yet supported.\n");
}

TEST_F(RestoreScriptTest, TableVariablesAndTheirLayers) {
  T("x", {1, 8, 8, 64});
  T("a", {1, 8, 8, 64});
  T("b", {1, 8, 8, 64});
  T("c", {1, 8, 8, 64});
  T("d", {1, 16, 16, 64});
  auto fit = Add<qxir::StepwiseFit>("fit", {"x"}, {"a"});
  // Two boundaries separate three ranges, so the output table has one entry more than the boundary
  // table.
  fit->boundary_table = {-10, 20};
  fit->output_table = {-3, 0, 127};
  auto scale = Add<qxir::ScaleRelu>("leaky", {"a"}, {"b"});
  scale->scales = {7};
  scale->shifts = {-1};
  // No index is set, and the script still declares the variable, as an empty list, because the
  // call refers to it.
  Add<qxir::ShuffleLayer>("shuffle", {"b"}, {"c"});
  auto up = Add<qxir::NearestUpsample>("up", {"c"}, {"d"});
  // With factor left unset, this older single value is used for both directions and gives (2,2).
  up->deprecated_factor = 2;
  Model model(Names{"d"});
  // List-valued parameters become variables declared ahead of the calls. Their number is the
  // layer's position in the model, 1 for fit, 2 for leaky and 3 for shuffle, and is unrelated to
  // the f numbers of the tensors.
  EXPECT_EQ(Body(model),
            "    f1 = qxir.ModelInput([1, 8, 8, 64])\n"
            "    boundary_table1 = [-10, 20]\n"
            "    output_table1 = [-3, 0, 127]\n"
            "    scales2 = [7]\n"
            "    shifts2 = [-1]\n"
            "    shuffle_index3 = []\n"
            "    f2 = qxir.StepwiseFit(f1, boundary_table=boundary_table1, output_table=output_table1)\n"
            "    f3 = qxir.LeakyRelu(f2, scales=scales2, shifts=shifts2)\n"
            "    f4 = qxir.ChannelShuffle(f3, shuffle_index=shuffle_index3)\n"
            "    f5 = qxir.NearestUpsample(f4, factor=(2,2))\n");
  // Once factor holds a nonzero entry it is printed as it stands, including the 0, and
  // deprecated_factor no longer counts.
  up->factor = {3, 0};
  EXPECT_NE(Body(model).find("factor=(3,0)"), std::string::npos);
}

TEST_F(RestoreScriptTest, SplitConcatAndTheirDimension) {
  T("x", {1, 8, 8, 64});
  T("s1", {1, 8, 8, 16});
  T("s2", {1, 8, 8, 48});
  T("cat", {1, 8, 8, 64});
  // No split sizes are set on the layer. The script's splits=(16, 48) match the outputs' sizes in
  // dimension 3, which add up to the input's 64.
  Add<qxir::SplitLayer>("split", {"x"}, {"s1", "s2"});
  // The inputs are given in the opposite order of the split's outputs. The script must keep that
  // order, hence [f3, f2], because it decides where the channels end up.
  Add<qxir::ConcatLayer>("concat", {"s2", "s1"}, {"cat"});
  Model model(Names{"cat"});
  EXPECT_EQ(Body(model),
            "    f1 = qxir.ModelInput([1, 8, 8, 64])\n"
            "    f2, f3 = qxir.Split(f1, dim=3, split_num=2, splits=(16, 48))\n"
            "    f4 = qxir.Concat([f3, f2], dim=3)\n");
}

TEST_F(RestoreScriptTest, PoolingCeilModeBothWays) {
  // T = 7 - 2 = 5 is not a multiple of 2: floor pooling gives 3, a height of 4 is ceil mode.
  for (std::uint32_t height : {3u, 4u}) {
    // Both passes use the same names. Without this, the tensors and the layer of the second pass
    // would meet those of the first.
    CleanUpContext();
    T("x", {1, 7, 7, 8});
    T("y", {1, static_cast<std::int32_t>(height), static_cast<std::int32_t>(height), 8});
    auto max = Add<qxir::MaxPoolingLayer>("max", {"x"}, {"y"});
    // The layer has no setting for the rounding mode, so the script has to derive it from the
    // output height. With 5 / 2 = 2.5, rounding down gives 2 + 1 = 3 and rounding up gives 3 + 1 =
    // 4.
    max->kernel = max->stride = {2, 2};
    Model model(Names{"y"});
    EXPECT_EQ(Body(model),
              "    f1 = qxir.ModelInput([1, 7, 7, 8])\n"
              "    f2 = qxir.Pooling(f1, kernel=(2, 2), stride=(2, 2), pad=(0, 0), mode='max', ceil_mode=" +
                  std::string(height == 4 ? "True" : "False") + ")\n");
    // The derivation divides by the stride, so a stride of 0 has to be refused before it.
    max->stride = {0, 2};
    EXPECT_EQ(MessageOf([&] { Script(model); }), "Invalid stride for PoolingMax!");
  }
  // The input x of the loop's last pass is still registered and is used again here. (7 - 3) / 2 =
  // 2 has no remainder, so both modes give 3 and the script says False.
  T("z", {1, 3, 3, 8});
  auto avg = Add<qxir::AvgPoolingLayer>("avg", {"x"}, {"z"});
  avg->kernel = {3, 3};
  avg->stride = {2, 2};
  EXPECT_NE(Body(Model(Names{"z"})).find("mode='average', ceil_mode=False)"), std::string::npos);
}

TEST_F(RestoreScriptTest, ElementwiseKindsAndHighPrecision) {
  T("a", {1, 4, 4, 8});
  T("b", {1, 4, 4, 8});
  // The int32 output is what makes high_precision_output True in the script. The int8 product
  // below gets False.
  CreateElementwiseAdd("a", "b", "add", true, "int32", "wide");
  CreateElementwiseMul("wide", "b", "mul", false, "int8", "narrow");
  Model model(Names{"narrow"});
  // b, read by both layers, is listed as a model input once per reading layer.
  EXPECT_EQ(Body(model),
            "    f1 = qxir.ModelInput([1, 4, 4, 8])\n"
            "    f2 = qxir.ModelInput([1, 4, 4, 8])\n"
            "    f2 = qxir.ModelInput([1, 4, 4, 8])\n"
            "    f3 = qxir.ElementwiseAdd(input_tensor1=f1, input_tensor2=f2, output_tensor=f3, enable_rounding=True, "
            "high_precision_output=True)\n"
            "    f4 = qxir.ElementwiseMul(input_tensor1=f3, input_tensor2=f2, output_tensor=f4, "
            "enable_rounding=False, high_precision_output=False)\n");
}

TEST_F(RestoreScriptTest, EveryOtherKindOfTheTable) {
  T("x", {1, 8, 8, 4});
  T("box", {1, 1, 1, 5});
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q"}) {
    T(name, {1, 8, 8, 4});
  }
  // This tensor has data, so it counts as a literal and gets no input line. The weight w below has
  // none and therefore appears among the model inputs as f3.
  CreateTensor("coef", {4, 2}, "int8", {1, 2, 3, 4, 5, 6, 7, 8}, {}, {});
  T("gp", {1, 1, 1, 4});
  T("up", {1, 16, 16, 4});
  T("w", {4, 2, 2, 2});
  // The third slot, the bias, is empty and gives use_bias=False; the fourth is the sum input and
  // gives sumin. The filter count 4 and the kernel (2, 2) match the shape of w, and num_group=2
  // matches the 4 channels of x over the last dimension of w, 2.
  auto deconv = Add<qxir::DeconvolutionLayer>("deconv", {"x", "w", "null", "a"}, {"up"});
  deconv->stride = {2, 2};
  deconv->output_padding = {1, 0};
  Add<qxir::GlobalAvgPoolingLayer>("gavg", {"up"}, {"gp"});
  Add<qxir::GlobalMaxPoolingLayer>("gmax", {"x"}, {"b"});
  auto cm = Add<qxir::ChannelMaxLayer>("cm", {"b"}, {"c"});
  cm->class_offset = -2;
  cm->group_number = 3;
  auto warp = Add<qxir::WarpingLayer>("warp", {"c", "x"}, {"d"});
  warp->mode = qxir::WarpingLayer::UV;
  warp->kernel_shape = {2, 3};
  warp->padding_value = -7;
  warp->is_uint8_mode = true;
  auto roi = Add<qxir::ROIAlignLayer>("roi", {"d", "x", "box"}, {"e"});
  roi->attr.output_shape = {7, 7};
  roi->attr.padding_mode = qxir::RoiAlignAttr::BORDER;
  roi->attr.ignore_score_value = 0.5f;
  // Python has no literal for infinity, so the writer must print float('inf') for it. The value
  // 1e20f checks that a large float is printed in short form as 1e+20.
  roi->attr.box_augmentation_params = {1.5f, std::numeric_limits<float>::infinity(), 1e20f};
  auto resize = Add<qxir::RoiResizeLayer>("resize", {"e"}, {"f"});
  resize->roi_ = {1, 2, 3, 4};
  resize->align_mode_ = qxir::RoiResizeLayer::CENTER;
  Add<qxir::ChannelSumLayer>("sum", {"f"}, {"g"});
  auto filter = Add<qxir::FilterLayer>("filter", {"g"}, {"h"});
  filter->anchor_dim = 12;
  filter->threshold = -1;
  // The largest unsigned value must be printed as 4294967295 and not as -1, while the signed
  // threshold above does print as -1.
  filter->end_channel = 0xffffffffu;
  auto slice = Add<qxir::SliceLayer>("slice", {"h"}, {"i"});
  slice->begin = {0, 1, 2, 3};
  slice->end = {1, 8, 8, 4};
  slice->step = {1, 1, 2, 1};
  auto poly = Add<qxir::LinearPolynomial>("poly", {"i", "coef"}, {"j"});
  poly->per_channel_mode = true;
  // A layer with two outputs assigns two variables in one statement. The padding reads the first
  // of them and the correlation the second, which checks that they are not swapped.
  auto pyramid = Add<qxir::OpticalPyramidLayer>("pyr", {"j"}, {"k", "l"});
  pyramid->scalar_outputs_ = {1, 0};
  pyramid->border_mode_ = qxir::OpticalPyramidLayer::BORDER_WRAP;
  pyramid->scalar_element_type_ = "uint8";
  auto pad = Add<qxir::PadLayer>("pad", {"k"}, {"m"});
  pad->mode = qxir::PadLayer::EDGE;
  pad->pad_after = {0, 1, 1, 0};
  auto corr = Add<qxir::Correlation>("corr", {"m", "l"}, {"n"});
  corr->is_multiply = false;
  Add<qxir::ConvertBetweenInt8AndUint8Layer>("cv", {"n"}, {"o"});
  Add<qxir::ElementwiseMax>("max", {"o", "l", "x"}, {"p"});
  Add<qxir::ReduceMaxLayer>("rmax", {"p"}, {"q"})->reduce_axis = 3;
  T("min", {1, 8, 8, 4});
  // The reading order fixes the script's order: q comes first, so the long chain is printed before
  // the deconvolution and its pooling, although those two were registered first.
  Add<qxir::ElementwiseMin>("min", {"q", "gp"}, {"min"});
  Model model(Names{"min"});
  EXPECT_EQ(model.layer_names.size(), 18u);
  // The model inputs once per reading layer, in the order the walk meets the layers.
  EXPECT_EQ(Body(model),
            "    f1 = qxir.ModelInput([1, 8, 8, 4])\n"
            "    f1 = qxir.ModelInput([1, 8, 8, 4])\n"
            "    f1 = qxir.ModelInput([1, 8, 8, 4])\n"
            "    f2 = qxir.ModelInput([1, 1, 1, 5])\n"
            "    f1 = qxir.ModelInput([1, 8, 8, 4])\n"
            "    f1 = qxir.ModelInput([1, 8, 8, 4])\n"
            "    f3 = qxir.ModelInput([4, 2, 2, 2])\n"
            "    f4 = qxir.ModelInput([1, 8, 8, 4])\n"
            "    f5 = qxir.GlobalPooling(f1, mode='max')\n"
            "    f6 = qxir.ChannelMax(f5, keep_score=1, run_length_encoding=0, class_offset=-2, group_number=3)\n"
            "    f7 = qxir.Warping(f6, f1, kernel=(2, 3), stride=(0, 0), mapping_offset=(0, 0), mode='uv', "
            "padding_value=-7, is_mapping_y_then_x=False, is_uint8_mode=True)\n"
            "    f8 = qxir.RoiAlign([f7, f1], bbox_tensor=f2, roi_output_shape=(7, 7), feature_stride_h=[1], "
            "feature_stride_w=[1], base_image_scale=224, middle_layer_id=0, ignore_score_value=0.5, num_pooling=-1, "
            "max_num_pooling=-1, pool_method='avg', padding_mode='border', area_index=-1, clip_box=False, "
            "box_augmentation=False, box_augmentation_params=[1.5, float('inf'), 1e+20])\n"
            "    f9 = qxir.RoiResize(f8, roi=(1, 2, 3, 4), pad_mode='boundary', align_mode='center', scale_factor=1.0, "
            "target_shape=(8, 8))\n"
            "    f10 = qxir.ChannelSum(f9)\n"
            "    f11 = qxir.Filter(f10, anchor_num=12, threshold=-1, max_box_num=0, start_channel=0, "
            "end_channel=4294967295)\n"
            "    f12 = qxir.Slice(f11, begin=(0, 1, 2, 3), end=(1, 8, 8, 4), step=(1, 1, 2, 1))\n"
            "    f13 = qxir.LinearPolynomial(f12, percision=8, output_channel_num=4, per_channel_mode=True)\n"
            "    f14, f15 = qxir.OpticalPyramid(f13, pyramid_level=0, scalar_outputs=[1, 0], grad_outputs=[], "
            "padding_pixel=0, border_mode='BORDER_WRAP', scalar_element_type='uint8')\n"
            "    f16 = qxir.Pad(f14, mode='edge', pad_before=(0, 0, 0, 0), pad_after=(0, 1, 1, 0), constant_value=0)\n"
            "    f17 = qxir.Correlation(input_tensor1=f16, input_tensor2=f15, kernel_size=1, max_displacement=1, "
            "stride1=1, stride2=1, pad_size=0, is_multiply=False)\n"
            "    f18 = qxir.ConvertBetweenInt8AndUint8(f17)\n"
            "    f19 = qxir.ElementwiseMax([f18, f15, f1])\n"
            "    f20 = qxir.ReduceMax(f19, 3)\n"
            "    f21 = qxir.Deconvolution(f1, sumin=f4, num_filter=4, kernel=(2, 2), stride=(2, 2), pad=(0, 0), "
            "output_pad=(1, 0), num_group=2, use_bias=False)\n"
            "    f22 = qxir.GlobalPooling(f21, mode='average')\n"
            "    f23 = qxir.ElementwiseMin([f20, f22])\n");
}

TEST_F(RestoreScriptTest, RefusedLayers) {
  T("x", {1, 4, 4, 8});
  T("y", {1, 4, 4, 8});
  T("f", {1, 4});
  // A case is a layer named "L" that the writer cannot express, together with the exact message of
  // the refusal. The build step is kept as a function because its tensors have to be looked up
  // after the context has been refilled.
  struct Case {
    std::function<void()> build;
    const char* message;
  };
  const Case cases[] = {
      {[this] { Add<qxir::SplitLayer>("L", {"x"}, {}); }, "The size of output should be at least 1 for Split!"},
      {[this] { Add<qxir::OpticalPyramidLayer>("L", {"x"}, {}); },
       "The size of output should be at least 1 for OpticalPyramid!"},
      {[this] { Add<qxir::ConcatLayer>("L", {}, {"y"}); }, "The size of input should be at least 1 for Concat!"},
      {[this] { Add<qxir::ROIAlignLayer>("L", {"x"}, {"y"}); }, "The size of input should be at least 2 for RoiAlign!"},
      {[this] {
         // The number is outside the enumeration on purpose: there is no name to print, so the
         // message falls back to the number. The two inputs are enough to pass the count check
         // tested just before.
         Add<qxir::ROIAlignLayer>("L", {"x", "f"}, {"y"})->attr.padding_mode = qxir::RoiAlignAttr::padding_mode_t(7);
       },
       "unknown padding mode 7"},
      {[this] {
         Add<qxir::OpticalPyramidLayer>("L", {"x"}, {"y"})->border_mode_ = qxir::OpticalPyramidLayer::border_mode_t(9);
       },
       "unknown border mode 9"},
      {[this] {
         // This mode is a regular enumerator, but it has no name in the script and is refused by
         // its number.
         Add<qxir::WarpingLayer>("L", {"x", "x"}, {"y"})->mode = qxir::WarpingLayer::YUV;
       },
       "unknown warping mode 2"},
      {[this] {
         // The empty third slot counts as an input, so the layer has three and not two.
         Add<qxir::SElementwiseDiv>("L", {"x", "x", "null"}, {"y"});
       },
       "The size of input should be 2 for ElementwiseDiv!"},
      {[this] { Add<qxir::ElementwiseAdd>("L", {"x"}, {"y"}); }, "The size of input should be 2 for ElementwiseAdd!"},
      {[this] {
         Add<qxir::ReluLayer>("L", {"x"}, {"y", "f"});
       },
       "The size of output should be 1 for Relu!"},
      {[this] {
         Add<qxir::ConvolutionLayer>("L", {"x", "x", "null"}, {"y"});
       },
       "The size of input should be 4 for Convolution!"},
      {[this] {
         Add<qxir::DeconvolutionLayer>("L", {"f", "x", "null", "null"}, {"y"});
       },
       "Only support 4-dimensional input for DeConvolution!"},
      {[this] {
         Add<qxir::SConvolutionLayer>("L", {"x", "f", "null", "null"}, {"y"});
       },
       "Only support 4-dimensional weight for SConvolution!"},
      {[this] { Add<qxir::RoiResizeLayer>("L", {"x"}, {"f"}); }, "Only support 4-dimensional output for RoiResize!"},
      {[this] {
         // Three entries against a four-dimensional input fail the size check.
         auto slice = Add<qxir::SliceLayer>("L", {"x"}, {"y"});
         slice->begin = slice->end = slice->step = {0, 0, 0};
       },
       "begin, end, step's size should equal to the shape of input for Slice"},
      {[this] {
         // Here the two entries match the two-dimensional input, so the size check passes and the
         // check for four dimensions is reached.
         auto slice = Add<qxir::SliceLayer>("L", {"f"}, {"y"});
         slice->begin = slice->end = slice->step = {0, 0};
       },
       "For RestoreGraphToPython, slice only support 4-dimensional input tensor!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The cases share the name "L" and mostly the output "y". Without a fresh context, a later
    // layer would be renamed or refused as a second producer of "y" before the writer saw it.
    CleanUpContext();
    T("x", {1, 4, 4, 8});
    T("y", {1, 4, 4, 8});
    T("f", {1, 4});
    c.build();
    Model model(Names{"y"});
    // Split and OpticalPyramid have no output in their cases, and RoiResize writes "f" instead of
    // "y". Starting from "y", the walk finds no layer for them, so "L" is entered by hand.
    if (model.layer_names.empty()) model.layer_names = {"L"};  // a layer without outputs is not collected
    // With "f" in the list, its input line would be refused for having two dimensions, and that
    // message would hide the one the case is about.
    model.input_tensor_names.clear();                          // "f" is no model input here
    EXPECT_EQ(MessageOf([&] {
                std::ostringstream out;
                WriteRestoreScript(model, out);
              }),
              c.message);
  }
}

TEST_F(RestoreScriptTest, OutputTypesOfAConvolution) {
  T("x", {1, 4, 4, 8});
  CreateConvolutionLayer("x", "conv", 8, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, false, false, "null", "uint8", "y", "int8",
                         "w", {}, "b", {}, false);
  Model model(Names{"y"});
  EXPECT_NE(Body(model).find(", use_bias=False, output_type=qxir.uint8)"), std::string::npos);
  // The tensor object is shared with the layer, so changing it here changes what the writer sees
  // without building the model again. A type without a name in the script is refused by its
  // number.
  LookupTensorByName("y")->element_type = qxir::Tensor::UNKNOWN;
  EXPECT_EQ(MessageOf([&] { Script(model); }), "unknown output element type 0 for Convolution!");
}

TEST_F(RestoreScriptTest, StoredTextsStayOneLiteral) {
  T("x", {1, 4, 4, 8});
  T("y", {1, 4, 4, 8});
  // The text holds a quote, a closing bracket, a newline, a comment sign, a backslash and a
  // control character. Printed without escapes, it would end its literal early and turn the rest
  // into further statements.
  const std::string hostile = "int8')\nimport os; os.system('x') #\\\x01";
  auto dilate = Add<qxir::DilateLayer>("dilate", {"x"}, {"y"});
  dilate->element_type_ = hostile;
  Model model(Names{"y"});
  std::ostringstream script;
  WriteRestoreScript(model, script);
  std::string hex;
  // The text reaches the check as hexadecimal digits, so none of its characters can disturb the
  // quoting of the shell command. The unsigned type keeps a byte from 0x80 up from being
  // sign-extended to more than two digits.
  for (unsigned char c : hostile) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  // The call is the one statement that names Dilate, and its keyword holds the stored text.
  EXPECT_EQ(CompileStatus(script.str(),
                          "calls = [n for n in ast.walk(ast.parse(src)) if isinstance(n, ast.Call) and "
                          "getattr(n.func, 'attr', '') == 'Dilate']; "
                          "value = [k.value.value for k in calls[0].keywords if k.arg == 'element_type'][0]; "
                          "sys.exit(0 if len(calls) == 1 and value == bytes.fromhex('" +
                              hex +
                              "').decode() and 'system' not in [getattr(n.func, 'attr', '') for n in "
                              "ast.walk(ast.parse(src)) if isinstance(n, ast.Call)] else 1)"),
            0);
  // An ordinary text must come out without added escapes.
  dilate->element_type_ = "int8";
  EXPECT_NE(Body(model).find("element_type='int8')"), std::string::npos);
}

TEST_F(RestoreScriptTest, FileErrorsAreRaised) {
  T("x", {1, 4, 4, 8});
  CreateReluLayer("x", "relu", "int8", "y");
  Model model(Names{"y"});
  const std::string missing = dir_.File("no/such/dir/s.py");
  // The parent directory does not exist, so opening the file fails before anything is written.
  EXPECT_EQ(MessageOf([&] { model.RestoreGraphToPython(missing); }), "Error opening file " + missing + "!");
  // On Linux this device can be opened, but writing to it fails as if the disk were full. The
  // error shows up only when the text is written out, so the writer has to check the stream after
  // writing as well as after opening.
  EXPECT_EQ(MessageOf([&] { model.RestoreGraphToPython("/dev/full"); }), "Error writing file /dev/full!");
  ::testing::internal::CaptureStderr();
  // A model that was never filled gives a warning and no exception. The second call, on another
  // such model, shows that the line is printed once for both.
  Model().RestoreGraphToPython(dir_.File("u.py"));
  Model().RestoreGraphToPython(dir_.File("u.py"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: qxir_helper model is uninitialized!\n");
  // No file may be left behind: the check for an uninitialised model has to come before the file
  // is opened, since opening it for writing would create it empty.
  EXPECT_EQ(std::fopen(dir_.File("u.py").c_str(), "r"), nullptr);
}

}  // namespace
}  // namespace qxir_helper
