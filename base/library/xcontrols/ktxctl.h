/*
 * The Motif controls library: the password entry and the bitmap reader
 * with the process-wide pixmaps, GCs and fonts the controls draw with.
 */
#ifndef KTXCTL_H
#define KTXCTL_H

#include <Xm/Xm.h>

#include "qbtypes.h"

/* Codes of bitmap-reading failures (ReadBmpErrno). */
#define READ_BMP_CANNOT_OPEN 0x80001
#define READ_BMP_CANNOT_READ 0x80002
#define READ_BMP_NOT_B 0x80003
#define READ_BMP_NOT_M 0x80004
#define READ_BMP_NOT_256 0x80005
#define READ_BMP_RLE 0x80006

typedef struct ReadBmpErrnoMsgS {
    long lErrno;
    const char *pstrMsg;
} ReadBmpErrnoMsgT;

extern "C" {

/*
 * Set up by GuiCreateGcsAndFonts: GCs on the root window of the default
 * screen with the font "*helv*med*r*normal*12*" (foreground/background):
 * gcTop top shadow/background, gcBot bottom shadow/background, gcBlack
 * black/background, gcWhite white/black, gcTreeDisabled select
 * colour/black, gcProgress black/background; the widget's font list; the
 * arrow pixmaps of <home>/gui/bmps (0 when a file could not be loaded).
 * The other GCs, myDefaultFontList and glJobId belong to the screens.
 */
extern GC gcTop, gcBot, gcBlack, gcWhite, gcTreeDisabled, gcProgress;
extern GC gcInvert, gcWizzyRunningJobs, gcWizzyCompletedJobs, gcWizzyScheduledJobs;
extern XmFontList fontlist, myDefaultFontList;
extern Pixmap upPixmap, downPixmap, comboPixmap;
extern long glJobId;

/* Code of the last bitmap-reading failure, 0 after a success. */
extern long ReadBmpErrno;
/* (code, message) pairs, ending with a zero code. */
extern const ReadBmpErrnoMsgT ReadBmpErrnoMsgs[];

/* Remembers the widget's display for GuiReadBmpFile; returns it. */
Display *GuiInitLoadBmps(Widget tWidget);
/*
 * Reads a 256-colour uncompressed bitmap file into a new pixmap of the
 * default screen's depth.  On failure ReadBmpErrno holds the code and
 * nothing is made (before GuiInitLoadBmps a readable file fails with
 * READ_BMP_CANNOT_READ).
 */
BooleanT GuiReadBmpFile(Pixmap *ptPixmap, const char *pstrPath);
/*
 * Makes the GCs, takes the widget's font list and loads the three arrow
 * pixmaps (remembering the widget's display for GuiReadBmpFile); a file
 * that cannot be loaded is traced "Failed to load <path>" and its pixmap
 * stays unset.
 */
void GuiCreateGcsAndFonts(Widget tWidget);

/* Turns a text widget into a password field: one "*" shown per character. */
void GuiCreatePasswordEntry(Widget tText);
/* Replaces the stored password and shows one "*" per character. */
void GuiSetPassword(Widget tText, const char *pstrPassword);
/*
 * Stores in *ppstrResult a new copy of the stored password (NULL when none
 * is stored), which the caller frees; returns ppstrResult.
 */
char **GuiGetPassword(char **ppstrResult, Widget tText);
}

#endif
