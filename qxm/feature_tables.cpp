// QxDesc::AddFeatures: the feature entries, their extensions and handles of one category of the
// compiler's DDR tensors.
#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/compiler_options.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"
#include "qxm/feature_description.h"
#include "qxm/qx_desc.h"

namespace qxdk {

namespace {

// FeatureInfo::flags_2 bit 0: a run-length encoded output of a march without the HWC encoding.
constexpr uint8_t kFeatureRunLengthWithoutHwc = 0x01;

// The axis orders, outermost first, of the layouts whose strides are stored.
constexpr uint32_t kNativeAxisOrders[3][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 3, 1, 2}};

// The byte strides of the real dimensions of a tensor stored in layout 0, 1 or 2: for each real
// dimension, the bits of one step along it (the real dimensions right after it that fold into the
// same axis, times the aligned sizes of the axes after that axis) over 8.
std::vector<uint32_t> RealDimStrides(const std::vector<uint32_t>& dims, const std::vector<int32_t>& mapper,
                                     const uint32_t (&aligned)[4], uint32_t layout, uint32_t element_bits) {
  const uint32_t* order = kNativeAxisOrders[layout];
  std::vector<uint32_t> strides;
  for (size_t d = 0; d < dims.size(); ++d) {
    uint64_t bits = element_bits;
    for (size_t k = d + 1; k < dims.size() && mapper[k] == mapper[d]; ++k) bits *= dims[k];
    const auto position = std::find(order, order + 4, static_cast<uint32_t>(mapper[d])) - order;
    for (ptrdiff_t p = position + 1; p < 4; ++p) bits *= aligned[order[p]];
    strides.push_back(CheckedCast<uint32_t>(bits / 8));
  }
  return strides;
}

// The tensor a model output or input stands for when the transpose next to it was removed (the
// output before its final transpose, the input before its first one), or null. Both are stored
// NCHW, whose bytes are those of the tensor they stand for in NHWC, and are described as that
// tensor: a caller gives and takes the model's own inputs and outputs.
const Tensor* ReplacedModelTensor(const Tensor& t, const CompilerOptions& options) {
  if (t.attributes->region != kFeatureModelOutput && t.attributes->region != kFeatureModelInput) return nullptr;
  const auto found = options.replaced_io_tensors.find(t.name);
  return found == options.replaced_io_tensors.end() ? nullptr : found->second.get();
}

// The position of each axis (n, h, w, c) once dimensions are listed N, C, H, W: the order in which
// a tensor stored NCHW lists the tensor it stands for in NHWC.
constexpr int32_t kNchwPosition[4] = {0, 2, 3, 1};

// A tensor stored NCHW described as the tensor it stands for: its real dimensions regrouped N, C,
// H, W (the last three of a plain four-entry list rotated) and each mapped to its new axis, so
// that the strides computed from them follow the bytes.
void DescribeAsTransposed(std::vector<uint32_t>& dims, std::vector<int32_t>& mapper) {
  if (mapper.size() != dims.size()) return;
  std::vector<size_t> order(dims.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const auto position = [&](size_t i) {
    return mapper[i] >= 0 && mapper[i] < 4 ? kNchwPosition[mapper[i]] : mapper[i];
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return position(a) < position(b); });
  std::vector<uint32_t> new_dims;
  std::vector<int32_t> new_mapper;
  for (const size_t i : order) {
    new_dims.push_back(dims[i]);
    new_mapper.push_back(position(i));
  }
  dims = std::move(new_dims);
  mapper = std::move(new_mapper);
}

// The layout's axes with their extents, innermost first (GetLayoutAxisSequence) for `t`'s DDR
// dims: the layout's own block, or, for a native layout, unit blocks.
std::vector<uint32_t> AxesOf(uint32_t layout, const T4<uint32_t>& ddr, bool native) {
  const T4<uint32_t> block = native ? T4<uint32_t>(1, 1, 1, 1) : GetLayoutBlockShape(layout);
  T4<uint32_t> counts;
  for (uint32_t i = 0; i < 4; ++i)
    counts.dim(i) = block.dim(i) == 0 ? 0 : (ddr.dim(i) + block.dim(i) - 1) / block.dim(i);
  const uint32_t order_type = native ? (layout == LAYOUT_NHWC_NATIVE ? 0 : 2) : GetLayoutOrderType(layout);
  return GetLayoutAxisSequence(static_cast<int32_t>(order_type), counts, block);
}

// Second generation: the plain layout the runtime sees for a model input or output whose load and
// store alignment the march may reduce, and the native order a model output asks for when its
// bytes already lie that way.
void ChooseSecondGenerationLayout(const Tensor& t, const MarchConfig& march, const CompilerOptions& options,
                                  bool run_length, FeatureInfo& f) {
  const TensorAttributes& a = *t.attributes;
  if (f.layout == LAYOUT_NHWC_NATIVE || f.layout == LAYOUT_NCHW_NATIVE) return;
  if (a.reduced_alignment_set || a.alternate_reduced_alignment) {
    // Stored in a DDR native layout: the record names the plain layout of its order.
    if (a.region != kFeatureModelInput && a.region != kFeatureModelOutput) {
      QXDK_INTERNAL_ERROR("only input output has special ddr native layout");
    }
    const uint32_t order = GetLayoutOrderType(a.reduced_alignment_layout);
    if (order == 0) {
      f.layout = LAYOUT_NHWC_NATIVE;
    } else if (order == 2) {
      f.layout = LAYOUT_NCHW_NATIVE;
    } else {
      QXDK_INTERNAL_ERROR("invalid native layout order");
    }
  } else if ((a.region != kFeatureModelInput && a.region != kFeatureModelOutput) || run_length) {
    return;
  } else if (march.CanReduceLoadStoreAlignment(t)) {
    const int32_t innermost = GetLayoutDimOrder(f.layout)[0];
    const uint32_t order_type = GetLayoutOrderType(f.layout);
    if (innermost == 3) {
      f.layout = LAYOUT_NHWC_NATIVE;
    } else if (innermost == 2) {
      if (order_type == 2) f.layout = LAYOUT_NCHW_NATIVE;
      if (order_type == 1) f.layout = LAYOUT_NHCW_NATIVE;
    } else {
      ReportErrorAndExit("tensor can reduce load store alignment, but order inside direction is not c or w");
    }
  }
  if (a.region != kFeatureModelOutput) return;
  const auto index = static_cast<size_t>(a.output_index);
  const uint32_t mode = index < options.output_native_mode.size() ? options.output_native_mode[index] : 0;
  const uint32_t wanted = mode == 1 ? LAYOUT_NHWC_NATIVE : mode == 2 ? LAYOUT_NCHW_NATIVE : f.layout;
  if (wanted != f.layout && AxesOf(f.layout, a.ddr_dim, false) == AxesOf(wanted, a.ddr_dim, true)) f.layout = wanted;
}

// A model input or output must have N outermost; one of output kind 1 with a single batch element
// is moved to the order with N outermost first.
void RequireBatchOutermost(const Tensor& t, FeatureInfo& f) {
  const TensorAttributes& a = *t.attributes;
  if (a.region != kFeatureModelInput && a.region != kFeatureModelOutput) return;
  const auto n_outermost = [&f] { return GetLayoutDimOrder(f.layout)[3] == 0; };
  if (a.output_kind == 1 && f.valid_dims[0] == 1 && !n_outermost()) {
    uint32_t order = GetLayoutOrderType(f.layout);
    switch (order) {
      case 4:
      case 10:
        order = 1;
        break;
      case 6:
        order = 2;
        break;
      case 8:
      case 11:
        order = 9;
        break;
      case 12:
        order = 5;
        break;
      case 13:
        order = 3;
        break;
      case 0:
      case 3:
      case 5:
      case 9:
        break;
      case 15:
        QXDK_INTERNAL_ERROR("Invalid layout");
      default:
        order = 0;
    }
    f.layout = FindLayoutWithOrder(f.layout, order, true);
  }
  if (a.output_kind != 1 && f.valid_dims[0] < 2) return;
  if (!n_outermost()) {
    const char* name = nullptr;
    qxrtGetLayoutName(&name, f.layout);
    QXDK_INTERNAL_ERROR("model input ", t.name, ", it's layout order N must in the outermost.", " But it's layout is ",
                        name != nullptr ? name : "");
  }
}

// A model output written with an outer padding (W before, H before, W after, H after) is described
// with the padding inside its valid extent; the aligned dimensions stay. On the first generation the
// padding must keep the tensor's minimum alignment; on the second, left plus right padding must be
// a whole number of the march's DDR width granules.
void AddOuterPadding(const Tensor& t, const MarchConfig& march, FeatureInfo& f) {
  const std::vector<uint32_t>& p = t.attributes->ddr_padding;
  if (p.size() != 4)
    QXDK_INTERNAL_ERROR("attributes should have 4 values, in order to indicate that left, top, right, bottom");
  const uint64_t pad_h = uint64_t{p[1]} + p[3];
  const uint64_t pad_w = uint64_t{p[0]} + p[2];
  if (pad_h == 0 && pad_w == 0) return;
  if (IsFirstGenerationMarch(march.march)) {
    const T4<uint32_t> alignment = t.GetMinAlignment();
    if ((alignment.h != 0 && pad_h % alignment.h != 0) || (alignment.w != 0 && pad_w % alignment.w != 0)) {
      QXDK_INTERNAL_ERROR("outer padding should be align to the tensor alignment(", alignment.ToString(true), ")");
    }
  } else if (march.ddr_padding_width_granule != 0 && pad_w % march.ddr_padding_width_granule != 0) {
    QXDK_INTERNAL_ERROR();
  }
  f.valid_dims[1] = CheckedCast<uint32_t>(f.valid_dims[1] + pad_h);
  f.valid_dims[2] = CheckedCast<uint32_t>(f.valid_dims[2] + pad_w);
}

// Whether the runtime steps through a resizer input by the "aligned" algorithm: an input beyond
// what the resizer takes in one pass does, unless the march keeps the traditional one. The
// extents are those the resizer counts: H rounded up to even and W to the resizer's granule, each
// at least the resizer's least extent.
bool ResizerStepsAligned(const MarchConfig& march, const FeatureInfo& f) {
  const ResizerConfig& r = march.resizer_config;
  const uint64_t h = std::max<uint64_t>(r.resizer_min_height, AlignCeil<uint64_t>(f.valid_dims[1], 2));
  const uint32_t unit = ResizerWidthAlignment(march);
  const uint64_t w =
      std::max<uint64_t>(r.resizer_min_width, unit == 0 ? f.valid_dims[2] : AlignCeil<uint64_t>(f.valid_dims[2], unit));
  const bool beyond = h > r.resizer_max_height || w > r.resizer_max_width || h * w > r.resizer_max_area;
  return beyond && !ResizerKeepsTraditionalSteps(march);
}

template <typename Key, typename Less>
uint32_t AddSelected(QxDesc& desc, FeatureTableContext& context, const std::function<bool(const Tensor&)>& select,
                     const std::function<Key(const Tensor&)>& key, Less less) {
  std::vector<Tensor*> selected;
  for (const std::shared_ptr<Tensor>& t : context.tensors) {
    if (select(*t)) selected.push_back(t.get());
  }
  std::stable_sort(selected.begin(), selected.end(),
                   [&](const Tensor* a, const Tensor* b) { return less(key(*a), key(*b)); });

  const MarchConfig& march = context.march;
  const CompilerOptions& options = context.options;
  const bool second_generation = march.IsV31Family();
  for (Tensor* tensor : selected) {
    const Tensor& t = *tensor;
    const TensorAttributes& a = *t.attributes;
    FeatureInfo f;
    FeatureInfoExtend e;
    e.head_magic = kFeatureInfoExtendHeadMagic;
    e.size = sizeof(FeatureInfoExtend);
    e.tail_magic = kFeatureInfoExtendTailMagic;

    f.name_offset = desc.AddStringReference(t.name);
    const auto id = desc.feature_ids.find(&t);
    if (id != desc.feature_ids.end()) {
      f.feature_id = id->second;
    } else {
      f.feature_id = static_cast<uint32_t>(desc.features.size());
      desc.feature_ids.emplace(&t, f.feature_id);
    }
    f.record_offset = static_cast<int32_t>(desc.AddReference(kZoneFixedPart, 0));
    const Tensor* replaced = ReplacedModelTensor(t, options);
    WriteFeatureQuantiValues(f, desc, replaced != nullptr ? *replaced : t);

    const T4<uint32_t> aligned = second_generation && !a.special_output ? march.GetLoadStoreAlignedDim(t) : a.ddr_dim;
    const T4<uint32_t>& real = t.GetRealDim();
    for (uint32_t i = 0; i < 4; ++i) {
      f.aligned_dims[i] = aligned.dim(i);
      f.valid_dims[i] = real.dim(i);
    }
    f.element_type = a.element_type;
    f.layout = a.reduced_alignment_set || a.alternate_reduced_alignment ? a.reduced_alignment_layout : a.layout;
    f.input_source = static_cast<uint32_t>(a.input_source);
    f.region_type = static_cast<uint32_t>(a.located_region);
    if (a.ddr_index == std::numeric_limits<int32_t>::max()) {
      QXDK_INTERNAL_ERROR("tensor ", t.name, " has invalid located offset");
    }
    f.region_offset = static_cast<uint32_t>(a.ddr_index);
    if (a.tensor_type != kTensorFeature) f.flags |= kFeatureConstant;
    if (a.region == kFeatureModelInput) f.flags |= kFeatureModelInputFlag;
    if (a.region == kFeatureModelOutput) f.flags |= kFeatureModelOutputFlag;

    const bool run_length = a.rle_encoded && march.rle_config.encoded_stores;
    if (run_length) {
      if (a.region != kFeatureModelOutput || a.reduced_alignment_set || a.alternate_reduced_alignment) {
        QXDK_INTERNAL_ERROR("tensor", t.name, " must be model output and is not native layout in ddr");
      }
      if (f.valid_dims[3] != 1) QXDK_INTERNAL_ERROR("tensor ", t.name, "real dim on C direction must be 1");
      const bool line = march.rle_config.line_encoding;
      if (march.rle_config.hwc_encoding) {
        f.flags |= line ? kFeatureRunLengthPerLine : kFeatureRunLengthPerBlock;
      } else {
        if (line) f.flags |= kFeatureRunLengthPerLine;
        f.flags_2 |= kFeatureRunLengthWithoutHwc;
      }
      f.header_size = a.header_size;
    } else if (a.special_output) {
      f.layout = LAYOUT_NHWC_NATIVE;
      f.header_size = a.header_size;
    } else if (a.is_filter_output && a.has_header) {
      // The batches of a filter output start with its record count: the readers of the output
      // step over that header in every batch, as its byte size counts it.
      f.header_size = a.header_size;
    } else if (a.channel_max_split_output) {
      if (second_generation) QXDK_INTERNAL_ERROR("channelmax split output is for velna/velna2");
      if (f.aligned_dims[3] != 2) QXDK_INTERNAL_ERROR("tensor", t.name, " aligned dim on C direction must be 2");
      f.aligned_dims[0] *= 2;
      f.aligned_dims[3] = 1;
      const auto index = static_cast<size_t>(a.output_index);
      const uint32_t mode = index < options.output_native_mode.size() ? options.output_native_mode[index] : 0;
      if (a.region == kFeatureModelOutput && mode == 2 && f.layout == LAYOUT_NHWC_NATIVE) {
        f.layout = LAYOUT_NCHW_NATIVE;
      }
    } else if (a.region == kFeatureModelInput &&
               (a.input_source == kInputFromResizer || a.input_source == kInputFromPyramid)) {
      const auto index = static_cast<size_t>(a.input_index);
      const uint32_t mode = index < options.input_native_mode.size() ? options.input_native_mode[index] : 0;
      if (mode > 2) QXDK_INTERNAL_ERROR("invalid input output native mode.");
      if (mode == 2) {
        QXDK_WARN(t.name, " can not be assigned to NCHW_NATIVE layout because it's input source is pyramid/resizer.");
      }
      f.layout = LAYOUT_NHWC_NATIVE;
    }
    if (second_generation) ChooseSecondGenerationLayout(t, march, options, run_length, f);
    RequireBatchOutermost(t, f);
    if (a.region == kFeatureModelInput && a.input_source == kInputFromResizer) {
      // The ROI alignment in H and W: the largest units that divide the input's extent at the
      // march's resizer granularity and every resizer step the calls take on it.
      const uint32_t granularity_h = march.resizer_config.resizer_value_a;
      const uint32_t granularity_w = march.resizer_config.resizer_value_b;
      f.size_a = 1;
      f.size_b = 1;
      if (granularity_h != 0 || granularity_w != 0) {
        const uint64_t counts = GetResizerInputStepCounts(t, context.segments, granularity_h, granularity_w);
        f.size_a = static_cast<uint32_t>(counts);
        f.size_b = static_cast<uint32_t>(counts >> 32);
      }
      if (ResizerStepsAligned(march, f)) f.flags |= kFeatureResizerAligned;
    }
    if (a.region == kFeatureModelInput && a.input_source == kInputFromPyramid) {
      const auto index = static_cast<size_t>(a.input_index);
      f.size_c = index < options.pyramid_strides.size() ? options.pyramid_strides[index] : 0;
    }
    if (a.region == kFeatureModelOutput) AddOuterPadding(t, march, f);
    // The march's reasons why a feature with a native layout asked for cannot have it, as warnings.
    const auto mode_of = [](const std::vector<uint32_t>& modes, int32_t index) {
      return index >= 0 && static_cast<size_t>(index) < modes.size() ? modes[static_cast<size_t>(index)] : 0u;
    };
    const bool native_asked = a.region == kFeatureModelInput ? mode_of(options.input_native_mode, a.input_index) != 0
                              : a.region == kFeatureModelOutput
                                  ? mode_of(options.output_native_mode, a.output_index) != 0
                                  : t.IsFeature();
    if (native_asked && !a.special_output && !a.rle_encoded) (void)march.CannotBeNative(t, true);
    f.definer = a.output_kind;
    f.dynamic_n_index = a.batch_mark >= 0 ? a.batch_mark : -1;
    if (a.endianness != 0 && a.endianness != 1) QXDK_INTERNAL_ERROR();
    if (a.endianness == 1) f.flags |= kFeatureBigEndian;
    f.description_offset = desc.AddStringReference(a.annotation);

    const uint32_t bytes = march.GetTensorSramByteSize(t, a.compressed);
    if (bytes == 0xFFFFFFFFu) QXDK_INTERNAL_ERROR();
    uint32_t& size_field = a.input_source == kInputFromPyramid && a.region == kFeatureModelInput ? f.size_a : f.size_c;
    if (&size_field == &f.size_c && f.size_c != 0) QXDK_INTERNAL_ERROR("Should be zero right now for compatibility");
    size_field = bytes == 0 ? 0xFFFFFFFFu : bytes;

    if (replaced != nullptr) {
      // Stored NCHW, described as the tensor before the removed transpose: NHWC with its name and
      // with the dimensions N, C, H, W of the stored ones.
      if (f.layout != LAYOUT_NCHW_NATIVE) QXDK_INTERNAL_ERROR("optimize transpose layout should be LAYOUT_NCHW_NATIVE");
      f.layout = LAYOUT_NHWC_NATIVE;
      f.name_offset = desc.AddStringReference(replaced->name);
      for (uint32_t* dims : {f.aligned_dims, f.valid_dims}) {
        const uint32_t n = dims[0], h = dims[1], w = dims[2], c = dims[3];
        dims[0] = n;
        dims[1] = c;
        dims[2] = h;
        dims[3] = w;
      }
    }

    if (a.region == kFeatureModelInput || a.region == kFeatureModelOutput) {
      if (!t.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
      if (!a.real_dim_vector.empty()) {
        std::vector<uint32_t> real_dims = a.real_dim_vector;
        std::vector<int32_t> mapper = a.real_dim_mapper;
        if (replaced != nullptr) DescribeAsTransposed(real_dims, mapper);
        e.real_dim_count = static_cast<uint32_t>(real_dims.size());
        e.real_dims_offset = static_cast<int32_t>(desc.AddReference(kZoneTables, desc.AddTableWords(real_dims)));
        if (f.layout <= 2 && mapper.size() == real_dims.size()) {
          const std::vector<uint32_t> strides =
              RealDimStrides(real_dims, mapper, f.aligned_dims, f.layout, t.GetElementBitSize());
          e.real_strides_offset = static_cast<int32_t>(desc.AddReference(kZoneTables, desc.AddTableWords(strides)));
        }
      }
    }

    if (desc.handles.count(&t) != 0) QXDK_INTERNAL_ERROR(t.name, " already has a handle");
    const uint64_t handle = desc.features.size();
    desc.handles.emplace(&t, handle);
    desc.feature_extends.push_back(e);
    desc.features.push_back(f);
    desc.feature_handles.push_back(handle);
  }
  return static_cast<uint32_t>(selected.size());
}

}  // namespace

uint32_t QxDesc::AddFeatures(FeatureTableContext& context, const std::function<bool(const Tensor&)>& select,
                             const std::function<uint32_t(const Tensor&)>& key) {
  return AddSelected(*this, context, select, key, std::less<uint32_t>());
}

uint32_t QxDesc::AddFeatures(FeatureTableContext& context, const std::function<bool(const Tensor&)>& select,
                             const std::function<std::pair<int32_t, int32_t>(const Tensor&)>& key) {
  return AddSelected(*this, context, select, key, std::less<std::pair<int32_t, int32_t>>());
}

}  // namespace qxdk
