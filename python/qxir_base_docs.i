// The docstrings of the Python module: each function's arguments with their names, types and an
// example. A function with one form starts its docstring with its signature line, which
// help() and inspect.signature() show; the arguments stay positional ("/").

%feature("docstring") qxir_helper::CleanUpContext "CleanUpContext(/)
--

Removes every tensor and layer from the module's model context, so that a new model can be built.

Returns:
  None

Example:
  >>> qxir_base.CleanUpContext()";
%feature("docstring") qxir_helper::CreateTensor "CreateTensor(name, shape, dtype, data, shift, scale, /)
--

Registers a tensor with integer data (a model input when data is empty, a constant otherwise).

Arguments (positional):
  name (str): tensor name
  shape (list of int): shape of the tensor, NHWC order for 4 dimensions
  dtype (str): element type name: \"int8\", \"int16\", \"int32\", \"int64\", \"uint8\", ..., \"float32\", \"float64\", \"int1\", \"int2\", \"int4\", \"uint1\", \"uint2\", \"uint4\"
  data (list of int): the tensor's values (empty for no data)
  shift (list of int): per-channel shifts of the quantised values (may be empty)
  scale (list of float): per-channel scales of the quantised values (may be empty)
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateTensor('data', [1, 32, 32, 3], 'int8', [], [0], [1.0])";
%feature("docstring") qxir_helper::CreateTensorf "CreateTensorf(name, shape, dtype, data, shift, scale, /)
--

Registers a tensor with floating-point data.

Arguments (positional):
  name (str): tensor name
  shape (list of int): shape of the tensor, NHWC order for 4 dimensions
  dtype (str): element type name: \"int8\", \"int16\", \"int32\", \"int64\", \"uint8\", ..., \"float32\", \"float64\", \"int1\", \"int2\", \"int4\", \"uint1\", \"uint2\", \"uint4\"
  data (list of float): the tensor's values (empty for no data)
  shift (list of int): per-channel shifts of the quantised values (may be empty)
  scale (list of float): per-channel scales of the quantised values (may be empty)
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateTensorf('data', [1, 32, 32, 3], 'int8', [], [0], [1.0])";
%feature("docstring") qxir_helper::SetTensorShape "SetTensorShape(name, shape, /)
--

Changes the shape of a registered tensor.

Arguments (positional):
  name (str): tensor name
  shape (list of int): shape of the tensor, NHWC order for 4 dimensions
Returns:
  None

Example:
  >>> qxir_base.SetTensorShape('data', [1, 32, 32, 3])";
%feature("docstring") qxir_helper::SetTensorDtype "SetTensorDtype(name, dtype, /)
--

Changes the element type of a registered tensor.

Arguments (positional):
  name (str): tensor name
  dtype (str): element type name: \"int8\", \"int16\", \"int32\", \"int64\", \"uint8\", ..., \"float32\", \"float64\", \"int1\", \"int2\", \"int4\", \"uint1\", \"uint2\", \"uint4\"
Returns:
  None

Example:
  >>> qxir_base.SetTensorDtype('data', 'int8')";
%feature("docstring") qxir_helper::SetTensorData "SetTensorData(name, data, /)
--

Replaces the integer data of a registered tensor.

Arguments (positional):
  name (str): tensor name
  data (list of int): the tensor's values (empty for no data)
Returns:
  None

Example:
  >>> qxir_base.SetTensorData('data', [])";
%feature("docstring") qxir_helper::SetTensorDataf "SetTensorDataf(name, data, /)
--

Replaces the floating-point data of a registered tensor.

Arguments (positional):
  name (str): tensor name
  data (list of float): the tensor's values (empty for no data)
Returns:
  None

Example:
  >>> qxir_base.SetTensorDataf('data', [])";
%feature("docstring") qxir_helper::SetTensorShift "SetTensorShift(name, shift, /)
--

Replaces the shifts of a registered tensor.

Arguments (positional):
  name (str): tensor name
  shift (list of int): per-channel shifts of the quantised values (may be empty)
Returns:
  None

Example:
  >>> qxir_base.SetTensorShift('data', [0])";
%feature("docstring") qxir_helper::SetTensorScale "SetTensorScale(name, scale, /)
--

Replaces the scales of a registered tensor.

Arguments (positional):
  name (str): tensor name
  scale (list of float): per-channel scales of the quantised values (may be empty)
Returns:
  None

Example:
  >>> qxir_base.SetTensorScale('data', [1.0])";
%feature("docstring") qxir_helper::CreateConvolutionLayer "CreateConvolutionLayer(input, layer_name, num_filter, kernel, stride, padding, dilation, num_group, use_bias, fuse_relu, sumin, output_type, output, weight_type, weight, weight_data, bias, bias_data, enable_rounding, /)
--

Adds a 2-D convolution layer (with its weight and bias tensors, and a ReLU layer when fuse_relu is set).

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  num_filter (int): number of output channels, at least 1
  kernel (list of int): kernel size (height, width)
  stride (list of int): stride (height, width)
  padding (list of int): padding (top, left) or (top, left, bottom, right)
  dilation (list of int): dilation (height, width)
  num_group (int): number of channel groups (1 for a dense convolution); it divides the input's channels and num_filter
  use_bias (bool): whether the layer adds a bias
  fuse_relu (bool): whether a ReLU layer follows on the output
  sumin (str): name of a tensor added to the result, or \"null\" for none
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  weight_type (str): element type of the weight tensor, such as \"int8\"
  weight (str): name of the weight tensor; made from weight_data when it does not exist
  weight_data (list of int): weight values for a new weight tensor (empty for none)
  bias (str): name of the bias tensor; made from bias_data when it does not exist
  bias_data (list of int): bias values for a new bias tensor (empty for none)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateConvolutionLayer('data', 'convolution', 16, [3, 3], [1, 1], [1, 1], [1, 1], 1,
  ...     True, False, 'null', 'int8', 'out', 'int8', 'weight', [], 'bias', [], False)";
%feature("docstring") qxir_helper::CreateDeconvolutionLayer "CreateDeconvolutionLayer(input, layer_name, num_filter, kernel, stride, padding, output_padding, num_group, use_bias, fuse_relu, sumin, output_type, output, weight_type, weight, weight_data, bias, bias_data, enable_rounding, /)
--

Adds a 2-D deconvolution (transposed convolution) layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  num_filter (int): number of output channels, at least 1
  kernel (list of int): kernel size (height, width)
  stride (list of int): stride (height, width)
  padding (list of int): padding (top, left) or (top, left, bottom, right)
  output_padding (list of int): extra output rows and columns (height, width)
  num_group (int): number of channel groups (1 for a dense convolution); it divides the input's channels and num_filter
  use_bias (bool): whether the layer adds a bias
  fuse_relu (bool): whether a ReLU layer follows on the output
  sumin (str): name of a tensor added to the result, or \"null\" for none
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  weight_type (str): element type of the weight tensor, such as \"int8\"
  weight (str): name of the weight tensor; made from weight_data when it does not exist
  weight_data (list of int): weight values for a new weight tensor (empty for none)
  bias (str): name of the bias tensor; made from bias_data when it does not exist
  bias_data (list of int): bias values for a new bias tensor (empty for none)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateDeconvolutionLayer('data', 'deconvolution', 16, [3, 3], [1, 1], [1, 1], [0, 0],
  ...     1, True, False, 'null', 'int8', 'out', 'int8', 'weight', [], 'bias', [], False)";
%feature("docstring") qxir_helper::CreateConv3dLayer "CreateConv3dLayer(input, layer_name, kernel, stride, padding, dilation, num_filter, num_group, use_bias, fuse_relu, sumin, weight, weight_data, bias, bias_data, output, output_type, enable_rounding, bias_left_shift, output_scale, accu_right_shift, sumin_scale, sumin_left_shift, output_right_shift, /)
--

Adds a 3-D convolution layer with its requantisation parameters.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  kernel (list of int >= 0): kernel size (height, width)
  stride (list of int >= 0): stride (height, width)
  padding (list of int): padding (top, left) or (top, left, bottom, right)
  dilation (list of int >= 0): dilation (height, width)
  num_filter (int): number of output channels, at least 1
  num_group (int): number of channel groups (1 for a dense convolution); it divides the input's channels and num_filter
  use_bias (bool): whether the layer adds a bias
  fuse_relu (bool): whether a ReLU layer follows on the output
  sumin (str): name of a tensor added to the result, or \"null\" for none
  weight (str): name of the weight tensor; made from weight_data when it does not exist
  weight_data (list of int): weight values for a new weight tensor (empty for none)
  bias (str): name of the bias tensor; made from bias_data when it does not exist
  bias_data (list of int): bias values for a new bias tensor (empty for none)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  bias_left_shift (list of int): left shift of the bias, one value or one per channel
  output_scale (list of int): output scale (multiplier), one value or one per channel
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  sumin_scale (list of int): scale of the sumin input, one value or one per channel
  sumin_left_shift (list of int): left shift of the sumin input, one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateConv3dLayer('data', 'conv3d', [3, 3, 3], [1, 1, 1], [1, 1, 1], [1, 1, 1], 16, 1, True,
  ...     False, 'null', 'weight', [], 'bias', [], 'out', 'int8', False, [0], [1], [0], [1], [0],
  ...     [0])";
