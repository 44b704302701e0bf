// TextSet: the set of texts with which validation and the selection of a platform's entries
// tell manifest paths apart. Used only inside the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace manifest {

// A set of texts numbered in the order they were first added, all kept in one buffer and found
// through an open-addressing table of their numbers: a manifest's ten thousand paths cost a few
// allocations instead of two each. The table is kept at least twice as large as the number of
// texts, so that it always has an empty slot that ends a search.
class TextSet {
 public:
  explicit TextSet(size_t expected) {
    size_t n = 16;
    while (n < 2 * expected) n *= 2;
    slots_.assign(n, kEmpty);
    spans_.reserve(expected);
  }

  // The number of s, or kNone when it is not in the set.
  size_t Find(std::string_view s) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(s)&mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) return kNone;
      if (at(slots_[i]) == s) return slots_[i];
    }
  }

  // The text numbered k.
  std::string_view Text(size_t k) const { return at(k); }

  static constexpr size_t kNone = SIZE_MAX;

  // The number of s, and whether this call added it. Past `expected` texts the table doubles.
  std::pair<size_t, bool> Insert(std::string_view s) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(s)&mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) {
        const size_t k = spans_.size();
        spans_.push_back({text_.size(), s.size()});
        text_.append(s);
        if (2 * spans_.size() > slots_.size()) {
          grow();
        } else {
          slots_[i] = k;
        }
        return {k, true};
      }
      if (at(slots_[i]) == s) return {slots_[i], false};
    }
  }

 private:
  static constexpr size_t kEmpty = SIZE_MAX;

  std::string_view at(size_t k) const {
    return std::string_view(text_).substr(spans_[k].first, spans_[k].second);
  }

  void grow() {
    slots_.assign(2 * slots_.size(), kEmpty);
    const size_t mask = slots_.size() - 1;
    for (size_t k = 0; k < spans_.size(); ++k) {
      size_t i = std::hash<std::string_view>{}(at(k)) & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = k;
    }
  }

  std::string text_;
  std::vector<std::pair<size_t, size_t>> spans_;  // offset and length in text_
  std::vector<size_t> slots_;
};

}  // namespace manifest
