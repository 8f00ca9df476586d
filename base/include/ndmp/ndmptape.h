/*
 * ndmptape.h - the client calls of an NDMP server's TAPE and SCSI
 * services: open (retried while the drive is busy) and close a drive,
 * position it, write file marks, unload it, read and write records, read
 * its state, and pass SCSI commands to it or to another SCSI device.
 * They share the channel's mover busy flag with the MOVER calls.
 */
#ifndef KT_NDMP_NDMPTAPE_H
#define KT_NDMP_NDMPTAPE_H

#include "ndmp.h"

#define NDMP_SCSI_OPEN 0x200L
#define NDMP_SCSI_CLOSE 0x201L
#define NDMP_SCSI_EXECUTE_CDB 0x206L
#define NDMP_TAPE_OPEN 0x300L
#define NDMP_TAPE_CLOSE 0x301L
#define NDMP_TAPE_GET_STATE 0x302L
#define NDMP_TAPE_MTIO 0x303L
#define NDMP_TAPE_WRITE 0x304L
#define NDMP_TAPE_READ 0x305L
#define NDMP_TAPE_EXECUTE_CDB 0x307L

/* Modes of TAPE_OPEN. */
#define NDMP_TAPE_READ_MODE 0L
#define NDMP_TAPE_WRITE_MODE 1L
#define NDMP_TAPE_RAW_MODE 2L

/* Operations of TAPE_MTIO. */
#define NDMP_MTIO_FSF 0L
#define NDMP_MTIO_BSF 1L
#define NDMP_MTIO_FSR 2L
#define NDMP_MTIO_BSR 3L
#define NDMP_MTIO_REW 4L
#define NDMP_MTIO_EOF 5L
#define NDMP_MTIO_OFF 6L
#define NDMP_MTIO_TUR 7L

/* Errors the tape calls use by name. */
#define NDMP_DEVICE_BUSY_ERR 2L
#define NDMP_ILLEGAL_ARGS_ERR 9L
#define NDMP_EOF_ERR 12L

/* The count of a read that met a file mark. */
#define NDMP_TAPE_READ_EOF_COUNT (-128L)

/* Bits of the unsupported mask of a tape state. */
#define NDMP_TAPE_STATE_FILE_NUM_UNS 0x1UL
#define NDMP_TAPE_STATE_BLOCKNO_UNS 0x8UL
#define NDMP_TAPE_STATE_TOTAL_SPACE_UNS 0x10UL
#define NDMP_TAPE_STATE_SPACE_REMAIN_UNS 0x20UL

/* Options of the server type's [Mover Server] stanza. */
#define NDMP_OPEN_BUSY_ATTEMPTS_KEY "Open Busy Attempts"
#define NDMP_RAW_MODE_KEY "Raw Mode"

BooleanT NdmpTapeOpen(NdmpChannelO oChannel, const char *pstrDevice, long lMode);
BooleanT NdmpTapeClose(NdmpChannelO oChannel);
BooleanT NdmpTapeState(NdmpTapeGetStateReplyO *poState, NdmpChannelO oChannel);
BooleanT NdmpTapeRewind(NdmpChannelO oChannel);
BooleanT NdmpTapeReady(NdmpChannelO oChannel);
BooleanT NdmpTapeSpaceBlocks(NdmpChannelO oChannel, long lCount);
BooleanT NdmpTapeSpaceFileMarks(NdmpChannelO oChannel, long lCount);
BooleanT NdmpTapeWriteFileMarks(NdmpChannelO oChannel, long lCount);
BooleanT NdmpTapeUnload(NdmpChannelO oChannel);
BooleanT NdmpTapeWrite(long *plCount, NdmpChannelO oChannel, const void *pBuffer, long lLength);
BooleanT NdmpTapeRead(long *plCount, NdmpChannelO oChannel, void *pBuffer, long lLength);
BooleanT NdmpTapeExecuteCdb(NdmpExecuteCdbReplyO *poReply, NdmpChannelO oChannel, NdmpExecuteCdbRequestO oRequest);
BooleanT NdmpTapeSetDumb(NdmpChannelO oChannel);
BooleanT NdmpTapeIsDumb(NdmpChannelO oChannel);
long NdmpTapeLastError(NdmpChannelO oChannel);
long NdmpTapeResidue(NdmpChannelO oChannel);

BooleanT NdmpScsiOpen(NdmpChannelO oChannel, const char *pstrDevice);
BooleanT NdmpScsiClose(NdmpChannelO oChannel);
BooleanT NdmpScsiExecuteCdb(NdmpExecuteCdbReplyO *poReply, NdmpChannelO oChannel, NdmpExecuteCdbRequestO oRequest);

#endif
