/* The translator module interface of the queue task.
 *
 * A translator module is a shared library that a site's entry in the site directory names. The
 * queue task loads it for one stage of one site, calls the entry points below by their exact names
 * and unloads it again. This header is all a translator author needs: the entry points, the two
 * callbacks, the queue record layouts and the state and type numbers. The queue task compiles
 * against the same definitions.
 *
 * Calling convention: C linkage; every argument is a 32-bit integer or an address; every result is
 * an int32_t. All calls come on the queue task's thread, one module at a time.
 *
 * DO NOT CHANGE the layouts and numbers in this file: they are stored in the shared table files
 * and seen by other tasks and by every translator module.
 */
#ifndef QUEUE_SDK_QUEUE_TRANSLATOR_H
#define QUEUE_SDK_QUEUE_TRANSLATOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Site states (int16 `state` of a QueueHeadRecord) ------------------------------------------ */
enum {
  SITE_OUTBOUND_PENDING = 2,   /* set by other tasks: outbound work waiting */
  SITE_NOT_SELECTABLE = 3,     /* the site directory cannot select the site */
  SITE_MODULE_NOT_LOADED = 4,  /* the translator module did not load or did not open */
  SITE_NO_SET_CALLBACK = 5,    /* the module lacks set_callback */
  SITE_NO_XLATE = 6,           /* the module lacks xlate, or both xlate2 and xlate2i */
  SITE_DONE_NO_OUTPUT = 7,     /* outbound work finished without output */
  SITE_OUTPUT_READY = 8,       /* outbound work finished with output; listeners notified */
  SITE_STOPPED = 17,           /* a stop request arrived while the site was worked */
  SITE_PURGE_REQUESTED = 18,   /* set by other tasks: purge early when (nearly) empty */
  SITE_INBOUND_PENDING = 20,   /* set by other tasks: received files waiting */
  SITE_NO_UNXLATE = 21,        /* the module lacks unxlate_file */
  SITE_INBOUND_DONE = 22       /* received files worked through */
};

/* ---- Item states (int16 `state` of a QueueItemRecord) -------------------------------------------
 * The queue task itself selects only ITEM_QUEUED (first stage), ITEM_READY with a file (second
 * stage) and ITEM_INBOUND_FILE with a file (inbound). Every other state is final as far as the task
 * is concerned: the item waits for the purge. ITEM_DELIVERED, ITEM_RECEIVED and
 * UNXLATE_FILE_READ are conventions of the translator modules, so that every module reports the
 * same outcome under the same number. */
enum {
  ITEM_QUEUED = 1,        /* waiting for the first stage */
  ITEM_READY = 6,         /* produced: filePath names the output (types 10 and 14 have none) */
  ITEM_DELIVERED = 7,     /* a second stage delivered the item's file; its path is cleared and no
                           * stage is handed the item again (the second stage selects only 6) */
  ITEM_INBOUND_FILE = 11, /* a received file (type 8) waiting for unxlate_file */
  ITEM_RECEIVED = 12      /* added by unxlate_file from a received file. The outbound pass selects
                           * only state 1, so the item is not sent back to the site it came from;
                           * a module adds an item in state 1 (outbound work for the site) only
                           * where the site allows the request; the example modules check it */
};

/* ---- Item types (uint16 `type` of a QueueItemRecord) -------------------------------------------- */
enum {
  ITEM_SAMPLE_REPORT = 1,     /* payload: ReportPayload (sample) */
  ITEM_CUMULATIVE_REPORT = 2, /* payload: ReportPayload (patient) */
  ITEM_SAMPLE_DOWNLOAD = 3,   /* payload: key value of the sample at offset 0 */
  ITEM_TOKEN_FILE = 4,        /* payload: TokenFilePayload */
  ITEM_PATIENT_DOWNLOAD = 5,  /* payload: key value of the patient at offset 0 */
  ITEM_TYPE_6 = 6,
  ITEM_TYPE_7 = 7,
  ITEM_TRANSLATED_FILE = 8,   /* payload: NUL-terminated description text at offset 0 */
  ITEM_ACKNOWLEDGEMENT = 9,   /* payload: AcknowledgementPayload */
  ITEM_FILE_REQUEST = 10,     /* not translated: the first stage marks it ready */
  ITEM_SAMPLE_REPORT_2 = 11,  /* as type 1 */
  ITEM_CUMULATIVE_REPORT_2 = 12, /* as type 2 */
  ITEM_TEST_FILE = 13,
  ITEM_TYPE_14 = 14           /* not translated: the first stage marks it ready */
};

