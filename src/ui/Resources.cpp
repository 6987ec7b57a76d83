#include "ui/Resources.h"

#include "kit/SApplication.h"
#include "kit/SResProvider.h"

namespace velquin {

void InstallProgramResources(kit::SApplication& app) {
  size_t count = 0;
  const kit::ResEntry* entries = GetEmbeddedResources(&count);
  {
    // The system skins are read once, through a provider of their own.
    auto system = kit::SAutoRefPtr<kit::SResProvider>::Adopt(new kit::SResProvider);
    system->Init(entries, count);
    app.LoadSystemNamedResource(system);
  }
  auto resources = kit::SAutoRefPtr<kit::SResProvider>::Adopt(new kit::SResProvider);
  resources->Init(entries, count);
  app.InitXmlNamedID(kNamedIds, kNamedIdCount, true);
  // The application keeps its own reference to the provider.
  app.AddResProvider(resources, "uidef:xml_init");
}

}  // namespace velquin
