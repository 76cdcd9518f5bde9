/* PLODA_API marks what the library exports: the declarations of its public
 * headers, for C and C++ alike. The library is built with everything else
 * hidden, so that libploda.so shows nothing of its insides; PLODA_LOCAL keeps
 * the private parts of an exported class (its nested state) hidden too. */
#ifndef PLODA_EXPORT_H
#define PLODA_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define PLODA_API __attribute__((visibility("default")))
#define PLODA_LOCAL __attribute__((visibility("hidden")))
#else
#define PLODA_API
#define PLODA_LOCAL
#endif

#endif
