/*
 * Stanza files from untrusted bytes: whatever the file holds, reading it
 * never fails on content and never reads out of bounds; the line tests agree
 * with the line parsers; a list read from the file is written back and
 * read again unchanged; and replacing one stanza keeps every other stanza
 * exactly as it was.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "context.h"
#include "mem.h"
#include "objwrap.h"
#include "stnzfile.h"
#include "strbase.h"

namespace {

std::string *gpstrWorkDir = nullptr;

/* The files a run leaves: the two stanza files with their lock and rewrite companions. */
void RemoveWorkDir()
{
    for (const char *pstrName : {"in.cfg", "copy.cfg"}) {
        for (const char *pstrSuffix : {"", ".lck", ".new"}) {
            unlink((*gpstrWorkDir + "/" + pstrName + pstrSuffix).c_str());
        }
    }
    rmdir(gpstrWorkDir->c_str());
}

/* A private directory, on tmpfs when there is one so that rewrites are cheap. */
const std::string &WorkDir()
{
    static std::string *pstrDir = [] {
        char acTemplate[] = "/dev/shm/kt-stnzfuzz-XXXXXX";
        char *p = mkdtemp(acTemplate);
        if (p == nullptr) {
            char acTmp[] = "/tmp/kt-stnzfuzz-XXXXXX";
            p = mkdtemp(acTmp);
            if (p == nullptr) {
                abort();
            }
            return new std::string(p);
        }
        return new std::string(p);
    }();
    if (gpstrWorkDir == nullptr) {
        gpstrWorkDir = pstrDir;
        atexit(RemoveWorkDir);
    }
    return *pstrDir;
}

bool WriteFile(const std::string &strPath, const uint8_t *pData, size_t nSize)
{
    FILE *pf = fopen(strPath.c_str(), "wb");
    if (pf == nullptr) {
        return false;
    }
    bool bOk = fwrite(pData, 1, nSize, pf) == nSize;
    return fclose(pf) == 0 && bOk;
}

/*
 * Every stanza of a list, names and values, as one text; stanzas matching
 * (cat, title) are left out.  Writers cannot tell an empty value from a
 * missing one (both are written as nothing, and a lone one as no value at
 * all), so the text does not either.
 */
std::string Dump(ListO oList, const char *pstrSkipCategory = nullptr, const char *pstrSkipTitle = nullptr)
{
    std::string strOut;
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        StnzT *pStanza = ObjGetStanza(oNode->oData);
        if (pstrSkipTitle != nullptr && StrCompareNoCase(pStanza->pstrTitle, pstrSkipTitle) == 0 &&
            StrCompareNoCase(pStanza->pstrCatagory, pstrSkipCategory) == 0) {
            continue;
        }
        strOut += "[";
        strOut += pStanza->pstrCatagory != nullptr ? std::string(pStanza->pstrCatagory) + "\x01:" : "";
        strOut += pStanza->pstrTitle;
        strOut += "]\n";
        for (long i = 0; i < pStanza->lKeyCount; ++i) {
            StnzKeyT *pKey = pStanza->apKeys[i];
            strOut += pKey->pstrKeyword;
            strOut += "=";
            long lCount = StnzKeyValueCount(pKey);
            const char *pstrOnly = lCount == 1 ? StnzKeyValue(pKey, 1) : nullptr;
            if (lCount == 1 && (pstrOnly == nullptr || pstrOnly[0] == '\0')) {
                lCount = 0;
            }
            for (long v = 1; v <= lCount; ++v) {
                const char *pstrValue = StnzKeyValue(pKey, v);
                strOut += pstrValue != nullptr && pstrValue[0] != '\0' ? "<" + std::string(pstrValue) + ">" : "NULL";
            }
            strOut += "\n";
        }
    }
    return strOut;
}

/* A keyword a reader takes but a writer refuses: one holding "," or ending in "!". */
bool HasRefusedKeyword(ListO oList)
{
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        StnzT *pStanza = ObjGetStanza(oNode->oData);
        for (long i = 0; i < pStanza->lKeyCount; ++i) {
            std::string strKeyword = pStanza->apKeys[i]->pstrKeyword;
            if (strKeyword.find(',') != std::string::npos || strKeyword.back() == '!') {
                return true;
            }
        }
    }
    return false;
}

