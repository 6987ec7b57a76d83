// Resources embedded in the executable, found by type and name. UI thread only; the resource
// tables themselves are constant data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "kit/SObject.h"

namespace velquin::kit {

// One embedded resource. size is the pixel size for icon images, else 0.
struct ResEntry {
  const char* type;
  const char* name;
  int size;
  const unsigned char* data;
  size_t length;
};

// Splits "TYPE:NAME" at its first colon; a text without one is a name of an empty type.
std::pair<std::string, std::string> SplitResId(std::string_view id);

// Finds resources of a table by type and name, both compared without regard to case.
class SResProvider : public TObjRefImpl<SObject> {
  VELQUIN_KIT_CLASS(SResProvider, "resprovider", SObject)
 public:
  SResProvider() = default;
  bool Init(const ResEntry* entries, size_t count);
  // The resource's bytes; empty when there is none.
  std::string_view GetRawBuffer(std::string_view type, std::string_view name) const;
  // The image of an icon group closest to the size asked for (the first larger one, else the
  // largest); empty when the group does not exist.
  std::string_view GetIconBuffer(std::string_view name, int size) const;

 private:
  const ResEntry* m_entries = nullptr;
  size_t m_count = 0;
};

}  // namespace velquin::kit
