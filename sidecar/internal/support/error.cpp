/*
 * Builds immutable, shared error nodes linked to their causes; message text is joined once, when
 * wrapping, and identity is the node's address.
 */
#include "support/error.hpp"

namespace quorvin {

Error::Error(std::string message)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), nullptr})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  if (cause) text += cause.message();
  return Error(std::make_shared<const Impl>(Impl{std::move(text), cause.impl_}));
}

Error Error::wrap(std::string_view prefix, const Error& cause, std::string_view suffix) {
  std::string text(prefix);
  if (cause) text += cause.message();
  text += suffix;
  return Error(std::make_shared<const Impl>(Impl{std::move(text), cause.impl_}));
}

const std::string& Error::message() const {
  // Static, so that the returned reference stays valid.
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

Error Error::cause() const {
  return impl_ ? Error(impl_->cause) : Error();
}

bool Error::is(const Error& target) const {
  // The "no error" target matches only another "no error", not the end of a chain.
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

}  // namespace quorvin
