// How long a program takes from its start until its first top-level window is on screen.
//
//   velquin-bench-mapwait RUNS TIMEOUT_MS PROGRAM [ARGUMENTS...]
//
// For each run: watch the root window for the mapping of its children, take the clock, start
// PROGRAM, wait (at most TIMEOUT_MS) for a top-level window of that process to be mapped,
// then stop the process by its PID and reap it. The program's output goes to /dev/null. Meant for a server without a window manager
// (Xvfb), where a top-level window is a child of the root. Prints each run, then
// "result median_ms M min_ms A max_ms B". Exits 1 when a run saw no window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_child = 0;

// Interrupted ourselves: the program under test must not outlive us.
void OnSignal(int sig) {
  if (g_child > 0) ::kill(g_child, SIGKILL);
  ::_exit(128 + sig);
}

// A window may be gone by the time we ask about it.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// The _NET_WM_PID of a window, or 0 when it has none.
long WindowPid(Display* display, Window window) {
  static const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

// Stops the child by its PID: TERM, up to two seconds, then KILL.
void StopChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);  // a killed process is reaped at once
}

// One run: milliseconds until the window was mapped, or a negative value when it was not.
double OneRun(Display* display, int timeoutMs, char** argv,
              const posix_spawn_file_actions_t* actions) {
  const Window root = DefaultRootWindow(display);
  // What happened before this run is not ours.
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
  }
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv, environ) != 0) {
    std::perror(argv[0]);
    return -1;
  }
  g_child = pid;
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  double elapsed = -1;
  while (elapsed < 0) {
    while (elapsed < 0 && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify || event.xmap.event != root || event.xmap.override_redirect) {
        continue;
      }
      const auto at = Clock::now();
      // Another client's window does not count; one without a PID is taken as ours.
      const long owner = WindowPid(display, event.xmap.window);
      if (owner == 0 || owner == pid) {
        elapsed = std::chrono::duration<double, std::milli>(at - start).count();
      }
    }
    if (elapsed >= 0) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "the program ended before it showed a window\n");
      g_child = 0;
      return -1;
    }
    // Wakes for X events, and at least every 50 ms to notice a program that ended.
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(50, left.count() + 1)));
  }
  StopChild(pid);
  g_child = 0;
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: velquin-bench-mapwait RUNS TIMEOUT_MS PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const int timeoutMs = std::max(1, std::atoi(argv[2]));
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(IgnoreXErrors);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  // What the program prints would mix with our report.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<double> times;
  bool missed = false;
  for (int run = 1; run <= runs; ++run) {
    const double ms = OneRun(display, timeoutMs, argv + 3, &actions);
    if (ms < 0) {
      std::printf("run %d: no window within %d ms\n", run, timeoutMs);
      missed = true;
      continue;
    }
    std::printf("run %d: %.1f ms\n", run, ms);
    std::fflush(stdout);
    times.push_back(ms);
  }
  posix_spawn_file_actions_destroy(&actions);
  XCloseDisplay(display);
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  std::printf("result median_ms %.1f min_ms %.1f max_ms %.1f\n", median, times.front(),
              times.back());
  return missed ? 1 : 0;
}
