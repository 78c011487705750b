// The one error type of both programs: a message with a chain of causes.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovik {

class Error {
 public:
  struct Link {
    std::string message;
    // Set where the link came from a system call, so callers can ask for a
    // kind ("not found") without parsing texts.
    std::error_code code;
  };

  explicit Error(std::string message, std::error_code code = {}) { links_.push_back(Link{std::move(message), code}); }

  // The outermost message: what the web interface and peers see.
  const std::string& message() const { return links_.front().message; }

  // Outermost first, root cause last.
  const std::vector<Link>& chain() const { return links_; }

  // Wraps this error under a new outer message ("create {parent}", ...).
  Error context(std::string outer) && {
    links_.insert(links_.begin(), Link{std::move(outer), {}});
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // True when any link carries this code.
  bool has_code(std::error_code code) const {
    for (const Link& link : links_) {
      if (link.code == code) return true;
    }
    return false;
  }
  // By meaning: a system code matches the portable condition it stands for.
  bool has_code(std::errc condition) const {
    for (const Link& link : links_) {
      if (link.code && link.code == std::make_error_condition(condition)) return true;
    }
    return false;
  }

  // "outer: cause: root", the one-line form of background failures.
  std::string one_line() const {
    std::string out;
    for (const Link& link : links_) {
      if (!out.empty()) out += ": ";
      out += link.message;
    }
    return out;
  }

  // The multi-line form of a fatal exit: the message; when there are causes
  // a blank line, "Caused by:" and one indented line per cause, numbered from
  // 0 when there are several. A cause of several lines keeps its indentation.
  std::string report() const {
    std::string out = links_.front().message;
    if (links_.size() == 1) return out;
    out += "\n\nCaused by:";
    const bool numbered = links_.size() > 2;
    for (size_t i = 1; i < links_.size(); ++i) {
      out += '\n';
      std::string head;
      if (numbered) {
        std::string number = std::to_string(i - 1);
        head = std::string(number.size() < 5 ? 5 - number.size() : 0, ' ') + number + ": ";
      } else {
        head = "    ";
      }
      const std::string continuation(numbered ? 7 : 4, ' ');
      out += head;
      for (char c : links_[i].message) {
        out += c;
        if (c == '\n') out += continuation;
      }
    }
    return out;
  }

 private:
  std::vector<Link> links_;
};

// An error from a failed system call: the system's text and code, in the
// form "No such file or directory (os error 2)".
inline Error system_error(std::error_code code) {
  return Error(code.message() + " (os error " + std::to_string(code.value()) + ")", code);
}
inline Error errno_error(int errno_value) { return system_error(std::error_code(errno_value, std::system_category())); }

template <class T = void>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Constrained away from Result itself, so it hides no copy or move.
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
      // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
      Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*error_).context(std::move(outer));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace tovik

// Returns the error of a failed Result from the enclosing function, which
// must return a Result too. The value of a successful one stays in place:
//   auto bytes = read_file(path);
//   TOVIK_TRY(bytes);
//   use(*bytes);
#define TOVIK_TRY(expr)                            \
  do {                                             \
    auto&& tovik_try_result_ = (expr);             \
    if (!tovik_try_result_) {                      \
      return std::move(tovik_try_result_).error(); \
    }                                              \
  } while (0)
