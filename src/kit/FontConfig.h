// What the desktop's fontconfig says about text: which families are installed, and how text
// is to be rendered (anti-aliasing, hinting). The painter turns the latter into Cairo's font
// options, so that the window's text looks like the rest of the desktop's.
// Any thread: fontconfig guards its own configuration; the cache of installed families has a
// lock of its own.
#pragma once

#include <string>
#include <string_view>

namespace velquin::kit {

enum class TextAntialias { kNone, kGray, kSubpixel };
enum class TextHintStyle { kNone, kSlight, kMedium, kFull };
enum class TextSubpixelOrder { kDefault, kRgb, kBgr, kVrgb, kVbgr };

// How text is rendered.
struct TextRendering {
  TextAntialias antialias = TextAntialias::kGray;
  TextHintStyle hintStyle = TextHintStyle::kSlight;
  TextSubpixelOrder subpixelOrder = TextSubpixelOrder::kDefault;
  // Glyph advances rounded to whole pixels, so that a size measured is the size drawn.
  bool hintMetrics = true;
  bool operator==(const TextRendering&) const = default;
};

// The rendering that fontconfig's configuration gives a pattern of these families (a
// comma-separated list, as Pango takes it) at this pixel size. configFile names a fontconfig
// configuration to read instead of the desktop's (tests); empty for the desktop's. When the
// configuration says nothing, anti-aliased text with slight hinting.
TextRendering DesktopTextRendering(std::string_view families, int pixelSize,
                                   const std::string& configFile = {});

// Whether a face of this family name is installed: the name of a font file's family, not a
// name that the configuration only maps to another face. Asked of the desktop's configuration
// once per name.
bool IsFamilyInstalled(std::string_view family);

}  // namespace velquin::kit
