// Brings up the kit on the offscreen backend with the program's start-up (WindowRuntime), for tests on the UI thread (the test's own thread).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/WindowRuntime.h"
#include "kit/SApplication.h"
#include "kit/SNotifyCenter.h"
#include "kit/backend/offscreen/OffscreenBackend.h"
#include "ui/Resources.h"

namespace velquin::test {

class KitEnv {
 public:
  KitEnv() {
    auto backend = std::make_unique<kit::OffscreenBackend>();
    m_backend = backend.get();
    m_runtime = std::make_unique<WindowRuntime>(std::move(backend));
  }

  kit::OffscreenBackend& Backend() { return *m_backend; }
  kit::SApplication& App() { return m_runtime->App(); }
  kit::SNotifyCenter& Notify() { return m_runtime->Notify(); }
  WindowRuntime& Runtime() { return *m_runtime; }
  // Runs the loop until done() holds, at most limit; false when the limit passed first.
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return App().GetMsgLoop().RunUntil(done, limit);
  }
  // Runs every round that is due now.
  void Pump() {
    for (int i = 0; i < 3; ++i) App().GetMsgLoop().RunOnce(0);
  }

 private:
  kit::OffscreenBackend* m_backend = nullptr;
  std::unique_ptr<WindowRuntime> m_runtime;
};

}  // namespace velquin::test
