/*
 * dumpformat.cpp - encoders and decoders of the dump file's headers and
 * chunk tables (layouts in dumpformat.h).  Decoders read through the
 * bounded reader; they check sizes and identifiers only.
 */
#include "dumpformat.h"

#include <cstring>

#include "coding.h"

namespace {

// Fills the whole identifier field: the text first, then zero bytes up to VN_IDENTIFIER_SIZE. The
// length of the text is not checked, so it must fit the field.
void PutIdentifier(uint8_t *pOut, const char *pstrIdentifier)
{
    memset(pOut, 0, VN_IDENTIFIER_SIZE);
    memcpy(pOut, pstrIdentifier, strlen(pstrIdentifier));
}

// Builds the padded field and compares its full width, so a longer name that merely begins with
// the identifier does not match. The null and size tests stand before memcmp because && stops at
// the first false one, which keeps memcmp from reading a missing or short buffer.
bool IsIdentifier(const uint8_t *pIn, size_t nSize, const char *pstrIdentifier)
{
    uint8_t ab[VN_IDENTIFIER_SIZE];
    PutIdentifier(ab, pstrIdentifier);
    return pIn != nullptr && nSize >= VN_IDENTIFIER_SIZE && memcmp(pIn, ab, VN_IDENTIFIER_SIZE) == 0;
}

} // namespace

bool vn_is_comp_identifier(const uint8_t *pIn, size_t nSize)
{
    return IsIdentifier(pIn, nSize, VN_COMP_IDENTIFIER);
}

bool vn_is_encr_identifier(const uint8_t *pIn, size_t nSize)
{
    return IsIdentifier(pIn, nSize, VN_ENCR_IDENTIFIER);
}

void vn_put_comp_header(const comp_header_type *ptHeader, uint8_t abOut[VN_COMP_HEADER_SIZE])
{
    // Cleared first so that the spare bytes, which no line below writes, go out as zeros and not
    // as whatever the caller's buffer held.
    memset(abOut, 0, VN_COMP_HEADER_SIZE);
    PutIdentifier(abOut, VN_COMP_IDENTIFIER);
    kt::PutLe32(abOut + VN_COMP_OFF_VERSION, ptHeader->version);
    kt::PutLe32(abOut + VN_COMP_OFF_FILENO, ptHeader->fileno);
    kt::PutLe64(abOut + VN_COMP_OFF_DATA_SIZE, ptHeader->data_size);
    kt::PutLe64(abOut + VN_COMP_OFF_COMPRESSED_SIZE, ptHeader->compressed_size);
}

void vn_put_encr_header(const encr_header_type *ptHeader, uint8_t abOut[VN_ENCR_HEADER_SIZE])
{
    memset(abOut, 0, VN_ENCR_HEADER_SIZE);
    PutIdentifier(abOut, VN_ENCR_IDENTIFIER);
    kt::PutLe32(abOut + VN_ENCR_OFF_VERSION, ptHeader->version);
    kt::PutLe32(abOut + VN_ENCR_OFF_FILENO, ptHeader->fileno);
    kt::PutLe64(abOut + VN_ENCR_OFF_DATA_SIZE, ptHeader->data_size);
    kt::PutLe64(abOut + VN_ENCR_OFF_ENCRYPTED_SIZE, ptHeader->encrypted_size);
    abOut[VN_ENCR_OFF_SALT_LEN] = ptHeader->salt_len;
    // The salt, digest and verifier are copied at full field width whatever their length fields
    // say, so the bytes past the used length reach the file too and must be initialised by the
    // caller.
    memcpy(abOut + VN_ENCR_OFF_SALT, ptHeader->salt_value, VN_ENCR_SALT_FIELD);
    kt::PutLe16(abOut + VN_ENCR_OFF_DIGEST_LEN, ptHeader->digest_len);
    memcpy(abOut + VN_ENCR_OFF_DIGEST, ptHeader->digest_value, VN_ENCR_DIGEST_FIELD);
    abOut[VN_ENCR_OFF_VERIFIER_LEN] = ptHeader->passwd_verifier_len;
    memcpy(abOut + VN_ENCR_OFF_VERIFIER, ptHeader->passwd_verifier, VN_ENCR_VERIFIER_FIELD);
}