%feature("docstring") qxir_helper::CreateRescale "Adds a rescale layer: each value multiplied by output_scale and shifted right by output_right_shift.

Form 1: CreateRescale(input, layer_name, output_scale, output_right_shift, output_type, output, enable_rounding)

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output_scale (list of int): output scale (multiplier), one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  enable_rounding (bool): round to nearest instead of truncating when shifting right
Returns:
  str: the name of the output tensor

Form 2: CreateRescale(input, layer_name, output_scale, output_right_shift, output_type, output)

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output_scale (list of int): output scale (multiplier), one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateRescale('data', 'rescale', [1], [0], 'int8', 'out', False)";
%feature("docstring") qxir_helper::CreateMaxPoolingLayer "CreateMaxPoolingLayer(input, layer_name, kernel, stride, padding, ceil_mode, output_type, output, pad_mode=False, heatmap_mode=False, /)
--

Adds a max pooling layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  kernel (list of int): kernel size (height, width)
  stride (list of int): stride (height, width)
  padding (list of int): padding (top, left) or (top, left, bottom, right)
  ceil_mode (bool): round the output size up instead of down
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  pad_mode (bool): padding mode; optional
  heatmap_mode (bool): heat-map pooling mode; optional
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateMaxPoolingLayer('data', 'max_pooling', [3, 3], [1, 1], [1, 1], False, 'int8',
  ...     'out')";
%feature("docstring") qxir_helper::CreateGatherLayer "CreateGatherLayer(input, layer_name, voxel_size, coors_range, max_points, max_voxel, features, coordinates, norm_range=[], norm_dims=[], use_max=True, /)
--

Adds a point-cloud voxel gather layer; returns the names of its outputs.

Arguments (positional):
  input (str): name of the input tensor of points, two-dimensional (points x 4)
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  voxel_size (list of float): voxel size
  coors_range (list of float): coors range
  max_points (int >= 0): points kept per voxel (at least 1)
  max_voxel (int >= 0): voxels kept (at least 1)
  features (str): name(s) of the feature input tensor(s)
  coordinates (str): coordinates
  norm_range (list of float): norm range; optional, but the second generation needs one
  norm_dims (list of int): norm dims; optional
  use_max (bool): use max; optional
Returns:
  tuple of str: the names of the output tensors

Example:
  >>> qxir_base.CreateGatherLayer('data', 'gather', [0.2, 0.2, 4.0],
  ...     [0.0, -40.0, -3.0, 70.4, 40.0, 1.0], 8, 32, 'features', 'coords',
  ...     [0.0, -40.0, -3.0, 70.4, 40.0, 1.0], [0, 1, 2], True)";
%feature("docstring") qxir_helper::CreateElementwiseAdd "Adds an element-wise addition of two input tensors, or (five inputs) input1 times input3 plus input2
shifted right by input4, the sum shifted right by input5; the five tensors have one shape.

Form 1: CreateElementwiseAdd(input1, input2, layer_name, enable_rounding, output_type, output)

Arguments (positional):
  input1 (str): name of the first input tensor
  input2 (str): name of the second input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Form 2: CreateElementwiseAdd(input1, input2, input3, input4, input5, layer_name, enable_rounding, output_type, output)

