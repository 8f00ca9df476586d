/*
 * toolcli.h - what the command lines of vorn_reader and vorn_writer share:
 * the version, the failure status, usage texts printed line by line, and
 * the option loop with the hidden "-secret" usage in front of it.
 */
#ifndef KT_VORN_TOOLCLI_H
#define KT_VORN_TOOLCLI_H

#include <cstdio>
#include <cstring>
#include <getopt.h>

/* Every failure of a stream tool ends with this status. */
constexpr int kRplFailure = 255;
constexpr const char kRplVersion[] = "3.0P1";

/* Prints the lines on the standard output. -> the failure status. */
template <size_t N> int rpl_print_lines(const char *const (&apstrLines)[N])
{
    for (const char *pstr : apstrLines) {
        printf("%s\n", pstr);
    }
    fflush(stdout);
    return kRplFailure;
}

/*
 * A first argument beginning with "-secret" prints the second usage text;
 * otherwise each option goes to fnOption(option, argument), which answers
 * -1 to go on or the status to end with.  -> -1 when every option passed.
 */
template <size_t N, typename F>
int rpl_each_option(int argc, char **argv, const char *pstrOptions, const char *const (&apstrSecretUsage)[N],
                    F fnOption)
{
    if (argc > 1 && strncmp(argv[1], "-secret", 7) == 0) {
        return rpl_print_lines(apstrSecretUsage);
    }
    int iOption;
    while ((iOption = getopt(argc, argv, pstrOptions)) != -1) {
        int iStatus = fnOption(iOption, optarg);
        if (iStatus >= 0) {
            return iStatus;
        }
    }
    return -1;
}

#endif
