// The Python module _qxir_base: the wrapper of the native API in namespace qxir_helper.
%module qxir_base

%{
#include "common/report.h"
#include "python/qxir_helper.h"
%}

%include <exception.i>
%include <stdint.i>
%include <std_string.i>
%include <std_vector.i>
%include <std_array.i>

// A raised error reaches Python as an exception: a bad index as IndexError, every other error
// (a user error with its "ERROR: " line among them) as RuntimeError carrying the report's text.
// Nothing ends the interpreter.
%exception {
  try {
    $action
  } catch (const std::out_of_range& e) {
    SWIG_exception(SWIG_IndexError, e.what());
  } catch (const std::exception& e) {
    SWIG_exception(SWIG_RuntimeError, e.what());
  }
}

// Members are read and written by value, so Python lists can be assigned to them.
%naturalvar;

%template(Int32Vector) std::vector<int32_t>;
%template(UInt32Vector) std::vector<uint32_t>;
%template(FloatVector) std::vector<float>;
%template(StringVector) std::vector<std::string>;

// SetSQuantiScope: no argument sets the scope, one Python bool sets it to that value.
%{
static PyObject* QxirBaseSetSQuantiScope(PyObject*, PyObject* args) {
  const Py_ssize_t count = PyTuple_Check(args) ? PyTuple_Size(args) : 0;
  if (count == 0) {
    qxir_helper::SetSQuantiScope(true);
    Py_RETURN_NONE;
  }
  if (count == 1) {
    PyObject* value = PyTuple_GetItem(args, 0);
    if (!PyBool_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "in method 'SetSQuantiScope', argument 1 of type 'bool'");
      return nullptr;
    }
    qxir_helper::SetSQuantiScope(value == Py_True);
    Py_RETURN_NONE;
  }
  PyErr_SetString(PyExc_TypeError,
                  "Wrong number or type of arguments for overloaded function 'SetSQuantiScope'.\n"
                  "  Possible C/C++ prototypes are:\n"
                  "    qxir_helper::SetSQuantiScope(bool)\n"
                  "    qxir_helper::SetSQuantiScope()\n");
  return nullptr;
}
%}
%native(SetSQuantiScope) PyObject* QxirBaseSetSQuantiScope(PyObject*, PyObject*);

// A method called on None through its module function would run on no object: refused.
%typemap(check) qxir_helper::Model* self {
  if (!$1) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
}

// One wrapper with an optional argument: a reset that is not a bool is named by its position.
%feature("compactdefaultargs") qxir_helper::Model::SerializeToFile;

// Every function, class and method has a docstring with its arguments and an example.
%include "qxir_base_docs.i"

// SWIG starts each docstring of its method tables (the module's functions, and the proxy classes'
// methods) with a line break; without it, the signature line that opens a docstring is the
// function's signature for help() and inspect.signature(). The hand-written SetSQuantiScope gets its
// docstring here.
%{
static const char kSetSQuantiScopeDoc[] =
    "SetSQuantiScope(on=True, /)\n--\n\n"
    "Sets the module-wide squanti scope flag (False when the module loads) that the scaled layer\n"
    "constructors and InitParam read.\n\n"
    "Arguments (positional):\n"
    "  on (bool): the new value; True when omitted\n"
    "Returns:\n"
    "  None\n\n"
    "Example:\n"
    "  >>> qxir_base.SetSQuantiScope(True)\n";
%}
%init %{
  // A user error of the module's code (a refused argument, a model it cannot take) is raised to
  // the caller instead of ending the interpreter. The module holds its own copy of the reporting
  // function, so the handler serves the module's calls alone.
  qxdk::SetUserErrorHandler(&qxdk::ThrowUserError);
  for (PyMethodDef* table : {SwigMethods, SwigMethods_proxydocs}) {
    for (PyMethodDef* method = table; method->ml_name; ++method) {
      if (method->ml_doc && method->ml_doc[0] == '\n') ++method->ml_doc;
      if (std::string(method->ml_name) == "SetSQuantiScope") method->ml_doc = kSetSQuantiScopeDoc;
    }
  }
%}

