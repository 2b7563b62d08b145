// The march-independent whole-model check: graph tables, duplicate names, circles and the
// per-kind checkers.
#include <algorithm>
#include <unordered_set>

#include "checker/checker_base.h"
#include "common/report.h"

namespace qxdk::checker {

namespace {

// The first layer, in list order, that lies on a circle of `successors`, or null. Strongly
// connected components (Tarjan's, with an explicit stack) find every layer on a circle in time
// linear in layers and edges: a component of two or more layers, or a layer that reads its own
// output.
const qxir::Layer* FirstLayerOnCircle(
    const LayerList& layers,
    const std::unordered_map<const qxir::Layer*, std::vector<std::shared_ptr<qxir::Layer>>>& successors) {
  // index is the order of the first visit and low the smallest index found reachable inside the
  // open component. on_stack stays true until the layer's component is closed.
  struct NodeState {
    uint32_t index = 0;
    uint32_t low = 0;
    bool visited = false;
    bool on_stack = false;
    bool on_circle = false;
  };
  std::unordered_map<const qxir::Layer*, NodeState> states;
  states.reserve(layers.size());
  // Static, so that successors_of can return a reference to an empty list for a layer without an
  // entry; the const map cannot be given one on the fly.
  static const std::vector<std::shared_ptr<qxir::Layer>> kNoSuccessors;
  const auto successors_of = [&](const qxir::Layer* layer) -> const std::vector<std::shared_ptr<qxir::Layer>>& {
    const auto it = successors.find(layer);
    return it == successors.end() ? kNoSuccessors : it->second;
  };

  uint32_t next_index = 0;
  std::vector<const qxir::Layer*> component_stack;
  // One frame replaces one recursive call, and next_successor tells where to resume after a child
  // is done. The depth of the network therefore uses heap memory and not the call stack.
  struct Frame {
    const qxir::Layer* layer;
    size_t next_successor;
  };
  std::vector<Frame> frames;
  for (const auto& root : layers) {
    if (states[root.get()].visited) continue;
    frames.push_back({root.get(), 0});
    while (!frames.empty()) {
      Frame& frame = frames.back();
      NodeState& state = states[frame.layer];
      if (frame.next_successor == 0 && !state.visited) {
        state.visited = true;
        state.index = state.low = next_index++;
        state.on_stack = true;
        component_stack.push_back(frame.layer);
      }
      const auto& next = successors_of(frame.layer);
      if (frame.next_successor < next.size()) {
        const qxir::Layer* successor = next[frame.next_successor++].get();
        // A layer that reads its own output forms a component of one, which the size test below
        // would not flag, so it is marked here.
        if (successor == frame.layer) state.on_circle = true;
        // This may insert and rehash, but unordered_map keeps references to its elements valid, so
        // `state` can still be used below.
        NodeState& target = states[successor];
        if (!target.visited) {
          // The push may move the frames and leave `frame` dangling; nothing reads it before the
          // next round fetches it again.
          frames.push_back({successor, 0});
        } else if (target.on_stack) {
          // Only a layer still on the stack can share a component with this one. A visited layer
          // off the stack belongs to a closed component and must not lower the low link.
          state.low = std::min(state.low, target.index);
        }
        continue;
      }
      // Every successor is done: close the component rooted here, then hand the low link up.
      if (state.low == state.index) {
        std::vector<const qxir::Layer*> members;
        const qxir::Layer* member = nullptr;
        do {
          member = component_stack.back();
          component_stack.pop_back();
          states[member].on_stack = false;
          members.push_back(member);
        } while (member != frame.layer);
        if (members.size() > 1) {
          for (const qxir::Layer* m : members) states[m].on_circle = true;
        }
      }
      const uint32_t low = state.low;
      frames.pop_back();
      if (!frames.empty()) {
        NodeState& parent = states[frames.back().layer];
        // If the child closed its own component, its low is its own index, which is larger than
        // the parent's, and the minimum changes nothing.
        parent.low = std::min(parent.low, low);
      }
    }
  }
  // A separate pass over the list makes the answer depend on list order and not on the order in
  // which components closed.
  for (const auto& layer : layers) {
    if (states[layer.get()].on_circle) return layer.get();
  }
  return nullptr;
}

// Records the first duplicated layer or output-tensor name; true when one was found.
bool FindDuplicateName(const LayerList& layers, std::vector<std::string>& network_messages) {
  // Layers and tensors have separate sets, so a layer may share its name with a tensor. Only
  // output tensors are compared; the same tensor listed as an output twice also counts as a
  // duplicate.
  std::unordered_set<std::string> layer_names;
  std::unordered_set<std::string> tensor_names;
  for (const auto& layer : layers) {
    if (!layer_names.insert(layer->name).second) {
      network_messages.push_back("Layer " + layer->name + " is duplicated.");
      return true;
    }
    for (const auto& output : layer->output_tensors) {
      if (output != nullptr && !tensor_names.insert(output->name).second) {
        network_messages.push_back("Tensor " + output->name + " is duplicated.");
        return true;
      }
    }
  }
  return false;
}

}  // namespace

int32_t QxirCheckerManager::Check(const LayerList& layers) {
  for (const auto& layer : layers) {
    if (layer == nullptr) ReportErrorAndExit("A layer pointer to null should not happen.");
    for (const auto& output : layer->output_tensors) {
      if (output != nullptr) tensor_producer[output.get()] = layer;
    }
    for (const auto& input : layer->input_tensors) {
      // Readers are appended in list order, and a layer that takes the tensor twice is entered
      // twice. QuantiInputQxirChecker relies on the first entry being the first reader.
      if (input != nullptr) tensor_consumers[input.get()].push_back(layer);
    }
  }
  // Needs the finished producer table, since a layer may stand in the list before the one that
  // feeds it; hence a second loop.
  for (const auto& layer : layers) {
    for (const auto& input : layer->input_tensors) {
      if (input == nullptr) continue;
      const auto producer = tensor_producer.find(input.get());
      if (producer != tensor_producer.end() && producer->second != nullptr) {
        layer_successors[producer->second.get()].push_back(layer);
      }
    }
  }
  // The bare index expressions create missing entries and leave existing ones alone: an output
  // nobody reads gets an empty reader list, a model input gets a null producer. Code that looks up
  // a producer must therefore test for null as well as for a missing entry.
  for (const auto& layer : layers) {
    for (const auto& output : layer->output_tensors) {
      if (output != nullptr) tensor_consumers[output.get()];
    }
    for (const auto& input : layer->input_tensors) {
      if (input != nullptr) tensor_producer[input.get()];
    }
  }

  // Duplicates and circles end the check before any kind checker runs, so those work on a network
  // with unique names and without circles.
  if (FindDuplicateName(layers, network_messages)) return ReportErrors();
  if (const qxir::Layer* circle = FirstLayerOnCircle(layers, layer_successors)) {
    network_messages.push_back("Layer " + circle->name +
                               " is visited twice in a dfs travel, indicating a circle existed in network.");
    return ReportErrors();
  }

  const std::shared_ptr<QxirCheckerSet> checkers = CreateQxirCheckers();
  for (const auto& layer : layers) {
    const qxir::Layer::layer_type_t type = layer->GetLayerType();
    const auto checker = checkers->find(type);
    if (checker == checkers->end()) {
      // An unknown kind gives a warning only and adds no message, so it does not make the check
      // fail.
      QXDK_WARN("Layer type ", qxir::LayerTypeName(type), " not supported or not implemented.");
      continue;
    }
    checker->second->Check(*layer, *this);
  }
  return ReportErrors();
}

}  // namespace qxdk::checker
