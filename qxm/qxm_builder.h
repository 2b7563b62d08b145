// The packed model in the making: the sections of its models, their layout in the data area with
// shared parameters, the parameter regions, and the file bytes laid around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qxm/param_region.h"

namespace qxdk {

/// The size of a file's magic.
inline constexpr size_t kQxmMagicBytes = 16;

/// Section kinds, numbered as the format numbers them; the data area holds them grouped in the
/// order record, instructions, parameters, dynamic region, debug.
enum QxmSectionKind : uint32_t {
  kSectionRecord = 0,
  kSectionInstructions = 1,
  kSectionParams = 2,
  kSectionDebug = 3,
  kSectionDynamic = 4,
};

/// One section: its kind, its offset from the start of the data area and its bytes. Sections of
/// models that share their parameters share one buffer.
struct QxmSection {
  uint32_t kind = 0;
  uint32_t offset = 0;
  std::shared_ptr<std::vector<uint8_t>> data;
  /// The CRC-32 of `data`, computed once when the bytes came in (parameter and instruction
  /// sections only; the buffers never change afterwards).
  uint32_t crc = 0;

  uint32_t size() const { return static_cast<uint32_t>(data->size()); }
};

/// The checksums of a model's instruction and parameter streams, as computed by a caller that has
/// just made the streams.
struct StreamChecksums {
  uint32_t instructions = 0;
  uint32_t params = 0;
};

class QxmBuilder {
 public:
  /// Adds one model: its record bytes and its four streams. Checks the record's checksums against
  /// the streams and that its name is new (user errors, status 2), lays the data area out again
  /// and records the model's parameter regions. The streams are taken over. With `known`, the
  /// instruction and parameter checksums are taken from it instead of being computed again (a
  /// caller that has just computed them from the same buffers; a large parameter stream is then
  /// read once less); the record must still agree with them.
  void AddModel(std::vector<uint8_t> record, std::vector<uint8_t> instructions, std::vector<uint8_t> params,
                std::vector<uint8_t> debug, std::vector<uint8_t> dynamic, const StreamChecksums* known = nullptr);

  /// Reads the models of a packed model's image, `size` bytes that follow the file's magic, and
  /// adds them in file order with their sections at the offsets they have in the image (relative
  /// to its start). The file's version and every model's version must be compatible with this
  /// runtime's; the instruction and debug checksums are checked, then everything AddModelSections
  /// checks. Every offset, size and count is read through the bounded reader, so a file cut short or
  /// pointing outside itself ends with "Corrupted QXM? ..." (status 2). The tag is taken when the
  /// file has one.
  void Load(const uint8_t* image, uint64_t size);

  /// Appends one section with a copy of `size` bytes at `bytes` (none when null or empty). A
  /// parameter section whose offset and bytes equal an earlier parameter section's shares its
  /// buffer, so models that shared their parameters in their source still do.
  void AddSection(uint32_t kind, uint32_t offset, uint64_t size, const uint8_t* bytes);

  /// Adds a model from its five sections at their current offsets (a loaded file's, say): the
  /// name must be new; the instruction, parameter and (when there are any) debug checksums must
  /// match the record, or with `update_crc` are written into it with an "INFO: " line each. The
  /// sections are appended and the model's parameter regions collected; nothing is laid out.
  void AddModelSections(const QxmSection& description, const QxmSection& instructions, const QxmSection& params,
                        const QxmSection& debug, const QxmSection& dynamic, bool update_crc);

  /// Rebuilds the parameter regions of model `model` from its record's parameter features.
  void CollectParams(size_t model);
  /// The parameter sections in section order, one per model.
  std::vector<const QxmSection*> ParamSections() const;
  /// Merges the parameter regions again where they overlap, sorts them and checks that collecting
  /// them afresh from the records gives the same list.
  void MergeParams();
  /// Checks the parameter regions against their order, alignment, the models and their features.
  void CheckParams() const;
  /// No two sections overlap (shared parameters aside), and shared parameter sections hold the
  /// same bytes or none; otherwise the run ends with status 2.
  void CheckSections() const;
  /// The file size less the magic: the header with its tables and the data area.
  uint32_t GetSerializedSize() const;

  /// Places every section by kind on the format's boundaries; with `rebase` also rewrites the
  /// offsets inside each record that point into its other sections, and moves the parameter
  /// regions with their sections. Overlapping sections and shared parameters that differ end
  /// the run with status 2.
  void Layout(bool rebase);

  /// True when two parameter sections or more hold bytes and all of those have one offset (empty
  /// sections take no part).
  bool SharesParams() const;

  /// Hands the bytes of the file to `emit`, in order and in pieces: the march's magic, the header,
  /// the model and name tables, then the data area with its zero padding. Before the first byte
  /// it checks the instruction and parameter checksums of every record once more (status 2).
  void EmitFile(uint32_t march, const std::function<void(const uint8_t*, size_t)>& emit) const;
  /// The checks of EmitFile alone.
  void CheckFile() const;
  /// The bytes of EmitFile in one buffer.
  std::vector<uint8_t> BuildFile(uint32_t march) const;
  /// The file size EmitFile gives.
  uint64_t FileSize() const { return kQxmMagicBytes + HeaderSize() + data_size_; }