namespace qxir_helper {

enum class round_mode_t { UNSET = 0, FLOOR = 1, ROUND = 2, CEIL = 3 };

struct Tensor {
  Tensor(std::string const& name);
  void sync_to_qxir();
  std::vector<int32_t> data;
  std::vector<float> float_data;
  std::vector<int32_t> shift;
  std::vector<int32_t> shape;
  std::vector<float> scale;
  std::string dtype;
  std::string name;
  bool is_literal;
};

struct Layer {
  Layer(std::string const& name);
  void sync_to_qxir();
  std::string name;
  std::string type;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

class Model {
 public:
  Model();
  Model(std::vector<std::string> const& outputs);
  void SerializeToFile(std::string const& path, bool reset = true);
  void DeserializeFromFile(std::string const& path);
  void InitParam(std::string const& march, std::string const& mode);
  void RestoreGraphToPython(std::string const& path);
  void SparsifyConv();
  static qxir_helper::Tensor Tensor(std::string const& name);
  static qxir_helper::Layer Layer(std::string const& name);
  std::vector<std::string> layer_names;
  std::vector<std::string> input_tensor_names;
  std::vector<std::string> output_tensor_names;
  std::vector<std::string> literal_tensor_names;
  std::vector<std::string> intermediate_tensor_names;
};

void CleanUpContext();

std::string CreateTensor(std::string const& name, std::vector<int32_t> const& shape, std::string const& dtype,
                         std::vector<int32_t> const& data, std::vector<int32_t> const& shift,
                         std::vector<float> const& scale);
std::string CreateTensorf(std::string const& name, std::vector<int32_t> const& shape, std::string const& dtype,
                          std::vector<float> const& data, std::vector<int32_t> const& shift,
                          std::vector<float> const& scale);
void SetTensorShape(std::string const& name, std::vector<int32_t> const& shape);
void SetTensorDtype(std::string const& name, std::string const& dtype);
void SetTensorData(std::string const& name, std::vector<int32_t> const& data);
void SetTensorDataf(std::string const& name, std::vector<float> const& data);
void SetTensorShift(std::string const& name, std::vector<int> const& shift);
void SetTensorScale(std::string const& name, std::vector<float> const& scale);

std::string CreateConvolutionLayer(std::string const& input, std::string const& layer_name, int num_filter,
                                   std::vector<int32_t> const& kernel, std::vector<int32_t> const& stride,
                                   std::vector<int32_t> const& padding, std::vector<int32_t> const& dilation,
                                   int num_group, bool use_bias, bool fuse_relu, std::string const& sumin,
                                   std::string const& output_type, std::string const& output,
                                   std::string const& weight_type, std::string const& weight,
                                   std::vector<int> const& weight_data, std::string const& bias,
                                   std::vector<int> const& bias_data, bool enable_rounding);
std::string CreateDeconvolutionLayer(std::string const& input, std::string const& layer_name, int num_filter,
                                     std::vector<int32_t> const& kernel, std::vector<int32_t> const& stride,
                                     std::vector<int32_t> const& padding, std::vector<int32_t> const& output_padding,
                                     int num_group, bool use_bias, bool fuse_relu, std::string const& sumin,
                                     std::string const& output_type, std::string const& output,
                                     std::string const& weight_type, std::string const& weight,
                                     std::vector<int> const& weight_data, std::string const& bias,
                                     std::vector<int> const& bias_data, bool enable_rounding);
std::string CreateConv3dLayer(std::string const& input, std::string const& layer_name,
                              std::vector<uint32_t> const& kernel, std::vector<uint32_t> const& stride,
                              std::vector<int32_t> const& padding, std::vector<uint32_t> const& dilation,
                              int num_filter, int num_group, bool use_bias, bool fuse_relu, std::string const& sumin,
                              std::string const& weight, std::vector<int> const& weight_data,
                              std::string const& bias, std::vector<int> const& bias_data, std::string const& output,
                              std::string const& output_type, bool enable_rounding,
                              std::vector<int32_t> const& bias_left_shift, std::vector<int32_t> const& output_scale,
                              std::vector<int32_t> const& accu_right_shift, std::vector<int32_t> const& sumin_scale,
                              std::vector<int32_t> const& sumin_left_shift,
                              std::vector<int32_t> const& output_right_shift);

std::string CreateRescale(std::string const& input, std::string const& layer_name,
                          std::vector<int32_t> const& output_scale, std::vector<int32_t> const& output_right_shift,
                          std::string const& output_type, std::string const& output, bool const enable_rounding);
std::string CreateRescale(std::string const& input, std::string const& layer_name,
                          std::vector<int32_t> const& output_scale, std::vector<int32_t> const& output_right_shift,
                          std::string const& output_type, std::string const& output);
std::string CreateMaxPoolingLayer(std::string const& input, std::string const& layer_name,
                                  std::vector<int32_t> const& kernel, std::vector<int32_t> const& stride,
                                  std::vector<int32_t> const& padding, bool ceil_mode, std::string const& output_type,
                                  std::string const& output, bool pad_mode = false, bool heatmap_mode = false);
// The shorter forms call the native function with its own defaults: norm_dims (0, 1, 2).
std::vector<std::string> CreateGatherLayer(std::string const& input, std::string const& layer_name,
                                           std::vector<float> const& voxel_size,
                                           std::vector<float> const& coors_range, uint32_t const& max_points,
                                           uint32_t const& max_voxel, std::string const& features,
                                           std::string const& coordinates,
                                           std::vector<float> const& norm_range = std::vector<float>(),
                                           std::vector<int> const& norm_dims = std::vector<int>(),
                                           bool use_max = true);

std::string CreateElementwiseAdd(std::string const& input1, std::string const& input2, std::string const& layer_name,
                                 bool enable_rounding, std::string const& output_type, std::string const& output);
std::string CreateElementwiseAdd(std::string const& input1, std::string const& input2, std::string const& input3,
                                 std::string const& input4, std::string const& input5, std::string const& layer_name,
                                 bool enable_rounding, std::string const& output_type, std::string const& output);
std::string CreateElementwiseSub(std::string const& input1, std::string const& input2, std::string const& layer_name,
                                 bool enable_rounding, std::string const& output_type, std::string const& output);
std::string CreateElementwiseMul(std::string const& input1, std::string const& input2, std::string const& layer_name,
                                 bool enable_rounding, std::string const& output_type, std::string const& output);
std::string CreateElementwiseDiv(std::string const& input1, std::string const& input2, std::string const& layer_name,
                                 bool enable_rounding, std::string const& output_type, std::string const& output);
std::string CreateElementwiseAbs(std::string const& input, std::string const& layer_name, bool saturated_output,
                                 std::string const& output);
std::string CreateSElementwiseAdd(std::string const& input1, std::string const& input2, std::string const& layer_name,
                                  bool enable_rounding, std::string const& output_type, std::string const& output,
                                  std::vector<int32_t> const& output_scale,
                                  std::vector<int32_t> const& accu_right_shift,
                                  std::vector<int32_t> const& output_right_shift,
                                  std::vector<int32_t> const& input_left_shift, std::vector<int32_t> const& sumin_scale,
                                  std::vector<int32_t> const& sumin_left_shift);
std::string CreateSElementwiseAddQ7a(std::string const& input1, std::string const& input2,
                                     std::string const& layer_name, bool enable_rounding,
                                     std::string const& output_type, std::string const& output,
                                     std::vector<int32_t> const& output_scale,
                                     std::vector<int32_t> const& accu_right_shift,
                                     std::vector<int32_t> const& output_right_shift,
                                     std::vector<int32_t> const& input_scale, std::vector<int32_t> const& sumin_scale,
                                     std::vector<int32_t> const& sumin_left_shift);
std::string CreateSElementwiseMul(std::string const& input1, std::string const& input2, std::string const& layer_name,
                                  bool enable_rounding, std::string const& output_type, std::string const& output,
                                  std::vector<int32_t> const& output_scale,
                                  std::vector<int32_t> const& accu_right_shift,
                                  std::vector<int32_t> const& output_right_shift);
std::string CreateSElementwiseDiv(std::string const& input1, std::string const& input2, std::string const& input3,
                                  std::string const& layer_name, std::string const& output_type,
                                  std::string const& output, bool enable_rounding, bool table_param_is_str,
                                  std::vector<int32_t> const& output_scale,
                                  std::vector<int32_t> const& accu_right_shift,
                                  std::vector<int32_t> const& output_right_shift);

std::string CreateElementwiseArithShift(std::vector<std::string> const& inputs, std::string const& layer_name,
                                        std::string const& output);
std::string CreateElementwiseLogicalShift(std::vector<std::string> const& inputs, std::string const& layer_name,
                                          std::string const& output);
std::string CreateElementwiseLess(std::vector<std::string> const& inputs, std::string const& layer_name,
                                  std::string const& output);
std::string CreateElementwiseGreaterOrEqual(std::vector<std::string> const& inputs, std::string const& layer_name,
                                            std::string const& output);
std::string CreateElementwiseLessOrEqual(std::vector<std::string> const& inputs, std::string const& layer_name,
                                         std::string const& output);
std::string CreateElementwiseGreater(std::vector<std::string> const& inputs, std::string const& layer_name,
                                     std::string const& output);
std::string CreateElementwiseNotEqual(std::vector<std::string> const& inputs, std::string const& layer_name,
                                      std::string const& output);
std::string CreateElementwiseEqual(std::vector<std::string> const& inputs, std::string const& layer_name,
                                   std::string const& output);
std::string CreateElementwiseBitXor(std::vector<std::string> const& inputs, std::string const& layer_name,
                                    std::string const& output);
std::string CreateElementwiseBitOr(std::vector<std::string> const& inputs, std::string const& layer_name,
                                   std::string const& output);
std::string CreateElementwiseBitAnd(std::vector<std::string> const& inputs, std::string const& layer_name,
                                    std::string const& output);
std::string CreateElementwiseMax(std::vector<std::string> const& inputs, std::string const& layer_name,
                                 std::string const& output);
std::string CreateElementwiseMin(std::vector<std::string> const& inputs, std::string const& layer_name,
                                 std::string const& output);

std::string CreateReluLayer(std::string const& input, std::string const& layer_name, std::string const& output_type,
                            std::string const& output);
std::string CreateClampLayer(std::string const& input, std::string const& input2, std::string const& input3,
                             std::string const& layer_name, int32_t min, int32_t max, std::string const& output_type,
                             std::string const& output);
std::string CreateConvertBetweenInt8AndUint8Layer(std::string const& input, std::string const& layer_name,
                                                  std::string const& output_type, std::string const& output);

std::string CreateGlobalAvgPoolingLayer(std::string const& input, std::string const& layer_name,
                                        bool enable_rounding, std::string const& output_type,
                                        std::string const& output,
                                        std::vector<int32_t> const& accu_right_shift = std::vector<int32_t>(),
                                        std::vector<int32_t> const& output_scale = std::vector<int32_t>(),
                                        std::vector<int32_t> const& output_right_shift = std::vector<int32_t>());

std::string CreateCorrelationLayer(std::string const& input1, std::string const& input2, std::string const& layer_name,
                                   int kernel_size, int max_displacement, int stride1, int stride2, int pad_size,
                                   bool is_multiply, std::string const& output_type, std::string const& output);
std::string CreateSCorrelationLayer(std::string const& input1, std::string const& input2,
                                    std::string const& layer_name, int kernel_size, int max_displacement, int stride1,
                                    int stride2, int pad_size, bool is_multiply, std::string const& output_type,
                                    std::string const& output, uint32_t inter_right_shift,
                                    std::vector<int32_t> const& accu_right_shift,
                                    std::vector<int32_t> const& output_scale,
                                    std::vector<int32_t> const& output_right_shift);
std::string CreateDetectionPostProcessLayer(
    std::vector<std::string> const& features, std::string const& layer_name, std::string const& anchor_table,
    std::string const& exp_table, std::string const& image_info, std::vector<int32_t> const& anchor_values,
    std::vector<int32_t> const& exp_values, std::vector<int32_t> const& num_anchors,
    std::vector<int32_t> const& class_num_list, std::vector<int32_t> const& score_shift,
    std::vector<int32_t> const& h_block_sizes, std::vector<int32_t> const& w_block_sizes,
    std::vector<int32_t> const& class_offset_list, std::vector<int32_t> const& anchor_start_addr,
    std::vector<int32_t> const& feature_stride_h, std::vector<int32_t> const& feature_stride_w, bool use_clipping,
    bool image_size_fixed, bool stable_sort, int32_t image_h, int32_t image_w, int32_t exp_table_shift,
    int32_t box_filter_threshold, int32_t initial_seed, int32_t nms_threshold, int32_t nms_margin,
    int32_t nms_output_bbox_num, std::string const& output);
std::vector<std::string> CreateRcnnPostPorcessLayer(
    std::string const& layer_name, std::string const& boxes, std::string const& scores, std::string const& deltas,
    std::string const& image_info, uint32_t original_img_h, uint32_t original_img_w, float nms_threshold,
    uint32_t class_number, uint32_t nms_top_n, float score_threshold, std::vector<float> const& bbox_delta_mean,
    std::vector<float> const& bbox_delta_std, bool image_size_fixed, std::string const& output0,
    std::string const& output1);
std::string CreateFilterLayer(std::vector<std::string> const& inputs, std::string const& layer_name,
                              int32_t anchor_num, int32_t threshold, uint32_t max_box_num, uint32_t start_channel,
                              uint32_t end_channel, std::string const& mode, std::string const& output);
std::vector<std::string> CreateTopKElementsLayer(std::string const& input, std::string const& layer_name, uint32_t k,
                                                 uint32_t dim, bool largest, bool sorted, bool index,
                                                 std::string const& index_type, std::string const& output);
std::string CreateChannelMax(std::string const& input, std::string const& layer_name, bool keep_score,
                             bool keep_index, bool run_length_encoding, int32_t class_offset, int32_t group_number,
                             std::string const& output);

// The lookup-table records. Their fixed-size arrays are sequence classes, the inner ones first.
enum class symmetry_mode_t { NONE = 0, Y_SYMMETRIC = 1, ORIGIN_SYMMETRIC = 2 };

struct SLutAttrRange {
  int32_t k;
  int32_t b;
  int32_t lsh;
  int32_t rsh;
  int32_t min;
  int32_t max;
  int32_t neg_max;
  int32_t neg_min;
  int32_t neg_k;
};

struct Lut2AttrRange {
  int16_t b;
  int16_t k;
  int8_t sum_rsh;
  int8_t add_lsh;
  int16_t max;
};

}  // namespace qxir_helper

%template(Int32Array256) std::array<int32_t, 256>;
%template(Int16Array64) std::array<int16_t, 64>;
%template(Lut2TableValue) std::array<std::array<int16_t, 64>, 6>;
%template(Lut2TableRange) std::array<qxir_helper::Lut2AttrRange, 6>;
%template(LutTableRange) std::array<qxir_helper::SLutAttrRange, 6>;

namespace qxir_helper {

struct SLutAttr {
  std::array<SLutAttrRange, 6> table_zone_ranges;
  int32_t symmetry_k;
  int32_t symmetry_b;
  std::array<int32_t, 256> sparse_table;
  std::array<int32_t, 256> dense_table;
  bool enable_symmetry;
  bool enable_rounding;
};

struct LutFastAttr {
  static const size_t num_table_entries = 64;
  enum class Shift { THREE = 3, SEVEN = 7, ELEVEN = 11, FIFTEEN = 15 };
  int16_t boundary_left;
  int16_t boundary_right;
  int16_t left_ploy_k;
  int32_t left_ploy_b;
  Shift left_ploy_shift;
  int16_t mapping_k;
  int32_t mapping_b;
  Shift mapping_shift;
  std::array<int16_t, 64> params_list;
  int16_t right_ploy_k;
  int32_t right_ploy_b;
  Shift right_ploy_shift;
};

struct Lut2Attr {
  static const size_t num_of_table_zones = 6;
  static const size_t num_table_entries = 64;
  std::array<std::array<int16_t, 64>, 6> tables;
  Lut2AttrRange left_line_range;
  std::array<Lut2AttrRange, 6> table_zone_ranges;
  Lut2AttrRange right_line_range;
  symmetry_mode_t symmetry_mode;
  round_mode_t round_mode;
  bool enable_saturate;
};

std::string CreateSoftmax(std::string const& input, std::string const& layer_name, bool preserve_shape,
                          bool max_value_only, std::vector<int32_t> const& exp_table, int32_t exp_shift,
                          int32_t middle_right_shift, std::string const& output_type, std::string const& output,
                          bool enable_rounding, std::vector<int32_t> const& output_scale,
                          std::vector<int32_t> const& accu_right_shift,
                          std::vector<int32_t> const& output_right_shift);
std::string CreateSoftmaxWithTable(std::string const& input, std::string const& table1, std::string const& table2,
                                   std::string const& layer_name, bool preserve_shape, bool max_value_only,
                                   std::vector<int32_t> const& exp_table, int32_t exp_shift,
                                   int32_t middle_right_shift, std::string const& output_type,
                                   std::string const& output, bool enable_rounding, bool table_param_is_str,
                                   std::vector<int32_t> const& output_scale,
                                   std::vector<int32_t> const& accu_right_shift,
                                   std::vector<int32_t> const& output_right_shift);
std::string CreateSoftmaxQ7Q7A(std::string const& input, std::string const& output, std::string const& layer_name,
                               std::vector<int32_t> const& exp_table, bool max_value_only);
std::string CreateSLutLayer(std::string const& input, std::string const& layer_name, std::string const& output,
                            std::string const& output_type, qxir_helper::SLutAttr const& attr);
std::string CreateLutFast(std::vector<std::string> const& inputs, std::string const& layer_name,
                          std::string const& output, qxir_helper::LutFastAttr const& attr,
                          std::string const& output_type);
std::string CreateLut2(std::vector<std::string> const& inputs, std::string const& layer_name,
                       std::string const& output, qxir_helper::Lut2Attr const& attr, std::string const& output_type);
std::string CreateStepwiseFitLayer(std::string const& input, std::string const& layer_name,
                                   std::vector<int32_t> const& boundary_table,
                                   std::vector<int32_t> const& output_table, std::string const& output_type,
                                   std::string const& output);

std::string CreateReduceMaxLayer(std::string const& input, std::string const& layer_name, int axis,
                                 bool return_index, std::string const& output);
std::string CreateReduceMinLayer(std::string const& input, std::string const& layer_name, int axis,
                                 bool return_index, std::string const& output);
std::string CreateLayerNorm(std::string const& input, std::string const& input2, std::string const& layer_name,
                            std::vector<int32_t> gamma, std::vector<int32_t> beta, std::vector<int32_t> gamma_shift,
                            std::vector<int32_t> beta_shift, std::string const& output_type, bool enable_rounding,
                            bool table_param_is_str, std::vector<int32_t> const& output_scale,
                            std::vector<int32_t> const& accu_right_shift,
                            std::vector<int32_t> const& output_right_shift, std::string const& output);
std::string CreateMeanLayer(std::string const& input, std::string const& layer_name, int dim,
                            std::string const& output_type, std::string const& output);
std::string CreateSMeanLayer(std::string const& input, std::string const& layer_name, int dim,
                             std::string const& output_type, std::string const& output,
                             std::vector<int32_t> const& accu_right_shift, std::vector<int32_t> const& output_scale,
                             std::vector<int32_t> const& output_right_shift);

std::string CreateGemmLayer(std::vector<std::string> const& inputs, std::string const& layer_name, int32_t alpha,
                            int32_t beta, bool is_transa, bool is_transb, bool first_is_literal,
                            bool second_is_literal, std::vector<uint32_t> const& output_shape,
                            std::string const& output_type, std::string const& output);
std::string CreateSGemmLayer(std::vector<std::string> const& inputs, std::string const& layer_name, int32_t alpha,
                             int32_t beta, bool is_transa, bool is_transb, bool first_is_literal,
                             bool second_is_literal, std::vector<uint32_t> const& output_shape,
                             std::string const& output_type, std::vector<int32_t> const& output_scale,
                             std::vector<int32_t> const& accu_right_shift,
                             std::vector<int32_t> const& output_right_shift, bool enable_rounding,
                             std::string const& output);
std::string CreateChannelShuffle(std::string const& input, std::string const& layer_name,
                                 std::vector<int32_t> const& shuffle_index, std::string const& output);

std::string CreateOnnxGatherLayer(std::string const& data, std::string const& layer_name, std::string const& indices,
                                  std::vector<uint32_t> const& indices_shape, std::vector<int> const& indices_values,
                                  uint32_t axis, std::string const& output);
std::string CreateOnnxGatherLayer(std::string const& data, std::string const& indices, std::string const& layer_name,
                                  uint32_t axis, std::string const& output);
std::string CreateGatherElementsLayer(std::string const& data, std::string const& indices,
                                      std::string const& layer_name, uint32_t axis, std::string const& output);
std::string CreateScatterLayer(std::string const& features, std::string const& input2,
                               std::vector<uint32_t> const& output_shape, std::string const& layer_name,
                               std::string const& output);


std::string CreateReshapeLayer(std::string const& input, std::string const& layer_name, std::string const& mode,
                               std::vector<int32_t> const& output_shape, std::string const& unused,
                               std::string const& output, std::vector<int32_t> const& upscale_factor);
std::string CreateSliceLayer(std::string const& input, std::string const& layer_name, std::vector<int32_t> begin,
                             std::vector<int32_t> end, std::vector<int32_t> step, std::string const& output_type,
                             std::string const& output);
std::string CreateBatchToSpaceLayer(std::string const& input, std::string const& layer_name,
                                    std::vector<uint32_t> factor, std::string const& output_type,
                                    std::string const& output);
std::string CreateSpaceToBatchLayer(std::string const& input, std::string const& layer_name,
                                    std::vector<uint32_t> factor, std::string const& output_type,
                                    std::string const& output);
std::string CreateCropLayer(std::string const& input, std::string const& layer_name, std::vector<uint32_t> rect,
                            std::string const& output);
std::string CreateTransposeLayer(std::string const& input, std::string const& layer_name, std::vector<uint32_t> perm,
                                 std::string const& output);
std::string CreateTileLayer(std::string const& input, std::string const& layer_name, int dim, uint32_t count,
                            std::string const& output);
std::string CreateRollLayer(std::string const& input, std::vector<int32_t> const& shifts,
                            std::vector<uint32_t> const& dims, std::string const& layer_name,
                            std::string const& output);

std::string CreateRoiResizeLayer(std::string const& input, std::string const& layer_name,
                                 std::vector<int32_t> const& roi, std::vector<int32_t> const& target_shape,
                                 std::vector<float> const& scale_factor, std::vector<uint32_t> const& precision,
                                 std::string const& interpolation_mode, std::string const& pad_mode,
                                 std::string const& align_mode, bool interpolate_twice,
                                 std::string const& output_type, std::string const& output);
std::vector<std::string> CreateOpticalPyramidLayer(std::string const& input, std::string const& layer_name,
                                                   int pyramid_level, std::vector<int32_t> const& scalar_outputs,
                                                   std::vector<int32_t> const& grad_outputs, int padding_pixel,
                                                   std::string const& border_mode, std::string const& scalar_type,
                                                   std::string const& gradient_type, std::string const& input_mode);
std::string CreatePadLayer(std::string const& input, std::string const& layer_name, std::string const& mode,
                           int constant_value, std::vector<uint32_t> pad_before, std::vector<uint32_t> pad_after,
                           std::string const& unused, std::string const& output);
std::string CreateWarpingLayer(std::vector<std::string> const& inputs, std::string const& layer_name,
                               std::vector<int32_t> const& stride, std::vector<int32_t> const& mapping_offset,
                               std::vector<int32_t> const& kernel, std::string const& mode, bool is_mapping_y_then_x,
                               bool is_input_uint8, bool is_output_uint8, int32_t padding_value,
                               int32_t padding_value_uv, bool enable_rounding, std::string const& interpolation_mode,
                               std::string const& pad_mode, std::string const& output);
std::string CreateNearestUpsampleLayer(std::string const& input, std::string const& layer_name,
                                       std::vector<uint32_t> const& factor, std::string const& output_type,
                                       std::string const& output);
std::string CreateDilateLayer(std::string const& input, std::string const& layer_name,
                              std::vector<int32_t> const& kernel, std::string const& element_type,
                              std::string const& output_type, std::string const& output);

std::string CreateScaleReluLayer(std::string const& input, std::string const& layer_name,
                                 std::vector<int32_t> const& scales, std::vector<int32_t> const& shifts,
                                 std::string const& output_type, std::string const& output);
std::string CreateLeakyReluLayer(std::string const& input, std::string const& layer_name,
                                 std::vector<float> const& negative_slopes, std::string const& output_type,
                                 std::string const& output);
std::string CreatePReluLayer(std::string const& input, std::string const& layer_name, std::string const& output_type,
                             std::string const& output, std::string const& weight,
                             std::vector<int32_t> const& positive_scale,
                             std::vector<int32_t> const& positive_right_shift,
                             std::vector<int32_t> const& accu_right_shift, std::vector<int32_t> const& negative_scale,
                             std::vector<int32_t> const& negative_right_shift);
std::string CreateAvgPoolingLayer(std::string const& input, std::string const& layer_name,
                                  std::vector<int32_t> const& kernel, std::vector<int32_t> const& stride,
                                  std::vector<int32_t> const& padding, bool ceil_mode, bool unused,
                                  std::string const& output_type, std::string const& output);
std::string CreateSAvgPoolingLayer(std::string const& input, std::string const& layer_name,
                                   std::vector<int32_t> const& kernel, std::vector<int32_t> const& stride,
                                   std::vector<int32_t> const& padding, bool ceil_mode, bool unused,
                                   std::string const& output_type, std::string const& output,
                                   std::vector<int32_t> const& accu_right_shift,
                                   std::vector<int32_t> const& output_scale,
                                   std::vector<int32_t> const& output_right_shift);
std::string CreateGlobalMaxPoolingLayer(std::string const& input, std::string const& layer_name,
                                        std::string const& output_type, std::string const& output);
std::string CreateSSumLayer(std::string const& input, std::string const& layer_name, std::string const& output_type,
                            std::string const& output, int32_t dim, std::vector<int32_t> const& accu_right_shift,
                            std::vector<int32_t> const& output_scale, std::vector<int32_t> const& output_right_shift);
std::string CreateChannelSumLayer(std::string const& input, std::string const& layer_name,
                                  std::string const& output_type, std::string const& output);
std::string CreateLinearPolynomialLayer(std::string const& input, std::string const& layer_name, uint32_t precision,
                                        int output_channels, bool per_channel_mode);
std::string CreateRleLayer(std::string const& input, std::string const& layer_name, std::string const& output_type,
                           std::string const& output);
std::string CreateSConvolutionLayer(std::string const& input, std::string const& layer_name, int num_filter,
                                    std::vector<int32_t> const& kernel, std::vector<int32_t> const& stride,
                                    std::vector<int32_t> const& padding, std::vector<int32_t> const& dilation,
                                    int num_group, bool use_bias, bool fuse_relu, std::string const& sumin,
                                    std::string const& output_type, std::string const& output,
                                    std::string const& weight, std::vector<int> const& weight_data,
                                    std::string const& bias, std::vector<int> const& bias_data, bool enable_rounding,
                                    std::vector<int32_t> const& accu_right_shift,
                                    std::vector<int32_t> const& bias_left_shift,
                                    std::vector<int32_t> const& output_scale,
                                    std::vector<int32_t> const& output_right_shift,
                                    std::vector<int32_t> const& sumin_scale,
                                    std::vector<int32_t> const& sumin_left_shift);
std::string CreateSDeconvolutionLayer(std::string const& input, std::string const& layer_name, int num_filter,
                                      std::vector<int32_t> const& kernel, std::vector<int32_t> const& stride,
                                      std::vector<int32_t> const& padding, std::vector<int32_t> const& output_padding,
                                      int num_group, bool use_bias, bool fuse_relu, std::string const& sumin,
                                      std::string const& output_type, std::string const& output,
                                      std::string const& weight, std::vector<int> const& weight_data,
                                      std::string const& bias, std::vector<int> const& bias_data,
                                      bool enable_rounding, std::vector<int32_t> const& accu_right_shift,
                                      std::vector<int32_t> const& bias_left_shift,
                                      std::vector<int32_t> const& output_scale,
                                      std::vector<int32_t> const& output_right_shift,
                                      std::vector<int32_t> const& sumin_scale,
                                      std::vector<int32_t> const& sumin_left_shift);
std::string CreateSLinear(std::string const& input, std::string const& layer_name, int num_output, bool use_bias,
                          bool fuse_relu, std::string const& sumin, std::string const& output_type,
                          std::string const& output, std::string const& weight, std::vector<int> const& weight_data,
                          std::string const& bias, std::vector<int> const& bias_data, bool enable_rounding,
                          std::vector<int32_t> const& accu_right_shift, std::vector<int32_t> const& bias_left_shift,
                          std::vector<int32_t> const& output_scale, std::vector<int32_t> const& output_right_shift,
                          std::vector<int32_t> const& sumin_scale, std::vector<int32_t> const& sumin_left_shift);
std::string CreateConcatLayer(std::vector<std::string> const& inputs, std::string const& layer_name, int axis,
                              std::string const& output_type, std::string const& output);
std::vector<std::string> CreateSplitLayer(std::string const& input, std::string const& layer_name, int axis,
                                          uint32_t count, std::vector<uint32_t> sizes,
                                          std::string const& output_type, std::string const& output);
std::string CreateRoiAlignLayer(std::vector<std::string> const& features, std::string const& layer_name,
                                std::string const& boxes, std::vector<int32_t> const& output_shape,
                                std::vector<uint32_t> const& feature_stride_h,
                                std::vector<uint32_t> const& feature_stride_w, int32_t base_image_scale,
                                int32_t middle_layer_id, float ignore_score_value, int32_t num_pooling,
                                int32_t max_num_pooling, std::string const& pool_method,
                                std::string const& padding_mode, int32_t area_index, bool clip_box,
                                bool box_augmentation, std::vector<float> const& box_augmentation_params,
                                bool use_box_scale, std::vector<float> const& box_scale_params, bool legacy_roi,
                                bool is_fpn_roiresize, bool light_inter_linear, bool aligned, int32_t step_shift,
                                bool correct_roi, std::string const& output_type, std::string const& output);

}  // namespace qxir_helper

// The records' constants, also under their module-level names.
%pythoncode %{
for _name in ("LutFastAttr_Shift_THREE", "LutFastAttr_Shift_SEVEN", "LutFastAttr_Shift_ELEVEN",
              "LutFastAttr_Shift_FIFTEEN", "LutFastAttr_num_table_entries", "Lut2Attr_num_of_table_zones",
              "Lut2Attr_num_table_entries"):
    globals()[_name] = getattr(_qxir_base, _name)
del _name
%}
