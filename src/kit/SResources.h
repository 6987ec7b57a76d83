// Resources embedded in the executable, found by type and name; the named-ID table; the UI
// definition (default font, string, skin and colour tables) and skins. UI thread only, except
// that the resource tables themselves are constant data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/Geometry.h"
#include "kit/SPainter.h"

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

// UI thread only. Finds resources of a table by type and name, both compared without regard
// to case.
class SResProvider : public TObjRefImpl<SObject> {
  VELQUIN_KIT_CLASS(SResProvider, "resprovider", SObject)
 public:
  SResProvider() = default;
  bool Init(const ResEntry* entries, size_t count);
  bool HasResource(std::string_view type, std::string_view name) const;
  // The resource's bytes; empty when there is none.
  std::string_view GetRawBuffer(std::string_view type, std::string_view name) const;
  // The image of an icon group closest to the size asked for (the first larger one, else the
  // largest); empty when the group does not exist.
  std::string_view GetIconBuffer(std::string_view name, int size) const;

 private:
  const ResEntry* m_entries = nullptr;
  size_t m_count = 0;
};

// One entry of a named-ID table: a UTF-16 name in a fixed field ended by a zero unit, and its
// number.
struct SNamedIdEntry {
  char16_t strName[52];
  int32_t nValue;
};

// UI thread only. Control names to numeric IDs, searched by binary search over the names'
// UTF-16 units.
class SNamedID {
 public:
  // sorted declares the entries sorted already; otherwise they are sorted here.
  void Init(const SNamedIdEntry* entries, int count, bool sorted);
  // 0 when the name is not in the table.
  int NameToValue(std::string_view name) const;
  std::string ValueToName(int value) const;
  bool Empty() const { return m_entries.empty(); }

 private:
  std::vector<SNamedIdEntry> m_entries;
};

// UI thread only. Draws one state of a skin into a rectangle.
class ISkinObj : public TObjRefImpl<SObject> {
  VELQUIN_KIT_CLASS(ISkinObj, "skin", SObject)
 public:
  virtual void Draw(SPainter& painter, const CRect& rc, int state, double alpha = 1.0) const = 0;
  virtual CSize GetSkinSize() const = 0;
  virtual int GetStates() const = 0;
};

// UI thread only. An image holding its states side by side (or stacked when vertical).
class SSkinImgList : public ISkinObj {
  VELQUIN_KIT_CLASS(SSkinImgList, "imglist", ISkinObj)
 public:
  SSkinImgList(SAutoRefPtr<SImage> image, int states, bool vertical);
  void Draw(SPainter& painter, const CRect& rc, int state, double alpha = 1.0) const override;
  CSize GetSkinSize() const override;
  int GetStates() const override { return m_states; }
  const SImage* Image() const { return m_image.get(); }

 private:
  SAutoRefPtr<SImage> m_image;
  int m_states;
  bool m_vertical;
};

// UI thread only. The UI definition: default font and the string, colour and skin tables,
// plus the kit's system skins.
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
  // An image from "TYPE:NAME" through the provider that loaded the definition.
  SAutoRefPtr<SImage> LoadImage(std::string_view id) const;
  // An icon from "NAME:SIZE".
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
