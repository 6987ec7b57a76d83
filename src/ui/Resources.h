// The program's resources: the files of res/ embedded at build time, and the named-ID table of
// the main window's controls. Constant data; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/SNamedID.h"
#include "kit/SResProvider.h"

namespace velquin {

namespace kit {
class SApplication;
}

// The embedded resources (layout, UI definition, value tables, images, icons, system skins).
const kit::ResEntry* GetEmbeddedResources(size_t* count);

// Registers the program's resources with the application the way start-up does: the system
// skins, the named-ID table, and the provider with the UI definition "uidef:xml_init".
void InstallProgramResources(kit::SApplication& app);

// The named-ID table: every named control of the main window with its ID, sorted by name in
// ascending order of UTF-16 units.
extern const kit::SNamedIdEntry kNamedIds[];
extern const int kNamedIdCount;

// The IDs of the named controls, as the table gives them.
namespace R::id {
inline constexpr int _name_start = 65535;
inline constexpr int u_txt_title = 65536;
inline constexpr int u_sysbtn_close = 65537;
inline constexpr int u_sysbtn_min = 65538;
inline constexpr int u_tab_main = 65539;
inline constexpr int u_txt_local = 65540;
inline constexpr int u_txt_current = 65541;
inline constexpr int u_re_log = 65542;
inline constexpr int u_lv_progress = 65543;
inline constexpr int col1 = 65544;
inline constexpr int txt_file = 65545;
inline constexpr int col2 = 65546;
inline constexpr int txt_progress = 65547;
inline constexpr int u_txt_total = 65548;
inline constexpr int u_txt_note = 65549;
inline constexpr int u_btn_start = 65550;
inline constexpr int u_btn_run = 65551;
inline constexpr int u_btn_close = 65552;
}  // namespace R::id

}  // namespace velquin
