/*
 * kthostid.cpp - prints a new host identifier for the installation
 * scripts: the MD5 digest of a newly made unique id as 32 upper-case
 * hexadecimal digits, without a newline, on the standard output.
 *
 * Exit status 0 when the whole identifier was written.  When no unique id
 * can be made, or the identifier cannot be written, "Invalid Host ID" goes
 * to the standard error, nothing further to the standard output, and the
 * status is 1.  The program does not register with the process framework.
 */
#include <cstdio>
#include <md5.h>
#include <string>

#include "context.h"
#include "unique.h"

namespace {

constexpr int kFailed = 1;

int Invalid()
{
    fputs("Invalid Host ID\n", stderr);
    return kFailed;
}

} // namespace

int main()
{
    if (!ContextInitialize()) {
        return Invalid();
    }
    UniqueT tUnique;
    if (!UniqueCreate(&tUnique) || UniqueIsInvalid(&tUnique)) {
        return Invalid();
    }
    unsigned char abDigest[MD5_DIGEST_LENGTH];
    MD5_CTX tContext;
    MD5Init(&tContext);
    MD5Update(&tContext, reinterpret_cast<const unsigned char *>(tUnique.tUnique), sizeof tUnique.tUnique);
    MD5Final(abDigest, &tContext);
    std::string strId;
    for (unsigned char b : abDigest) {
        char acDigits[3];
        snprintf(acDigits, sizeof acDigits, "%.02X", b);
        strId += acDigits;
    }
    /* Buffered and written at once; a write that fails is reported, never taken for success. */
    if (fwrite(strId.data(), 1, strId.size(), stdout) != strId.size() || fflush(stdout) != 0) {
        return Invalid();
    }
    return 0;
}
