/*
 * Text-field helpers the controls share (XmTextField or XmText widgets):
 * their text, the whole-text selection a field shows when it gets the
 * focus, clearing it.
 */
#ifndef KT_GUIFIELDS_H
#define KT_GUIFIELDS_H

#include <string>

#include <Xm/Xm.h>

namespace ktxctl {

std::string FieldText(Widget tField);
void SetFieldText(Widget tField, const char *pstrText);
/* Selects the whole text (up to the field's maximum length). */
void SelectWhole(Widget tField);
void ClearSelection(Widget tField);
/* Selects the whole text of a field that just got the focus (kept through the click that gave it). */
void FocusSelect(Widget tField);
/* Installs on a field what FocusSelect needs; once per field. */
void WatchFocusSelect(Widget tField);

} // namespace ktxctl

#endif