/* Report kinds (int16 at payload offset 4 of types 1, 2, 11, 12). */
enum { REPORT_INTERIM = 1, REPORT_INQUIRY = 2, REPORT_FINAL = 3 };
/* Acknowledgement kinds (int16 at payload offset 0 of type 9). */
enum { ACK_PATIENT = 1, ACK_SAMPLE = 2 };

#pragma pack(push, 1)

/* QueueHeadRecord: one per site in QHEAD.DBF, 112 bytes.
 * OFFSET SIZE DESCRIPTION
 *      0    4 siteNumber     int32; key 0, unique
 *      4    2 state          int16 site state; key 1, duplicates
 *      6    4 siteReference  int32; selects the site in the site directory
 *     10   16 headerInfo     bytes, not interpreted by the queue task
 *     26   12 (reserved)
 *     38    8 taskName       space-filled, no terminator
 *     46    4 lastActivity   uint32 seconds of the host clock; written by other tasks
 *     50   40 queueInfo      bytes, not interpreted by the queue task
 *     90   22 (reserved)
 */
typedef struct QueueHeadRecord {
  int32_t siteNumber;
  int16_t state;
  int32_t siteReference;
  uint8_t headerInfo[16];
  uint8_t reserved26[12];
  char taskName[8];
  uint32_t lastActivity;
  uint8_t queueInfo[40];
  uint8_t reserved90[22];
} QueueHeadRecord;

/* QueueItemRecord: one per queued item in QREP.DBF, 498 bytes.
 * OFFSET SIZE DESCRIPTION
 *      0    4 siteNumber  int32; key 0, duplicates. For get direct these bytes carry the position in
 *      4    2 type        uint16 item type
 *      6    2 state       int16 item state
 *      8    4 created     uint32 seconds of the host clock
 *     12    4 (reserved)
 *     16   80 filePath    NUL-terminated, at most 79 characters; empty: no file
 *     96    2 value       int16
 *     98  400 payload     bytes, laid out by type
 */
enum { ITEM_FILE_PATH_SIZE = 80, ITEM_PAYLOAD_SIZE = 400 };
typedef struct QueueItemRecord {
  int32_t siteNumber;
  uint16_t type;
  int16_t state;
  uint32_t created;
  uint8_t reserved12[4];
  char filePath[ITEM_FILE_PATH_SIZE];
  int16_t value;
  uint8_t payload[ITEM_PAYLOAD_SIZE];
} QueueItemRecord;

/* Payload of types 1, 2, 11 and 12 as the translators read it: the key value of the sample (1, 11)
 * or patient (2, 12), and the report kind. Six bytes: too short to hand to the AddItemCallback,
 * which copies more for types 1 and 11 (see the Added... structs below). */
typedef struct ReportPayload {
  int32_t key;
  int16_t reportKind;
} ReportPayload;

/* What the AddItemCallback copies for the four types it keeps a payload of, exactly that many bytes
 * each (type 1: 16, type 3: 312, type 5: 4, type 11: 90). Hand the callback one of these, zeroed
 * first, or any buffer of ITEM_PAYLOAD_SIZE bytes. */
typedef struct AddedSampleReport {   /* type 1 */
  int32_t key;
  int16_t reportKind;
  uint8_t rest[10];
} AddedSampleReport;
typedef struct AddedSampleDownload { /* type 3 */
  int32_t key;
  uint8_t rest[308];
} AddedSampleDownload;
typedef struct AddedPatientDownload { /* type 5 */
  int32_t key;
} AddedPatientDownload;
typedef struct AddedSampleReport2 {  /* type 11 */
  int32_t key;
  int16_t reportKind;
  uint8_t rest[84];
} AddedSampleReport2;

/* Payload of type 4. */
typedef struct TokenFilePayload {
  char path[80]; /* NUL-terminated path of the token file; purged with the item */
  char text[80]; /* NUL-terminated text shown in the item's description */
} TokenFilePayload;

/* Payload of type 9. */
typedef struct AcknowledgementPayload {
  int16_t kind; /* ACK_PATIENT or ACK_SAMPLE */
  int32_t key;  /* key value of the patient or sample */
} AcknowledgementPayload;

#pragma pack(pop)

/* ---- Callbacks the queue task hands to a module ------------------------------------------------ */

