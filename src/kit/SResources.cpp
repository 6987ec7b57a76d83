/*
 * Turns embedded resource bytes into what windows use: strings, colours, skins, images and the
 * numeric ids behind names. SUiDef::Load keeps the provider, reads the UI definition and then the
 * tables it refers to, and fills the maps that ResolveString, ResolveColor and GetSkin search
 * later. LoadImage and LoadIcon go back to the kept provider and decode anew on each call, so they
 * give null until Load has run. System skins are loaded by a separate call into a map of their
 * own.
 */
#include "kit/SResources.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>

#include "kit/KitLog.h"
#include "platform/Text.h"

namespace velquin::kit {

namespace {

// A byte that starts no sequence, or a sequence cut off by the end of the text, yields U+FFFD and
// advances one byte, so the loop always moves on.
std::u16string AsciiOrUtf8ToUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F);
      len = 4;
    }
    // Code points above the 16-bit range need a surrogate pair: U+1F600 less 0x10000 is 0xF600,
    // which gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += len;
  }
  return out;
}

// A name that fills all 52 units has no terminator, hence the bound. The view points into the
// entry and is good only as long as the entry stays in place.
std::u16string_view EntryName(const SNamedIdEntry& e) {
  size_t n = 0;
  while (n < 52 && e.strName[n] != 0) ++n;
  return {e.strName, n};
}

}  // namespace

std::pair<std::string, std::string> SplitResId(std::string_view id) {
  size_t colon = id.find(':');
  if (colon == std::string_view::npos) return {std::string(), std::string(id)};
  return {std::string(id.substr(0, colon)), std::string(id.substr(colon + 1))};
}

bool SResProvider::Init(const ResEntry* entries, size_t count) {
  m_entries = entries;
  m_count = count;
  return entries != nullptr || count == 0;
}

// A resource of zero length counts as absent, since only the view's emptiness is tested.
bool SResProvider::HasResource(std::string_view type, std::string_view name) const {
  return !GetRawBuffer(type, name).empty();
}

std::string_view SResProvider::GetRawBuffer(std::string_view type, std::string_view name) const {
  for (size_t i = 0; i < m_count; ++i) {
    const ResEntry& e = m_entries[i];
    if (EqualsNoCaseAscii(e.type, type) && EqualsNoCaseAscii(e.name, name)) {
      return {reinterpret_cast<const char*>(e.data), e.length};
    }
  }
  return {};
}

std::string_view SResProvider::GetIconBuffer(std::string_view name, int size) const {
  const ResEntry* best = nullptr;
  for (size_t i = 0; i < m_count; ++i) {
    const ResEntry& e = m_entries[i];
    if (!EqualsNoCaseAscii(e.type, "ICON") || !EqualsNoCaseAscii(e.name, name)) continue;
    if (e.size == size) return {reinterpret_cast<const char*>(e.data), e.length};
    // An image at least as large as asked for beats any smaller one, and among the larger the
    // smallest wins. For 20 out of 16, 48 and 24, the choice goes 16, 48, 24.
    bool better = !best || (e.size >= size && (best->size < size || e.size < best->size)) ||
                  (e.size < size && best->size < size && e.size > best->size);
    if (better) best = &e;
  }
  if (!best) return {};
  return {reinterpret_cast<const char*>(best->data), best->length};
}

void SNamedID::Init(const SNamedIdEntry* entries, int count, bool sorted) {
  // The entries are copied, and a negative count gives an empty table.
  m_entries.assign(entries, entries + std::max(0, count));
  // NameToValue searches by halves, so the entries must be in ascending order of their UTF-16
  // units. A table passed as sorted is taken as it stands and must already have exactly this
  // order, or names in it are missed.
  if (!sorted) {
    std::sort(m_entries.begin(), m_entries.end(), [](const SNamedIdEntry& a, const SNamedIdEntry& b) {
      return EntryName(a) < EntryName(b);
    });
  }
}

int SNamedID::NameToValue(std::string_view name) const {
  std::u16string key = AsciiOrUtf8ToUtf16(name);
  auto it = std::lower_bound(m_entries.begin(), m_entries.end(), key,
                             [](const SNamedIdEntry& e, const std::u16string& k) {
                               return EntryName(e) < std::u16string_view(k);
                             });
  // The search stops at the first entry not less than the key, which may be a different name, so
  // equality is checked too. An unknown name gives 0, the same as an entry whose value is 0.
  if (it == m_entries.end() || EntryName(*it) != std::u16string_view(key)) return 0;
  return it->nValue;
}

