/*
 * The records of a tab holder, for the tabs' code and the display tests
 * that read the laid-out tab areas.
 */
#ifndef KT_GUITABSDATA_H
#define KT_GUITABSDATA_H

#include "ktxctl.h"

struct GuiTabRecordS {
    long lNumber; /* 1-based */
    BooleanT bEnabled;
    BooleanT bHidden;
    long lLeft, lRight, lTop, lBottom; /* the clickable area */
    long lRow;
    char *pstrTitle;
    Widget tPage;
};

struct GuiTabHolderS {
    long lCount;
    long lAllocated;
    long lSelected; /* 1-based */
    Widget tDa;
    GuiTabRecordS *ptTabs;
    GuiTabCallbackFnT fnCallback;
    void *pCookie;
    Widget tForm;
    BooleanT bStacking;
    long lRows;
    long lPressed; /* the tab a button press was on, 0 for none */
    long lWidth;   /* the width the rows are laid out in */
    bool bDestroyed;
};

#endif