  /// Adds a model from its record and regions as a compiler's pieces give them: the name must be
  /// new and the checksums must match (with `update_crc` a stale one is written into the record
  /// with an "INFO: " line instead); the record, instruction and parameter sections start on 64 KiB
  /// boundaries of the file. The data area is laid out again, with the record's offsets rewritten
  /// when `patch_records`, and the model's parameter regions collected.
  void AddModelFromPieces(std::vector<uint8_t> record, std::vector<uint8_t> instructions, std::vector<uint8_t> params,
                          std::vector<uint8_t> debug, std::vector<uint8_t> dynamic, bool update_crc,
                          bool patch_records);

  /// Adds every model of `input` (loaded from a file, say): each name must be new to this one
  /// ("<name> already exists in QXM", status 2); the sections are copied in the input's order,
  /// placed after this one's data area so that only sections the input itself shared stay shared;
  /// then the data area is laid out again and the new models' parameter regions collected and
  /// checked.
  void AddModelsOf(const QxmBuilder& input);
  /// The name of model `i`.
  std::string ModelName(size_t i) const;

  /// The parameter-register offsets of model `model`'s instruction streams all decrease by
  /// `displacement`; the instruction and dynamic checksums of its record follow. Nothing happens
  /// for 0.
  void ShiftInstParamOffsets(size_t model, int64_t displacement);
  /// Every parameter-register offset of every model moves with its parameter region, from the
  /// region's place to its offset.
  void RemapInstParamOffsets();
  /// Model `model`'s parameter-register offsets are all non-negative and its record's instruction
  /// checksum matches its stream.
  void CheckInstParamOffsets(size_t model);
  /// Every parameter feature's offset moves with its parameter region, from the region's place to
  /// its offset; then CheckParams.
  void RemapFeatureParamOffsets();
  /// CheckParams, then every region's bytes are where its offset says in the parameter section
  /// that holds it.
  void VerifySharedParams() const;
  /// Two models or more get one parameter section in which a blob that several models hold byte
  /// for byte is stored once; features, instructions and records follow. The data area is laid
  /// out again and everything checked.
  void ShareParams();
  /// Every model gets a parameter section of its own again, holding exactly its own regions.
  void UnshareParams();
  /// Writes the file's bytes after the magic into `buffer` (GetSerializedSize bytes).
  void Serialize(uint8_t* buffer) const;

  /// The size of the header and its tables for the current model count, rounded up to 16.
  uint32_t HeaderSize() const;

  size_t model_count() const { return names_.size(); }
  const std::vector<QxmSection>& sections() const { return sections_; }
  const std::vector<ParamRegion>& param_regions() const { return param_regions_; }
  uint32_t data_size() const { return data_size_; }
  std::string tag;

 private:
  /// The i-th section of `kind` in section order.
  QxmSection& SectionOf(uint32_t kind, size_t index);
  const QxmSection& SectionOf(uint32_t kind, size_t index) const;
  /// Appends a section holding `data`; a parameter section equal to an earlier one at the same
  /// offset takes that one's buffer.
  void AppendSection(uint32_t kind, uint32_t offset, std::shared_ptr<std::vector<uint8_t>> data, uint32_t crc);
  /// AddModelSections with the instruction checksum already computed.
  void AddModelSections(const QxmSection& description, const QxmSection& instructions, const QxmSection& params,
                        const QxmSection& debug, const QxmSection& dynamic, bool update_crc, uint32_t inst_crc);

  enum class InstWalk { kShift, kRemap, kCheck };
  /// The walk over model `model`'s function calls that have a parameter register, with its own step.
  void WalkInstParams(size_t model, InstWalk walk, int64_t displacement, const ParamPlaceIndex* index = nullptr);
  /// Offsets (inside model `model`'s record) of its parameter features' FeatureInfo entries.
  std::vector<uint64_t> ParamFeatureEntries(size_t model) const;
  /// The parameter regions of model `model` as its record's parameter features give them.
  std::vector<ParamRegion> CollectModelParams(size_t model) const;
  /// CollectParams for the models `first` to `end` - 1, with one sort.
  void CollectParamsFrom(size_t first, size_t end);
  /// Sets the parameter size and checksum of every record from its parameter section.
  void StampParamRecords();

  std::vector<ParamRegion> param_regions_;
  std::set<std::string> names_;
  std::vector<QxmSection> sections_;
  uint32_t data_size_ = 0;
};

/// The 16 bytes that open a file of `march`: '#', the march code's three characters, "qxm", '#'.
std::vector<uint8_t> MakeQxmMagic(uint32_t march);

/// Writes the file of `builder` for `march` to `path` through a temporary beside it that is
/// renamed over the target, so a failed write never leaves a cut file. A file that cannot be
/// opened is the user error "can not open <path> for writing. <reason>"; a failed write or close
/// "can not write <path>: <reason>" (status 2, the temporary removed).
void WritePackedModelFile(const std::string& path, const QxmBuilder& builder, uint32_t march);

/// Merges the models of `inputs` into one packed model with `tag`: the inputs ordered by the name
/// of their first model (stably), inputs that share parameters split first unless `reuse`, every
/// model added, and with `reuse` and two models or more their parameters shared.
QxmBuilder MergePackedModels(std::vector<QxmBuilder>& inputs, const std::string& tag, bool reuse);

/// The internal-error report for a file the builder cannot make sense of, ending the run with
/// status 2 instead of terminating.
[[noreturn]] void ReportCorruptedQxm(const char* source_id, int line, const std::string& message);

}  // namespace qxdk

#define QXDK_CORRUPTED_QXM(message) ::qxdk::ReportCorruptedQxm(QXDK_SOURCE_ID, __LINE__, (message))
