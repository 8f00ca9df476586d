/*
 * tracecapture.h - collects the texts of newly kept trace records through
 * the trace callback, and can copy them to a descriptor as they arrive
 * (for a child that is about to die).
 */
#ifndef KT_TESTS_TRACECAPTURE_H
#define KT_TESTS_TRACECAPTURE_H

#include <string>
#include <unistd.h>
#include <vector>

#include "trace.h"

struct TraceCapture {
    static std::vector<std::string> &Lines()
    {
        static std::vector<std::string> a;
        return a;
    }
    static int &Fd()
    {
        static int fd = -1;
        return fd;
    }
    static BooleanT Callback(void *pRecord, long, void *)
    {
        auto *ptRec = static_cast<TraceMessageHeaderT *>(pRecord);
        std::string s(reinterpret_cast<const char *>(ptRec + 1));
        Lines().push_back(s);
        if (Fd() >= 0) {
            std::string line = s + "\n";
            (void)!write(Fd(), line.data(), line.size());
        }
        return TRUE;
    }
    static void Install(int fd = -1)
    {
        Lines().clear();
        Fd() = fd;
        TraceSetCallback(Callback);
    }
    static bool Contains(const std::string &strPart)
    {
        for (auto &s : Lines()) {
            if (s.find(strPart) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

#endif
