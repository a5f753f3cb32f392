/* SPDX-License-Identifier: MIT */
/** @file
    Export and linkage macros shared by every public header of kvxrt. */
#ifndef KVXRT_API_H
#define KVXRT_API_H

/** Marks a declaration as part of the interface: exported from the shared library. */
#if defined(__GNUC__) || defined(__clang__)
#define KVXRT_API __attribute__((visibility("default")))
#else
#define KVXRT_API
#endif

/** Opens the declarations of a header: C linkage for C++ programs. */
#ifdef __cplusplus
#define KVXRT_BEGIN_DECLS extern "C" {
#define KVXRT_END_DECLS }
#else
#define KVXRT_BEGIN_DECLS
#define KVXRT_END_DECLS /**< Closes what KVXRT_BEGIN_DECLS opened. */
#endif

/** Marks an entry point whose conversions are the platform's printf conversions. */
#if defined(__GNUC__) || defined(__clang__)
#define KVXRT_PRINTF_LIKE(fmt_index, first_arg)                                                    \
  __attribute__((format(printf, fmt_index, first_arg)))
#else
#define KVXRT_PRINTF_LIKE(fmt_index, first_arg)
#endif

#endif /* KVXRT_API_H */
