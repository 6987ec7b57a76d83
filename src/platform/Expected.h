// The one error convention of the code: a function that can fail returns an Expected<T>, the
// value it made or the Problem that kept it from making one, instead of a bool with an
// out-parameter for the text, a result struct of its own or errno read afterwards.
// Any thread: plain values.
//
//   Expected<uint64_t> size = ReadSize(node);
//   if (!size) return size.problem();        // passes the problem up unchanged
//   Use(*size);
//
//   Expected<void> done = Rename(a, b);       // nothing to return but success
//   if (!done) Log(done.problem().what);
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velquin {

// What went wrong, in words for the log or the person reading, and the operating system's
// error number when a call failed (0 when the problem is not a failed call).
struct Problem {
  std::string what;
  int error = 0;
};

template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : m_state(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Expected(Problem problem)                                                  // NOLINT: implicit
      : m_state(std::in_place_index<1>, std::move(problem)) {}

  bool has_value() const { return m_state.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Only when has_value().
  T& value() & { return std::get<0>(m_state); }
  const T& value() const& { return std::get<0>(m_state); }
  T&& value() && { return std::get<0>(std::move(m_state)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only when !has_value().
  const Problem& problem() const { return std::get<1>(m_state); }

  // The value, or `fallback` when there is none.
  T value_or(T fallback) const { return has_value() ? value() : std::move(fallback); }

 private:
  std::variant<T, Problem> m_state;
};

// Success with nothing to return, or the problem.
template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Problem problem) : m_problem(std::move(problem)), m_failed(true) {}  // NOLINT

  bool has_value() const { return !m_failed; }
  explicit operator bool() const { return has_value(); }
  // Only when !has_value().
  const Problem& problem() const { return m_problem; }

 private:
  Problem m_problem;
  bool m_failed = false;
};

// A problem from its words, and the error number of the call that failed (0 for none).
inline Problem Fail(std::string what, int error = 0) { return Problem{std::move(what), error}; }

}  // namespace velquin
