/* SPDX-License-Identifier: Apache-2.0
 * The Python module's native side: the record library (record/) behind a
 * plain C interface that the module calls with ctypes, so that the module
 * reads catalogs, parses and tests filters, folds case and reads time texts
 * exactly as zklog, the viewer and the forwarder do.
 *
 * Only C types cross it: UTF-8 text in, results as int (0 done, a negative
 * ZKR_E* code else), opaque handles, and text out as strings this library
 * allocates and zkr_free releases. Where a call fails, *error (when the
 * caller gives one) holds the record library's words, also to zkr_free.
 *
 * Handles: a catalog is immutable and may be shared between threads; a
 * filter is immutable after zkr_filter_new and may be shared as well. A
 * filter holds its catalog: the caller may free the catalog first. */
#ifndef ZKRECORD_C_H
#define ZKRECORD_C_H

#include <stddef.h>
#include <stdint.h>

#include "ZKLog/zklog_c.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZKR_API __attribute__((visibility("default")))

enum {
  ZKR_OK = 0,
  ZKR_EVALUE = -1, /* a value the record library refuses (a bad catalog, criterion, time) */
  ZKR_ETYPE = -2,  /* no such criterion, or its value of the wrong kind (neither text nor number) */
  ZKR_ENONE = -3,  /* nothing there (no catalog found) */
};

/* Releases a string this library returned (null: nothing). */
ZKR_API void zkr_free(char* text);

/* --- Catalogs (Catalog.h) ------------------------------------------------ */
typedef struct ZKRCatalog ZKRCatalog;
/* The catalog in `text`, named `file` in errors ("FILE:LINE: FIELD: ..."). */
ZKR_API int zkr_catalog_parse(const char* text, size_t size, const char* file, ZKRCatalog** out,
                                       char** error);
/* The catalog in the file `path`. */
ZKR_API int zkr_catalog_load(const char* path, ZKRCatalog** out, char** error);
/* The catalog a reader of the log in `logdir` uses (option: --catalog, may
 * be null or ""): ZKR_ENONE when there is none, ZKR_EVALUE with the warning
 * zklog prints when the one found cannot be read. */
ZKR_API int zkr_catalog_open(const char* option, const char* logdir, ZKRCatalog** out, char** warning);
/* Where that catalog is and how it was found (*path null: none). */
ZKR_API int zkr_catalog_find(const char* option, const char* logdir, char** path, char** how);
ZKR_API char* zkr_catalog_system_path(void);
/* The catalog's model as JSON: {"path", "title", "types": [{"type", "name",
 * "group", "description", "severity" (-1: none), "labels"}], "labels"},
 * labels as {"info": {"1": "text"}, ...}. */
ZKR_API char* zkr_catalog_model(const ZKRCatalog* catalog);
ZKR_API void zkr_catalog_free(ZKRCatalog* catalog);
/* The syslog severity of a name or digit, -1 for neither. */
ZKR_API int zkr_parse_severity(const char* text);
ZKR_API const char* zkr_severity_names(void);

/* --- Filters (RecordFilter.h) -------------------------------------------- */
typedef struct ZKRFilter ZKRFilter;
/* A filter from `criteria`, a JSON list of [name, value] pairs: names as the
 * tool's options without "--" ('_' may stand for '-', "text" and "grep" for
 * q), a value a text, a whole number or a list of them (either). An empty
 * list of types passes no record. `catalog` may be null (numbers only);
 * `now` (seconds since 1970) is for relative times. An error names the
 * criterion as the caller did: "exclude_types: \"x\" is not ...". */
ZKR_API int zkr_filter_new(const ZKRCatalog* catalog, const char* criteria, int64_t now, ZKRFilter** out,
                                    char** error);
/* The criteria as JSON, in the tool's order: [{"name", "help", "repeatable"}]
 * (the tool's option is "--" + name, "--grep" for q). */
ZKR_API char* zkr_filter_criteria(void);
/* The type mask for the library's reader (ZKLogSetupRange). */
ZKR_API uint32_t zkr_filter_mask(const ZKRFilter* filter);
/* 1 when only a time range (or nothing) is asked for: nothing to test per record. */
ZKR_API int zkr_filter_time_only(const ZKRFilter* filter);
/* 1 when `item` passes every criterion (magic, type mask and times too), 0 else. */
ZKR_API int zkr_filter_match(const ZKRFilter* filter, const LogItem* item);
/* matched[i] = zkr_filter_match(filter, &items[i]) for i < count; the number passing. */
ZKR_API uint32_t zkr_filter_match_batch(const ZKRFilter* filter, const LogItem* items, uint32_t count,
                                                 uint8_t* matched);
ZKR_API void zkr_filter_free(ZKRFilter* filter);

/* --- Text and time (RecordText.h, RecordTime.h) -------------------------- */
/* The Unicode case fold of `text` (NFC), as filters fold it. */
ZKR_API char* zkr_fold(const char* text, size_t size);
/* A --since/--until text: its packed time and precision (0 day, 1 minute,
 * 2 second, 3 a raw packed value); ZKR_EVALUE when it is no time form. */
ZKR_API int zkr_parse_when(const char* text, int64_t now, uint32_t* time, int* precision);
/* The last second of the day or minute a time of that precision names. */
ZKR_API uint32_t zkr_end_of_span(uint32_t time, int precision);
/* "YYYY-MM-DD HH:MM:SS", or "0x%08X" for no valid time. */
ZKR_API char* zkr_time_text(uint32_t time);
/* The time forms, for messages. */
ZKR_API const char* zkr_time_forms(void);

#ifdef __cplusplus
}
#endif

#endif /* ZKRECORD_C_H */
