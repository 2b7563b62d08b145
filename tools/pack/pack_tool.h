// qxdk-pack: the pieces of one compiled model, or several packed models, packed into one packed
// model file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qxm/qxm_builder.h"

namespace qxdk {

/// The tool's body: the command line, the mode its inputs' kinds choose, and the output file.
/// Returns 0 after a run, help or version; every refusal ends the process with status 2.
int RunPackTool(int argc, char** argv);

/// Pieces mode: the model of the piece files (model record, instructions, parameters, dynamic
/// data and, when not empty, debug data; each a 16-byte magic and its bytes) added to `out`, its
/// stale checksums repaired with `update_crc`, laid out without rewriting its record.
void PackPieces(QxmBuilder& out, const std::string& desc, const std::string& inst, const std::string& param,
                const std::string& dynamic, const std::string& debug, bool update_crc);

/// A packed model of `serialized_size` bytes after its magic must make a file of at most 2^31
/// bytes: "serialized QXM file needs <n> bytes, but can not generate QXM file larger than 2GB."
/// (status 2).
void CheckPackedFileSize(uint64_t serialized_size);

/// The default output name of pieces mode: the model name with every '/' made '.', then ".qxm".
std::string PiecesOutputName(const std::string& model_name);

}  // namespace qxdk
