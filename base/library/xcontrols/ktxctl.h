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
