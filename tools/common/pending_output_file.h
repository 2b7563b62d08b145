// An output file that appears only when the run that writes it succeeds: a tool that refuses its
// input halfway through leaves no cut output behind.
#pragma once

#include <cstdio>
#include <string>

namespace qxdk {

/// An output file written while the run may still refuse its input: the bytes go to a temporary in
/// the target's folder, which Commit renames over the target. Until then the target is untouched,
/// and a run that ends before Commit (a user error exits from deep inside the work) or a Discard
/// removes the temporary.
class PendingOutputFile {
 public:
  /// Creates the temporary next to `path`; file() is null when it cannot be created.
  explicit PendingOutputFile(const std::string& path);
  ~PendingOutputFile();
  PendingOutputFile(const PendingOutputFile&) = delete;
  PendingOutputFile& operator=(const PendingOutputFile&) = delete;

  /// The temporary, open for writing; null when it could not be created.
  std::FILE* file() const { return file_; }
  /// Closes the temporary and renames it over the target; false (the temporary removed, the
  /// target untouched) when a write, the close or the rename failed.
  bool Commit();
  /// Closes and removes the temporary.
  void Discard();

 private:
  std::string path_;
  std::string temporary_;
  std::FILE* file_ = nullptr;
};

}  // namespace qxdk
