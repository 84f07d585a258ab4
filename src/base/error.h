// Failures as values: an Error has a text, optionally a kind that callers test with Is, a cause
// kept by wrapping (as Go's %w), and optionally a typed detail that As finds (as errors.As).
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velna::base {

// A kind is identified by its address; its text is what an error of that kind says by default.
struct ErrorKind {
  std::string_view text;
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : node_(Make(std::move(text), nullptr)) {}
  explicit Error(const ErrorKind& kind) : node_(Make(std::string(kind.text), &kind)) {}
  Error(std::string text, const ErrorKind& kind) : node_(Make(std::move(text), &kind)) {}

  // Wrapping: the new error reads `text`, and keeps `cause` for Is and As.
  static Error Wrap(std::string text, Error cause) {
    Error e(std::move(text));
    e.node_->cause = std::move(cause.node_);
    return e;
  }
  // An error that carries a typed detail (found again with As).
  template <class T>
  static Error WithDetail(std::string text, T detail) {
    Error e(std::move(text));
    e.node_->detail = std::move(detail);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  const std::string& Text() const {
    static const std::string none;
    return node_ ? node_->text : none;
  }
  const ErrorKind* Kind() const { return node_ ? node_->kind : nullptr; }
  Error Cause() const { return node_ ? Error(node_->cause) : Error(); }
  const std::any* Detail() const {
    return node_ && node_->detail.has_value() ? &node_->detail : nullptr;
  }

 private:
  struct Node {
    std::string text;
    const ErrorKind* kind = nullptr;
    std::shared_ptr<Node> cause;
    std::any detail;
  };
  static std::shared_ptr<Node> Make(std::string text, const ErrorKind* kind) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    n->kind = kind;
    return n;
  }
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

// Is reports whether err or any of its causes is of the kind.
bool Is(const Error& err, const ErrorKind& kind);

// As finds the first detail of type T in err's chain.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (auto* d = e.Detail()) {
      if (auto* t = std::any_cast<T>(d)) return t;
    }
  }
  return nullptr;
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf is Go's fmt.Errorf with %w: the formatted text, with cause kept.
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

template <class T>
using Result = std::expected<T, Error>;

// The error of a result, none when it holds a value.
template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Errors of the platform and the language that callers test for.
inline constexpr ErrorKind ErrNotExist{"file does not exist"};
inline constexpr ErrorKind ErrExist{"file already exists"};
inline constexpr ErrorKind ErrEOF{"EOF"};
inline constexpr ErrorKind ErrClosed{"use of closed file"};
inline constexpr ErrorKind ErrCanceled{"context canceled"};
inline constexpr ErrorKind ErrDeadline{"context deadline exceeded"};

namespace detail {
struct Fail {
  Error err;
  template <class T>
  operator std::expected<T, Error>() && {  // NOLINT: implicit by design
    return std::unexpected(std::move(err));
  }
  operator Error() && { return std::move(err); }  // NOLINT
};
inline bool Failed(const Error& e) { return static_cast<bool>(e); }
template <class T>
bool Failed(const std::expected<T, Error>& r) {
  return !r.has_value();
}
inline Error TakeError(Error& e) { return std::move(e); }
template <class T>
Error TakeError(std::expected<T, Error>& r) {
  return std::move(r).error();
}
inline void Value(Error&&) {}
template <class T>
T Value(std::expected<T, Error>&& r) {
  return std::move(*r);
}
}  // namespace detail

}  // namespace velna::base

template <>
struct fmt::formatter<velna::base::Error> : fmt::formatter<std::string_view> {
  auto format(const velna::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

// TRY(expr): evaluates a Result<T> (giving its value) or an Error; on failure returns the error
// from the enclosing function, whose return type is an Error or any Result.
#define TRY(expr)                                                                        \
  ({                                                                                     \
    auto&& try_result_ = (expr);                                                         \
    if (::velna::base::detail::Failed(try_result_))                                      \
      return ::velna::base::detail::Fail{::velna::base::detail::TakeError(try_result_)}; \
    ::velna::base::detail::Value(std::move(try_result_));                                \
  })
