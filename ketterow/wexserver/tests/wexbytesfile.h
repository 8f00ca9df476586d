/*
 * wexbytesfile.h - whole files as bytes for the tests of the side files
 * and the block-level sending: read all of one, or write one anew.
 */
#ifndef KT_WEXSERVER_TESTS_WEXBYTESFILE_H
#define KT_WEXSERVER_TESTS_WEXBYTESFILE_H

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bytesfile {

using Bytes = std::vector<uint8_t>;

/* The file's bytes; empty when it is missing. */
inline Bytes Read(const std::string &s)
{
    std::ifstream f(s, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void Write(const std::string &s, const Bytes &v)
{
    std::ofstream f(s, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size()));
}

} // namespace bytesfile

#endif
