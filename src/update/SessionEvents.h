// The four events that carry the session's results to the UI thread, and the texts of the
// error kinds. Created on any thread; once fired they belong to the UI thread.
#pragma once

#include <memory>

#include "kit/Events.h"
#include "update/FileItem.h"

namespace velquin {

// Error kinds of ErrorEvent.
inline constexpr int kErrorFetchManifest = 1;
inline constexpr int kErrorParseManifest = 2;
inline constexpr int kErrorDownload = 3;
// The process may not open enough files for an update; the code is its limit.
inline constexpr int kErrorFileLimit = 4;

// The text shown for an error kind; "No error" for any kind without a text.
const char* GetErrorText(int kind);

class ErrorEvent : public kit::TplEventArgs<ErrorEvent> {
 public:
  static constexpr int EventID = 10000001;
  static const char* GetClassName() { return "on_error"; }
  explicit ErrorEvent(kit::SObject* sender) : TplEventArgs(sender) {}
  int errorKind = 0;
  int networkCode = 0;
};

class GetVersionEvent : public kit::TplEventArgs<GetVersionEvent> {
 public:
  static constexpr int EventID = 10000002;
  static const char* GetClassName() { return "on_get_version"; }
  explicit GetVersionEvent(kit::SObject* sender) : TplEventArgs(sender) {}
};

// One manifest entry is current (installed now, or already); entry is empty when no entry
// is meant.
class CountEvent : public kit::TplEventArgs<CountEvent> {
 public:
  static constexpr int EventID = 10000003;
  static const char* GetClassName() { return "on_download_count"; }
  explicit CountEvent(kit::SObject* sender) : TplEventArgs(sender) {}
  std::shared_ptr<tagFileItem> entry;
};

class ProgressEvent : public kit::TplEventArgs<ProgressEvent> {
 public:
  static constexpr int EventID = 10000004;
  static const char* GetClassName() { return "on_progress"; }
  explicit ProgressEvent(kit::SObject* sender) : TplEventArgs(sender) {}
};

}  // namespace velquin
