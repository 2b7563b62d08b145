// Per-class facts of the layer IR classes (kind code, registered name, class versions), the
// version-check report, and the macro that gives a layer kind class its common members.
#pragma once

#include <cstdint>

#include "qxir/layer.h"
#include "qxir/tensor.h"

namespace qxdk::qxir {

#define QXIR_LAYER(code, type_name, cls, version, oldest, family) class cls;
#include "qxir/layer_kinds.def"

/// What the archives need to know of one class: its registered name ("qxdk::qxir::" and the
/// class name), the version writers write and the oldest version readers accept.
template <class T>
struct ArchiveClassTraits;

template <>
struct ArchiveClassTraits<Tensor> {
  static constexpr const char* kName = "qxdk::qxir::Tensor";
  static constexpr std::uint32_t kVersion = 3;
  static constexpr std::uint32_t kOldestVersion = 1;
};

template <>
struct ArchiveClassTraits<Layer> {
  static constexpr const char* kName = "qxdk::qxir::Layer";
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::uint32_t kOldestVersion = 1;
};

#define QXIR_LAYER(code, type_name, cls, version, oldest, family)       \
  template <>                                                           \
  struct ArchiveClassTraits<cls> {                                      \
    static constexpr const char* kName = "qxdk::qxir::" #cls;           \
    static constexpr std::uint32_t kVersion = version;                  \
    static constexpr std::uint32_t kOldestVersion = oldest;             \
    static constexpr Layer::layer_type_t kLayerType = Layer::type_name; \
  };
#include "qxir/layer_kinds.def"

/// Writes the incompatible-version report for the class `name` to the error stream and aborts.
[[noreturn]] void AbortIncompatibleVersion(const char* name, std::uint32_t registered, std::uint32_t version);

/// The version check of class T: a stored `version` that T's serialize cannot handle ends the
/// process with the report naming T, its registered version and `version`.
template <class T>
[[noreturn]] void AbortIncompatibleVersion(std::uint32_t version) {
  AbortIncompatibleVersion(ArchiveClassTraits<T>::kName, ArchiveClassTraits<T>::kVersion, version);
}

/// True when T's readers accept a stored `version`.
template <class T>
constexpr bool IsReadableVersion(std::uint32_t version) {
  return version >= ArchiveClassTraits<T>::kOldestVersion && version <= ArchiveClassTraits<T>::kVersion;
}

/// Aborts with T's version report unless T's readers accept `version`. Every serialize body calls
/// this before it reads or writes anything.
template <class T>
void CheckClassVersion(std::uint32_t version) {
  if (!IsReadableVersion<T>(version)) AbortIncompatibleVersion<T>(version);
}

}  // namespace qxdk::qxir

/// The members every layer kind class declares: its kind code (GetLayerType, defined with the
/// class's registration in its family source) and its archive body `serialize`.
#define QXIR_LAYER_KIND_MEMBERS(cls)                                                                                 \
 public:                                                                                                             \
  static constexpr ::qxdk::qxir::Layer::layer_type_t kLayerType = ::qxdk::qxir::ArchiveClassTraits<cls>::kLayerType; \
  ::qxdk::qxir::Layer::layer_type_t GetLayerType() const override;                                                   \
  template <class Archive>                                                                                           \
  void serialize(Archive& ar, std::uint32_t version)
