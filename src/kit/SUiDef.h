// The UI definition: default font and the string, colour and skin tables, plus the kit's
// system skins. UI thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/Geometry.h"
#include "kit/ISkinObj.h"
#include "kit/SPainter.h"
#include "kit/SResProvider.h"

namespace velquin::kit {

class SUiDef {
 public:
  // Loads the UI definition resource uidef (e.g. "uidef:xml_init") and the tables it names
  // from the provider. False when the definition itself is missing or malformed.
  bool Load(const SResProvider* provider, std::string_view uidef);
  // Loads the system skin table (resource XML:SYS_XML_SKIN) from the provider.
  bool LoadSystemSkins(const SResProvider* provider);

  const FontDesc& DefaultFont() const { return m_defaultFont; }
  // "@string/x" gives the table's x (empty when undefined); any other text is returned as is.
  std::string ResolveString(std::string_view text) const;
  // "@color/x" gives the table's x, nothing when undefined; other texts are parsed.
  std::optional<Color> ResolveColor(std::string_view text) const;
  // A skin of the UI definition or a system skin; null when undefined.
  ISkinObj* GetSkin(std::string_view name) const;
  // An icon from "NAME:SIZE" through the provider that loaded the definition.
  SAutoRefPtr<SImage> LoadIcon(std::string_view id) const;
  void Clear();

 private:
  bool LoadSkinTable(const SResProvider* provider, std::string_view xml,
                     std::map<std::string, SAutoRefPtr<ISkinObj>, std::less<>>& into);

  const SResProvider* m_provider = nullptr;
  FontDesc m_defaultFont;
  std::map<std::string, std::string, std::less<>> m_strings;
  std::map<std::string, Color, std::less<>> m_colors;
  std::map<std::string, SAutoRefPtr<ISkinObj>, std::less<>> m_skins;
  std::map<std::string, SAutoRefPtr<ISkinObj>, std::less<>> m_sysSkins;
};

}  // namespace velquin::kit
