/*
 * Asks fontconfig two questions: how text of given families and size is to be rendered, and
 * whether a family is installed. For rendering, a pattern is filled with the families and the
 * size, run through the configuration's rules and then through fontconfig's defaults, and read
 * back into a TextRendering. A failure on that path gives a default-constructed TextRendering
 * rather than an error. Installed families are looked up in the font list instead, and the answers
 * are kept for the life of the process.
 */
#include "kit/FontConfig.h"

#include <fontconfig/fontconfig.h>

#include <map>
#include <mutex>

namespace velquin::kit {

namespace {

// The result points into the string's own buffer, so the string must outlive its use.
const FcChar8* Fc(const std::string& s) { return reinterpret_cast<const FcChar8*>(s.c_str()); }

// Adds each family of a comma-separated list to the pattern, in order.
bool AddFamilies(FcPattern* pattern, std::string_view families) {
  // Empty items are skipped: "Sans,,Serif" adds Sans and then Serif. An empty list adds nothing
  // and still succeeds.
  while (!families.empty()) {
    size_t comma = families.find(',');
    std::string family(families.substr(0, comma));
    // The last item needs its own case: npos + 1 wraps to 0, so substr would return the whole list
    // again and the loop would not end.
    families = comma == std::string_view::npos ? std::string_view() : families.substr(comma + 1);
    if (family.empty()) continue;
    if (!FcPatternAddString(pattern, FC_FAMILY, Fc(family))) return false;
  }
  return true;
}

TextHintStyle HintStyleOf(int fcStyle) {
  switch (fcStyle) {
    case FC_HINT_NONE: return TextHintStyle::kNone;
    case FC_HINT_SLIGHT: return TextHintStyle::kSlight;
    case FC_HINT_MEDIUM: return TextHintStyle::kMedium;
    default: return TextHintStyle::kFull;
  }
}

TextSubpixelOrder SubpixelOrderOf(int fcRgba) {
  switch (fcRgba) {
    case FC_RGBA_RGB: return TextSubpixelOrder::kRgb;
    case FC_RGBA_BGR: return TextSubpixelOrder::kBgr;
    case FC_RGBA_VRGB: return TextSubpixelOrder::kVrgb;
    case FC_RGBA_VBGR: return TextSubpixelOrder::kVbgr;
    default: return TextSubpixelOrder::kDefault;
  }
}

// The rendering that a substituted pattern asks for. What it leaves unsaid keeps the
// defaults of TextRendering, which are what Cairo itself would take.
TextRendering RenderingOf(FcPattern* pattern) {
  TextRendering r;
  FcBool antialias = FcTrue;
  if (FcPatternGetBool(pattern, FC_ANTIALIAS, 0, &antialias) != FcResultMatch) antialias = FcTrue;
  int rgba = FC_RGBA_UNKNOWN;
  if (FcPatternGetInteger(pattern, FC_RGBA, 0, &rgba) != FcResultMatch) rgba = FC_RGBA_UNKNOWN;
  r.subpixelOrder = SubpixelOrderOf(rgba);
  // Switched-off anti-aliasing wins over a subpixel order; a known order is what selects subpixel
  // over gray.
  if (!antialias) r.antialias = TextAntialias::kNone;
  else if (r.subpixelOrder != TextSubpixelOrder::kDefault) r.antialias = TextAntialias::kSubpixel;
  else r.antialias = TextAntialias::kGray;
  FcBool hinting = FcTrue;
  if (FcPatternGetBool(pattern, FC_HINTING, 0, &hinting) != FcResultMatch) hinting = FcTrue;
  int style = FC_HINT_SLIGHT;
  if (FcPatternGetInteger(pattern, FC_HINT_STYLE, 0, &style) != FcResultMatch) style = FC_HINT_SLIGHT;
  // Hinting switched off overrides whatever style the pattern names.
  r.hintStyle = hinting ? HintStyleOf(style) : TextHintStyle::kNone;
  // Without hinting the outlines keep their own widths; so do the advances.
  r.hintMetrics = r.hintStyle != TextHintStyle::kNone;
  return r;
}

}  // namespace

TextRendering DesktopTextRendering(std::string_view families, int pixelSize,
                                   const std::string& configFile) {
  FcConfig* config = nullptr;  // the desktop's: fontconfig's current configuration
  if (!configFile.empty()) {
    config = FcConfigCreate();
    if (config == nullptr) return {};
    if (!FcConfigParseAndLoad(config, Fc(configFile), FcTrue)) {
      FcConfigDestroy(config);
      return {};
    }
  }
  TextRendering rendering;
  if (FcPattern* pattern = FcPatternCreate()) {
    if (AddFamilies(pattern, families) &&
        FcPatternAddDouble(pattern, FC_PIXEL_SIZE, pixelSize > 0 ? pixelSize : 1) &&
        FcConfigSubstitute(config, pattern, FcMatchPattern)) {
      // Must follow the configuration's substitution: it fills in only what is still missing, so
      // run earlier its defaults would stand where the configuration's rules look for unset
      // values.
      FcDefaultSubstitute(pattern);
      rendering = RenderingOf(pattern);
    }
    FcPatternDestroy(pattern);
  }
  if (config != nullptr) FcConfigDestroy(config);
  return rendering;
}

bool IsFamilyInstalled(std::string_view family) {
  static std::mutex mutex;
  static std::map<std::string, bool, std::less<>> known;
  // Held during the font listing too, so two threads asking for the same new name don't both list.
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = known.find(family); it != known.end()) return it->second;
  bool installed = false;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  const std::string name(family);
  if (pattern != nullptr && objects != nullptr && !name.empty() &&
      FcPatternAddString(pattern, FC_FAMILY, Fc(name))) {
    // Listing compares the family names of the font files themselves; aliases play no part.
    if (FcFontSet* fonts = FcFontList(nullptr, pattern, objects)) {
      installed = fonts->nfont > 0;
      FcFontSetDestroy(fonts);
    }
  }
  if (objects != nullptr) FcObjectSetDestroy(objects);
  if (pattern != nullptr) FcPatternDestroy(pattern);
  // A negative answer is kept as well, including one from a failed allocation, so a font installed
  // later is not noticed by this process.
  known.emplace(name, installed);
  return installed;
}

}  // namespace velquin::kit
