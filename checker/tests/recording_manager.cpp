// The recording checker manager of the helper tests.
#include "checker/tests/recording_manager.h"

namespace qxdk::checker {

std::vector<std::string> RecordingManager::MessagesOf(const std::string& layer) const {
  const auto it = layer_messages.find(layer);
  return it == layer_messages.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace qxdk::checker
