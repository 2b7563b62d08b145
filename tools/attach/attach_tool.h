// qxdk-qxm-attach: the descriptions of packed models exported into editable files, and edited ones
// attached back, with new feature names on request.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace qxdk {

/// The tool's body: the command line, its checks, then the export or the update of every input.
/// Returns 0; every refusal ends the process with status 2.
int RunAttachTool(int argc, char** argv);

/// The file bytes of a packed model holding one model, rebuilt with the model and feature
/// descriptions and feature names that the normalised document gives for it; everything else is
/// carried over. `file` is not changed.
std::vector<uint8_t> AttachDescriptions(const std::vector<uint8_t>& file, const nlohmann::json& document);

/// Writes the description document of the packed model at `path` (its path without extension and
/// "_desc.json") and a "_desc.bin" file per binary description beside it.
void ExportDescriptions(const std::string& path);

/// Applies the description document of the packed model at `path` to every model and rewrites the
/// file with the models merged again.
void UpdateDescriptions(const std::string& path);

/// The document with every model's input and output features lifted into the model's own object.
nlohmann::json NormaliseDescriptionDocument(const nlohmann::json& document);

/// The path up to and including its last '/', or "".
std::string PathDirectoryPrefix(const std::string& path);
/// The path without the part from its last '.', or the whole path.
std::string PathWithoutExtension(const std::string& path);
/// `name` with every byte but ASCII letters, digits and '_' made "_<n>_".
std::string MakeFileNamePart(const std::string& name, uint64_t n);

}  // namespace qxdk