/* Results of the callbacks and entry points. */
enum {
  ITEM_STATUS_RECORDED = 1,     /* ItemStatusCallback: the report is stored */
  ITEM_STATUS_NOT_RECORDED = 0, /* ItemStatusCallback: nothing stored; remove what you made */
  ADD_ITEM_INSERTED = 0,        /* AddItemCallback: accepted; inserted with the received file's
                                 * new state once unxlate_file has returned */
  ADD_ITEM_FAILED = 4,          /* AddItemCallback: cannot be added (the task has posted it) */
  DLL_OPEN_OK = 0,              /* dll_open_: opened; any other result refuses */
  DLL_OPEN_REFUSED = 1,
  UNXLATE_FILE_READ = 22        /* unxlate_file: the file was read whole and every item added; the
                                 * file item's state by convention */
};

/* Reports an item's new state. `position` is an item position received from xlate, xlate2 or
 * xlate2i (any item of the table is accepted). State 6 with `file` records the produced file's
 * path (at most 79 characters): the item's earlier file, if any, is deleted first, so report a
 * path other than the one the item names (the very same text keeps the file). Any other state
 * deletes the item's earlier file and clears its path; `file` is then ignored.
 * ITEM_STATUS_RECORDED: stored. ITEM_STATUS_NOT_RECORDED: the report was not recorded, because
 * the item could not be read, locked or updated (held by another task past the retry, gone, the
 * disk full or busy); the task has posted a record-manager status. The item then stays as it was
 * as far as the queue goes, so remove what you made for it (the file written, the copy delivered)
 * and put back what it names: it is handed to you again at a later pass.
 * Every call replaces the task's item buffer: copy any filePath or payload argument you still
 * need before calling back. Callable from set_callback until the module is closed. */
typedef int32_t (*ItemStatusCallback)(uint32_t position, int32_t state, const char *file);

/* Adds an item to the site being worked (inbound stage, during unxlate_file). `payload` must hold
 * the bytes the type keeps: an AddedSampleReport (type 1, 16 bytes), AddedSampleDownload (type 3,
 * 312), AddedPatientDownload (type 5, 4) or AddedSampleReport2 (type 11, 90), or any buffer of
 * ITEM_PAYLOAD_SIZE bytes; other types copy nothing and it may be null. A received item is
 * conventionally added in ITEM_RECEIVED. ADD_ITEM_INSERTED (accepted), or ADD_ITEM_FAILED.
 * The items are kept while unxlate_file runs and inserted after it returns, together with the
 * received file's new state: on disk once that commits, all of them or none (see the SDK's
 * README for files of more than 1024 items). After the first call the path argument of
 * unxlate_file reads as an empty text. */
typedef int32_t (*AddItemCallback)(int32_t type, int32_t state, int32_t value, const void *payload);

/* ---- Entry points a module exports, by exactly these names ------------------------------------
 * Pointers handed to a module are valid only during the call, except siteInfo, queueInfo and
 * headerInfo, which stay put until the module is closed. siteLine and itemLine are NUL-terminated
 * descriptions of at most 259 characters. payload and filePath point into the task's single item
 * buffer, not to copies. */

/* Required. DLL_OPEN_OK opens, anything else refuses (the site gets state 4). */
int32_t dll_open_(void *siteInfo, uint32_t *context);
/* Required. Result not used. */
int32_t dll_close_(uint32_t context);
/* Optional. First call after the open, in every stage. */
int32_t set_queue_info(uint32_t context, int32_t siteReference, void *queueInfo, void *headerInfo,
                       uint32_t lastActivity, const char *siteLine);
/* Required in both outbound stages. */
int32_t set_callback(uint32_t context, ItemStatusCallback callback, const char *siteLine);
/* First stage: once per queued item. */
int32_t xlate(uint32_t context, uint32_t position, uint32_t type, void *payload,
              const char *itemLine);
/* Optional. After the last item of either outbound stage. */
int32_t xlate_complete(uint32_t context, const char *siteLine);
/* Second stage: once per ready item with a file. */
int32_t xlate2(uint32_t context, uint32_t position, char *filePath, const char *itemLine);
/* Second stage, only in a module without xlate2. */
int32_t xlate2i(uint32_t context, uint32_t position, char *filePath, uint32_t type, void *payload,
                const char *itemLine);
/* Inbound: once per received file. Returns the file item's new state (UNXLATE_FILE_READ when
 * every item was added). Whatever it returns, the task then deletes the received file and clears
 * the item's path: keep a file that you could not read somewhere else first. */
int32_t unxlate_file(uint32_t context, char *filePath, AddItemCallback callback,
                     const char *itemLine);

/* Pointer types of the entry points, for the host side. */
typedef int32_t (*DllOpenEntry)(void *siteInfo, uint32_t *context);
typedef int32_t (*DllCloseEntry)(uint32_t context);
typedef int32_t (*SetQueueInfoEntry)(uint32_t context, int32_t siteReference, void *queueInfo,
                                     void *headerInfo, uint32_t lastActivity, const char *siteLine);
