// Private to qxir/*.cpp: the archive library's headers, the guarded binary reader, and the
// macros with which a family source registers its layer kinds. Never include it from a header.
#pragma once

#include <cereal/archives/binary.hpp>
#include <cereal/archives/json.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/base_class.hpp>
#include <cereal/types/common.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/utility.hpp>
#include <cereal/types/vector.hpp>
#include <cstdint>
#include <istream>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/dense_index.h"
#include "qxir/layer.h"
#include "qxir/layer_kinds.h"
#include "qxir/tensor.h"

namespace qxdk::qxir {

/// What a guarded reader knows about the objects it has built: the object ids it bound, in the
/// order of their first appearance, and which of the objects are layers and which tensors.
/// Objects are known by their addresses, which are only looked up, never walked.
class LoadedObjectTable {
 public:
  /// Throws the archive library's exception unless `id` (the stored object id, first-appearance
  /// bit included) names a new object: a damaged archive may give a second object the number of
  /// one already read, and binding it would let the first object go while the reader still
  /// refers to it. Called once the new object exists, just before the archive binds it.
  void ClaimNewObjectId(std::uint32_t id);

  /// Makes room for the notes of `layers` layers (and twice as many tensors) ahead of the load.
  void Reserve(std::size_t layers) {
    object_ids_.reserve(3 * layers);
    layers_.reserve(layers);
    layer_numbers_.Reserve(layers);
    layer_set_.Reserve(layers);
    tensors_.Reserve(2 * layers);
  }
  void NoteLayer(const Layer* layer);
  void NoteTensor(const Tensor* tensor) { tensors_.Insert(Key(tensor), 0); }
  bool IsLoadedLayer(const Layer* layer) const { return layer_set_.Find(Key(layer)) != DenseIndex::kAbsent; }
  bool IsLoadedTensor(const Tensor* tensor) const { return tensors_.Find(Key(tensor)) != DenseIndex::kAbsent; }

 protected:
  /// Empties the tensor lists of every layer that `archive` holds under a claimed id; each layer
  /// is held through the archive's table while its lists are emptied.
  template <class Archive>
  void DropTensorsOfLayersIn(Archive& archive) {
    for (const std::uint32_t id : object_ids_) {
      const std::shared_ptr<void> object = archive.getSharedPointer(id);
      const std::uint32_t number = layer_numbers_.Find(Key(object.get()));
      if (number == DenseIndex::kAbsent) continue;
      layers_[number]->input_tensors.clear();
      layers_[number]->output_tensors.clear();
    }
  }

 private:
  static std::uint64_t Key(const void* object) { return reinterpret_cast<std::uintptr_t>(object); }

  std::vector<std::uint32_t> object_ids_;  // in order of first appearance
  // The archive library numbers the objects 1, 2, 3, ... in the order it writes them, so a number
  // above every claimed one is new. The table of claimed numbers is filled only once a number
  // arrives that is not.
  std::uint32_t highest_claimed_ = 0;
  bool claimed_out_of_order_ = false;
  DenseIndex claimed_ids_;
  // A layer by the address of its whole object, which is the address the archive's table holds.
  std::vector<Layer*> layers_;
  DenseIndex layer_numbers_;  // whole-object address -> its entry of layers_
  DenseIndex layer_set_;      // the layers' own addresses
  DenseIndex tensors_;
};

/// The binary reader of model archives. It knows where its input ends, so that a count read
/// from the input (of a string, a vector or the model) that the remaining bytes cannot hold is
/// refused before anything is allocated for it, and it notes every layer and tensor it builds,
/// so that an object id that names an object of the wrong class is refused after the load.
class GuardedBinaryInputArchive : public cereal::BinaryInputArchive, public LoadedObjectTable {
 public:
  /// `stream` must be positioned at the archive's first byte; its end bounds every count.
  explicit GuardedBinaryInputArchive(std::istream& stream);

