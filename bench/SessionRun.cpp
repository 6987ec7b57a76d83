// Runs one whole update session headless through the session's own interface, as a face
// would: the real session and transfer engine, the update started as soon as it is offered.
// Prints what the benchmark scripts measure.
//
//   velquin-bench-session --url=URL --path=DIR --exe=NAME [--max-running=N] [--limit=SECONDS]
//                         [--log]
//
// --log writes the session's diagnostic log, as the updater does, to
// velquin-bench-session.log in the state directory (XDG_STATE_HOME): where a figure's time went
// (how long the sync at the end took, say).
//
// Output, one "key value" pair per line: offered_ms (start to the offer), update_ms (start of
// the update to its end, -1 when it did not end), errors (0, or 1 and the first error's text
// and code). Exit code: 0 when the session completed without an error.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/ArgumentMap.h"
#include "platform/LogFile.h"
#include "platform/Process.h"
#include "transfer/CurlLooper.h"
#include "update/UpdateSession.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velquin;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Any of the session's threads report; the main thread waits for the state to change.
class BenchSink : public ISessionSink {
 public:
  enum class State { Waiting, Offered, Finished, Failed };

  void OnOffer(const Offer&) override { Set(State::Offered); }
  void OnError(const SessionError& error) override {
    // A failed update is no figure: the first error ends the run.
    std::lock_guard lock(m_mutex);
    if (m_state == State::Failed) return;
    std::printf("errors 1\nerror %s %d\n", ErrorTitle(error.kind), error.code);
    std::fflush(stdout);
    m_state = State::Failed;
    m_changed.notify_all();
  }
  void OnFileDone(const std::shared_ptr<ManifestEntry>&, bool) override {}
  void OnPlanned(const UpdatePlan&) override {}
  void OnFinished() override { Set(State::Finished); }
  void OnIncomplete() override { Set(State::Failed); }

  // Waits until the state is not `from`, at most limit; the state then.
  State WaitWhile(State from, std::chrono::seconds limit) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_state != from; });
    return m_state;
  }

 private:
  void Set(State state) {
    std::lock_guard lock(m_mutex);
    if (m_state == State::Failed) return;
    m_state = state;
    m_changed.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  State m_state = State::Waiting;
};

}  // namespace

int main(int argc, char** argv) {
  ArgumentMap arguments;
  arguments.Parse(argc, argv);
  if (!arguments.Has("url") || !arguments.Has("path") || !arguments.Has("exe")) {
    std::fprintf(stderr, "usage: %s --url=URL --path=DIR --exe=NAME [--max-running=N] "
                         "[--limit=SECONDS]\n", argv[0]);
    return 2;
  }
  const auto limit = std::chrono::seconds(
      arguments.Has("limit") ? std::atoi(arguments.GetValue("limit").c_str()) : 600);
  if (arguments.Has("log") && !OpenLogFile("velquin-bench-session")) {
    std::fprintf(stderr, "cannot open the log in %s\n", StateDirectory().c_str());
    return 2;
  }
  // As start-up does.
  RaiseOpenFilesLimit();
  CurlLooper looper;
  if (arguments.Has("max-running")) {
    looper.SetMaxRunning(static_cast<size_t>(std::atoi(arguments.GetValue("max-running").c_str())));
  }
  const auto start = Clock::now();
  looper.Start();
  double offeredMs = -1;
  double updateMs = -1;
  bool reported = false;  // an error was printed
  {
    BenchSink sink;
    UpdateSession session(looper, sink,
                          {arguments.GetValue("url"), arguments.GetValue("path"),
                           arguments.GetValue("exe")});
    session.FetchManifest();
    if (sink.WaitWhile(BenchSink::State::Waiting, limit) == BenchSink::State::Offered) {
      offeredMs = MsSince(start);
      const auto pressed = Clock::now();
      if (session.StartUpdate() &&
          sink.WaitWhile(BenchSink::State::Offered, limit) == BenchSink::State::Finished &&
          session.LaunchProgram() == 0) {
        updateMs = MsSince(pressed);
      }
    }
    reported = sink.WaitWhile(BenchSink::State::Waiting, std::chrono::seconds(0)) ==
               BenchSink::State::Failed;
  }
  looper.Stop();
  std::printf("offered_ms %.1f\nupdate_ms %.1f\n", offeredMs, updateMs);
  if (!reported) std::printf("errors 0\n");
  return updateMs >= 0 ? 0 : 1;
}