typedef int32_t (*SetCallbackEntry)(uint32_t context, ItemStatusCallback callback,
                                    const char *siteLine);
typedef int32_t (*XlateEntry)(uint32_t context, uint32_t position, uint32_t type, void *payload,
                              const char *itemLine);
typedef int32_t (*XlateCompleteEntry)(uint32_t context, const char *siteLine);
typedef int32_t (*Xlate2Entry)(uint32_t context, uint32_t position, char *filePath,
                               const char *itemLine);
typedef int32_t (*Xlate2iEntry)(uint32_t context, uint32_t position, char *filePath, uint32_t type,
                                void *payload, const char *itemLine);
typedef int32_t (*UnxlateFileEntry)(uint32_t context, char *filePath, AddItemCallback callback,
                                    const char *itemLine);

#ifdef __cplusplus
}
#define QUEUE_SDK_ASSERT static_assert
#else
#define QUEUE_SDK_ASSERT _Static_assert
#endif

QUEUE_SDK_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the table files are little-endian");
QUEUE_SDK_ASSERT(sizeof(QueueHeadRecord) == 112, "QueueHeadRecord size");
QUEUE_SDK_ASSERT(offsetof(QueueHeadRecord, siteNumber) == 0, "QueueHeadRecord.siteNumber");
QUEUE_SDK_ASSERT(offsetof(QueueHeadRecord, state) == 4, "QueueHeadRecord.state");
QUEUE_SDK_ASSERT(offsetof(QueueHeadRecord, siteReference) == 6, "QueueHeadRecord.siteReference");
QUEUE_SDK_ASSERT(offsetof(QueueHeadRecord, headerInfo) == 10, "QueueHeadRecord.headerInfo");
QUEUE_SDK_ASSERT(offsetof(QueueHeadRecord, taskName) == 38, "QueueHeadRecord.taskName");
QUEUE_SDK_ASSERT(offsetof(QueueHeadRecord, lastActivity) == 46, "QueueHeadRecord.lastActivity");
QUEUE_SDK_ASSERT(offsetof(QueueHeadRecord, queueInfo) == 50, "QueueHeadRecord.queueInfo");
QUEUE_SDK_ASSERT(sizeof(QueueItemRecord) == 498, "QueueItemRecord size");
QUEUE_SDK_ASSERT(offsetof(QueueItemRecord, siteNumber) == 0, "QueueItemRecord.siteNumber");
QUEUE_SDK_ASSERT(offsetof(QueueItemRecord, type) == 4, "QueueItemRecord.type");
QUEUE_SDK_ASSERT(offsetof(QueueItemRecord, state) == 6, "QueueItemRecord.state");
QUEUE_SDK_ASSERT(offsetof(QueueItemRecord, created) == 8, "QueueItemRecord.created");
QUEUE_SDK_ASSERT(offsetof(QueueItemRecord, filePath) == 16, "QueueItemRecord.filePath");
QUEUE_SDK_ASSERT(offsetof(QueueItemRecord, value) == 96, "QueueItemRecord.value");
QUEUE_SDK_ASSERT(offsetof(QueueItemRecord, payload) == 98, "QueueItemRecord.payload");
QUEUE_SDK_ASSERT(sizeof(ReportPayload) == 6 && offsetof(ReportPayload, reportKind) == 4,
                 "ReportPayload");
QUEUE_SDK_ASSERT(sizeof(AddedSampleReport) == 16, "AddedSampleReport: the bytes copied for type 1");
QUEUE_SDK_ASSERT(sizeof(AddedSampleDownload) == 312, "AddedSampleDownload: type 3");
QUEUE_SDK_ASSERT(sizeof(AddedPatientDownload) == 4, "AddedPatientDownload: type 5");
QUEUE_SDK_ASSERT(sizeof(AddedSampleReport2) == 90, "AddedSampleReport2: type 11");
QUEUE_SDK_ASSERT(offsetof(AddedSampleReport, reportKind) == 4, "AddedSampleReport.reportKind");
QUEUE_SDK_ASSERT(offsetof(AddedSampleReport2, reportKind) == 4, "AddedSampleReport2.reportKind");
QUEUE_SDK_ASSERT(offsetof(TokenFilePayload, text) == 80, "TokenFilePayload.text");
QUEUE_SDK_ASSERT(offsetof(AcknowledgementPayload, key) == 2, "AcknowledgementPayload.key");

#endif