  /// Bytes left between the read position and the end of the input.
  std::uint64_t RemainingBytes();
  /// Throws the archive library's exception unless `count` items of at least `min_item_bytes`
  /// bytes each fit into the remaining input.
  void CheckCount(std::uint64_t count, std::uint64_t min_item_bytes);

  /// Empties the tensor lists of every layer built so far. A load that fails calls it before the
  /// archive lets go of its objects: a damaged tensor slot may name its own layer, and that layer
  /// would otherwise keep itself alive. The layers are reached through the archive's own table,
  /// which holds them while they are emptied.
  void DropTensorsOfLoadedLayers() { DropTensorsOfLayersIn(*this); }

 private:
  std::istream& stream_;
  std::uint64_t end_ = 0;
  bool bounded_ = false;
};

/// The JSON reader of model archives: the same object checks as the binary reader.
class GuardedJsonInputArchive : public cereal::JSONInputArchive, public LoadedObjectTable {
 public:
  explicit GuardedJsonInputArchive(std::istream& stream) : cereal::JSONInputArchive(stream) {}
  void DropTensorsOfLoadedLayers() { DropTensorsOfLayersIn(*this); }
};

/// Notes an object being loaded when `ar` is a guarded reader; nothing for other archives.
template <class Archive, class T>
void NoteLoadedObject(Archive&, const T*) {}
inline void NoteLoadedObject(cereal::BinaryInputArchive& ar, const Layer* layer) {
  if (auto* guarded = dynamic_cast<GuardedBinaryInputArchive*>(&ar)) guarded->NoteLayer(layer);
}
inline void NoteLoadedObject(cereal::BinaryInputArchive& ar, const Tensor* tensor) {
  if (auto* guarded = dynamic_cast<GuardedBinaryInputArchive*>(&ar)) guarded->NoteTensor(tensor);
}
inline void NoteLoadedObject(cereal::JSONInputArchive& ar, const Layer* layer) {
  if (auto* guarded = dynamic_cast<GuardedJsonInputArchive*>(&ar)) guarded->NoteLayer(layer);
}
inline void NoteLoadedObject(cereal::JSONInputArchive& ar, const Tensor* tensor) {
  if (auto* guarded = dynamic_cast<GuardedJsonInputArchive*>(&ar)) guarded->NoteTensor(tensor);
}

/// The object table of `ar` when it is a guarded reader; null for other archives.
inline LoadedObjectTable* GuardedTable(cereal::BinaryInputArchive& ar) {
  return dynamic_cast<GuardedBinaryInputArchive*>(&ar);
}
inline LoadedObjectTable* GuardedTable(cereal::JSONInputArchive& ar) {
  return dynamic_cast<GuardedJsonInputArchive*>(&ar);
}

/// The library's loading of a shared pointer record, with the object id checked before a new
/// object is bound to it.
template <class Archive, class T>
void LoadSharedPointerRecord(Archive& ar, std::shared_ptr<T>& target) {
  std::uint32_t id = 0;
  ar(CEREAL_NVP_("id", id));
  if ((id & cereal::detail::msb_32bit) == 0) {
    target = std::static_pointer_cast<T>(ar.getSharedPointer(id));
    return;
  }
  using NonConstT = typename std::remove_const<T>::type;
  std::shared_ptr<NonConstT> object(cereal::detail::Construct<NonConstT, Archive>::load_andor_construct());
  if (LoadedObjectTable* table = GuardedTable(ar)) table->ClaimNewObjectId(id);
  ar.registerSharedPointer(id, object);
  ar(CEREAL_NVP_("data", *object));
  target = std::move(object);
}

/// A member record that the oldest versions of a class store as one JSON object of bare keys
/// ("attr": {...}) and newer ones as flat "attr.<field>" keys. The object carries no class
/// version of its own, so the binary form is the same bytes either way. `fields(ar)` archives the
/// record's fields under their bare keys.
template <class Fields>
struct NestedRecord {
  Fields fields;
  template <class Archive>
  void serialize(Archive& ar) {
    fields(ar);
  }
};
template <class Fields>
NestedRecord<Fields> Nested(Fields fields) {
  return {std::move(fields)};
}

}  // namespace qxdk::qxir

