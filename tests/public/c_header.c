/* The C interface's header as a C11 program sees it: it compiles on its own,
 * with nothing but include/ on the path, and every declaration is usable. */
#include <ploda/ploda_c.h>

int ploda_c_header_uses_every_declaration(void);

int ploda_c_header_uses_every_declaration(void) {
    unsigned char member[64];
    size_t written = 0;
    int result = ploda_compress(member, sizeof member, "a", 1, 5, &written);
    unsigned char data[8];
    if (result == PLODA_OK) result = ploda_decompress(data, sizeof data, member, written, &written);
    ploda_in_buffer in = {member, written, 0};
    ploda_out_buffer out = {data, sizeof data, 0};
    size_t remaining = 0;
    ploda_cstream* cs = ploda_cstream_create();
    ploda_cstream_set_level(cs, 9);
    ploda_cstream_set_threads(cs, 0);
    ploda_cstream_set_time(cs, (uint32_t)0);
    ploda_cstream_compress(cs, &out, &in, 1, &remaining);
    ploda_cstream_free(cs);
    ploda_dstream* ds = ploda_dstream_create();
    ploda_dstream_set_threads(ds, 1);
    ploda_dstream_decompress(ds, &out, &in, 1, &remaining);
    ploda_dstream_free(ds);
    (void)ploda_compress_bound(written);
    (void)ploda_version();
    return result == PLODA_E_CRC_MISMATCH ? ploda_error_name(result)[0] : 0;
}
