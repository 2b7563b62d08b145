// A map from tensors to values held in one sorted array, by tensor id, the largest first: the
// order of a std::map keyed with TensorIdGreater, without a heap node per entry. A group's tile
// regions and extents name a few dozen tensors at most and are made, copied and dropped by every
// trial of the search, so one array costs a fraction of a tree's nodes. Inserting or erasing moves
// the entries after the place: a reference or iterator into the map is good until the next insert
// or erase.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "march/interface/march_types.h"

namespace qxdk {

template <typename V>
class TensorFlatMap {
 public:
  using key_type = const Tensor*;
  using mapped_type = V;
  using value_type = std::pair<const Tensor*, V>;
  using size_type = size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using reverse_iterator = typename std::vector<value_type>::reverse_iterator;
  using const_reverse_iterator = typename std::vector<value_type>::const_reverse_iterator;

  TensorFlatMap() = default;
  TensorFlatMap(std::initializer_list<value_type> entries) {
    for (const auto& e : entries) insert(e);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator cbegin() const { return entries_.cbegin(); }
  const_iterator cend() const { return entries_.cend(); }
  reverse_iterator rbegin() { return entries_.rbegin(); }
  reverse_iterator rend() { return entries_.rend(); }
  const_reverse_iterator rbegin() const { return entries_.rbegin(); }
  const_reverse_iterator rend() const { return entries_.rend(); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }

  /// The first entry whose tensor does not come before `key` (its id is not larger).
  iterator lower_bound(const Tensor* key) { return entries_.begin() + Place(key); }
  const_iterator lower_bound(const Tensor* key) const { return entries_.begin() + Place(key); }

  /// The first entry whose tensor comes after `key` (its id is smaller).
  iterator upper_bound(const Tensor* key) {
    size_t place = Place(key);
    return entries_.begin() + (Holds(place, key) ? place + 1 : place);
  }
  const_iterator upper_bound(const Tensor* key) const {
    size_t place = Place(key);
    return entries_.begin() + (Holds(place, key) ? place + 1 : place);
  }

  iterator find(const Tensor* key) {
    size_t at = Place(key);
    return Holds(at, key) ? entries_.begin() + at : entries_.end();
  }
  const_iterator find(const Tensor* key) const {
    size_t at = Place(key);
    return Holds(at, key) ? entries_.begin() + at : entries_.end();
  }
  size_t count(const Tensor* key) const { return Holds(Place(key), key) ? 1 : 0; }
  bool contains(const Tensor* key) const { return Holds(Place(key), key); }

  V& at(const Tensor* key) {
    size_t place = Place(key);
    if (!Holds(place, key)) throw std::out_of_range("TensorFlatMap::at");
    return entries_[place].second;
  }
  const V& at(const Tensor* key) const {
    size_t place = Place(key);
    if (!Holds(place, key)) throw std::out_of_range("TensorFlatMap::at");
    return entries_[place].second;
  }
  V& operator[](const Tensor* key) { return try_emplace(key).first->second; }

  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const Tensor* key, Args&&... args) {
    size_t place = Place(key);
    if (Holds(place, key)) return {entries_.begin() + place, false};
    auto it = entries_.emplace(entries_.begin() + place, std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  template <typename... Args>
  std::pair<iterator, bool> emplace(const Tensor* key, Args&&... args) {
    return try_emplace(key, std::forward<Args>(args)...);
  }
  /// As emplace; an entry that belongs at `hint` (the common case of writing a map in its order)
  /// is placed without a search.
  template <typename... Args>
  iterator emplace_hint(const_iterator hint, const Tensor* key, Args&&... args) {
    size_t place = static_cast<size_t>(hint - entries_.cbegin());
    bool fits = (place == 0 || TensorIdGreater{}(entries_[place - 1].first, key)) &&
                (place == entries_.size() || TensorIdGreater{}(key, entries_[place].first));
    if (!fits) return try_emplace(key, std::forward<Args>(args)...).first;
    return entries_.emplace(entries_.begin() + place, std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::forward<Args>(args)...));
  }
  std::pair<iterator, bool> insert(const value_type& entry) { return try_emplace(entry.first, entry.second); }
  std::pair<iterator, bool> insert(value_type&& entry) { return try_emplace(entry.first, std::move(entry.second)); }
  template <typename It>
  void insert(It first, It last) {
    for (; first != last; ++first) try_emplace(first->first, first->second);
  }
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(const Tensor* key, M&& value) {
    auto [it, inserted] = try_emplace(key, std::forward<M>(value));
    if (!inserted) it->second = std::forward<M>(value);
    return {it, inserted};
  }

  size_t erase(const Tensor* key) {
    size_t place = Place(key);
    if (!Holds(place, key)) return 0;
    entries_.erase(entries_.begin() + place);
    return 1;
  }
  iterator erase(const_iterator it) { return entries_.erase(it); }
  iterator erase(iterator it) { return entries_.erase(it); }
  iterator erase(const_iterator first, const_iterator last) { return entries_.erase(first, last); }

  /// Moves in every entry of `other` whose tensor this map lacks; `other` keeps the others, as
  /// std::map::merge does.
  void merge(TensorFlatMap& other) {
    std::vector<value_type> merged;
    merged.reserve(entries_.size() + other.entries_.size());
    std::vector<value_type> kept;
    auto mine = entries_.begin();
    for (auto& e : other.entries_) {
      while (mine != entries_.end() && TensorIdGreater{}(mine->first, e.first)) merged.push_back(std::move(*mine++));
      if (mine != entries_.end() && !TensorIdGreater{}(e.first, mine->first)) {
        kept.push_back(std::move(e));
      } else {
        merged.push_back(std::move(e));
      }
    }
    for (; mine != entries_.end(); ++mine) merged.push_back(std::move(*mine));
    entries_ = std::move(merged);
    other.entries_ = std::move(kept);
  }

  void swap(TensorFlatMap& other) noexcept { entries_.swap(other.entries_); }
  bool operator==(const TensorFlatMap& other) const = default;

 private:
  size_t Place(const Tensor* key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const value_type& e, const Tensor* k) { return TensorIdGreater{}(e.first, k); });
    return static_cast<size_t>(it - entries_.begin());
  }
  /// Whether the entry at `place` is `key`'s: the same id, as the tree's equivalence.
  bool Holds(size_t place, const Tensor* key) const {
    return place < entries_.size() && !TensorIdGreater{}(key, entries_[place].first);
  }

  std::vector<value_type> entries_;
};

}  // namespace qxdk
