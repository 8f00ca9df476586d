/*
 * getoption.cpp - getopt with POSIX semantics for the product's programs.
 */
#include "getoption.h"

#include <getopt.h>
#include <string>
#include <unistd.h>

#include "trace.h"

KT_TRACE_MODULE("GETOPT  ")

int GetOption(int argc, char **argv, const char *pstrOptions)
{
    TraceMessageInline(1, 0, eTraceLevelVerbose, "GetOption");
    opterr = 0;
    std::string strOptions = std::string("+") + pstrOptions;
    return getopt(argc, argv, strOptions.c_str());
}