std::string ReadFile(const std::string &strPath)
{
    std::string strData;
    FILE *pf = fopen(strPath.c_str(), "rb");
    if (pf == nullptr) {
        return "<missing>";
    }
    char acBuf[4096];
    size_t n;
    while ((n = fread(acBuf, 1, sizeof acBuf, pf)) > 0) {
        strData.append(acBuf, n);
    }
    fclose(pf);
    return strData;
}

void CheckLines(const uint8_t *pData, size_t nSize)
{
    std::string strText(reinterpret_cast<const char *>(pData), nSize);
    size_t lStart = 0;
    while (lStart < strText.size()) {
        size_t lEnd = strText.find('\n', lStart);
        if (lEnd == std::string::npos) {
            lEnd = strText.size();
        }
        std::string strLine = strText.substr(lStart, lEnd - lStart);
        lStart = lEnd + 1;
        const char *pstrLine = strLine.c_str();
        char *pstrA = nullptr;
        char *pstrB = nullptr;
        if (StnzLineToTitle(&pstrA, &pstrB, pstrLine)) {
            if (!StnzLineIsTitle(pstrLine) || pstrB == nullptr || pstrB[0] == '\0') {
                abort();
            }
            if (pstrA != nullptr) {
                MemFree(pstrA);
            }
            MemFree(pstrB);
        }
        pstrA = pstrB = nullptr;
        if (StnzLineToKeywordAndArgument(&pstrA, &pstrB, pstrLine)) {
            if (!StnzLineIsKey(pstrLine)) {
                abort();
            }
            MemFree(pstrA);
            MemFree(pstrB);
        }
        StnzKeyT *pKey = nullptr;
        if (StnzAddValues(&pKey, "k", pstrLine)) {
            StnzReleaseKey(&pKey);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = ContextInitialize() != FALSE;
    if (!bReady) {
        abort();
    }
    if (nSize > 65536) {
        return 0;
    }
    CheckLines(pData, nSize);

    std::string strPath = WorkDir() + "/in.cfg";
    if (!WriteFile(strPath, pData, nSize)) {
        abort();
    }
    /* Reading never fails on content. */
    ListO oList = nullptr;
    if (!StnzLoadStanzaListFromFile(&oList, strPath.c_str())) {
        abort();
    }
    std::string strBefore = Dump(oList);

    /*
     * Written back, it reads the same.  Keywords are written as they stand;
     * one holding "," or ending in "!" is refused, and then nothing is saved.
     */
    std::string strCopy = WorkDir() + "/copy.cfg";
    if (!WriteFile(strCopy, reinterpret_cast<const uint8_t *>("old"), 3)) {
        abort();
    }
    if (StnzSaveStanzaListToFile(oList, strCopy.c_str())) {
        ListO oAgain = nullptr;
        if (!StnzLoadStanzaListFromFile(&oAgain, strCopy.c_str()) || Dump(oAgain) != strBefore) {
            abort();
        }
        ObjRelease(oAgain);
    } else if (!HasRefusedKeyword(oList) || ReadFile(strCopy) != "old") {
        abort();
    }

    /* Replacing one stanza (the first one's name, or a new one) leaves every other stanza alone. */
    StnzT *pFirst = oList->oFirst != nullptr ? ObjGetStanza(oList->oFirst->oData) : nullptr;
    StnzT *pNew = nullptr;
    if (!StnzCreate(&pNew, pFirst != nullptr ? pFirst->pstrCatagory : nullptr,
                    pFirst != nullptr ? pFirst->pstrTitle : "fuzz new", 1) ||
        !StnzSetKeywordFromString(&pNew, "key", " a,b!c\n ", FALSE)) {
        abort();
    }
    if (!StnzReplaceStanzaInFile(pNew, strPath.c_str())) {
        abort();
    }
    ListO oAfter = nullptr;
    if (!StnzLoadStanzaListFromFile(&oAfter, strPath.c_str()) ||
        Dump(oAfter, pNew->pstrCatagory, pNew->pstrTitle) != Dump(oList, pNew->pstrCatagory, pNew->pstrTitle)) {
        abort();
    }
    StnzT *pBack = nullptr;
    if (!StnzListFindStanza(&pBack, oAfter, pNew->pstrCatagory, pNew->pstrTitle) ||
        StnzKeyValueCount(pBack->apKeys[0]) != 1 || StrCompare(StnzKeyValue(pBack->apKeys[0], 1), " a,b!c\n ") != 0) {
        abort();
    }
    ObjRelease(oAfter);
    StnzRelease(&pNew);
    ObjRelease(oList);
    return 0;
}
