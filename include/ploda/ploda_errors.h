/* The library's errors, one line each, for C and C++ alike:
 *   PLODA_ERROR(NAME, name, number, "what it means")
 * The C interface returns -number as PLODA_E_NAME; the C++ interface names
 * each ploda::ErrorCode::name. Define PLODA_ERROR before including this file;
 * it has no include guard, so that each user may expand it its own way.
 * Numbers are never reused or renumbered: programs may store them. */
PLODA_ERROR(CRC_MISMATCH, crc_mismatch, 1, "the data's CRC-32 differs from the one stored")
PLODA_ERROR(LENGTH_MISMATCH, length_mismatch, 2, "the data's length differs from the one stored")
PLODA_ERROR(FORMAT_VIOLATED, format_violated, 3, "the compressed data breaks its format")
PLODA_ERROR(NOT_RECOGNIZED, not_recognized, 4, "the input is not in a known format")
PLODA_ERROR(NAME_TOO_LONG, name_too_long, 5, "a stored name is too long")
PLODA_ERROR(NEEDS_FORCE, needs_force, 6, "a multi-part member or unknown flags: refused unless forced")
PLODA_ERROR(UNEXPECTED_END, unexpected_end, 7, "the input ended inside a member")
PLODA_ERROR(INVALID_ARGUMENT, invalid_argument, 8, "an argument is out of range")
PLODA_ERROR(READ_FAILED, read_failed, 9, "reading the input failed")
PLODA_ERROR(WRITE_FAILED, write_failed, 10, "writing the output failed")
PLODA_ERROR(OUT_OF_MEMORY, out_of_memory, 11, "memory ran out")
PLODA_ERROR(OUTPUT_TOO_SMALL, output_too_small, 12, "the output does not fit in the space given")