void vn_put_chunk_table(const chunk_header_type *ptTable, uint8_t abOut[VN_CHUNK_TABLE_SIZE])
{
    memset(abOut, 0, VN_CHUNK_TABLE_SIZE);
    kt::PutLe32(abOut + VN_TABLE_OFF_VERSION, ptTable->version);
    kt::PutLe32(abOut + VN_TABLE_OFF_NUM_CHUNKS, ptTable->num_chunks);
    kt::PutLe32(abOut + VN_TABLE_OFF_CHUNK_SIZE, ptTable->chunk_size);
    // Every slot is written, not just the first num_chunks, so the table keeps one fixed size.
    // Entry 3, for example, lands at VN_TABLE_OFF_SIZES + 12.
    for (size_t i = 0; i < VN_MAX_CHUNKS; ++i) {
        kt::PutLe32(abOut + VN_TABLE_OFF_SIZES + 4 * i, ptTable->chunk_sizes[i]);
    }
    abOut[VN_TABLE_OFF_LAST] = ptTable->last;
}

// The fields are read in sequence, so the order of the calls must follow the stored layout. Single
// results are ignored and tIn.Ok() decides at the end; on false, ptHeader may be partly filled and
// must not be used.
bool vn_get_comp_header(const uint8_t *pIn, size_t nSize, comp_header_type *ptHeader)
{
    kt::KtReader tIn(pIn, nSize);
    if (!vn_is_comp_identifier(pIn, nSize) || !tIn.Skip(VN_IDENTIFIER_SIZE)) {
        return false;
    }
    tIn.Le32(&ptHeader->version);
    tIn.Le32(&ptHeader->fileno);
    tIn.Le64(&ptHeader->data_size);
    tIn.Le64(&ptHeader->compressed_size);
    // Takes in the spare bytes as well, so a buffer ending inside them is refused although every
    // field was read.
    tIn.Skip(VN_COMP_HEADER_SIZE - VN_COMP_OFF_SPARES);
    return tIn.Ok();
}

bool vn_get_encr_header(const uint8_t *pIn, size_t nSize, encr_header_type *ptHeader)
{
    kt::KtReader tIn(pIn, nSize);
    if (!vn_is_encr_identifier(pIn, nSize) || !tIn.Skip(VN_IDENTIFIER_SIZE)) {
        return false;
    }
    tIn.Le32(&ptHeader->version);
    tIn.Le32(&ptHeader->fileno);
    tIn.Le64(&ptHeader->data_size);
    tIn.Le64(&ptHeader->encrypted_size);
    tIn.U8(&ptHeader->salt_len);
    tIn.Bytes(ptHeader->salt_value, VN_ENCR_SALT_FIELD);
    // One byte lies between the salt and the digest length; its value is ignored.
    tIn.Skip(1);
    tIn.Le16(&ptHeader->digest_len);
    tIn.Bytes(ptHeader->digest_value, VN_ENCR_DIGEST_FIELD);
    tIn.U8(&ptHeader->passwd_verifier_len);
    tIn.Bytes(ptHeader->passwd_verifier, VN_ENCR_VERIFIER_FIELD);
    tIn.Skip(VN_ENCR_HEADER_SIZE - VN_ENCR_OFF_SPARES);
    return tIn.Ok();
}

// A table has no identifier, so any bytes of sufficient size decode. The caller must check
// num_chunks against VN_MAX_CHUNKS before using it as a bound for chunk_sizes.
bool vn_get_chunk_table(const uint8_t *pIn, size_t nSize, chunk_header_type *ptTable)
{
    kt::KtReader tIn(pIn, nSize);
    tIn.Le32(&ptTable->version);
    tIn.Le32(&ptTable->num_chunks);
    tIn.Le32(&ptTable->chunk_size);
    for (uint32_t &u : ptTable->chunk_sizes) {
        tIn.Le32(&u);
    }
    tIn.U8(&ptTable->last);
    tIn.Skip(VN_CHUNK_TABLE_SIZE - VN_TABLE_OFF_SPARES);
    return tIn.Ok();
}
