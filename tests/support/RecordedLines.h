// Lines of text recorded on any thread and waited for on the test thread: what a session sink
// hears, a line for each report, and the detail of each error. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace velquin::test {

class RecordedLines {
 public:
  void Add(std::string line);
  // Record an error's detail before its line: a waiter that sees the line finds the detail.
  void AddDetail(std::string detail);

  // Waits until a line equal to `line` has come; false after the bound.
  bool WaitFor(const std::string& line, std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Of the lines given, the last in that order that has come, once one has; "" after the bound.
  std::string WaitForAny(const std::vector<std::string>& lines, std::chrono::milliseconds bound);
  std::vector<std::string> Lines();
  std::vector<std::string> Details();

 private:
  bool Has(const std::string& line) const;  // with m_mutex held

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  std::vector<std::string> m_details;
};

}  // namespace velquin::test
