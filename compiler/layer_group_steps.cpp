// The checks around the layer-group search, the adviser process and the forming of segments.
#include "compiler/layer_group_steps.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/compiler_options.h"
#include "march/interface/march_config.h"
#include "runtime/model/operator_versions.h"

namespace qxdk {

namespace {

[[noreturn]] void FailAdviser(int line, const std::string& text) {
  RaiseUserError(std::string(QXDK_SOURCE_ID) + ":" + std::to_string(line) + ", in <>, internal error: ", text, 2);
}

}  // namespace

// An instruction reports one written ROI, and it is compared with each checked output in turn.
// Several checked outputs therefore pass only when they all have the same real dimensions and the
// ROI starts at the origin and covers them completely.
void CheckWrittenRois(const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const auto& inst : insts) {
    const int32_t type = inst->GetType();
    // The minimum keeps an instruction with no outputs at zero checks, so the index below stays in
    // range for these two types too.
    const size_t checked =
        type == RCNN_POST_PROCESS || type == GATHER ? std::min<size_t>(1, inst->outputs.size()) : inst->outputs.size();
    const Roi written = inst->GetOutputWrittenRoi();
    for (size_t k = 0; k < checked; ++k) {
      const Tensor& output = *inst->outputs[k];
      // Tested before the comparison, so that dimensions not yet set are reported as such and not
      // as an incomplete ROI.
      if (output.GetRealDimVector().empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
      if (!(written == Roi(T4<int32_t>(0, 0, 0, 0), output.GetRealDim()))) {
        QXDK_INTERNAL_ERROR("Layer: ", inst->name, "'s written roi should be complete output tensor");
      }
    }
  }
}

// Both sets are filled from the whole list before they are compared, so the order of the
// instructions does not matter. Tensors are matched by pointer: a view that reads the very tensor
// another view writes is rejected, as is a single view that reads and writes one tensor.
void CheckDdrLayerDependencies(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::unordered_set<const Tensor*> inputs;
  std::unordered_set<const Tensor*> outputs;
  for (const auto& inst : insts) {
    if (!inst->GetViewMode()) continue;
    for (const auto& t : inst->inputs) inputs.insert(t.get());
    for (const auto& t : inst->outputs) outputs.insert(t.get());
  }
  for (const Tensor* t : inputs) {
    if (outputs.count(t) != 0) QXDK_INTERNAL_ERROR("There is invalid dependency between ddr layers.");
  }
}

// Works on the root of the pooling output, so two poolings that write into the same root share one
// temporary: the second finds it linked and moves on. The march is looked at only once a global
// pooling is met, so a list without one passes on any march.
void PreparePartialSumTensors(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts) {
  constexpr int32_t kPartialSumRegion = 4;
  for (const auto& inst : insts) {
    if (!inst->IsGlobalPooling()) continue;
    uint32_t alignment = 0;
    uint32_t layout = 0;
    if (march.march == kMarchV31) {
      alignment = 64;
      layout = 214;
    } else if (march.march == kMarchV3E) {
      alignment = 32;
      layout = 136;
    } else {
      QXDK_INTERNAL_ERROR("consider add other condition below");
    }
    if (inst->outputs.size() != 1) QXDK_INTERNAL_ERROR();
    Tensor& root = *inst->outputs[0]->GetParentOrSelf();
    if (root.attributes->temp_tensor != nullptr) continue;
    std::shared_ptr<Tensor> temp = root.Clone();
    // The attributes written below may only be set on a root, so the clone has to leave its parent
    // first.
    temp->DetachFromParent();
    if (!temp->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    temp->name = "temporary_" + root.name;
    TensorAttributes& a = *temp->attributes;
    a.element_type = ELEMENT_TYPE_INT32;
    a.layout = layout;
    const T4<uint32_t> unit{1, 1, 1, alignment};
    a.min_loadstore_alignment = unit;
    a.min_sram_layout_alignment = unit;
    // The partial sums are cut in the same granule: their split unit is their alignment.
    a.stage_dim_a = unit;
    a.inplace_alignment = unit;
    a.derived = 1;
    const T4<uint32_t>& real = temp->GetRealDim();
    const T4<uint32_t>& extra = root.extra_alignment;
    // Channels are rounded up to the alignment, the other dimensions grow by the root's extra
    // alignment. With 70 channels, an alignment of 64 gives (70 + 63) / 64 * 64 = 128 and an
    // alignment of 32 gives 96.
    temp->SetAlignedDim(
        {real.n + extra.n, real.h + extra.h, real.w + extra.w, (real.c + alignment - 1) / alignment * alignment});
    temp->ResetFeatureType();
    a.located_region = kPartialSumRegion;
    // Linked last, when the temporary is complete, because a linked temporary makes later calls
    // skip this root.
    root.LinkTempTensor(temp);
  }
}

// Tensors are numbered with the inputs first and then the outputs, and each pair is looked up with
// the smaller index first. Two inputs and one output give the pairs (0,1), (0,2) and (1,2). Each
// pair is judged by exactly one of three rules: in place, overlapping or apart.
void CheckInstSramSharing(const Inst& inst, const MarchConfig& march) {
  const TensorIndexPairs in_place = inst.GetSramSharingPairs(IN_PLACE, &march);
  const TensorIndexPairs sharing = inst.GetSramSharingPairs(SHARING_SLICES, &march);
  const TensorIndexPairs non_sharing = inst.GetSramSharingPairs(NON_SHARING_SLICES, &march);
  const int32_t in_place_input = inst.FindInputSharingOutputSram();
  const TensorIndexPairs overlapping = inst.GetSramOverlapPairs();
  const uint32_t inputs = inst.GetInputNumber();
  const uint32_t count = inputs + inst.GetOutputNumber();
  for (uint32_t i = 0; i < count; ++i) {
    if (!inst.GetInputOutput(i)->attributes->is_sram_needed) continue;
    for (uint32_t j = i + 1; j < count; ++j) {
      if (!inst.GetInputOutput(j)->attributes->is_sram_needed) continue;
      const std::pair<uint32_t, uint32_t> pair{i, j};
      const std::string prefix = "inst " + inst.GetTypeName() + ", " + inst.name;
      // Index `inputs` is the first output. This case comes first so that the in-place pair is
      // held to the in-place rule even if it is also listed as overlapping. A negative index means
      // that no input is in place.
      if (in_place_input >= 0 && i == static_cast<uint32_t>(in_place_input) && j == inputs) {
        if (in_place.count(pair) == 0) QXDK_INTERNAL_ERROR(prefix, " does not allow in-place input");
      } else if (overlapping.count(pair) != 0) {
        if (sharing.count(pair) == 0) {
          QXDK_INTERNAL_ERROR(prefix, " does not allow sharing slices between input/output ", i, " and ", j);
        }
      } else if (non_sharing.count(pair) == 0) {
        // Reached by pairs that are neither in place nor overlapping, so an instruction that does
        // not permit the two tensors to stay apart fails here.
        QXDK_INTERNAL_ERROR(prefix, " does not allow non-sharing slices between input/output ", i, " and ", j);
      }
    }
  }
}

// The code is stored in the segment record and used to look up the operator's version. The 10 of
// STEPWISE_FIT is also written out as kCpuStepwiseFit in the first generation's layout selection,
// so the two must stay equal.
uint32_t CpuOperatorCode(int32_t inst_type) {
  static const std::map<int32_t, uint32_t> codes = {{SOFTMAX_OUTPUT, 1},
                                                    {ELEMENTWISE, 2},
                                                    {POST_PROCESS_DPP_RESULT, 3},
                                                    {ROI_ALIGN, 4},
                                                    {FILTER_POST_PROCESS, 5},
                                                    {RCNN_POST_PROCESS, 6},
                                                    {DPP_STABLE_SORT, 7},
                                                    {CPU_COPY_FILL, 8},
                                                    {CHANNEL_MAX_POST_PROCESS, 9},
                                                    {STEPWISE_FIT, 10},
                                                    {POOLING, 11},
                                                    {SOFTMAX_DIV_SUM, 12},
                                                    {HEATMAP_POST_PROCESS, 13},
                                                    {RESIZE_INPUT, 14},
                                                    {SCATTER, 15},
                                                    {DETECTION_POST_PROCESS, 16},
                                                    {GATHER, 17},
                                                    {ONNX_GATHER, 18},
                                                    {GATHER_ELEMENTS, 19},
                                                    {TOP_K, 20}};
  return codes.at(inst_type);
}

// Walks the list looking one instruction ahead and closes a record at the end of the list, at a
// new segment id, or between layer groups whose cores differ. With two cores and one segment whose
// groups 0, 1 and 2 run on cores 0, 0 and 1, the result is two records: groups 0 and 1 with mask
// 1, then group 2 with mask 2.
std::vector<CodegenState> FormSegmentRecords(const std::vector<std::shared_ptr<Inst>>& insts,
                                             const CompilerOptions& options, const MarchConfig& march,
                                             const OperatorVersionLookup& version) {
  std::vector<CodegenState> records;
  if (insts.empty()) return records;
  uint32_t mask = 0;
  size_t first = 0;
  const auto core_bit = [](const Inst& inst) {
    // A larger id would shift past the 32 bits of the mask.
    if (inst.core_id > 31) throw std::out_of_range("bitset::set");
    return 1u << inst.core_id;
  };
  for (size_t k = 0; k < insts.size(); ++k) {
    const Inst& t = *insts[k];
    mask |= core_bit(t);
    bool ends = k + 1 == insts.size();
    if (!ends) {
      const Inst& u = *insts[k + 1];
      if (u.segment_id != t.segment_id) {
        if (u.segment_id != t.segment_id + 1) QXDK_INTERNAL_ERROR("segment index must be consecutive");
        if (u.layer_group_id != 0) QXDK_INTERNAL_ERROR("layer group index must start from 0");
        ends = true;
      } else {
        if (u.layer_group_id > t.layer_group_id + 1 || u.layer_group_id < t.layer_group_id) {
          QXDK_INTERNAL_ERROR("layer group index must be consecutive");
        }
        // This lets the record take its PE number from its last instruction alone.
        if (u.pe_number != t.pe_number) QXDK_INTERNAL_ERROR("PE number in a segment must be the same");
        if (u.layer_group_id != t.layer_group_id && options.core_num > 1) {
          uint32_t next = 0;
          // Gathers the cores of the whole next layer group, since its first instruction may not
          // name them all.
          for (size_t j = k + 1; j < insts.size(); ++j) {
            if (insts[j]->segment_id != u.segment_id || insts[j]->layer_group_id != u.layer_group_id) break;
            next |= core_bit(*insts[j]);
          }
          // Clearing the lowest set bit leaves something only when two or more cores are set: 6 &
          // 5 = 4, but 4 & 3 = 0. Groups stay in one record only while they all run on the same
          // single core.
          const bool several = (mask & (mask - 1)) != 0;
          if (several || mask != next) ends = true;
        }
      }
    }
    if (!ends) {
      // A heterogeneous instruction must form a record by itself. This catches one followed by
      // others in its record, and the test of `first` below catches one preceded by others.
      if (march.IsHeterogeneousInst(t)) QXDK_INTERNAL_ERROR();
      continue;
    }
    CodegenState record;
    record.index = static_cast<uint32_t>(records.size());
    if (march.IsHeterogeneousInst(t)) {
      if (first != k) QXDK_INTERNAL_ERROR();
      record.cpu_operator = CpuOperatorCode(t.GetType());
      qxrt_version_t v{};
      const int32_t status = version(&v, record.cpu_operator);
      if (status != 0) QXDK_INTERNAL_ERROR("getting the version of cpu operator ", record.cpu_operator, " failed");
      record.segment_info.operator_version[0] = static_cast<uint8_t>(v.major);
      record.segment_info.operator_version[1] = static_cast<uint8_t>(v.minor);
      record.segment_info.operator_version[2] = static_cast<uint8_t>(v.patch);
    }
    record.pe_number = t.pe_number;
    // The segment info holds the mask in 8 bits, so core ids 8 to 31, which the shift accepts,
    // stop here.
    QXDK_ASSERT(mask <= 0xFF);
    record.segment_info.core_mask = static_cast<uint8_t>(mask);
    record.insts.assign(insts.begin() + static_cast<std::ptrdiff_t>(first),
                        insts.begin() + static_cast<std::ptrdiff_t>(k + 1));
    record.CheckSegmentTensors();
    records.push_back(std::move(record));
    mask = 0;
    first = k + 1;
  }
  return records;
}

// The size test comes before the indexing, so a short optimization list counts as disabled. Zero
// jobs still give one socket.
uint32_t AdviserSocketCount(const CompilerOptions& options, uint32_t goal) {
  const bool optimal = options.detailed_optimizations.size() > kOptimalLayerGroup &&
                       options.detailed_optimizations[kOptimalLayerGroup].enabled != 0;
  return goal != kGoalFirst && optimal ? std::max(1u, options.jobs) : 1;
}

std::string AdviserProcess::AdviserPath() {
  char buffer[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string exe = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  const size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash)) + "/../sbin/lgpilot";
}

// The adviser learns its sockets from its arguments: descriptors stay open across exec, and their
// numbers are passed as text. Pairs (3,4) and (5,6) give the arguments path, "normal", "4", "6".
void AdviserProcess::Start(const std::string& path, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      RaiseUserError("", "create socket fail", 2);
    }
    sockets.push_back({pair[0], pair[1]});
  }
  std::vector<std::string> args{path, "normal"};
  for (const ipc::Socket& s : sockets) args.push_back(std::to_string(s.peer_fd));
  pid = fork();
  if (pid == 0) {
    // If the child kept these ends, the adviser would not see end of stream when the compiler
    // closes its sockets.
    for (const ipc::Socket& s : sockets) close(s.fd);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // execvp needs a null pointer at the end; the others point into `args`, which must outlive the
    // call.
    argv.push_back(nullptr);
    execvp(path.c_str(), argv.data());
    const std::string text = std::string(QXDK_SOURCE_ID) + ":" + std::to_string(__LINE__) +
                             ", in <>, internal error: start lgpilot failed" + std::strerror(errno) + "\n";
    (void)!write(STDERR_FILENO, text.data(), text.size());
    // Leaves without running the exit handlers or flushing the stdio buffers inherited from the
    // parent.
    _exit(2);
  }
  // With its copies of the adviser's ends closed, the parent can see end of stream once the
  // adviser is gone.
  for (ipc::Socket& s : sockets) {
    if (close(s.peer_fd) != 0) FailAdviser(__LINE__, "lgpilot socket close failed");
    s.peer_fd = -1;
  }
  if (pid < 0) FailAdviser(__LINE__, std::string("start lgpilot failed when fork") + std::strerror(errno));
}

void AdviserProcess::Stop() {
  const uint32_t stop = 1;
  for (const ipc::Socket& s : sockets) {
    ssize_t sent;
    do {
      // MSG_NOSIGNAL turns a write to an adviser that has already ended into an error instead of a
      // SIGPIPE. Send errors are not reported here; the exit status below decides.
      sent = send(s.fd, &stop, sizeof(stop), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
  }
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) FailAdviser(__LINE__, "wait child pid failed, happen when ml codegen finished");
  if (WIFSIGNALED(status)) FailAdviser(__LINE__, "child pid exit with signal, happen when ml codegen finished");
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    FailAdviser(__LINE__, "child pid exit with error, happen when ml codegen finished");
  }
  // Reached only after exit status 0. The sockets are still open and are closed separately by
  // CloseSockets.
  pid = -1;
}

void AdviserProcess::CloseSockets() {
  for (ipc::Socket& s : sockets) s.Close();
}

}  // namespace qxdk
