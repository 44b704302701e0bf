#include "internal/base/error.h"

namespace base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& inner) {
  if (inner.ok()) return Error();
  std::string text;
  text.reserve(context.size() + 2 + inner.message().size());
  text.append(context).append(": ").append(inner.message());
  return Error(std::make_shared<const Node>(Node{std::move(text), inner.node_}));
}

Error Error::WrapText(std::string text, const Error& inner) {
  return Error(std::make_shared<const Node>(Node{std::move(text), inner.node_}));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

bool Error::Is(const Error& target) const {
  if (target.node_ == nullptr) return false;
  for (const Node* n = node_.get(); n != nullptr; n = n->inner.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Error::Unwrap() const { return node_ ? Error(node_->inner) : Error(); }

}  // namespace base
