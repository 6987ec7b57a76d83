// Brings up the kit on the offscreen backend with the program's embedded resources, the way
// start-up does, for tests on the UI thread (the test's own thread).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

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
    m_app = std::make_unique<kit::SApplication>(std::move(backend), "brightmoor");
    InstallProgramResources(*m_app);
    m_notify = std::make_unique<kit::SNotifyCenter>();
  }
  ~KitEnv() {
    m_notify.reset();
    m_app.reset();
  }

  kit::OffscreenBackend& Backend() { return *m_backend; }
  kit::SApplication& App() { return *m_app; }
  kit::SNotifyCenter& Notify() { return *m_notify; }
  // Runs the loop until done() holds, at most limit; false when the limit passed first.
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return m_app->GetMsgLoop().RunUntil(done, limit);
  }
  // Runs every round that is due now.
  void Pump() {
    for (int i = 0; i < 3; ++i) m_app->GetMsgLoop().RunOnce(0);
  }

 private:
  kit::OffscreenBackend* m_backend = nullptr;
  std::unique_ptr<kit::SApplication> m_app;
  std::unique_ptr<kit::SNotifyCenter> m_notify;
};

}  // namespace velquin::test
