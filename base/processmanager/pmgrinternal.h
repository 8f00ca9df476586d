/*
 * pmgrinternal.h - what the process manager's handlers (pmgrhandlers.cpp)
 * share with the process map and its state machine (pmgrproc.cpp): finding
 * a record, sending, reading a message's body of a known shape, the record
 * of a message's sender, and applying a status message.
 */
#ifndef KT_PMGR_PMGRINTERNAL_H
#define KT_PMGR_PMGRINTERNAL_H

#include "pmgr.h"

namespace ktpmgr {

/* The record of an id in the map (lent), NULL when none. */
PmgrProcControlO Lookup(long lId);
bool SendTo(MsgAddressO oAddress, MsgTypeT tType, void *oObject);
/* The object of a message when it has the shape; a new reference, or NULL. */
void *BodyOf(MsgMessageO oMessage, long lMagic, const char *pstrDescriptor);
bool StatusShape(const void *oStatus);
/* The record of the sender of a message, or NULL. */
PmgrProcControlO SenderRecord(MsgMessageO oMessage);
/* A status or initial status message into its sender's record (the state machine of pmgrproc.cpp). */
void ApplyStatusMessage(MsgMessageO oMessage);

/* Removes the first item of the list for which fnMatch holds; TRUE when one went. */
template <typename Match> bool RemoveFirst(ListO oList, Match fnMatch)
{
    if (oList == nullptr) {
        return false;
    }
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (fnMatch(oNode->oData)) {
            ListRemoveItem(oNode);
            return true;
        }
    }
    return false;
}

} // namespace ktpmgr

#endif
