// The request to the adviser program for one candidate group and the advice of its answer.
#include "backend/search/adviser.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

#include "backend/search/residency_candidates.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {

namespace {

// Each tensor gets one type code, sixteen dimension values and five flags, in the order
// BuildAdviserRequest pushes them. The mean and scale tables are indexed by that same order, so
// all three must change together.
constexpr size_t kFeatureCount = 22;
constexpr size_t kRangeRecords = 32;

// The type code at index 0 and the flags at 17 to 21 have mean 0 and scale 1, so they pass through
// normalisation unchanged.
constexpr float kFeatureMean[kFeatureCount] = {0,       6.68f,   1.51f,  14.47f, 13.08f,  167.8f, 24.36f, 40.73f,
                                               358.76f, 168.22f, 24.49f, 47.74f, 362.89f, 13.32f, 2.95f,  16.33f,
                                               23.02f,  0,       0,      0,      0,       0};
constexpr float kFeatureScale[kFeatureCount] = {1,       9.79f,   0.5f, 32.84f,  41.21f,  460.54f, 63.03f, 108.51f,
                                                671.16f, 460.53f, 63,   114.43f, 671.47f, 19.71f,  2.84f,  37.17f,
                                                50.14f,  1,       1,    1,       1,       1};
// One entry for each value of a range record: slice width, size, slice id and slice offset. A
// width of 16 becomes 16 / 32 = 0.5.
constexpr float kRangeMean[4] = {0, 1626.98f, 259.94f, 337.63f};
constexpr float kRangeScale[4] = {32, 2480.78f, 219.14f, 368.28f};

// Codes start at 3 because BuildAdviserRequest uses 0, 1 and 2 for tensors without a listed
// producer. The keys must match GetTypeName() exactly: a renamed type would silently fall back to
// 2.
const std::unordered_map<std::string, float>& TypeCodes() {
  static const std::unordered_map<std::string, float> codes = {{"CONV", 3.0f},
                                                               {"ELEMENTWISE", 4.0f},
                                                               {"LUT", 5.0f},
                                                               {"REORDER", 6.0f},
                                                               {"POOLING", 7.0f},
                                                               {"ROI_RESIZE", 8.0f},
                                                               {"CONCAT_SPLIT", 9.0f},
                                                               {"SLICE_FILL", 10.0f},
                                                               {"PAD_TENSOR", 11.0f},
                                                               {"CHANNEL_MAX", 12.0f},
                                                               {"FILTER", 13.0f},
                                                               {"CORRELATION", 14.0f},
                                                               {"WARPING", 15.0f},
                                                               {"COMPOSITE", 16.0f},
                                                               {"BATCH_TO_SPACE", 17.0f},
                                                               {"SPACE_TO_BATCH", 18.0f},
                                                               {"CHANGE_VIEW", 19.0f},
                                                               {"CHANNELSUM", 20.0f},
                                                               {"RESHAPE", 21.0f},
                                                               {"MATRIX_MULTIPLY", 22.0f},
                                                               {"MOVE_TENSOR", 23.0f},
                                                               {"TRANSPOSE", 24.0f}};
  return codes;
}

bool Contains(const std::vector<const Tensor*>& list, const Tensor* t) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

void PushT4(std::vector<float>& out, const T4<uint32_t>& v) {
  out.push_back(static_cast<float>(v.n));
  out.push_back(static_cast<float>(v.h));
  out.push_back(static_cast<float>(v.w));
  out.push_back(static_cast<float>(v.c));
}

// Both bounds are excluded and a NaN gives false, so 0.4 counts as unsure but 1.0 does not.
bool Within(float v) { return v > -1.0f && v < 1.0f; }

}  // namespace

