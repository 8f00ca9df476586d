/*
 * wexerror.cpp - the transfer error catalogue (see wexerror.h): three
 * tables, one per range, each in ascending code order and ended by a row
 * without a message, searched from the first row to the terminator.
 */
#include "wexerror.h"

#include <cstdio>

#include "mem.h"

namespace {

/* clang-format off */
const GrakErrorS aGrakInfo[] = {
    {1001, "Informational",
     "Not backing up the GRAK database, since the check-point restart straddles upgrades.",
     "The checkpoint file is an older version.",
     "No action required."},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Keep the message, cause and action separated by commas: adjacent literals are joined, so a
// dropped comma would fuse two texts and leave the last field of the row null without a compile
// error. The closing row ends the search because its message is null; its code 0 is not looked at.
const GrakErrorS aGrakWarn[] = {
    {2001, "Warning",
     "Unable to open file for reading/writing.",
     "File could be in use by some other process or you may not have sufficient permissions.",
     "Retry after closing other processes and check the permissions on the file."},
    {2002, "Warning",
     "Unable to read from file.",
     "File could be in use by some other process or you may not have sufficient permissions.",
     "Retry after closing other processes and check the permissions on the file."},
    {2003, "Warning",
     "Unable to write to file.",
     "There may be no space left on the disk or you may not have sufficient permissions.",
     "Check the availability of disk space and permissions to write to the file."},
    {2004, "Warning",
     "Unable to create file.",
     "There may be no space left on the disk or you may not have sufficient permissions.",
     "Check the availability of disk space and permissions to write to the file."},
    {2005, "Warning",
     "Unable to retrieve file information.",
     "File could be in use by some other process or you may not have sufficient permissions.",
     "Retry after closing other processes and check the permissions on the file."},
    {2006, "Warning",
     "Unable to scan directory.",
     "Directory could be in use by some other process or you may not have sufficient permissions.",
     "Retry after closing other processes and check the permissions on the directory."},
    {2007, "Warning",
     "Unable to process the softlock data.",
     "Grak could not process the softlock due to an internal problem.",
     "Retry the transfer. If you see the problem again, contact technical support."},
    {2008, "Warning",
     "Unable to restore the file.",
     "There might be no space left on the disk or you might not have adequate permission.",
     "Check the availability of disk space and ensure that you have the adequate permission to write to the "
     "file."},
    {2009, "Warning",
     "Unable to set an attribute on the file.",
     "During a restore operation, there might be no space left on the disk or you might not have adequate "
     "permission.",
     "Check the availability of disk space and ensure that you have the adequate permission to write to the "
     "file."},
    {2010, "Warning",
     "An internal processing problem has occurred.",
     "An unexpected situation was encountered.",
     "Ensure that you are running the latest version of the filer and GRAK. If that does not solve the "
     "problem, please contact the technical support."},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Rows 3011, 3015 and 3017 carry empty texts for cause and action rather than null, so a caller
// can print these fields without a null test. The null message is reserved for the closing row; a
// listed row with a null message would end the search early and hide the rows after it.
const GrakErrorS aGrakErr[] = {
    {3001, "Error",
     "Failed to open the file.",
     "During backup or restore operations, the file is in use by some other process or you might not have "
     "adequate permission.",
     "Retry after closing other processes and ensure that you have the adequate permission."},
    {3002, "Error",
     "Failed to seek in file.",
     "During backup or restore operations, the file is in use by some other process or you might not have "
     "adequate permission.",
     "Retry after closing other processes and ensure that you have the adequate permission."},
    {3003, "Error",
     "Failed to read the file.",
     "During backup or restore operations, the file is in use by some other process or you might not have "
     "adequate permission.",
     "Retry after closing other processes and ensure that you have the adequate permission to read from the "
     "file."},
    {3004, "Error",
     "Failed to write to the file.",
     "There might be no space left on the disk, or you might not have adequate permission.",
     "Check the availability of disk space and ensure that you have the adequate permission to write to the "
     "file."},
    {3005, "Error",
     "Failed to get or set the file information.",
     "During backup or restore operations, the file is in use by another process or you might not have "
     "adequate permission.",
     "Ensure that the file is not being used by any other process and retry the operation later."},
    {3006, "Error",
     "Failed to read from the Grak database.",
     "This message can occur because of one of the following conditions:\n\tThe database is in use by some "
     "other process.\n\tYou might not have adequate permission.\n\tThe database is corrupted.",
     "Retry after closing other processes and ensure that you have the adequate permission. You might need to "
     "reset the relationship to its baseline if the database is corrupted."},
    {3007, "Error",
     "Failed to write to the Grak database.",
     "There might be no space left on the disk or you might not have adequate permission.",
     "Check the availability of disk space and ensure that you have the adequate permission to write to the "
     "database."},
    {3008, "Error",
     "Failed to open the Grak database.",
     "The database is in use by some other process or you might not have adequate permission.",
     "Retry after closing other processes and ensure that you have the adequate permission to open the "
     "database file on the primary system."},
    {3009, "Error",
     "An internal processing error has occurred.",
     "An unexpected situation was encountered.",
     "Ensure that you are running the most recent version of the storage system and Grak. If you see the "
     "problem again, contact technical support."},
    {3010, "Error",
     "An invalid path was specified. A possible attempt to update an empty directory.",
     "This occurs when an empty directory is backed up.",
     "Ensure that the directory is not empty."},
    {3011, "Error",
     "Insufficient permissions to perform the operation.",
     "",
     ""},
    {3012, "Error",
     "Snapshot copy failure",
     "The VSS or OFM shadow copy fails. The Snapshot copy has encountered a failure in the primary system.",
     "In the case of Windows 2000, check for OFM failure or refer to the troubleshooting section of the "
     "Microsoft Volume Shadow Copy Service on Windows 2003."},
    {3013, "Error",
     "Insufficient disk space to perform the operation.",
     "During a backup operation or, more likely, during a restore operation, there might not be sufficient "
     "space left on the disk.",
     "Check the availability of disk space on the primary system before performing a backup or restore "
     "operation."},
    {3014, "Error",
     "An error is encountered while processing checkpoint information.",
     "This occurs during checkpoint read or write.",
     "Ensure that you are running the supported versions of the secondary storage system and Grak. If that "
     "does not solve the problem, contact technical support."},
    {3015, "Error",
     "Cannot process system state information.",
     "",
     ""},
    {3016, "Error",
     "A network error has occurred.",
     "The network socket was closed unexpectedly or the transfer was aborted by the user.",
     "Verify network connectivity between the Grak primary system and the secondary storage system."},
    {3017, "Error",
     "The application plugin returned an error.",
     "",
     ""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
/* clang-format on */

struct RangeS {
    // The bounds are uneven: a code belongs here when it is greater than lLow and at most lHigh.
    // With 2000 and 2998, the code 2001 is inside and 2000 is not.
    long lLow;  /* exclusive */
    long lHigh; /* inclusive */
    const GrakErrorS *atRows;
};

// The ranges do not overlap, so at most one table can hold a code and the order of these rows does
// not affect the result. The codes between them, such as 1999 and 2000, belong to no table.
const RangeS gatRanges[] = {
    {1000, 1998, aGrakInfo},
    {2000, 2998, aGrakWarn},
    {3000, 3998, aGrakErr},
};

} // namespace

// Works in two steps: the code picks its range, then that range's table is read row by row. The
// returned pointer refers to the constant row itself, so it stays usable for the life of the
// program. For 2005 the first range is passed over because 2005 is greater than 1998, the second
// accepts it, and the fifth warning row is returned.
GrakErrorO WexGetErrorInfo(long error)
{
    for (const RangeS &tRange : gatRanges) {
        if (error <= tRange.lLow || error > tRange.lHigh) {
            continue;
        }
        // The null message is the only stop, as no row count is kept. Each table therefore has to
        // keep its closing row, or the loop would read past the array.
        for (const GrakErrorS *ptRow = tRange.atRows; ptRow->pstrMessage != nullptr; ++ptRow) {
            if (ptRow->errorCode == error) {
                return ptRow;
            }
        }
        // The range matched but the code is not listed, for example 2500. No other range can hold
        // it, so the search ends here.
        return nullptr;
    }
    // Reached when the code fits no range, which covers zero, negative numbers and codes such as
    // 4000.
    return nullptr;
}

// Null has two possible causes, an unlisted code or a failed allocation, and the caller cannot
// tell them apart from the result. The code 2002 with the format %s and the argument /a gives
// "Unable to read from file. /a".
char *WexGetFormattedErrorString(long error, const char *pstrFormat, va_list tArgs)
{
    // The lookup comes first so that an unlisted code costs neither formatting nor an allocation
    // that would have to be undone.
    GrakErrorO ptRow = WexGetErrorInfo(error);
    if (ptRow == nullptr) {
        return nullptr;
    }
    // Starts as the empty text, which is what remains when there is no format. The result then
    // still ends in the blank that separates message and details.
    char acDetails[WEX_ERROR_TEXT_MAX + 1] = "";
    if (pstrFormat != nullptr) {
        va_list tCopy;
        // Formatting consumes an argument list, so it works on a copy and leaves tArgs usable for
        // the caller. Every va_copy needs its va_end, which is why nothing returns between the
        // two.
        va_copy(tCopy, tArgs);
        // A negative result is a formatting error and the buffer's content cannot be relied on, so
        // the details are dropped and the message is still delivered. Details that are too long
        // are not an error: vsnprintf cuts them to 2047 characters and ends them with a null byte.
        if (vsnprintf(acDetails, sizeof acDetails, pstrFormat, tCopy) < 0) {
            acDetails[0] = '\0';
        }
        va_end(tCopy);
    }
    char *pstrResult = static_cast<char *>(MemAllocateFromPool(WEX_ERROR_TEXT_MAX + 1, MemGetDefaultPoolId()));
    if (pstrResult == nullptr) {
        return nullptr;
    }
    // The limit applies a second time, now to the whole text. The message of 2002 has 25
    // characters, so with the blank 26 are taken and at most 2047 - 26 = 2021 characters of the
    // details remain.
    snprintf(pstrResult, WEX_ERROR_TEXT_MAX + 1, "%s %s", ptRow->pstrMessage, acDetails);
    return pstrResult;
}
