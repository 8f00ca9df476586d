/*
 * strwrap.h - text to and from lists of value objects (comma-separated
 * values, sorted string lists, joined texts), and characters read and
 * written on file streams under the double-byte rule.
 */
#ifndef KT_CORE_STRWRAP_H
#define KT_CORE_STRWRAP_H

#include "filestream.h"
#include "list.h"

BooleanT StrValueListFromString(ListO *poValueList, const char *pstrValues);
BooleanT StrValueListFromArray(ListO *poList, char **ppstrStrings);
BooleanT StrInsertInList(ListO oList, const char *pstrString);
BooleanT StrFromStrList(const char **ppstrResult, ListO oStrList);
BooleanT StrFromStrListWithDelimiter(char **ppstrResult, ListO oStrList, const char *pstrDelim);
BooleanT StrFromValueList(const char **ppstrResult, ListO oValueList);
BooleanT StrFromIpList(char **ppstrResult, ListO oIpList);
/* Joins the address texts of the NET_ADDRESS items with ",\n". */
BooleanT StrFromAddressList(char **ppstrResult, ListO oAddressList);

BooleanT StrFileReadChar(FileStreamO FD, int *piChar);
long StrFileReadLine(FileStreamO FD, char *pstrBuffer, long lLength);
BooleanT StrFileWriteChar(FileStreamO FD, int iChar);
BooleanT StrFileWriteString(FileStreamO FD, const char *pstrBuffer);

#endif