Arguments (positional):
  input1 (str): name of the first input tensor
  input2 (str): name of the second input tensor
  input3 (str): name of a constant tensor of the factors that input1 is multiplied by
  input4 (str): name of a constant int8 tensor of the right shifts of input2 (-31 to 31; negative shifts left)
  input5 (str): name of a constant int8 tensor of the right shifts of the sum (0 to 31)
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseAdd('a', 'b', 'c', 'd', 'e', 'elementwise_add', False, 'int8', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseSub "CreateElementwiseSub(input1, input2, layer_name, enable_rounding, output_type, output, /)
--

Adds an element-wise subtraction (input1 - input2).

Arguments (positional):
  input1 (str): name of the first input tensor
  input2 (str): name of the second input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseSub('a', 'b', 'elementwise_sub', False, 'int8', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseMul "CreateElementwiseMul(input1, input2, layer_name, enable_rounding, output_type, output, /)
--

Adds an element-wise multiplication.

Arguments (positional):
  input1 (str): name of the first input tensor
  input2 (str): name of the second input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseMul('a', 'b', 'elementwise_mul', False, 'int8', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseDiv "CreateElementwiseDiv(input1, input2, layer_name, enable_rounding, output_type, output, /)
--

Adds an element-wise division (input1 / input2).

Arguments (positional):
  input1 (str): name of the first input tensor
  input2 (str): name of the second input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseDiv('a', 'b', 'elementwise_div', False, 'int8', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseAbs "CreateElementwiseAbs(input, layer_name, saturated_output, output, /)
--

Adds an element-wise absolute value.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  saturated_output (bool): saturate the output instead of wrapping
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseAbs('data', 'elementwise_abs', False, 'out')";
%feature("docstring") qxir_helper::CreateSElementwiseAdd "CreateSElementwiseAdd(input1, input2, layer_name, enable_rounding, output_type, output, output_scale, accu_right_shift, output_right_shift, input_left_shift, sumin_scale, sumin_left_shift, /)
--

Adds a scaled element-wise addition (explicit output scale and shifts).

Arguments (positional):
  input1 (str): name of the first input tensor
  input2 (str): name of the second input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  output_scale (list of int): output scale (multiplier), one value or one per channel
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
  input_left_shift (list of int): left shift of the input operand (at most 6), one value or one per channel; empty
    where the march takes input scales instead (InitParam gives velna2 scales, other marches shifts)
  sumin_scale (list of int): scale of the sumin input, one value or one per channel
  sumin_left_shift (list of int): left shift of the sumin input, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSElementwiseAdd('a', 'b', 'selementwise_add', False, 'int8', 'out', [1], [0],
  ...     [0], [], [1], [0])";
%feature("docstring") qxir_helper::CreateSElementwiseAddQ7a "CreateSElementwiseAddQ7a(input1, input2, layer_name, enable_rounding, output_type, output, output_scale, accu_right_shift, output_right_shift, input_scale, sumin_scale, sumin_left_shift, /)
--

Adds a scaled element-wise addition in the first generation's form (input scales).

Arguments (positional):
  input1 (str): name of the first input tensor
  input2 (str): name of the second input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  output_scale (list of int): output scale (multiplier), one value or one per channel
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
  input_scale (list of int): scale of the input operand (at most 127), one value or one per channel; empty
    where the march takes input left shifts instead (InitParam gives velna2 scales, other marches shifts)
  sumin_scale (list of int): scale of the sumin input, one value or one per channel
  sumin_left_shift (list of int): left shift of the sumin input, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSElementwiseAddQ7a('a', 'b', 'selementwise_add_q7a', False, 'int8', 'out', [1],
  ...     [0], [0], [], [1], [0])";
%feature("docstring") qxir_helper::CreateSElementwiseMul "CreateSElementwiseMul(input1, input2, layer_name, enable_rounding, output_type, output, output_scale, accu_right_shift, output_right_shift, /)
--

Adds a scaled element-wise multiplication.

Arguments (positional):
  input1 (str): name of the first input tensor
  input2 (str): name of the second input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  output_scale (list of int): output scale (multiplier), one value or one per channel
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSElementwiseMul('a', 'b', 'selementwise_mul', False, 'int8', 'out', [1], [0],
  ...     [0])";
%feature("docstring") qxir_helper::CreateSElementwiseDiv "CreateSElementwiseDiv(input1, input2, input3, layer_name, output_type, output, enable_rounding, table_param_is_str, output_scale, accu_right_shift, output_right_shift, /)
--

Adds a scaled element-wise division with its table input.

Arguments (positional):
  input1 (str): name of the first input tensor
  input2 (str): name of the second input tensor
  input3 (str): name of the third input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  table_param_is_str (bool): the table tensors hold their parameters as text (stored with the layer; the tensors' element type decides how they are read)
  output_scale (list of int): output scale (multiplier), one value or one per channel
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSElementwiseDiv('a', 'b', 'c', 'selementwise_div', 'int8', 'out', False, False,
  ...     [1], [0], [0])";
%feature("docstring") qxir_helper::CreateElementwiseArithShift "CreateElementwiseArithShift(inputs, layer_name, output, /)
--

Adds an element-wise arithmetic shift of inputs[0], its one input, from the input's shift to the
output's (the sign bit fills in from the left).

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseArithShift(['a'], 'elementwise_arith_shift', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseLogicalShift "CreateElementwiseLogicalShift(inputs, layer_name, output, /)
--

Adds an element-wise logical shift of inputs[0], its one input, from the input's shift to the
output's (zeros fill in from the left).

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseLogicalShift(['a'], 'elementwise_logical_shift', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseLess "CreateElementwiseLess(inputs, layer_name, output, /)
--

Adds an element-wise comparison inputs[0] < inputs[1].

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseLess(['a', 'b'], 'elementwise_less', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseGreaterOrEqual "CreateElementwiseGreaterOrEqual(inputs, layer_name, output, /)
--

Adds an element-wise comparison inputs[0] >= inputs[1].

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseGreaterOrEqual(['a', 'b'], 'elementwise_greater_or_equal', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseLessOrEqual "CreateElementwiseLessOrEqual(inputs, layer_name, output, /)
--

Adds an element-wise comparison inputs[0] <= inputs[1].

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseLessOrEqual(['a', 'b'], 'elementwise_less_or_equal', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseGreater "CreateElementwiseGreater(inputs, layer_name, output, /)
--

Adds an element-wise comparison inputs[0] > inputs[1].

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseGreater(['a', 'b'], 'elementwise_greater', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseNotEqual "CreateElementwiseNotEqual(inputs, layer_name, output, /)
--

Adds an element-wise comparison inputs[0] != inputs[1].

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseNotEqual(['a', 'b'], 'elementwise_not_equal', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseEqual "CreateElementwiseEqual(inputs, layer_name, output, /)
--

Adds an element-wise comparison inputs[0] == inputs[1].

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseEqual(['a', 'b'], 'elementwise_equal', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseBitXor "CreateElementwiseBitXor(inputs, layer_name, output, /)
--

Adds an element-wise bitwise exclusive or.

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseBitXor(['a', 'b'], 'elementwise_bit_xor', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseBitOr "CreateElementwiseBitOr(inputs, layer_name, output, /)
--

Adds an element-wise bitwise or.

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseBitOr(['a', 'b'], 'elementwise_bit_or', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseBitAnd "CreateElementwiseBitAnd(inputs, layer_name, output, /)
--

Adds an element-wise bitwise and.

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseBitAnd(['a', 'b'], 'elementwise_bit_and', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseMax "CreateElementwiseMax(inputs, layer_name, output, /)
--

Adds an element-wise maximum of the inputs.

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseMax(['a', 'b'], 'elementwise_max', 'out')";
%feature("docstring") qxir_helper::CreateElementwiseMin "CreateElementwiseMin(inputs, layer_name, output, /)
--

Adds an element-wise minimum of the inputs.

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateElementwiseMin(['a', 'b'], 'elementwise_min', 'out')";
%feature("docstring") qxir_helper::CreateReluLayer "CreateReluLayer(input, layer_name, output_type, output, /)
--

Adds a ReLU layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateReluLayer('data', 'relu', 'int8', 'out')";
%feature("docstring") qxir_helper::CreateClampLayer "CreateClampLayer(input, input2, input3, layer_name, min, max, output_type, output, /)
--

Adds a clamp layer that limits values to [min, max].

Arguments (positional):
  input (str): name of the input tensor
  input2 (str): name of a second input tensor, or '' for none (the compiler takes the one-input clamp)
  input3 (str): name of a third input tensor, or '' for none; given together with input2
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  min (int): smallest output value
  max (int): largest output value
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateClampLayer('data', '', '', 'clamp', -100, 100, 'int8', 'out')";
%feature("docstring") qxir_helper::CreateConvertBetweenInt8AndUint8Layer "CreateConvertBetweenInt8AndUint8Layer(input, layer_name, output_type, output, /)
--

Adds a layer that converts between int8 and uint8 values.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateConvertBetweenInt8AndUint8Layer('data', 'convert_between_int8_and_uint8',
  ...     'int8', 'out')";
%feature("docstring") qxir_helper::CreateGlobalAvgPoolingLayer "CreateGlobalAvgPoolingLayer(input, layer_name, enable_rounding, output_type, output, accu_right_shift=[], output_scale=[], output_right_shift=[], /)
--

Adds a global average pooling layer (the scaled form when the lists are given).

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel; optional
  output_scale (list of int): output scale (multiplier), one value or one per channel; optional
  output_right_shift (list of int): right shift after the output scale, one value or one per channel; optional
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateGlobalAvgPoolingLayer('data', 'global_avg_pooling', False, 'int8', 'out')";
%feature("docstring") qxir_helper::CreateCorrelationLayer "CreateCorrelationLayer(input1, input2, layer_name, kernel_size, max_displacement, stride1, stride2, pad_size, is_multiply, output_type, output, /)
--

Adds a correlation layer of two feature maps.

Arguments (positional):
  input1 (str): name of the first input tensor
  input2 (str): name of the second input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  kernel_size (int): kernel size
  max_displacement (int): max displacement
  stride1 (int): stride1
  stride2 (int): stride2
  pad_size (int): pad size
  is_multiply (bool): is multiply
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateCorrelationLayer('a', 'b', 'correlation', 1, 0, 1, 1, 0, False, 'int8', 'out')";
%feature("docstring") qxir_helper::CreateSCorrelationLayer "CreateSCorrelationLayer(input1, input2, layer_name, kernel_size, max_displacement, stride1, stride2, pad_size, is_multiply, output_type, output, inter_right_shift, accu_right_shift, output_scale, output_right_shift, /)
--

Adds a scaled correlation layer of two feature maps.

Arguments (positional):
  input1 (str): name of the first input tensor
  input2 (str): name of the second input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  kernel_size (int): kernel size
  max_displacement (int): max displacement
  stride1 (int): stride1
  stride2 (int): stride2
  pad_size (int): pad size
  is_multiply (bool): multiply the two inputs' windows (the scaled form takes only the product)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  inter_right_shift (int >= 0): right shift of the intermediate products
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  output_scale (list of int): output scale (multiplier), one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSCorrelationLayer('a', 'b', 'scorrelation', 1, 0, 1, 1, 0, True, 'int8',
  ...     'out', 0, [0], [1], [0])";
%feature("docstring") qxir_helper::CreateDetectionPostProcessLayer "CreateDetectionPostProcessLayer(features, layer_name, anchor_table, exp_table, image_info, anchor_values, exp_values, num_anchors, class_num_list, score_shift, h_block_sizes, w_block_sizes, class_offset_list, anchor_start_addr, feature_stride_h, feature_stride_w, use_clipping, image_size_fixed, stable_sort, image_h, image_w, exp_table_shift, box_filter_threshold, initial_seed, nms_threshold, nms_margin, nms_output_bbox_num, output, /)
--

Adds a detection post-processing layer (anchor decoding and non-maximum suppression).

Arguments (positional):
  features (list of str): name(s) of the feature input tensor(s)
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  anchor_table (str): anchor table
  exp_table (str): values of the exponential table
  image_info (str): name of the image information tensor
  anchor_values (list of int): anchor values
  exp_values (list of int): exp values
  num_anchors (list of int): num anchors
  class_num_list (list of int): class num list
  score_shift (list of int): score shift
  h_block_sizes (list of int): h block sizes
  w_block_sizes (list of int): w block sizes
  class_offset_list (list of int): class offset list
  anchor_start_addr (list of int): anchor start addr
  feature_stride_h (list of int): vertical stride of each feature map
  feature_stride_w (list of int): horizontal stride of each feature map
  use_clipping (bool): use clipping
  image_size_fixed (bool): the image size is fixed rather than read from image_info
  stable_sort (bool): stable sort
  image_h (int): image h
  image_w (int): image w
  exp_table_shift (int): exp table shift
  box_filter_threshold (int): box filter threshold
  initial_seed (int): initial seed
  nms_threshold (int): overlap threshold of the non-maximum suppression
  nms_margin (int): nms margin
  nms_output_bbox_num (int): nms output bbox num
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateDetectionPostProcessLayer(['p3', 'p4'], 'detection_post_process', 'anchors',
  ...     'exp_table', 'null', [0, 0, 16, 16, 0, 0, 32, 32], [256] * 256, [1, 1], [11, 11], [6],
  ...     [-1, -1], [-1, -1], [0, 0], [0, 1], [8, 16], [8, 16], False, True, True, 256, 256, 8, 0, 1, 128, 0,
  ...     100, 'out')";
%feature("docstring") qxir_helper::CreateRcnnPostPorcessLayer "CreateRcnnPostPorcessLayer(layer_name, boxes, scores, deltas, image_info, original_img_h, original_img_w, nms_threshold, class_number, nms_top_n, score_threshold, bbox_delta_mean, bbox_delta_std, image_size_fixed, output0, output1, /)
--

Adds an R-CNN post-processing layer; returns the names of its two outputs.

Arguments (positional):
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  boxes (str): name of the boxes tensor
  scores (str): scores
  deltas (str): deltas
  image_info (str): name of the image information tensor
  original_img_h (int >= 0): original img h
  original_img_w (int >= 0): original img w
  nms_threshold (float): overlap threshold of the non-maximum suppression
  class_number (int >= 0): class number
  nms_top_n (int >= 0): nms top n
  score_threshold (float): score threshold
  bbox_delta_mean (list of float): bbox delta mean
  bbox_delta_std (list of float): bbox delta std
  image_size_fixed (bool): the image size is fixed rather than read from image_info
  output0 (str): name of the first output tensor
  output1 (str): name of the second output tensor
Returns:
  tuple of str: the names of the output tensors

Example:
  >>> qxir_base.CreateRcnnPostPorcessLayer('rcnn_post_porcess', 'boxes', 'scores', 'deltas',
  ...     'im_info', 0, 0, 0.5, 1, 8, 0.5, [0.0, 0.0, 0.0, 0.0], [0.1, 0.1, 0.2, 0.2], False, 'out0',
  ...     'out1')";
%feature("docstring") qxir_helper::CreateFilterLayer "CreateFilterLayer(inputs, layer_name, anchor_num, threshold, max_box_num, start_channel, end_channel, mode, output, /)
--

Adds a box filter layer over detection feature maps.

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  anchor_num (int): anchor num
  threshold (int): threshold
  max_box_num (int >= 0): max box num
  start_channel (int >= 0): start channel
  end_channel (int >= 0): end channel
  mode (str): mode of the layer
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateFilterLayer(['a', 'b'], 'filter', 1, 0, 16, 0, 16, 'none', 'out')";
%feature("docstring") qxir_helper::CreateTopKElementsLayer "CreateTopKElementsLayer(input, layer_name, k, dim, largest, sorted, index, index_type, output, /)
--

Adds a top-k layer; returns the names of its outputs (values, and indices when index is set).

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  k (int >= 0): number of elements to keep
  dim (int >= 0): dimension index
  largest (bool): largest
  sorted (bool): sorted
  index (bool): index
  index_type (str): element type of the index output, such as \"int32\"
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  tuple of str: the names of the output tensors

Example:
  >>> qxir_base.CreateTopKElementsLayer('data', 'top_kelements', 1, 3, False, False, False, 'int32',
  ...     'out')";
%feature("docstring") qxir_helper::CreateChannelMax "CreateChannelMax(input, layer_name, keep_score, keep_index, run_length_encoding, class_offset, group_number, output, /)
--

Adds a channel maximum layer (score and index of the largest channel).

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  keep_score (bool): keep score
  keep_index (bool): keep index
  run_length_encoding (bool): run length encoding
  class_offset (int): class offset
  group_number (int): group number
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateChannelMax('data', 'channel_max', True, False, False, 0, 1, 'out')";
%feature("docstring") qxir_helper::CreateSoftmax "CreateSoftmax(input, layer_name, preserve_shape, max_value_only, exp_table, exp_shift, middle_right_shift, output_type, output, enable_rounding, output_scale, accu_right_shift, output_right_shift, /)
--

Adds a softmax layer of one input: the first generation's form, which sums exponent-table values on
the accelerator and divides on the CPU into a float32 output. Its one table is exp_table, a list of
256 int values: entry 255 - d is the exponent of an input d below its position's maximum (empty: the
compiler derives it from the input's shift). The second generation takes two table tensors as
inputs instead: CreateSoftmaxWithTable gives their layout.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  preserve_shape (bool): keep the input's shape in the output (else one softmax over H x W x C per batch)
  max_value_only (bool): output only the probability of each position's largest value
  exp_table (list of int): the 256 entries of the exponent table, entry 255 - d for an input d below the position's maximum; empty: derived from the input's shift
  exp_shift (int): shift of the exponent table's values
  middle_right_shift (int): right shift of the intermediate sum
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  output_scale (list of int): output scale (multiplier), one value or one per channel
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSoftmax('data', 'softmax', True, False, [], 0, 0, 'float32', 'out', False, [], [],
  ...     [])";
%feature("docstring") qxir_helper::CreateSoftmaxWithTable "CreateSoftmaxWithTable(input, table1, table2, layer_name, preserve_shape, max_value_only, exp_table, exp_shift, middle_right_shift, output_type, output, enable_rounding, table_param_is_str, output_scale, accu_right_shift, output_right_shift, /)
--

Adds a softmax layer whose tables are given as tensors: the second generation's form, which looks
each input's distance to its position's maximum up in the exponent table, their sum (shifted right
by middle_right_shift) in the reciprocal table, and requantises their products. The input and the
output are int8 or int16, preserve_shape is True, max_value_only False and output_scale not empty.

Both tables are table-parameter tensors of kind 2 (zoned int16 tables): 428 int16 values (shape
[1, 1, 1, 428], say), or an int8 tensor holding the same values as text (decimal fields separated by
'#'). Their entries, in order:
  0         the kind, 2
  1 .. 40   eight ranges of five values each (b, k, sum_rsh, add_lsh, max): the line left of the
            zones, the six table zones, the line right of them
  41 .. 424 the six zones' tables, 64 int16 entries each
  425       the symmetry mode: 0 none, 1 Y-symmetric, 2 origin-symmetric
  426       the round mode: 0 floor, 1 round half up, 2 ceil
  427       1 to saturate the looked-up values
table1 takes each int16 difference x - max (at most 0; an int16 input is halved first) to its
int16 exponent; table2 takes the int16 sum of a position's exponents to its int16 reciprocal.

Arguments (positional):
  input (str): name of the input tensor
  table1 (str): name of the exponent table tensor (kind 2, 428 int16 values, see above)
  table2 (str): name of the reciprocal table tensor (kind 2, 428 int16 values, see above)
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  preserve_shape (bool): keep the input's shape in the output (the second generation requires it)
  max_value_only (bool): output only the probability of each position's largest value (not on the second generation)
  exp_table (list of int): values of the first generation's exponent table (not read on the second generation)
  exp_shift (int): shift of the exponent table's values
  middle_right_shift (int): right shift of the intermediate sum
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  table_param_is_str (bool): the table parameters are given as tensor names
  output_scale (list of int): output scale (multiplier), one value or one per channel
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSoftmaxWithTable('data', 'table1', 'table2', 'softmax_with_table', True,
  ...     False, [], 0, 3, 'int8', 'out', False, False, [1], [8], [8])";
%feature("docstring") qxir_helper::CreateSoftmaxQ7Q7A "CreateSoftmaxQ7Q7A(input, output, layer_name, exp_table, max_value_only, /)
--

Adds a softmax layer in the first generation's form: the input's shape, a float32 output.

Arguments (positional):
  input (str): name of the input tensor
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  exp_table (list of int): the 256 entries of the exponent table, entry 255 - d for an input d below the position's maximum; empty: derived from the input's shift
  max_value_only (bool): output only the probability of each position's largest value
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSoftmaxQ7Q7A('data', 'out', 'softmax_q7_q7_a', [], False)";
%feature("docstring") qxir_helper::CreateSLutLayer "CreateSLutLayer(input, layer_name, output, output_type, attr, /)
--

Adds a lookup-table layer described by an SLutAttr record.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  attr (SLutAttr): the lookup-table record
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSLutLayer('data', 'slut', 'out', 'int8', qxir_base.SLutAttr())";
%feature("docstring") qxir_helper::CreateLutFast "CreateLutFast(inputs, layer_name, output, attr, output_type, /)
--

Adds a fast lookup-table layer described by a LutFastAttr record.

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  attr (LutFastAttr): the lookup-table record
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateLutFast(['data'], 'lut_fast', 'out', qxir_base.LutFastAttr(), 'int8')";
%feature("docstring") qxir_helper::CreateLut2 "CreateLut2(inputs, layer_name, output, attr, output_type, /)
--

Adds a lookup-table layer described by a Lut2Attr record.

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  attr (Lut2Attr): the lookup-table record
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateLut2(['data'], 'lut2', 'out', qxir_base.Lut2Attr(), 'int8')";
%feature("docstring") qxir_helper::CreateStepwiseFitLayer "CreateStepwiseFitLayer(input, layer_name, boundary_table, output_table, output_type, output, /)
--

Adds a stepwise fit layer (a step function given by its boundaries and outputs).

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  boundary_table (list of int): the 255 boundaries between the steps, strictly increasing
  output_table (list of int): the 256 outputs, one per step
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateStepwiseFitLayer('data', 'stepwise_fit', list(range(-127, 128)),
  ...     list(range(-128, 128)), 'int8', 'out')";
%feature("docstring") qxir_helper::CreateReduceMaxLayer "CreateReduceMaxLayer(input, layer_name, axis, return_index, output, /)
--

Adds a reduce-max layer over one axis.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  axis (int): axis (dimension index)
  return_index (bool): return index
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateReduceMaxLayer('data', 'reduce_max', 3, False, 'out')";
%feature("docstring") qxir_helper::CreateReduceMinLayer "CreateReduceMinLayer(input, layer_name, axis, return_index, output, /)
--

Adds a reduce-min layer over one axis.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  axis (int): axis (dimension index)
  return_index (bool): return index
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateReduceMinLayer('data', 'reduce_min', 3, False, 'out')";
%feature("docstring") qxir_helper::CreateLayerNorm "CreateLayerNorm(input, input2, layer_name, gamma, beta, gamma_shift, beta_shift, output_type, enable_rounding, table_param_is_str, output_scale, accu_right_shift, output_right_shift, output, /)
--

Adds a layer normalisation layer.

Arguments (positional):
  input (str): name of the input tensor
  input2 (str): name of the second input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  gamma (list of int): gamma
  beta (list of int): beta
  gamma_shift (list of int): gamma shift
  beta_shift (list of int): beta shift
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  table_param_is_str (bool): the table parameters are given as tensor names
  output_scale (list of int): output scale (multiplier), one value or one per channel
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateLayerNorm('data', 'b', 'layer_norm', [0], [0], [0], [0], 'int8', False, False,
  ...     [1], [0], [0], 'out')";
%feature("docstring") qxir_helper::CreateMeanLayer "CreateMeanLayer(input, layer_name, dim, output_type, output, /)
--

Adds a mean layer over one dimension.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  dim (int): dimension index
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateMeanLayer('data', 'mean', 3, 'int8', 'out')";
%feature("docstring") qxir_helper::CreateSMeanLayer "CreateSMeanLayer(input, layer_name, dim, output_type, output, accu_right_shift, output_scale, output_right_shift, /)
--

Adds a scaled mean layer over one dimension.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  dim (int): dimension index
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  output_scale (list of int): output scale (multiplier), one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSMeanLayer('data', 'smean', 3, 'int8', 'out', [0], [1], [0])";
%feature("docstring") qxir_helper::CreateGemmLayer "CreateGemmLayer(inputs, layer_name, alpha, beta, is_transa, is_transb, first_is_literal, second_is_literal, output_shape, output_type, output, /)
--

Adds a matrix multiplication (GEMM) layer: output = op(A) x op(B), the leading (batch) dimensions
broadcast, the last two (M, N).

Without a literal flag, inputs are [A, B]. With a literal flag the builder makes that operand
itself, and inputs holds only the other one (the feature operand, int8 or int16): a constant
tensor named layer_name + \"_literal\" of the feature's element type, with random values in
[-128, 127] and one shift. second_is_literal makes B of shape (1, 1, K, N) ((1, 1, N, K) with
is_transb), placed as input 1; first_is_literal makes A of shape (1, 1, M, K) ((1, 1, K, M) with
is_transa), placed as input 0. A name after the operands is the addend, so a weight tensor of your
own given with a literal flag becomes the addend; set the literal's values afterwards with
SetTensorData(layer_name + '_literal', values) instead.

Arguments (positional):
  inputs (list of str): names of the operand tensors, in order (see above), then an optional addend
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  alpha (int): scale of the product
  beta (int): scale of the addend
  is_transa (bool): A is given transposed: its last two dimensions are (K, M)
  is_transb (bool): B is given transposed: its last two dimensions are (N, K)
  first_is_literal (bool): the builder makes A (not with second_is_literal)
  second_is_literal (bool): the builder makes B (not with first_is_literal)
  output_shape (list of int >= 0): read only with a literal flag: the feature operand's batch dimensions, then M and N (the literal takes M or N from it)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateGemmLayer(['a', 'b'], 'gemm', 1, 0, False, True, False, False, [1, 32, 32, 32],
  ...     'int8', 'out')";
%feature("docstring") qxir_helper::CreateSGemmLayer "CreateSGemmLayer(inputs, layer_name, alpha, beta, is_transa, is_transb, first_is_literal, second_is_literal, output_shape, output_type, output_scale, accu_right_shift, output_right_shift, enable_rounding, output, /)
--

Adds a scaled matrix multiplication (GEMM) layer (inside the squanti scope): the operands and
literal flags of CreateGemmLayer, with the output requantised by output_scale, accu_right_shift and
output_right_shift.

Without a literal flag, inputs are [A, B]. With a literal flag the builder makes that operand
itself, and inputs holds only the other one (the feature operand, int8 or int16): a constant
tensor named layer_name + \"_literal\" of the feature's element type, with random values in
[-128, 127] and one shift. second_is_literal makes B of shape (1, 1, K, N) ((1, 1, N, K) with
is_transb), placed as input 1; first_is_literal makes A of shape (1, 1, M, K) ((1, 1, K, M) with
is_transa), placed as input 0. A name after the operands is the addend, so a weight tensor of your
own given with a literal flag becomes the addend; set the literal's values afterwards with
SetTensorData(layer_name + '_literal', values) instead.

Arguments (positional):
  inputs (list of str): names of the operand tensors, in order (see above), then an optional addend
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  alpha (int): scale of the product
  beta (int): scale of the addend
  is_transa (bool): A is given transposed: its last two dimensions are (K, M)
  is_transb (bool): B is given transposed: its last two dimensions are (N, K)
  first_is_literal (bool): the builder makes A (not with second_is_literal)
  second_is_literal (bool): the builder makes B (not with first_is_literal)
  output_shape (list of int >= 0): read only with a literal flag: the feature operand's batch dimensions, then M and N (the literal takes M or N from it)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output_scale (list of int): output scale (multiplier), one value or one per channel
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSGemmLayer(['a', 'b'], 'sgemm', 1, 0, False, True, False, False,
  ...     [1, 32, 32, 32], 'int8', [1], [0], [0], False, 'out')";
%feature("docstring") qxir_helper::CreateChannelShuffle "CreateChannelShuffle(input, layer_name, shuffle_index, output, /)
--

Adds a channel shuffle layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  shuffle_index (list of int): for each output channel, the input channel it copies (one entry per channel)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateChannelShuffle('data', 'channel_shuffle', [c % 4 * 4 + c // 4 for c in range(16)],
  ...     'out')";
%feature("docstring") qxir_helper::CreateOnnxGatherLayer "Adds a gather layer along one axis (the indices as a tensor, or as values).

Form 1: CreateOnnxGatherLayer(data, layer_name, indices, indices_shape, indices_values, axis, output)

Arguments (positional):
  data (str): the tensor's values (empty for no data)
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  indices (str): name of a new int32 tensor of the indices, made from indices_shape and indices_values
  indices_shape (list of int >= 0): indices shape
  indices_values (list of int): the indices along axis (the output's rank is that of data plus that of the
    indices, less one: at most 4)
  axis (int >= 0): axis (dimension index)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Form 2: CreateOnnxGatherLayer(data, indices, layer_name, axis, output)

Arguments (positional):
  data (str): the tensor's values (empty for no data)
  indices (str): name of the indices tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  axis (int >= 0): axis (dimension index)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateOnnxGatherLayer('data', 'onnx_gather', 'channels', [4], [0, 5, 2, 15], 3, 'out')";
%feature("docstring") qxir_helper::CreateGatherElementsLayer "CreateGatherElementsLayer(data, indices, layer_name, axis, output, /)
--

Adds a gather-elements layer along one axis.

Arguments (positional):
  data (str): the tensor's values (empty for no data)
  indices (str): name of the indices tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  axis (int >= 0): axis (dimension index)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateGatherElementsLayer('data', 'indices', 'gather_elements', 3, 'out')";
%feature("docstring") qxir_helper::CreateScatterLayer "CreateScatterLayer(features, input2, output_shape, layer_name, output, /)
--

Adds a scatter layer.

Arguments (positional):
  features (str): name(s) of the feature input tensor(s)
  input2 (str): name of the second input tensor
  output_shape (list of int >= 0): shape of the output tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateScatterLayer('features', 'b', [1, 1, 16, 16], 'scatter', 'out')";
%feature("docstring") qxir_helper::CreateReshapeLayer "CreateReshapeLayer(input, layer_name, mode, output_shape, unused, output, upscale_factor, /)
--

Adds a reshape layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  mode (str): \"stack_neighbor\", \"stack_neighbor_interleaved\", \"reorder_upscale_consecutive\", \"reorder_upscale_unfold\",
    \"nhwc_reinterpret_cast\", \"window_partition\" or \"window_reverse\"
  output_shape (list of int): shape of the output tensor
  unused (str): kept for compatibility; not used
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  upscale_factor (list of int): the two factors (height, width)
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateReshapeLayer('data', 'reshape', 'stack_neighbor', [], '', 'out', [2, 2])";
%feature("docstring") qxir_helper::CreateSliceLayer "CreateSliceLayer(input, layer_name, begin, end, step, output_type, output, /)
--

Adds a slice layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  begin (list of int): first index per dimension
  end (list of int): end index per dimension
  step (list of int): step per dimension
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSliceLayer('data', 'slice', [0, 0, 0, 0], [1, 16, 16, 8], [1, 1, 1, 1], 'int8',
  ...     'out')";
%feature("docstring") qxir_helper::CreateBatchToSpaceLayer "CreateBatchToSpaceLayer(input, layer_name, factor, output_type, output, /)
--

Adds a batch-to-space layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  factor (list of int >= 0): factor per spatial dimension (height, width)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateBatchToSpaceLayer('data', 'batch_to_space', [2, 2], 'int8', 'out')";
%feature("docstring") qxir_helper::CreateSpaceToBatchLayer "CreateSpaceToBatchLayer(input, layer_name, factor, output_type, output, /)
--

Adds a space-to-batch layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  factor (list of int >= 0): factor per spatial dimension (height, width)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSpaceToBatchLayer('data', 'space_to_batch', [2, 2], 'int8', 'out')";
%feature("docstring") qxir_helper::CreateCropLayer "CreateCropLayer(input, layer_name, rect, output, /)
--

Adds a crop layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  rect (list of int >= 0): the crop rectangle
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateCropLayer('data', 'crop', [0, 0, 16, 16], 'out')";
%feature("docstring") qxir_helper::CreateTransposeLayer "CreateTransposeLayer(input, layer_name, perm, output, /)
--

Adds a transpose layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  perm (list of int >= 0): permutation of the dimensions
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateTransposeLayer('data', 'transpose', [0, 3, 1, 2], 'out')";
%feature("docstring") qxir_helper::CreateTileLayer "CreateTileLayer(input, layer_name, dim, count, output, /)
--

Adds a tile layer that repeats the input along one dimension.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  dim (int): dimension index
  count (int >= 0): number of copies or parts
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateTileLayer('data', 'tile', 3, 1, 'out')";
%feature("docstring") qxir_helper::CreateRollLayer "CreateRollLayer(input, shifts, dims, layer_name, output, /)
--

Adds a roll layer that shifts the input cyclically along dimensions.

Arguments (positional):
  input (str): name of the input tensor
  shifts (list of int): shift per dimension
  dims (list of int >= 0): the dimensions to act on
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateRollLayer('data', [1], [2], 'roll', 'out')";
%feature("docstring") qxir_helper::CreateRoiResizeLayer "CreateRoiResizeLayer(input, layer_name, roi, target_shape, scale_factor, precision, interpolation_mode, pad_mode, align_mode, interpolate_twice, output_type, output, /)
--

Adds a region-of-interest resize layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  roi (list of int): the region of interest
  target_shape (list of int): output size (height, width)
  scale_factor (list of float): scale factor (height, width)
  precision (list of int >= 0): fixed-point precision, two numbers
  interpolation_mode (str): interpolation: \"bilinear\" or \"nearest\"
  pad_mode (str): padding mode
  align_mode (str): alignment: \"origin\" or \"center\"
  interpolate_twice (bool): interpolate twice
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateRoiResizeLayer('data', 'roi_resize', [0, 0, 32, 32], [64, 64], [], [8, 8],
  ...     'bilinear', 'zero', 'origin', False, 'int8', 'out')";
%feature("docstring") qxir_helper::CreateOpticalPyramidLayer "CreateOpticalPyramidLayer(input, layer_name, pyramid_level, scalar_outputs, grad_outputs, padding_pixel, border_mode, scalar_type, gradient_type, input_mode, /)
--

Adds an optical-flow pyramid layer; returns the names of its outputs.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  pyramid_level (int): pyramid level
  scalar_outputs (list of int): scalar outputs
  grad_outputs (list of int): grad outputs
  padding_pixel (int): padding pixel
  border_mode (str): border handling: \"BORDER_CONSTANT\", \"BORDER_REPLICATE\", \"BORDER_REFLECT\",
    \"BORDER_REFLECT_101\" or \"BORDER_WRAP\"
  scalar_type (str): element type of the scaled outputs, such as \"uint8\"
  gradient_type (str): element type of the gradient outputs: \"int8\" or \"int16\" (with another name no gradient output is made, except in the folded input mode)
  input_mode (str): \"NATIVE\" or \"FOLD_W_TO_C_4\"
Returns:
  tuple of str: the names of the output tensors

Example:
  >>> qxir_base.CreateOpticalPyramidLayer('data', 'optical_pyramid', 1, [1], [0], 0,
  ...     'BORDER_CONSTANT', 'uint8', 'int16', 'NATIVE')";
%feature("docstring") qxir_helper::CreatePadLayer "CreatePadLayer(input, layer_name, mode, constant_value, pad_before, pad_after, unused, output, /)
--

Adds a pad layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  mode (str): mode of the layer
  constant_value (int): value of the padded elements in constant mode
  pad_before (list of int >= 0): elements added before each dimension
  pad_after (list of int >= 0): elements added after each dimension
  unused (str): kept for compatibility; not used
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreatePadLayer('data', 'pad', 'constant', 0, [0, 1, 1, 0], [0, 1, 1, 0], '', 'out')";
%feature("docstring") qxir_helper::CreateWarpingLayer "CreateWarpingLayer(inputs, layer_name, stride, mapping_offset, kernel, mode, is_mapping_y_then_x, is_input_uint8, is_output_uint8, padding_value, padding_value_uv, enable_rounding, interpolation_mode, pad_mode, output, /)
--

Adds a warping layer.

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  stride (list of int): stride (height, width)
  mapping_offset (list of int): mapping offset
  kernel (list of int): kernel size (height, width)
  mode (str): mode of the layer
  is_mapping_y_then_x (bool): is mapping y then x
  is_input_uint8 (bool): is input uint8
  is_output_uint8 (bool): is output uint8
  padding_value (int): padding value
  padding_value_uv (int): padding value uv
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  interpolation_mode (str): interpolation: \"bilinear\" or \"nearest\"
  pad_mode (str): \"constant\" (padding_value, padding_value_uv) or \"boundary\"
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateWarpingLayer(['a', 'b'], 'warping', [1, 1], [0, 0], [3, 3], 'fmap', False, False,
  ...     False, 0, 0, False, 'bilinear', 'constant', 'out')";
%feature("docstring") qxir_helper::CreateNearestUpsampleLayer "CreateNearestUpsampleLayer(input, layer_name, factor, output_type, output, /)
--

Adds a nearest-neighbour upsampling layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  factor (list of int >= 0): factor per spatial dimension (height, width)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateNearestUpsampleLayer('data', 'nearest_upsample', [2, 2], 'int8', 'out')";
%feature("docstring") qxir_helper::CreateDilateLayer "CreateDilateLayer(input, layer_name, kernel, element_type, output_type, output, /)
--

Adds a dilation (morphology) layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  kernel (list of int): kernel size (height, width)
  element_type (str): element type of the kernel, such as \"int8\"
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateDilateLayer('data', 'dilate', [3, 3], 'int8', 'int8', 'out')";
%feature("docstring") qxir_helper::CreateScaleReluLayer "CreateScaleReluLayer(input, layer_name, scales, shifts, output_type, output, /)
--

Adds a ReLU with a fixed-point negative slope (scales and shifts per channel).

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  scales (list of int): scales, one per channel
  shifts (list of int): shift per dimension
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateScaleReluLayer('data', 'scale_relu', [1], [1], 'int8', 'out')";
%feature("docstring") qxir_helper::CreateLeakyReluLayer "CreateLeakyReluLayer(input, layer_name, negative_slopes, output_type, output, /)
--

Adds a leaky ReLU with floating-point negative slopes.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  negative_slopes (list of float): negative slopes: one for all channels, or one per channel
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateLeakyReluLayer('data', 'leaky_relu', [0.1], 'int8', 'out')";
%feature("docstring") qxir_helper::CreatePReluLayer "CreatePReluLayer(input, layer_name, output_type, output, weight, positive_scale, positive_right_shift, accu_right_shift, negative_scale, negative_right_shift, /)
--

Adds a scaled PReLU whose slopes are a second input tensor.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  weight (str): name of the weight tensor; made from weight_data when it does not exist
  positive_scale (list of int): positive scale
  positive_right_shift (list of int): positive right shift
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  negative_scale (list of int): negative scale
  negative_right_shift (list of int): negative right shift
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreatePReluLayer('data', 'prelu', 'int8', 'out', 'weight', [1], [0], [0], [1], [0])";
%feature("docstring") qxir_helper::CreateAvgPoolingLayer "CreateAvgPoolingLayer(input, layer_name, kernel, stride, padding, ceil_mode, unused, output_type, output, /)
--

Adds an average pooling layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  kernel (list of int): kernel size (height, width)
  stride (list of int): stride (height, width)
  padding (list of int): padding (top, left) or (top, left, bottom, right)
  ceil_mode (bool): round the output size up instead of down
  unused (bool): kept for compatibility; not used
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateAvgPoolingLayer('data', 'avg_pooling', [3, 3], [1, 1], [1, 1], False, False,
  ...     'int8', 'out')";
%feature("docstring") qxir_helper::CreateSAvgPoolingLayer "CreateSAvgPoolingLayer(input, layer_name, kernel, stride, padding, ceil_mode, unused, output_type, output, accu_right_shift, output_scale, output_right_shift, /)
--

Adds a scaled average pooling layer (inside the squanti scope only: see SetSQuantiScope).

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  kernel (list of int): kernel size (height, width)
  stride (list of int): stride (height, width)
  padding (list of int): padding (top, left) or (top, left, bottom, right)
  ceil_mode (bool): round the output size up instead of down
  unused (bool): kept for compatibility; not used
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  output_scale (list of int): output scale (multiplier), one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSAvgPoolingLayer('data', 'savg_pooling', [3, 3], [1, 1], [1, 1], False, False,
  ...     'int8', 'out', [0], [1], [0])";
%feature("docstring") qxir_helper::CreateGlobalMaxPoolingLayer "CreateGlobalMaxPoolingLayer(input, layer_name, output_type, output, /)
--

Adds a global max pooling layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateGlobalMaxPoolingLayer('data', 'global_max_pooling', 'int8', 'out')";
%feature("docstring") qxir_helper::CreateSSumLayer "CreateSSumLayer(input, layer_name, output_type, output, dim, accu_right_shift, output_scale, output_right_shift, /)
--

Adds a scaled sum layer over one dimension.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  dim (int): dimension index
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  output_scale (list of int): output scale (multiplier), one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSSumLayer('data', 'ssum', 'int8', 'out', 3, [0], [1], [0])";
%feature("docstring") qxir_helper::CreateChannelSumLayer "CreateChannelSumLayer(input, layer_name, output_type, output, /)
--

Adds a channel sum layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateChannelSumLayer('data', 'channel_sum', 'int8', 'out')";
%feature("docstring") qxir_helper::CreateLinearPolynomialLayer "CreateLinearPolynomialLayer(input, layer_name, precision, output_channels, per_channel_mode, /)
--

Adds a linear polynomial layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  precision (int >= 0): fixed-point precision of the weights: 8 (int8 weights) or 14 (int16 weights within 14 bits)
  output_channels (int): output channels
  per_channel_mode (bool): per channel mode
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateLinearPolynomialLayer('data', 'linear_polynomial', 8, 16, False)";
%feature("docstring") qxir_helper::CreateRleLayer "CreateRleLayer(input, layer_name, output_type, output, /)
--

Adds a run-length encoding layer: the model output it writes is delivered run-length encoded, with the
input's values; the second generation encodes outputs of one channel.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateRleLayer('data', 'rle', 'int8', 'out')";
%feature("docstring") qxir_helper::CreateSConvolutionLayer "CreateSConvolutionLayer(input, layer_name, num_filter, kernel, stride, padding, dilation, num_group, use_bias, fuse_relu, sumin, output_type, output, weight, weight_data, bias, bias_data, enable_rounding, accu_right_shift, bias_left_shift, output_scale, output_right_shift, sumin_scale, sumin_left_shift, /)
--

Adds a scaled 2-D convolution layer (explicit output scale and shifts).

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  num_filter (int): number of output channels, at least 1
  kernel (list of int): kernel size (height, width)
  stride (list of int): stride (height, width)
  padding (list of int): padding (top, left) or (top, left, bottom, right)
  dilation (list of int): dilation (height, width)
  num_group (int): number of channel groups (1 for a dense convolution); it divides the input's channels and num_filter
  use_bias (bool): whether the layer adds a bias
  fuse_relu (bool): whether a ReLU layer follows on the output
  sumin (str): name of a tensor added to the result, or \"null\" for none
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  weight (str): name of the weight tensor; made from weight_data when it does not exist
  weight_data (list of int): weight values for a new weight tensor (empty for none)
  bias (str): name of the bias tensor; made from bias_data when it does not exist
  bias_data (list of int): bias values for a new bias tensor (empty for none)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  bias_left_shift (list of int): left shift of the bias, one value or one per channel
  output_scale (list of int): output scale (multiplier), one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
  sumin_scale (list of int): scale of the sumin input, one value or one per channel
  sumin_left_shift (list of int): left shift of the sumin input, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSConvolutionLayer('data', 'sconvolution', 16, [3, 3], [1, 1], [1, 1], [1, 1],
  ...     1, True, False, 'null', 'int8', 'out', 'weight', [], 'bias', [], False, [0], [0], [1], [0],
  ...     [1], [0])";
%feature("docstring") qxir_helper::CreateSDeconvolutionLayer "CreateSDeconvolutionLayer(input, layer_name, num_filter, kernel, stride, padding, output_padding, num_group, use_bias, fuse_relu, sumin, output_type, output, weight, weight_data, bias, bias_data, enable_rounding, accu_right_shift, bias_left_shift, output_scale, output_right_shift, sumin_scale, sumin_left_shift, /)
--

Adds a scaled 2-D deconvolution layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  num_filter (int): number of output channels, at least 1
  kernel (list of int): kernel size (height, width)
  stride (list of int): stride (height, width)
  padding (list of int): padding (top, left) or (top, left, bottom, right)
  output_padding (list of int): extra output rows and columns (height, width)
  num_group (int): number of channel groups (1 for a dense convolution); it divides the input's channels and num_filter
  use_bias (bool): whether the layer adds a bias
  fuse_relu (bool): whether a ReLU layer follows on the output
  sumin (str): name of a tensor added to the result, or \"null\" for none
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  weight (str): name of the weight tensor; made from weight_data when it does not exist
  weight_data (list of int): weight values for a new weight tensor (empty for none)
  bias (str): name of the bias tensor; made from bias_data when it does not exist
  bias_data (list of int): bias values for a new bias tensor (empty for none)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  bias_left_shift (list of int): left shift of the bias, one value or one per channel
  output_scale (list of int): output scale (multiplier), one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
  sumin_scale (list of int): scale of the sumin input, one value or one per channel
  sumin_left_shift (list of int): left shift of the sumin input, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSDeconvolutionLayer('data', 'sdeconvolution', 16, [3, 3], [1, 1], [1, 1],
  ...     [0, 0], 1, True, False, 'null', 'int8', 'out', 'weight', [(i % 7) - 3 for i in range(2304)],
  ...     'bias', [8 * c for c in range(16)], False, [4], [0], [20000], [16], [1], [0])";
%feature("docstring") qxir_helper::CreateSLinear "CreateSLinear(input, layer_name, num_output, use_bias, fuse_relu, sumin, output_type, output, weight, weight_data, bias, bias_data, enable_rounding, accu_right_shift, bias_left_shift, output_scale, output_right_shift, sumin_scale, sumin_left_shift, /)
--

Adds a scaled fully connected (linear) layer.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  num_output (int): number of output values
  use_bias (bool): whether the layer adds a bias
  fuse_relu (bool): whether a ReLU layer follows on the output
  sumin (str): name of a tensor added to the result, or \"null\" for none
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
  weight (str): name of the weight tensor; made from weight_data when it does not exist
  weight_data (list of int): weight values for a new weight tensor (empty for none)
  bias (str): name of the bias tensor; made from bias_data when it does not exist
  bias_data (list of int): bias values for a new bias tensor (empty for none)
  enable_rounding (bool): round to nearest instead of truncating when shifting right
  accu_right_shift (list of int): right shift of the accumulator, one value or one per channel
  bias_left_shift (list of int): left shift of the bias, one value or one per channel
  output_scale (list of int): output scale (multiplier), one value or one per channel
  output_right_shift (list of int): right shift after the output scale, one value or one per channel
  sumin_scale (list of int): scale of the sumin input, one value or one per channel
  sumin_left_shift (list of int): left shift of the sumin input, one value or one per channel
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateSLinear('data', 'slinear', 16, True, False, 'null', 'int8', 'out', 'weight',
  ...     [(i % 7) - 3 for i in range(256)], 'bias', [8 * c for c in range(16)], False, [4], [0],
  ...     [20000], [16], [1], [0])";
%feature("docstring") qxir_helper::CreateConcatLayer "CreateConcatLayer(inputs, layer_name, axis, output_type, output, /)
--

Adds a concatenation layer along one axis.

Arguments (positional):
  inputs (list of str): names of the input tensors, in order
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  axis (int): axis (dimension index)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateConcatLayer(['a', 'b'], 'concat', 3, 'int8', 'out')";
%feature("docstring") qxir_helper::CreateSplitLayer "CreateSplitLayer(input, layer_name, axis, count, sizes, output_type, output, /)
--

Adds a split layer along one axis; returns the names of its outputs.

Arguments (positional):
  input (str): name of the input tensor
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  axis (int): axis (dimension index)
  count (int >= 0): number of equal parts, at least 2, when sizes is empty
  sizes (list of int >= 0): size of each part (empty for equal parts)
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  tuple of str: the names of the output tensors

Example:
  >>> qxir_base.CreateSplitLayer('data', 'split', 3, 2, [], 'int8', 'out')";
%feature("docstring") qxir_helper::CreateRoiAlignLayer "CreateRoiAlignLayer(features, layer_name, boxes, output_shape, feature_stride_h, feature_stride_w, base_image_scale, middle_layer_id, ignore_score_value, num_pooling, max_num_pooling, pool_method, padding_mode, area_index, clip_box, box_augmentation, box_augmentation_params, use_box_scale, box_scale_params, legacy_roi, is_fpn_roiresize, light_inter_linear, aligned, step_shift, correct_roi, output_type, output, /)
--

Adds a RoiAlign layer that pools boxes from feature maps.

Arguments (positional):
  features (list of str): name(s) of the feature input tensor(s)
  layer_name (str): name of the new layer (a used name gets \".1\", \".2\", ... appended, with a warning)
  boxes (str): name of the boxes tensor
  output_shape (list of int): shape of the output tensor
  feature_stride_h (list of int >= 0): vertical stride of each feature map
  feature_stride_w (list of int >= 0): horizontal stride of each feature map
  base_image_scale (int): base image scale
  middle_layer_id (int): middle layer id
  ignore_score_value (float): ignore score value
  num_pooling (int): num pooling
  max_num_pooling (int): max num pooling
  pool_method (str): pooling method, such as \"avg\"
  padding_mode (str): padding: \"zero\", \"border\" or \"nearest\"
  area_index (int): area index
  clip_box (bool): clip box
  box_augmentation (bool): box augmentation
  box_augmentation_params (list of float): box augmentation params
  use_box_scale (bool): use box scale
  box_scale_params (list of float): box scale params
  legacy_roi (bool): legacy roi
  is_fpn_roiresize (bool): is fpn roiresize
  light_inter_linear (bool): light inter linear
  aligned (bool): aligned
  step_shift (int): step shift
  correct_roi (bool): correct roi
  output_type (str): element type of the output tensor: \"int8\", \"int16\", \"int32\", \"uint8\", ... (any other name is refused)
  output (str): name of the output tensor; an existing tensor of that name is used as it is
Returns:
  str: the name of the output tensor

Example:
  >>> qxir_base.CreateRoiAlignLayer(['p3', 'p4'], 'roi_align', 'boxes', [8, 8], [0], [0], 0,
  ...     0, 0.5, 0, 0, 'avg', 'zero', 0, False, False, [1.0], False, [1.0], False, False, False,
  ...     False, 0, False, 'int8', 'out')";
%feature("docstring") qxir_helper::Tensor "Tensor(name, /)

A view of the registered tensor of that name: its shape, element type (dtype), data (int) or float_data, shift, scale and is_literal. Change the fields, then call sync_to_qxir() to write them back.

Example:
  >>> t = qxir_base.Tensor('data')";
%feature("docstring") qxir_helper::Layer "Layer(name, /)

A view of the registered layer of that name: its type, inputs and outputs. Change the lists, then call sync_to_qxir() to write them back.

Example:
  >>> l = qxir_base.Layer('conv1')";
%feature("docstring") qxir_helper::Model "Model() or Model(outputs, /)

A model of the layers in the model context. Model(outputs) collects the layers that produce the output tensors named in outputs (a list of str), in order, ready for SerializeToFile; Model() starts empty, for DeserializeFromFile. The name lists layer_names, input_tensor_names, output_tensor_names, literal_tensor_names and intermediate_tensor_names can be read and written.

Example:
  >>> model = qxir_base.Model(['out'])";
%feature("docstring") qxir_helper::SLutAttrRange "One zone of an SLutAttr table: k, b, lsh, rsh, min, max, neg_max, neg_min and neg_k (int).

Example:
  >>> r = qxir_base.SLutAttrRange(); r.k = 1";
%feature("docstring") qxir_helper::Lut2AttrRange "One zone of a Lut2Attr table: b, k, sum_rsh, add_lsh and max (int).

Example:
  >>> r = qxir_base.Lut2AttrRange(); r.max = 127";
%feature("docstring") qxir_helper::SLutAttr "The record of CreateSLutLayer: six table_zone_ranges (SLutAttrRange), symmetry_k, symmetry_b, the 256-entry sparse_table and dense_table, enable_symmetry and enable_rounding.

Example:
  >>> attr = qxir_base.SLutAttr(); attr.enable_rounding = True";
%feature("docstring") qxir_helper::LutFastAttr "The record of CreateLutFast: boundary_left, boundary_right, the left and right polynomials (left_ploy_k, left_ploy_b, left_ploy_shift, right_ploy_k, ...), the mapping (mapping_k, mapping_b, mapping_shift; shifts are LutFastAttr_Shift_THREE, _SEVEN, _ELEVEN or _FIFTEEN) and the 64-entry params_list.

Example:
  >>> attr = qxir_base.LutFastAttr(); attr.boundary_left = -128";
%feature("docstring") qxir_helper::Lut2Attr "The record of CreateLut2: six 64-entry tables, left_line_range, six table_zone_ranges and right_line_range (Lut2AttrRange), symmetry_mode, round_mode and enable_saturate.

Example:
  >>> attr = qxir_base.Lut2Attr(); attr.enable_saturate = True";
%feature("docstring") qxir_helper::Tensor::sync_to_qxir "Tensor_sync_to_qxir(self, /)
--

Writes this view's shape, element type, data, shifts and scales back into the registered tensor.
Returns:
  None

Example:
  >>> t = qxir_base.Tensor('data'); t.shape = [1, 64, 64, 3]; t.sync_to_qxir()";
%feature("docstring") qxir_helper::Layer::sync_to_qxir "Layer_sync_to_qxir(self, /)
--

Writes this view's inputs and outputs back into the registered layer.
Returns:
  None

Example:
  >>> l = qxir_base.Layer('conv1'); l.inputs = ['data2']; l.sync_to_qxir()";
%feature("docstring") qxir_helper::Model::SerializeToFile "Model_SerializeToFile(self, path, reset=True, /)
--

Writes the layers that layer_names lists, in order, to a .qxir file; with reset (the default) the model is taken apart afterwards.

Arguments (positional):
  path (str): the .qxir file to write
  reset (bool): take the model apart after writing; optional
Returns:
  None

Example:
  >>> model.SerializeToFile('net.qxir')";
%feature("docstring") qxir_helper::Model::DeserializeFromFile "Model_DeserializeFromFile(self, path, /)
--

Reads a .qxir file, registers its layers and tensors in the model context and fills the name lists.

Arguments (positional):
  path (str): the .qxir file to read
Returns:
  None

Example:
  >>> model.DeserializeFromFile('net.qxir')";
%feature("docstring") qxir_helper::Model::InitParam "Model_InitParam(self, march, mode, /)
--

Fills the parameter tensors of the model's layers with zeros or random values, and sets the
shifts the model still lacks, so that it can be saved and compiled.

Feature shifts, only where a tensor has none yet (a shift set before is kept):
  - every model input gets (4);
  - the first output of a convolution (2-D, 3-D or transposed), elementwise arithmetic,
    correlation, warping, rescale, scale-ReLU, stepwise-fit, layer-norm, GEMM or quantised-input
    layer, scaled forms included, gets (4);
  - a softmax output gets (6);
  - a concatenation's inputs and output all get the shift of its first input that has one (4 when
    none has; inputs whose first shifts differ raise a RuntimeError);
  - the outputs of every other layer get a copy of its first input's shift.
Inside the squanti scope those defaults of 4 and 6 are 0.
Parameter shifts, replaced on every call: a convolution's weight gets one random shift per filter
in [e, e + 6] and its bias one per filter in [g, g + 6], with s the first shift of its input,
e = s + max(0, floor(log2(kh * kw * C / num_group)) - 6), g = s + max(0, floor(log2(num_filter)) - 6); a
deconvolution's likewise; the scaled convolutions' weight and bias shifts are zeros (their
accumulator, bias and output shifts and scales are drawn instead); a linear polynomial's weight
shifts are 7 (precision 8) or 13 and its bias shifts lie in [4, 8].
The march decides the scaled elementwise sums' sum-in shifts ([0, 0] on doraq, doraq-e and
doraq-k317-03, [0, 2] otherwise) and whether they take input_scale 127 (velna2) or
input_left_shift 6. Random values come from one generator of the module, never reseeded. A layer
type it cannot fill raises a RuntimeError naming the type.

Arguments (positional):
  march (str): the march name: velna, velna2, doraq, doraq-e or doraq-k317-03 (case ignored; any other name is refused)
  mode (str): \"zero\" or \"rand\"
Returns:
  None

Example:
  >>> model.InitParam('doraq', 'rand')";
%feature("docstring") qxir_helper::Model::RestoreGraphToPython "Model_RestoreGraphToPython(self, path, /)
--

Writes a Python script that rebuilds the model's graph with the builder functions.

Arguments (positional):
  path (str): the script to write
Returns:
  None

Example:
  >>> model.RestoreGraphToPython('net_restore.py')";
%feature("docstring") qxir_helper::Model::SparsifyConv "Model_SparsifyConv(self, /)
--

Prunes the int8 weights of the stride-1 convolutions in place: at most two non-zero values in every group of four input channels.
Returns:
  None

Example:
  >>> model.SparsifyConv()";
%feature("docstring") qxir_helper::Model::Tensor "Model_Tensor(name, /)
--

The view of the registered tensor of that name (shape, element type, data, shifts, scales).

Arguments (positional):
  name (str): name of a registered tensor
Returns:
  Tensor

Example:
  >>> qxir_base.Model.Tensor('data').shape";
%feature("docstring") qxir_helper::Model::Layer "Model_Layer(name, /)
--

The view of the registered layer of that name (type, inputs, outputs).

Arguments (positional):
  name (str): name of a registered layer
Returns:
  Layer

Example:
  >>> qxir_base.Model.Layer('conv1').inputs";
