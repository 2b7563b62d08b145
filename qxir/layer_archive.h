// Reading and writing layer IR models as binary model archives (the .qxir layer IR file).
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "qxir/layer.h"

namespace qxdk::qxir {

/// Reads the model archive at `path` into `model` (replacing its contents): the layer count,
/// then one layer record per layer. The file is read whole first; one that is not a regular file
/// (a pipe, a FIFO) is read to its end, up to 4 GiB. A file that is missing, short, malformed or
/// too long, or whose layers lack the quantisation records their values need
/// (CheckQuantisationRecords), raises the archive library's exception (a std::runtime_error) for
/// the caller to report; a stored class version that a class does not read ends the process with
/// the version report. A model that reads whole but holds a constant whose bytes do not fill its
/// shape raises ConstantBytesError ("constant_bytes.h"), its text led by `path`.
void LoadQxirModelFile(const std::string& path, std::vector<std::shared_ptr<Layer>>& model);

/// The same reader over a binary stream positioned at the archive's first byte (a file or an
/// in-memory buffer); the stream's end bounds every count read from it. A stream that cannot
/// seek is read to its end first (up to 4 GiB), so that its end bounds the counts too. A constant
/// that does not fill its shape raises ConstantBytesError; `model` is then left as it was.
void ReadLayerListArchive(std::istream& stream, std::vector<std::shared_ptr<Layer>>& model);

/// The same model in the archive's JSON form, the document {"model": [...]}: the same object
/// checks as the binary reader, and a document nested deeper than a model can be is refused
/// before it is parsed. Failures raise the archive library's exception, a constant that does not
/// fill its shape ConstantBytesError.
void ReadLayerListJsonArchive(std::istream& stream, std::vector<std::shared_ptr<Layer>>& model);

/// Writes `model` as a model archive to `path`, replacing the file. The archive streams into a
/// temporary file in the same folder that is renamed over `path` once complete, so a model that
/// cannot be written leaves the old file as it was and nothing else behind; failures raise the
/// archive library's exception for the write that failed ("Failed to write 8 bytes to output
/// stream! Wrote 0" when the file cannot be made at all).
void SaveQxirModelFile(const std::string& path, const std::vector<std::shared_ptr<Layer>>& model);

/// Writes `model` as a model archive to a binary stream.
void WriteLayerListArchive(std::ostream& stream, const std::vector<std::shared_ptr<Layer>>& model);

}  // namespace qxdk::qxir
