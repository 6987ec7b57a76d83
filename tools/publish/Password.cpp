/*
 * Obtains the signing key's password, with the environment variable taking precedence over a
 * prompt. KeyPassword decides the source and applies the rules on empty and differing answers;
 * AskTerminal handles a single prompt, opening the terminal and restoring its modes again each
 * time. Failure is a nullopt with the reason in error.
 */
#include "publish/Password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/FileSystem.h"
#include "trust/Crypto.h"

namespace velquin::publish {
namespace {

// Reads one line from the terminal with echo off; nullopt when there is no terminal.
std::optional<std::string> AskTerminal(const char* prompt, std::string& error) {
  // Opening /dev/tty rather than using stdin lets the prompt work when stdin is redirected.
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) {
    error = std::string("no terminal to ask for the key's password (") + std::strerror(errno) +
            "): set " + kPasswordVariable;
    return std::nullopt;
  }
  struct termios saved {};
  const bool isTerminal = tcgetattr(tty, &saved) == 0;
  if (isTerminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the newline, so later output does not continue on the prompt's line.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH drops input typed before the prompt, so stray keys do not become part of the
    // password.
    if (tcsetattr(tty, TCSAFLUSH, &quiet) != 0) {
      error = std::string("cannot turn off the terminal's echo: ") + std::strerror(errno);
      close(tty);
      return std::nullopt;
    }
  }
  std::optional<std::string> line;
  if (WriteAll(tty, prompt)) {
    std::string text;
    char c = 0;
    ssize_t n = 0;
    while ((n = read(tty, &c, 1)) == 1 && c != '\n') text.push_back(c);
    // n is 1 only when a newline ended the line, so a bare Enter gives an empty string, which
    // KeyPassword rejects. End of input counts as an answer only if some text came first.
    if (n == 1 || !text.empty()) {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      line = text;
    } else {
      error = "no password read from the terminal";
    }
    trust::Wipe(text.data(), text.size());
  } else {
    error = std::string("cannot write to the terminal: ") + std::strerror(errno);
  }
  if (isTerminal) tcsetattr(tty, TCSAFLUSH, &saved);
  close(tty);
  return line;
}

}  // namespace

std::optional<std::string> KeyPassword(bool confirm, std::string& error) {
  if (const char* fromEnvironment = std::getenv(kPasswordVariable); fromEnvironment != nullptr) {
    // A variable set to nothing is an error, not a reason to prompt, so an unattended run does not
    // stop waiting for input.
    if (*fromEnvironment == '\0') {
      error = std::string(kPasswordVariable) + " is set but empty";
      return std::nullopt;
    }
    return std::string(fromEnvironment);
  }
  std::optional<std::string> first = AskTerminal("Password for the signing key: ", error);
  if (!first) return std::nullopt;
  if (first->empty()) {
    error = "an empty password";
    return std::nullopt;
  }
  if (confirm) {
    std::optional<std::string> again = AskTerminal("The same password again: ", error);
    if (!again) return std::nullopt;
    // Compared before the wipe, which destroys the second answer whatever the outcome.
    const bool same = *again == *first;
    trust::Wipe(again->data(), again->size());
    if (!same) {
      trust::Wipe(first->data(), first->size());
      error = "the two passwords differ";
      return std::nullopt;
    }
  }
  return first;
}

}  // namespace velquin::publish