void BuildAdviserRequest(AdviserRequest& request, const LayerGroup& group, const ipc::Socket* socket,
                         const std::vector<std::shared_ptr<Inst>>& insts) {
  // The request keeps bare pointers to the group and the socket, so both must outlive it.
  request.group = &group;
  request.socket = socket;
  // Tensors in order of first appearance over the instructions' inputs, then outputs.
  std::vector<const Tensor*> tensors;
  // A tensor's position in `tensors` is its node number, used by the edges and by the order of the
  // feature rows.
  std::unordered_map<const Tensor*, uint64_t> index;
  for (const auto& inst : group.insts_) {
    const uint32_t count = inst->GetInputNumber() + inst->GetOutputNumber();
    for (uint32_t i = 0; i < count; ++i) {
      const Tensor* t = inst->GetInputOutput(i);
      // emplace succeeds only for a tensor not seen before, and the size before the push is the
      // position it then takes.
      if (index.emplace(t, tensors.size()).second) tensors.push_back(t);
    }
  }
  request.tensor_count = tensors.size();
  std::vector<uint64_t> sources;
  std::vector<uint64_t> destinations;
  for (const auto& inst : group.insts_) {
    // Edges lead to the first output only, so an instruction without outputs has no destination to
    // give them.
    if (inst->outputs.empty()) QXDK_INTERNAL_ERROR();
    const uint64_t output = index.at(inst->outputs[0].get());
    for (const auto& input : inst->inputs) {
      sources.push_back(index.at(input.get()));
      destinations.push_back(output);
    }
  }
  // For one instruction with inputs 0 and 1 and output 2, the sources are {0, 1}, the destinations
  // {2, 2} and the edges {0, 1, 2, 2}. The two halves are always equally long, which lets a reader
  // split them at the middle.
  request.edges = sources;
  request.edges.insert(request.edges.end(), destinations.begin(), destinations.end());

  // The candidate sets depend on the group alone, so they are built once here and the tensor loop
  // only tests membership.
  const std::vector<const Tensor*> resident = ResidentTensors(group);
  const TensorIdOrderedSet forced = CollectForcedPrefreeTensors(group);
  const std::vector<const Tensor*> keep = CollectKeepInSramCandidates(group, insts, false);
  const std::vector<const Tensor*> keep_stored = CollectKeepInSramCandidates(group, insts, true);
  // Rows are appended below, so a reused request must start empty; the edges and ranges are
  // overwritten by assignment.
  request.node_features.clear();
  for (const Tensor* t : tensors) {
    // Without a producer in the group, the code is 0 for a feature tensor and 1 for another. The
    // first producing instruction replaces it with its type's code, such as 3 for CONV, or 2 for
    // an unlisted type.
    float kind = t->IsFeature() ? 0.0f : 1.0f;
    for (const auto& inst : group.insts_) {
      bool produces = false;
      for (const auto& out : inst->outputs) produces = produces || out.get() == t;
      if (!produces) continue;
      const auto code = TypeCodes().find(inst->GetTypeName());
      kind = code == TypeCodes().end() ? 2.0f : code->second;
      break;
    }
    const size_t base = request.node_features.size();
    request.node_features.push_back(kind);
    PushT4(request.node_features, t->GetAlignmentDim());
    PushT4(request.node_features, t->GetRealDim());
    PushT4(request.node_features, t->GetRealDim() + t->extra_alignment);
    PushT4(request.node_features, t->GetMinAlignment());
    request.node_features.push_back(Contains(resident, t) ? 1.0f : 0.0f);
    request.node_features.push_back(group.fake_compression_tensors_.count(t) != 0 ? 1.0f : 0.0f);
    request.node_features.push_back(Contains(keep, t) ? 1.0f : 0.0f);
    request.node_features.push_back(Contains(keep_stored, t) ? 1.0f : 0.0f);
    request.node_features.push_back(forced.count(t) != 0 ? 1.0f : 0.0f);
    // Normalises the row just pushed, starting at `base`. A first aligned dimension of 1 becomes
    // (1 - 6.68) / 9.79, about -0.58. The loop reads kFeatureCount values, so the pushes above
    // must supply at least that many.
    for (size_t k = 0; k < kFeatureCount; ++k) {
      float& v = request.node_features[base + k];
      v = (v - kFeatureMean[k]) / kFeatureScale[k];
    }
  }

  // The first SRAM range of every tensor placed at the beginning, by its first slice and row.
  std::vector<std::vector<float>> entries;
  if (group.begin_allocation_ != nullptr) {
    for (const auto& [tensor, allocation] : group.begin_allocation_->ComputeAllocatedDims()) {
      std::vector<float> ranges;
      for (const SramRange& r : allocation.sram_ranges) {
        ranges.push_back(static_cast<float>(r.slice_width));
        ranges.push_back(static_cast<float>(r.size));
        ranges.push_back(static_cast<float>(r.slice_id));
        ranges.push_back(static_cast<float>(r.slice_offset));
      }
      // Dropping tensors without a range guarantees four values in every entry, which the sort and
      // the copy below index unchecked.
      if (!ranges.empty()) entries.push_back(std::move(ranges));
    }
  }
  // This must come before the copy, which would otherwise write past the fixed buffer of records.
  if (entries.size() > kRangeRecords) QXDK_INTERNAL_ERROR("ml support up to 16 meminfo right now!");
  // Slice id decides first, then offset: (1, 0), (0, 64), (0, 0) become (0, 0), (0, 64), (1, 0).
  // Equal entries keep the order they were collected in.
  std::stable_sort(entries.begin(), entries.end(), [](const std::vector<float>& a, const std::vector<float>& b) {
    if (a[2] != b[2]) return a[2] < b[2];
    return a[3] < b[3];
  });
  // Unused records are filled with zeros before normalisation, so they do not end up as zeros:
  // their size becomes -1626.98 / 2480.78, about -0.66. A group with no beginning allocation sends
  // 32 such records.
  request.sram_ranges.assign(kRangeRecords * 4, 0.0f);
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t j = 0; j < 4; ++j) request.sram_ranges[i * 4 + j] = entries[i][j];
  }
  for (size_t i = 0; i < request.sram_ranges.size(); ++i) {
    float& v = request.sram_ranges[i];
    v = (v - kRangeMean[i % 4]) / kRangeScale[i % 4];
  }
  // Catches a feature pushed without raising kFeatureCount: two tensors of 23 values give 46,
  // which leaves 2.
  if (request.node_features.size() % kFeatureCount != 0 || request.sram_ranges.size() % 4 != 0) {
    QXDK_INTERNAL_ERROR();
  }
}