// The table is ordered by name, so values need a full scan; when several names share a value, the
// first in name order is returned. Units outside ASCII become '?', so such a result may not lead
// back through NameToValue.
std::string SNamedID::ValueToName(int value) const {
  for (const auto& e : m_entries) {
    if (e.nValue != value) continue;
    std::string out;
    for (char16_t c : EntryName(e)) out += static_cast<char>(c < 0x80 ? c : '?');
    return out;
  }
  return {};
}

// At least one state is kept because GetSkinSize divides by the count.
SSkinImgList::SSkinImgList(SAutoRefPtr<SImage> image, int states, bool vertical)
    : m_image(std::move(image)), m_states(std::max(1, states)), m_vertical(vertical) {}

CSize SSkinImgList::GetSkinSize() const {
  if (!m_image) return {};
  if (m_vertical) return {m_image->Width(), m_image->Height() / m_states};
  return {m_image->Width() / m_states, m_image->Height()};
}

void SSkinImgList::Draw(SPainter& painter, const CRect& rc, int state, double alpha) const {
  if (!m_image) return;
  // A state the image does not hold falls back to the first one.
  if (state < 0 || state >= m_states) state = 0;
  CSize sz = GetSkinSize();
  // The states lie in equal strips along one axis. A vertical image of 20 by 60 with 3 states has
  // cells of 20 by 20, and state 1 is cut from y 20 to 40.
  CRect src = m_vertical ? CRect{0, state * sz.cy, sz.cx, (state + 1) * sz.cy}
                         : CRect{state * sz.cx, 0, (state + 1) * sz.cx, sz.cy};
  painter.DrawImage(m_image.get(), src, rc, alpha);
}

// System skins are left in place, so GetSkin still finds them afterwards.
void SUiDef::Clear() {
  m_provider = nullptr;
  m_defaultFont = FontDesc{};
  m_strings.clear();
  m_colors.clear();
  m_skins.clear();
}

// Fails only when the XML does not parse. An entry without a name or a decodable image is skipped
// and the rest still load; a repeated name replaces the earlier skin. The provider must not be
// null, which both callers check first.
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

// Entries are added to whatever the maps already hold, with equal names overwritten, so Clear must
// come first for a fresh start. A missing string, colour or skin table does not fail the load;
// only a null provider or an unusable definition does.
bool SUiDef::Load(const SResProvider* provider, std::string_view uidef) {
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
    m_defaultFont.face = font.attribute("face").as_string("宋体");
    m_defaultFont.size = font.attribute("size").as_int(15);
  }
  auto table = [&](const char* tag) -> pugi::xml_document* {
    // One document serves every table, so the pointer returned is good only until the next call
    // parses over it. Each table is therefore copied into its map before the next is asked for.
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
    // The key is the element's own name, not an attribute as with skins: an element ok with
    // value="Yes" answers to "@string/ok".
    for (pugi::xml_node n : d->first_child().children()) m_strings[n.name()] = n.attribute("value").as_string();
  }
  if (auto* d = table("color")) {
    for (pugi::xml_node n : d->first_child().children()) {
      // A colour that does not parse is not stored, so a reference to it resolves like an
      // undefined one.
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
  // An undefined reference gives an empty string, not the reference text.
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

// The definition's own skins are searched first, so one of them can replace a system skin of the
// same name. The pointer is borrowed from the map, with no reference added for the caller.
ISkinObj* SUiDef::GetSkin(std::string_view name) const {
  if (auto it = m_skins.find(name); it != m_skins.end()) return it->second.get();
  if (auto it = m_sysSkins.find(name); it != m_sysSkins.end()) return it->second.get();
  return nullptr;
}

SAutoRefPtr<SImage> SUiDef::LoadImage(std::string_view id) const {
  if (!m_provider) return {};
  auto [type, name] = SplitResId(id);
  return SImage::FromPng(m_provider->GetRawBuffer(type, name));
}

SAutoRefPtr<SImage> SUiDef::LoadIcon(std::string_view id) const {
  if (!m_provider) return {};
  auto [name, size] = SplitResId(id);
  // Here the part before the colon is the name: "app:32" gives "app" and 32. A plain "app" lands
  // in the second half, so the swap moves it over and leaves the size empty, which reads as 0 and
  // picks the group's smallest image.
  if (name.empty()) std::swap(name, size);
  return SImage::FromPng(m_provider->GetIconBuffer(name, std::atoi(size.c_str())));
}

}  // namespace velquin::kit
