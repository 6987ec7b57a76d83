#include "update/PreviousVersion.h"

namespace velquin {

Expected<KeptVersion> FindKeptVersion(std::string) { return Fail("no previous version is kept"); }

Expected<std::string> RollBack(std::string) { return Fail("no previous version is kept"); }

std::unique_ptr<PreviousStore> PreviousStore::Begin(const std::string&, const std::string&,
                                                    const std::string&) {
  return nullptr;
}

PreviousStore::~PreviousStore() = default;

}  // namespace velquin
