/* The library's errors, one line each, for C and C++ alike:
 *   PLODA_ERROR(NAME, number, "what it means")
 * The C interface returns -number as PLODA_E_NAME; the C++ interface names
 * each as ploda::ErrorCode. Define PLODA_ERROR before including this file;
 * it has no include guard, so that each user may expand it its own way.
 * Numbers are never reused or renumbered: programs may store them. */
PLODA_ERROR(CRC_MISMATCH, 1, "the data's CRC-32 differs from the one stored")
PLODA_ERROR(LENGTH_MISMATCH, 2, "the data's length differs from the one stored")
PLODA_ERROR(FORMAT_VIOLATED, 3, "the compressed data breaks its format")
PLODA_ERROR(NOT_RECOGNIZED, 4, "the input is not in a known format")
PLODA_ERROR(NAME_TOO_LONG, 5, "a stored name is too long")
PLODA_ERROR(NEEDS_FORCE, 6, "a multi-part member or unknown flags: refused unless forced")
PLODA_ERROR(UNEXPECTED_END, 7, "the input ended inside a member")
PLODA_ERROR(INVALID_ARGUMENT, 8, "an argument is out of range")
PLODA_ERROR(READ_FAILED, 9, "reading the input failed")
PLODA_ERROR(WRITE_FAILED, 10, "writing the output failed")
PLODA_ERROR(OUT_OF_MEMORY, 11, "memory ran out")
PLODA_ERROR(OUTPUT_TOO_SMALL, 12, "the output does not fit in the space given")
