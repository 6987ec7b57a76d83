// The manifest's schema, written once: the names of version.xml's elements and attributes, and
// the rules its values are read by (numbers, sizes, modes, switches, digests, the lookup of a
// version's own lists). The updater's reading (core/Manifest.h) and the publishing tool's
// build, set, sign and check use these, so that what one writes or accepts the other reads
// the same way. Each reader gives a value or the Problem that kept it from being one, as
// pugixml's typed accessors give a value and its parse result a status.
// Any thread: constants and plain functions.
//
// Two readings of one number rule: the form the tool writes and check demands (ParseSize,
// ParseGrayBound: decimal digits and nothing else), and the tolerant reading installed updaters
// have always given the same text (ParseUnsigned, ParseUnsigned64: leading blanks, a sign,
// digits up to the first other character), which stays so that no stored manifest reads
// differently after an update of the updater.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Expected.h"

namespace velquin {

// The names as the publishing tool writes them. The updater matches every one of them with
// A-Z equal to a-z (ChildNoCase, AttributeNoCase); only File elements are entries of Files
// and Removed (IsEntryElement in core/Manifest.h).
namespace schema {
// Elements.
inline constexpr char kUpdate[] = "Update";  // the document element
inline constexpr char kSetting[] = "Setting";
inline constexpr char kMainVersion[] = "MainVersion";
inline constexpr char kGrayVersion[] = "GrayVersion";
inline constexpr char kGrayMin[] = "GrayMin";
inline constexpr char kGrayMax[] = "GrayMax";
inline constexpr char kPreVersion[] = "PreVersion";
inline constexpr char kExpires[] = "Expires";  // a signed manifest's
inline constexpr char kAtomic[] = "Atomic";
inline constexpr char kMirror[] = "Mirror";  // any number, in order; a signed manifest's
inline constexpr char kKeepPrevious[] = "KeepPrevious";
inline constexpr char kWithdrawn[] = "Withdrawn";  // any number; a signed manifest's
inline constexpr char kHealthSeconds[] = "HealthSeconds";
inline constexpr char kLog[] = "Log";
inline constexpr char kFiles[] = "Files";
inline constexpr char kRemoved[] = "Removed";
inline constexpr char kFile[] = "File";    // an entry of Files or Removed
inline constexpr char kPatch[] = "Patch";  // a child of an entry
// Attributes of Log, Files and Removed.
inline constexpr char kVersion[] = "version";
// Attributes of an entry (and of a Patch: from, size, hash, sha256).
inline constexpr char kName[] = "name";
inline constexpr char kHash[] = "hash";
inline constexpr char kSha256[] = "sha256";
inline constexpr char kSize[] = "size";
inline constexpr char kZsize[] = "zsize";
inline constexpr char kZsha256[] = "zsha256";
inline constexpr char kMode[] = "mode";
inline constexpr char kLink[] = "link";
inline constexpr char kFrom[] = "from";
}  // namespace schema

// The manifest's element and attribute names are matched with A-Z equal to a-z, so Update,
// update and UPDATE are the same element. These find the first match; null when none.
pugi::xml_node ChildNoCase(pugi::xml_node parent, std::string_view name);
pugi::xml_attribute AttributeNoCase(pugi::xml_node node, std::string_view name);

// The value of the element's first child that is character data or a CDATA section, untrimmed;
// empty when there is none or the node is null.
std::string TextOf(pugi::xml_node node);

// --- Numbers -------------------------------------------------------------------------------

// A number read the way the C library's strtoul reads base 10 on this platform, then kept to
// 32 bits: leading blanks, one optional sign, decimal digits up to the first other character.
// No digits give 0; anything beyond 32 bits, including every negative number but -0, gives
// 4294967295. The rule of GrayMin and GrayMax, and of nothing else: they are compared with
// version.ini's GrayID, which is 32 bits too (ProfileReadInt, platform/Profile.h).
uint32_t ParseUnsigned(std::string_view text);

// The same reading kept to 64 bits: how the updater reads a size, zsize and a Patch's size.
// Anything beyond 64 bits, and every negative number but -0, gives 18446744073709551615, a
// size no file has.
uint64_t ParseUnsigned64(std::string_view text);

// A size as the tool writes it and check demands it: decimal digits only, at most
// 18446744073709551615. The problem says why not ("size \"7kB\" is not a number").
Expected<uint64_t> ParseSize(std::string_view text);

// A gray bound the same way, at most 4294967295.
Expected<uint32_t> ParseGrayBound(std::string_view text);

// --- Modes ---------------------------------------------------------------------------------

// Permission bits as a mode attribute writes them: octal digits only, any number of them
// ("755", "0644", "00644"), at most 0777, so no set-id or sticky bit. Anything else, the empty
// text included, is a problem ("mode \"1755\" is not permission bits (octal, at most 777)").
// The updater refuses an entry whose mode is a problem; check reports it.
Expected<uint16_t> ParseMode(std::string_view text);

// The mode attribute's text for permission bits (at most 0777): octal without a leading zero,
// "755", "644", "0".
std::string FormatMode(uint16_t bits);

// --- Switches and digests ------------------------------------------------------------------

// A switch of the Setting element (Atomic): "1" is on, "0" off, blanks and line ends around
// either allowed. Any other text is a problem, which the updater reads as off, as an updater
// that knows no such switch does.
Expected<bool> ParseSwitch(std::string_view text);

// --- Mirrors ---------------------------------------------------------------------------------

// At most this many Mirror elements are read; the rest are ignored.
inline constexpr size_t kMaxMirrors = 16;

// A Mirror's text: an http:// or https:// URL of the update directory on another server (the
// scheme in any letter case, blanks and line ends around it allowed, at most 2048 bytes, no
// control character, blank or backslash inside), given back ending with "/". Anything else
// is a problem.
Expected<std::string> ParseMirrorUrl(std::string_view text);

// --- Typed readers of an entry's attributes ------------------------------------------------
// Each finds the attribute `name` of the node (AttributeNoCase) and gives its value or the
// problem, which names the attribute and quotes its text; a missing attribute is a problem
// too ("no zsize"), so a caller to whom the attribute is optional looks for it first.

// size, zsize or a Patch's size: ParseSize's form.
Expected<uint64_t> ReadSize(pugi::xml_node node, std::string_view name = schema::kSize);
// mode: ParseMode's form.
Expected<uint16_t> ReadMode(pugi::xml_node node);
// An MD5 digest (32 hexadecimal digits: hash, a Patch's from and hash) or a SHA-256 digest
// (64: sha256, zsha256), either letter case, as it stands.
Expected<std::string> ReadMd5(pugi::xml_node node, std::string_view name = schema::kHash);
Expected<std::string> ReadSha256(pugi::xml_node node, std::string_view name = schema::kSha256);

// --- A version's own lists -----------------------------------------------------------------

// The element `name` under Update (Files, Log or Removed) that belongs to `version`: the first
// whose version attribute equals it exactly, otherwise the first with no version attribute
// (for a manifest without version attributes, the first one, as it has always been); a null
// node when neither exists. An empty version matches no attribute. `update` is the Update
// element; the document's form finds it first.
pugi::xml_node FindForVersion(pugi::xml_node update, std::string_view name, std::string_view version);
pugi::xml_node FindForVersion(const pugi::xml_document& doc, std::string_view name,
                              std::string_view version);

}  // namespace velquin
