#pragma once
// Error values: a user-facing message, an optional wrapped cause, the identity of
// fixed error values (compared through the whole chain) and an optional typed payload.

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace corvane::core {

// A fixed error value. Declare one per condition as a namespace-scope object
// (`inline const ErrorValue ErrImageNotFound{"store: image not found"};`) and compare
// with Error::is, which looks at the identity (the address), never at the text.
class ErrorValue {
 public:
  constexpr explicit ErrorValue(const char* text) : text_(text) {}
  ErrorValue(const ErrorValue&) = delete;
  ErrorValue& operator=(const ErrorValue&) = delete;
  const char* text() const { return text_; }

 private:
  const char* text_;
};

class Error {
 public:
  Error() : Error(std::string()) {}
  explicit Error(std::string message);
  // The fixed value itself, as its own error.
  Error(const ErrorValue& value);  // NOLINT(google-explicit-constructor)

  // An error whose text is `message` and whose cause is `cause`. The message is the
  // whole text as users see it; usually built by Wrap or Wrapf below.
  static Error WithCause(std::string message, Error cause);
  // An error from a system call: "<op> <path>: <strerror>", remembering errno.
  static Error FromErrno(std::string_view op, std::string_view path, int err = errno);
  // An error from errno without a path: "<op>: <strerror>" ("<strerror>" for no op).
  static Error FromErrnoOp(std::string_view op, int err = errno);
  // A system error whose text the caller wrote ("<op> <path>: <the system's words>"),
  // keeping the errno it amounts to (0 for none) and the system's own number (a
  // Win32 error code on Windows).
  static Error FromSystem(std::string message, int err, unsigned long systemCode);
  // The same for a call on `path`: "<op> <path>: <words>", the system's words for
  // it, remembering the path as FromErrno does.
  static Error FromSystemAt(std::string_view op, std::string_view path, std::string_view words, int err,
                            unsigned long systemCode);
  // An error from errno whose whole text is `message` (which says the system's
  // words).
  static Error FromErrnoText(std::string message, int err);

  // Attaches a typed payload (for the few error types that carry data).
  template <class T>
  Error WithPayload(T payload) const {
    Error e = *this;
    auto rep = std::make_shared<Rep>(*rep_);
    rep->payload = std::make_shared<T>(std::move(payload));
    rep->payloadType = &typeid(T);
    e.rep_ = std::move(rep);
    return e;
  }

  const std::string& message() const { return rep_->message; }
  const char* what() const { return rep_->message.c_str(); }

  // True when this error or any error it wraps is `value`.
  bool is(const ErrorValue& value) const;
  // The errno of the nearest system error in the chain, 0 when there is none.
  int sysErrno() const;
  // The system's own number of the nearest system error in the chain (a Win32
  // error code on Windows; the errno here), 0 when there is none.
  unsigned long systemCode() const;
  bool isNotExist() const { return sysErrno() == ENOENT; }
  bool isExist() const { return sysErrno() == EEXIST; }
  // A write that found no room: the volume is full, or the quota used up.
  bool isDiskFull() const { return sysErrno() == ENOSPC || isQuotaFull(); }
  // A write that found the account's quota used up.
#ifdef EDQUOT
  bool isQuotaFull() const { return sysErrno() == EDQUOT; }
#else
  bool isQuotaFull() const { return false; }  // Windows: a full quota reads ERROR_DISK_FULL
#endif

  // The nearest system error in the chain (this one included), or nullptr.
  const Error* sysCause() const;
  // The path a system error named (FromErrno, FromSystemAt), else empty.
  const std::string& sysPath() const { return rep_->sysPath; }

  // The payload of type T of this error or the nearest wrapped one, or nullptr.
  template <class T>
  const T* as() const {
    for (const Error* e = this; e != nullptr; e = e->rep_->cause.get()) {
      const Rep& r = *e->rep_;
      if (r.payloadType != nullptr && *r.payloadType == typeid(T)) {
        return static_cast<const T*>(r.payload.get());
      }
    }
    return nullptr;
  }

  // The wrapped cause, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    const ErrorValue* identity = nullptr;
    int sysErrno = 0;
    unsigned long systemCode = 0;
    std::string sysPath;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  explicit Error(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errorf("store: image %s: bad name", id): a new error with a formatted text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap(err, "store: write catalog") -> "store: write catalog: <err>", wrapping err.
inline Error Wrap(Error cause, std::string_view prefix) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error::WithCause(std::move(msg), std::move(cause));
}

// Wrapf(err, "reading WIM XML at offset {}: {}", off, err.message()): a wrapping
// error whose text is fully formatted by the caller (the cause may sit anywhere).
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::WithCause(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace corvane::core

template <>
struct fmt::formatter<corvane::core::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// TRY(expr): evaluates a Result/Status; on error returns it from the enclosing
// function, otherwise yields the value. ASSIGN_OR_RETURN(decl, expr) binds it.
#define CORVANE_CONCAT_INNER(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_INNER(a, b)

#define TRY(...)                                                          \
  ({                                                                      \
    auto&& _corvane_try = (__VA_ARGS__);                                  \
    if (!_corvane_try) return ::std::unexpected(std::move(_corvane_try).error()); \
    std::move(_corvane_try).value();                                      \
  })

#define ASSIGN_OR_RETURN(decl, ...)                                                         \
  auto CORVANE_CONCAT(_corvane_aor_, __LINE__) = (__VA_ARGS__);                              \
  if (!CORVANE_CONCAT(_corvane_aor_, __LINE__))                                              \
    return ::std::unexpected(std::move(CORVANE_CONCAT(_corvane_aor_, __LINE__)).error());    \
  decl = std::move(CORVANE_CONCAT(_corvane_aor_, __LINE__)).value()
