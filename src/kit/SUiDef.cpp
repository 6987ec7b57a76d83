/*
 * Reads the UI definition from XML resources into maps by name, and answers lookups of strings,
 * colours, skins and icons from them. Load reads the root document, then the string, colour and
 * skin tables it points to; a missing table does not make it fail. LoadSystemSkins fills a
 * separate map through the same skin reader, and GetSkin searches that map second. Load also
 * remembers the provider, which LoadIcon needs later.
 */
#include "kit/SUiDef.h"

#include <pugixml.hpp>

#include <cstdlib>

#include "kit/KitLog.h"
#include "kit/SSkinImgList.h"

namespace velquin::kit {

// Drops what Load set but leaves the system skins in place. Skin pointers got from GetSkin are
// borrowed from the maps, so they must not be relied on after this.
void SUiDef::Clear() {
  m_provider = nullptr;
  m_defaultFont = FontDesc{};
  m_strings.clear();
  m_colors.clear();
  m_skins.clear();
}

// Returns false only when the XML does not parse. An entry without a name or a usable image is
// skipped and the rest still load; a repeated name replaces the earlier skin.
bool SUiDef::LoadSkinTable(const SResProvider* provider, std::string_view xml,
                           std::map<std::string, SAutoRefPtr<ISkinObj>, std::less<>>& into) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return false;
  for (pugi::xml_node n : doc.first_child().children()) {
    std::string name = n.attribute("name").as_string();
    if (name.empty()) continue;
    auto [type, resName] = SplitResId(n.attribute("src").as_string());
    SAutoRefPtr<SImage> img = SImage::FromPng(provider->GetRawBuffer(type, resName));
    if (!img) {
      KitLog("skin " + name + ": image " + n.attribute("src").as_string() + " not found");
      continue;
    }
    // A double of the picture, for screens of a larger scale, goes by the name + "@2x".
    if (SAutoRefPtr<SImage> twice =
            SImage::FromPng(provider->GetRawBuffer(type, std::string(resName) + "@2x"));
        twice && twice->Width() == 2 * img->Width() && twice->Height() == 2 * img->Height()) {
      img->SetDouble(twice);
    }
    // Without these attributes the whole image is a single state.
    int states = n.attribute("states").as_int(1);
    bool vertical = n.attribute("vertical").as_bool(false);
    into[name] = SAutoRefPtr<ISkinObj>::Adopt(new SSkinImgList(img, states, vertical));
  }
  return true;
}

bool SUiDef::LoadSystemSkins(const SResProvider* provider) {
  if (!provider) return false;
  std::string_view xml = provider->GetRawBuffer("XML", "SYS_XML_SKIN");
  if (xml.empty()) {
    KitLog("system skins: XML:SYS_XML_SKIN not found");
    return false;
  }
  return LoadSkinTable(provider, xml, m_sysSkins);
}

bool SUiDef::Load(const SResProvider* provider, std::string_view uidef) {
  // Kept as a plain pointer with no reference taken, so the provider must outlive its use by
  // LoadIcon.
  m_provider = provider;
  if (!provider) return false;
  auto [type, name] = SplitResId(uidef);
  std::string_view xml = provider->GetRawBuffer(type, name);
  pugi::xml_document doc;
  if (xml.empty() || !doc.load_buffer(xml.data(), xml.size())) {
    KitLog("UI definition " + std::string(uidef) + " not found or malformed");
    return false;
  }
  pugi::xml_node root = doc.first_child();
  if (pugi::xml_node font = root.child("font")) {
    // These defaults apply when the font element lacks an attribute; without the element the font
    // is left as it was.
    m_defaultFont.face = font.attribute("face").as_string("宋体");
    m_defaultFont.size = font.attribute("size").as_int(15);
  }
  auto table = [&](const char* tag) -> pugi::xml_document* {
    // One document serves each call, and loading a table discards the one before. The strings must
    // therefore be copied out before the colour table is asked for.
    static thread_local pugi::xml_document tableDoc;
    pugi::xml_node n = root.child(tag);
    if (!n) return nullptr;
    auto [t, nm] = SplitResId(n.attribute("src").as_string());
    std::string_view body = provider->GetRawBuffer(t, nm);
    if (body.empty() || !tableDoc.load_buffer(body.data(), body.size())) {
      KitLog(std::string("UI definition: table ") + n.attribute("src").as_string() + " not found");
      return nullptr;
    }
    return &tableDoc;
  };
  if (auto* d = table("string")) {
    // The element's own name is the key: an element ok with value "OK" answers "@string/ok".
    for (pugi::xml_node n : d->first_child().children()) m_strings[n.name()] = n.attribute("value").as_string();
  }
  if (auto* d = table("color")) {
    for (pugi::xml_node n : d->first_child().children()) {
      // A colour that does not parse is left out, so looking it up gives nothing.
      if (auto c = ParseColor(n.attribute("value").as_string())) m_colors[n.name()] = *c;
    }
  }
  if (pugi::xml_node n = root.child("skin")) {
    auto [t, nm] = SplitResId(n.attribute("src").as_string());
    LoadSkinTable(provider, provider->GetRawBuffer(t, nm), m_skins);
  }
  return true;
}

std::string SUiDef::ResolveString(std::string_view text) const {
  constexpr std::string_view kPrefix = "@string/";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::string(text);
  auto it = m_strings.find(text.substr(kPrefix.size()));
  return it == m_strings.end() ? std::string() : it->second;
}

std::optional<Color> SUiDef::ResolveColor(std::string_view text) const {
  constexpr std::string_view kPrefix = "@color/";
  if (text.substr(0, kPrefix.size()) == kPrefix) {
    auto it = m_colors.find(text.substr(kPrefix.size()));
    if (it == m_colors.end()) return std::nullopt;  // undefined: leaves the colour unset
    return it->second;
  }
  return ParseColor(text);
}

ISkinObj* SUiDef::GetSkin(std::string_view name) const {
  // The definition's skins are searched first, so one of them can override a system skin of the
  // same name.
  if (auto it = m_skins.find(name); it != m_skins.end()) return it->second.get();
  if (auto it = m_sysSkins.find(name); it != m_sysSkins.end()) return it->second.get();
  return nullptr;
}

SAutoRefPtr<SImage> SUiDef::LoadIcon(std::string_view id) const {
  if (!m_provider) return {};
  auto [name, size] = SplitResId(id);
  // Without a colon SplitResId puts the whole text second. The swap makes it the name and leaves
  // the size empty, which atoi reads as 0, so no double is sought.
  if (name.empty()) std::swap(name, size);
  const int pixels = std::atoi(size.c_str());
  SAutoRefPtr<SImage> icon = SImage::FromPng(m_provider->GetIconBuffer(name, pixels));
  // The icon of twice the size, when there is one, is its double.
  if (icon && pixels > 0) {
    SAutoRefPtr<SImage> twice = SImage::FromPng(m_provider->GetIconBuffer(name, 2 * pixels));
    // The provider returns the nearest size it has, so the result need not be twice as large. If
    // 32 is the largest in the group, asking for 64 gives the 32 again, and this check rejects it.
    if (twice && twice->Width() == 2 * icon->Width() && twice->Height() == 2 * icon->Height()) {
      icon->SetDouble(twice);
    }
  }
  return icon;
}

}  // namespace velquin::kit
