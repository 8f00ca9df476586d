/*
 * vnfile.h - small file helpers the stream tools' modules share: a call
 * retried while a signal interrupts it, and the directory and last
 * component of a path.
 */
#ifndef KT_VORN_VNFILE_H
#define KT_VORN_VNFILE_H

#include <cerrno>
#include <string>

/* Calls fnCall again while it fails with EINTR. */
template <typename F> auto vn_retry_eintr(F fnCall) -> decltype(fnCall())
{
    decltype(fnCall()) tResult;
    do {
        tResult = fnCall();
    } while (tResult == -1 && errno == EINTR);
    return tResult;
}

/* The directory of a path ("." without a '/', "/" for a name under the root). */
inline std::string vn_directory_of(const std::string &strPath)
{
    size_t n = strPath.rfind('/');
    return n == std::string::npos ? "." : n == 0 ? "/" : strPath.substr(0, n);
}

/* The last component of a path. */
inline std::string vn_base_of(const std::string &strPath)
{
    size_t n = strPath.rfind('/');
    return n == std::string::npos ? strPath : strPath.substr(n + 1);
}

#endif
