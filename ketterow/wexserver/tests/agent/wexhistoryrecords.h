/*
 * wexhistoryrecords.h - walks the inode records of a history file as tests
 * read them back: a history is a run of records framed by their length word
 * (type at 4); an inode record is type 6 with its name from 120.
 */
#ifndef WEXHISTORYRECORDS_H
#define WEXHISTORYRECORDS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "coding.h"

/* Calls f(record, length) for every inode record of strHistory; a record
 * whose length word is short or runs past the end fails the test. */
template <class F>
void ForEachInodeRecord(const std::string &strHistory, F f)
{
    const auto *pb = reinterpret_cast<const uint8_t *>(strHistory.data());
    for (size_t nAt = 0; nAt + 8 <= strHistory.size();) {
        uint32_t ulLength = kt::GetLe32(pb + nAt);
        if (ulLength < 8 || nAt + ulLength > strHistory.size()) {
            ADD_FAILURE() << "history record at " << nAt << " of length " << ulLength;
            return;
        }
        if (kt::GetLe32(pb + nAt + 4) == 6 && ulLength >= 120)
            f(pb + nAt, ulLength);
        nAt += ulLength;
    }
}

/* The name an inode record carries (empty when it has none). */
inline std::string InodeRecordName(const uint8_t *p, uint32_t ulLength)
{
    const char *pc = reinterpret_cast<const char *>(p + 120);
    return std::string(pc, strnlen(pc, ulLength - 120));
}

#endif