// Word 0 is validity, 1 to 5 score the split classes, 6 to 9 predict tile counts by dimension, and
// 10 to 16 hold the decisions and mode scores.
MLTileAdvice DecodeAdvice(const AdviceReply& answer) {
  MLTileAdvice advice;
  const float d0 = answer[10];
  const float d1 = answer[11];
  const float d2 = answer[13];
  const float d3 = answer[14];
  const float m0 = answer[12];
  const float m1 = answer[15];
  const float m2 = answer[16];
  // The remaining fields are decoded even when this is false, so they mean nothing without
  // checking it.
  advice.valid = answer[0] > 0;
  advice.keep = d0 > 0;
  advice.prefree = d1 > 0;
  // The three mode scores compete, and strict comparisons let at most one flag be set. Both stay
  // false when m0 is largest or the top scores tie.
  advice.mode_pp_single = m1 > m2 && m1 > m0;
  advice.mode_share = m2 > m1 && m2 > m0;
  advice.aligned_split = d2 > 0;
  // The sign gives the decision and the distance from zero its certainty: 0.4 means keep but
  // unsure, 1.5 means keep and sure.
  advice.keep_unsure = Within(d0);
  advice.prefree_unsure = Within(d1);
  advice.conv_fin_unsure = Within(d3);
  advice.conv_fin = d3 > 0;
  int32_t best = 0;
  for (int32_t k = 1; k < 5; ++k) {
    // On a tie the lower class stays, since only a strictly greater score replaces it.
    if (answer[1 + k] > answer[1 + best]) best = k;
  }
  advice.split_class = best;
  // Lists the dimensions each class predicts; class 3 reads words 7 and 9. Classes 1 and 4 name
  // the same ones, so only split_class tells them apart. Dimensions not named keep their default
  // in `sn`.
  static const std::vector<uint32_t> kNamed[5] = {{0}, {1, 2}, {3}, {1, 3}, {1, 2}};
  for (const uint32_t d : kNamed[best]) {
    // Round half away from zero; a prediction that is no number or below 1 gives 0, one beyond
    // 32 bits the largest value: neither can be used as advice.
    const float rounded = std::round(answer[6 + d]);
    uint32_t value = 0;
    // The literal rounds to 2^32 as a float, so every value that passes on to the cast below fits
    // 32 bits. A NaN fails both comparisons and leaves 0, while 2.5 gives 3.
    if (rounded >= 4294967295.0f) {
      value = 0xFFFFFFFFu;
    } else if (rounded >= 1.0f) {
      value = static_cast<uint32_t>(rounded);
    }
    advice.sn.dim(d) = value;
  }
  return advice;
}

MLTileAdvice RequestTileAdvice(const SearchSettings&, const LayerGroup& group,
                               const std::vector<std::shared_ptr<Inst>>& insts, const ipc::Socket* socket) {
  AdviserRequest request;
  BuildAdviserRequest(request, group, socket, insts);
  AdviceRequest exchange;
  // The vectors point into the request's own buffers with sizes in bytes, so `request` must stay
  // alive and unchanged until RequestAdvice returns. Three tensors give 3 * 22 * 4 = 264 bytes of
  // features, and the ranges always take 512.
  exchange.vectors = {{request.node_features.data(), request.node_features.size() * sizeof(float)},
                      {request.edges.data(), request.edges.size() * sizeof(uint64_t)},
                      {request.sram_ranges.data(), request.sram_ranges.size() * sizeof(float)}};
  // A descriptor of -1 stands for having no socket.
  exchange.socket_fd = socket == nullptr ? -1 : socket->fd;
  return DecodeAdvice(RequestAdvice(exchange));
}

}  // namespace qxdk
