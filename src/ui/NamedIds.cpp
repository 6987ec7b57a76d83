#include "ui/Resources.h"

namespace velquin {

// Sorted by name (UTF-16 units), so the kit can search it by binary search. The numbers
// follow the controls' order in the layout; the first entry names no control.
const kit::SNamedIdEntry kNamedIds[] = {
    {u"_name_start", R::id::_name_start},
    {u"col1", R::id::col1},
    {u"col2", R::id::col2},
    {u"txt_file", R::id::txt_file},
    {u"txt_progress", R::id::txt_progress},
    {u"u_btn_close", R::id::u_btn_close},
    {u"u_btn_run", R::id::u_btn_run},
    {u"u_btn_start", R::id::u_btn_start},
    {u"u_lv_progress", R::id::u_lv_progress},
    {u"u_re_log", R::id::u_re_log},
    {u"u_sysbtn_close", R::id::u_sysbtn_close},
    {u"u_sysbtn_min", R::id::u_sysbtn_min},
    {u"u_tab_main", R::id::u_tab_main},
    {u"u_txt_current", R::id::u_txt_current},
    {u"u_txt_local", R::id::u_txt_local},
    {u"u_txt_note", R::id::u_txt_note},
    {u"u_txt_title", R::id::u_txt_title},
    {u"u_txt_total", R::id::u_txt_total},
};
const int kNamedIdCount = sizeof kNamedIds / sizeof kNamedIds[0];

}  // namespace velquin
