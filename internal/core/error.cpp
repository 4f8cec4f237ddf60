/*
 * Builds error values and answers questions about them by walking their chain of causes. Each
 * constructor or factory fills a fresh Rep; copies of an Error share it, so it must stay unchanged
 * once built. The queries start at the error itself and follow the causes inwards, so the
 * outermost match wins.
 */
#include "internal/core/error.h"

#include <cstring>

namespace corvane::core {

Error::Error(std::string message) : rep_(std::make_shared<Rep>()) {
  rep_->message = std::move(message);
}

Error::Error(const ErrorValue& value) : rep_(std::make_shared<Rep>()) {
  rep_->message = value.text();
  // Only the address is kept, so the ErrorValue must outlive every Error made from it, as
  // namespace-scope objects do.
  rep_->identity = &value;
}

Error Error::WithCause(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  // Moving `cause` leaves the source without a Rep, so its message must be read beforehand, as
  // Wrap does.
  rep->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(rep));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  auto rep = std::make_shared<Rep>();
  rep->message = fmt::format("{} {}: {}", op, path, std::strerror(err));
  rep->sysErrno = err;
  rep->systemCode = static_cast<unsigned long>(err);
  rep->sysPath = path;
  return Error(std::move(rep));
}

Error Error::FromErrnoOp(std::string_view op, int err) {
  auto rep = std::make_shared<Rep>();
  rep->message = op.empty() ? std::string(std::strerror(err)) : fmt::format("{}: {}", op, std::strerror(err));
  rep->sysErrno = err;
  rep->systemCode = static_cast<unsigned long>(err);
  return Error(std::move(rep));
}

Error Error::FromSystem(std::string message, int err, unsigned long systemCode) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->sysErrno = err;
  rep->systemCode = systemCode;
  return Error(std::move(rep));
}

Error Error::FromSystemAt(std::string_view op, std::string_view path, std::string_view words, int err,
                          unsigned long systemCode) {
  auto rep = std::make_shared<Rep>();
  rep->message = fmt::format("{} {}: {}", op, path, words);
  rep->sysErrno = err;
  rep->systemCode = systemCode;
  rep->sysPath = path;
  return Error(std::move(rep));
}

Error Error::FromErrnoText(std::string message, int err) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->sysErrno = err;
  return Error(std::move(rep));
}

bool Error::is(const ErrorValue& value) const {
  for (const Error* e = this; e != nullptr; e = e->rep_->cause.get()) {
    // Addresses are compared, so two fixed values with equal text stay distinct.
    if (e->rep_->identity == &value) return true;
  }
  return false;
}

const Error* Error::sysCause() const {
  for (const Error* e = this; e != nullptr; e = e->rep_->cause.get()) {
    if (e->rep_->sysErrno != 0) return e;
  }
  return nullptr;
}

int Error::sysErrno() const {
  const Error* e = sysCause();
  return e ? e->rep_->sysErrno : 0;
}

unsigned long Error::systemCode() const {
  for (const Error* e = this; e != nullptr; e = e->rep_->cause.get()) {
    // Either number marks a system error: one with errno 0 and code 1347 answers here, though
    // sysCause() passes over it.
    if (e->rep_->sysErrno != 0 || e->rep_->systemCode != 0) return e->rep_->systemCode;
  }
  return 0;
}

}  // namespace corvane::core
