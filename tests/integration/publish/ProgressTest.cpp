// The hashing progress bar of velquin-publish, drawn into a pseudo-terminal that stands in
// for stderr. Test thread only.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "publish/Progress.h"

namespace velquin {
namespace {

// Points stderr at the pseudo-terminal's slave while the object lives; the test reads what
// was drawn from the master.
class TerminalStderr {
 public:
  TerminalStderr() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
    const int slave = open(ptsname(m_master), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    std::fflush(stderr);
    m_saved = dup(STDERR_FILENO);
    dup2(slave, STDERR_FILENO);
    close(slave);
  }
  ~TerminalStderr() {
    Restore();
    if (m_master >= 0) close(m_master);
  }
  bool Ready() const { return m_saved >= 0; }
  void Restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    m_saved = -1;
  }
  // Everything drawn so far; waits at most a second for each chunk.
  std::string Drawn() {
    std::string text;
    pollfd p{m_master, POLLIN, 0};
    char chunk[4096];
    while (poll(&p, 1, 1000) > 0) {
      const ssize_t n = read(m_master, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
      if (text.find('\n') != std::string::npos) break;
    }
    return text;
  }

 private:
  int m_master = -1;
  int m_saved = -1;
};

TEST(PublishProgress, DrawsBytesOnATerminalAndEndsTheLine) {
  TerminalStderr terminal;
  ASSERT_TRUE(terminal.Ready());
  {
    publish::Progress progress(3 * 1024 * 1024);
    progress.Add(1024 * 1024);
    progress.Add(2 * 1024 * 1024);
  }  // the destructor draws the final state and ends the line
  terminal.Restore();
  const std::string drawn = terminal.Drawn();
  EXPECT_NE(drawn.find("\r[    "), std::string::npos) << drawn;  // the empty bar at the start
  EXPECT_NE(drawn.find("\r[##############################] 3.0 MiB / 3.0 MiB"), std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("/s"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find('\n'), std::string::npos) << drawn;
}

}  // namespace
}  // namespace velquin