namespace cereal {
/// Every string and vector count of a binary input passes here: the guarded reader refuses a
/// count larger than the bytes left (each element takes at least one byte) before the string or
/// vector is resized to it. Other binary readers behave as the library does.
inline void CEREAL_SERIALIZE_FUNCTION_NAME(BinaryInputArchive& ar, SizeTag<std::uint64_t&>& tag) {
  ar(tag.size);
  if (auto* guarded = dynamic_cast<::qxdk::qxir::GuardedBinaryInputArchive*>(&ar)) guarded->CheckCount(tag.size, 1);
}

/// Shared pointer records of the model readers: see LoadSharedPointerRecord. More specialised
/// than the library's own overloads, so these are the ones chosen for both input forms.
template <class T>
std::enable_if_t<!traits::has_load_and_construct<T, BinaryInputArchive>::value> CEREAL_LOAD_FUNCTION_NAME(
    BinaryInputArchive& ar, memory_detail::PtrWrapper<std::shared_ptr<T>&>& wrapper) {
  ::qxdk::qxir::LoadSharedPointerRecord(ar, wrapper.ptr);
}
template <class T>
std::enable_if_t<!traits::has_load_and_construct<T, JSONInputArchive>::value> CEREAL_LOAD_FUNCTION_NAME(
    JSONInputArchive& ar, memory_detail::PtrWrapper<std::shared_ptr<T>&>& wrapper) {
  ::qxdk::qxir::LoadSharedPointerRecord(ar, wrapper.ptr);
}

/// A stored flag byte other than 0 or 1 (a damaged file) reads as true: copying the byte into a
/// bool as the library does would leave an invalid bool value.
inline void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, bool& value) {
  std::uint8_t byte = 0;
  ar.loadBinary(&byte, 1);
  value = byte != 0;
}
}  // namespace cereal

// Class versions of the two classes every family source archives (through the base part).
CEREAL_CLASS_VERSION(::qxdk::qxir::Tensor, ::qxdk::qxir::ArchiveClassTraits<::qxdk::qxir::Tensor>::kVersion)
CEREAL_CLASS_VERSION(::qxdk::qxir::Layer, ::qxdk::qxir::ArchiveClassTraits<::qxdk::qxir::Layer>::kVersion)

/// A layer kind whose record is its base part alone, at every version it reads.
#define QXIR_SERIALIZE_BASE_ONLY(cls)                       \
  template <class Archive>                                  \
  void cls::serialize(Archive& ar, std::uint32_t version) { \
    ::qxdk::qxir::CheckClassVersion<cls>(version);          \
    ar(::cereal::base_class<::qxdk::qxir::Layer>(this));    \
  }

/// Registers one layer kind with the archives, at global scope in its family source, after its
/// serialize body: its class version, its name "qxdk::qxir::<class>" for the binary and JSON
/// archives, its relation to qxir::Layer, and its GetLayerType.
#define QXIR_REGISTER_LAYER(cls)                                                                         \
  CEREAL_CLASS_VERSION(::qxdk::qxir::cls, ::qxdk::qxir::ArchiveClassTraits<::qxdk::qxir::cls>::kVersion) \
  CEREAL_REGISTER_TYPE_WITH_NAME(::qxdk::qxir::cls, "qxdk::qxir::" #cls)                                 \
  CEREAL_REGISTER_POLYMORPHIC_RELATION(::qxdk::qxir::Layer, ::qxdk::qxir::cls)                           \
  ::qxdk::qxir::Layer::layer_type_t qxdk::qxir::cls::GetLayerType() const { return kLayerType; }

/// Once at the end of each family source: lets the archive module pull the family's
/// registrations into every program that reads or writes models (see layer_archive.cpp).
#define QXIR_REGISTER_LAYER_FAMILY(family) CEREAL_REGISTER_DYNAMIC_INIT(qxir_##family##_layers)
