/* vantor: the task host library as the queue task sees it.
 *
 * The host loads a task module, calls its Taskstart on a thread of its own and serves it through
 * the functions below. Everything here is called on the task's thread. Record operations reach the
 * record manager (recman/) through hostOpenTable and hostRecordOp.
 *
 * The structures that cross to the host hold pointers; their offsets are frozen for a 32-bit build
 * (asserted below under a 32-bit guard). On a 64-bit build a pointer widens and the fields keep
 * their order. DO NOT CHANGE the numbers in this file: they are shared with other tasks.
 */
#ifndef QUEUE_PLATFORM_VANTOR_H
#define QUEUE_PLATFORM_VANTOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Task control block ------------------------------------------------------------------------
 * OFFSET SIZE DESCRIPTION (32-bit)
 *      0    4 reserved for the host
 *      4    4 state: the task writes 1 when ready; the host writes 3 to let it run; the task writes
 *             its result at the end (2 start-up failed, 5 stopped after running)
 *      8    4 message: static NUL-terminated text explaining a start-up failure, or null
 * Owned by the host for the whole run of the task.
 * The state word is read and written by the host's thread and the task's thread at once. `volatile`
 * keeps the compiler from caching it but orders nothing between threads: a module stores it
 * atomically with release order and loads it atomically with acquire order (for instance
 * __atomic_store_n(&block->state, TASK_STATE_READY, __ATOMIC_RELEASE) and
 * __atomic_load_n(&block->state, __ATOMIC_ACQUIRE)), and writes the message before the state that
 * announces it. */
typedef struct TaskControlBlock {
  int32_t reserved;
  volatile int32_t state;
  const char *volatile message;
} TaskControlBlock;

enum {
  TASK_STATE_READY = 1,         /* written by the task when start-up is done */
  TASK_STATE_STARTUP_FAILED = 2,
  TASK_STATE_RUN = 3,           /* written by the host: run */
  TASK_STATE_STOPPED = 5
};

/* The module's one export. Returns the result it also stores in block->state. */
typedef int32_t (*TaskstartFunction)(TaskControlBlock *block);

/* ---- Message envelope --------------------------------------------------------------------------
 * OFFSET SIZE DESCRIPTION (32-bit; 452 bytes)
 *      0    4 reserved
 *      4    8 sender: the 8 bytes of the sending task's name
 *     12    2 zero
 *     14    2 reserved
 *     16    4 payload: address of the record carried (a status record or a topic record)
 *     20    2 payload length in bytes
 *     22    8 topic: zero for a status record; 8 characters, space-filled, for a topic message
 *     30   14 reserved
 *     44    2 -1
 *     46  406 reserved
 * An envelope handed to hostSend is temporary: the host copies what it keeps before returning. */
typedef struct MessageEnvelope {
  uint8_t reserved0[4];
  char sender[8];
  uint16_t word12;
  uint8_t reserved14[2];
  const void *payload;
  uint16_t payloadLength;
  char topic[8];
  uint8_t reserved30[14];
  int16_t word44;
  uint8_t reserved46[406];
} MessageEnvelope;

/* Message codes delivered to a task's handler table. */
enum {
  MESSAGE_STOP = 2,           /* argument: pointer to an int32; 0 asks the task to stop */
  MESSAGE_STATUS_REQUEST = 7, /* argument: none used */
  MESSAGE_TOPIC = 10          /* argument: pointer to a MessageEnvelope with a topic */
};

/* A row of a handler table; the table ends with a row of two zeros. The host calls a handler only
 * on the task's own thread, from inside hostPause. The argument is valid during the call only. */
typedef void (*MessageHandler)(const void *argument);
typedef struct HandlerEntry {
  int32_t code;
  MessageHandler handler;
} HandlerEntry;

/* ---- Host services ------------------------------------------------------------------------------ */

/* Suspends the calling task for up to `milliseconds` while its pending messages run through its
 * handler table; 0 dispatches what is pending and yields. */
void hostPause(uint32_t milliseconds);

/* The host clock: unsigned 32-bit seconds. */
uint32_t hostNow(void);

/* Prefix of the data tables: a table path is this prefix directly followed by the file name. */
const char *hostDataDirectory(void);

/* The running task's 8-character name (no terminator), or null. */
const char *hostTaskName(void);

/* Sends an envelope: a status record (no topic) to the status log, a topic message to every task
 * with a handler for code 10 and to the watchers of the control socket. */
void hostSend(const MessageEnvelope *envelope);

/* Install and remove the calling task's handler table. The table must outlive its registration.
 * Both return 0 on success. */
int32_t hostRegisterHandlers(const HandlerEntry *table);
int32_t hostUnregisterHandlers(const HandlerEntry *table);

/* Loads a module. Returns 0 with *module set, or an error code with a NUL-terminated reason of at
 * most capacity - 1 characters in errorText (the text is cut, never overrun). Error codes: 126 the
 * file is not there, 193 it is not a loadable module. */
typedef void *ModuleHandle;
int32_t hostLoadModule(char *errorText, int32_t capacity, const char *path, ModuleHandle *module);
void hostUnloadModule(ModuleHandle module);

/* Last call of Taskstart on every path: releases what the host keeps for the task. */
void hostEndTask(void);

/* ---- Tables ---------------------------------------------------------------------------------------
 * A table is opened into a caller-owned TableHandle-like pair: an array of key handles, one per key
 * of the table (the caller's array must have room for every key the table defines), and a 128-byte
 * opaque position block that carries the handle's currency and lock. Closing is record operation 1
 * with data length 0 and no data or key. */
typedef int32_t KeyHandle;
enum { POSITION_BLOCK_SIZE = 128 };

int32_t hostOpenTable(KeyHandle *keyHandles, const char *path, int32_t mode, void *positionBlock);

/* One record operation. `dataLength` is in/out: the buffer's size going in, the record's length
 * coming back. `keyHandle` is the handle the open filled for keyNumber. Returns a status. */
int32_t hostRecordOp(int32_t op, void *positionBlock, void *data, uint16_t *dataLength, void *key,
                     int32_t keyNumber, KeyHandle keyHandle);

/* Record operations. DO NOT CHANGE: numbers of the shared record interface. */
enum {
  OP_CLOSE = 1,
  OP_INSERT = 2,
  OP_UPDATE = 3,
  OP_DELETE = 4,
  OP_GET_EQUAL = 5,
  OP_GET_NEXT = 6,
  OP_GET_PREVIOUS = 7,
  OP_GET_FIRST = 12,
  OP_GET_LAST = 13,
  OP_BEGIN_TRANSACTION = 19, /* on one handle: its writes take effect together at the end */
  OP_END_TRANSACTION = 20,
  OP_ABORT_TRANSACTION = 21,
  OP_GET_POSITION = 22,
  OP_GET_DIRECT = 23,
  OP_UNLOCK = 27,
  OP_LOCK = 200 /* added to a read: single-record no-wait lock */
};

/* Record manager statuses. DO NOT CHANGE. */
enum {
  STATUS_SUCCESS = 0,
  STATUS_INVALID_OPERATION = 1,
  STATUS_FILE_NOT_OPEN = 3,
  STATUS_KEY_NOT_FOUND = 4,
  STATUS_DUPLICATE_KEY = 5,
  STATUS_INVALID_KEY_NUMBER = 6,
  STATUS_NO_CURRENT_RECORD = 8,
  STATUS_END_OF_FILE = 9,
  STATUS_FILE_NOT_FOUND = 12,
  STATUS_BUFFER_TOO_SHORT = 22,
  STATUS_NOT_A_TABLE = 30,
  STATUS_TRANSACTION_ACTIVE = 37,   /* begin on a handle whose transaction is still open */
  STATUS_NO_TRANSACTION = 39,       /* end or abort on a handle without an open transaction */
  STATUS_NO_RECORD_AT_POSITION = 43,
  STATUS_NEWER_FORMAT = 46,
  STATUS_FILE_EXISTS = 59, /* a table file to be created is already there */
  STATUS_RECORD_CHANGED = 80,
  STATUS_RECORD_IN_USE = 84,
  STATUS_FILE_IN_USE = 85,
  STATUS_IO_ERROR = 2
};

#ifdef __cplusplus
}
#endif

/* Frozen layouts. */
#ifdef __cplusplus
static_assert(sizeof(HandlerEntry) == 2 * sizeof(void *), "HandlerEntry is a code and a handler");
#define QUEUE_STATIC_ASSERT static_assert
#else
#define QUEUE_STATIC_ASSERT _Static_assert
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
QUEUE_STATIC_ASSERT(sizeof(TaskControlBlock) == 12, "TaskControlBlock size");
QUEUE_STATIC_ASSERT(offsetof(TaskControlBlock, state) == 4, "TaskControlBlock.state");
QUEUE_STATIC_ASSERT(offsetof(TaskControlBlock, message) == 8, "TaskControlBlock.message");
QUEUE_STATIC_ASSERT(sizeof(MessageEnvelope) == 452, "MessageEnvelope size");
QUEUE_STATIC_ASSERT(offsetof(MessageEnvelope, sender) == 4, "MessageEnvelope.sender");
QUEUE_STATIC_ASSERT(offsetof(MessageEnvelope, word12) == 12, "MessageEnvelope offset 12");
QUEUE_STATIC_ASSERT(offsetof(MessageEnvelope, payload) == 16, "MessageEnvelope.payload");
QUEUE_STATIC_ASSERT(offsetof(MessageEnvelope, payloadLength) == 20, "MessageEnvelope.payloadLength");
QUEUE_STATIC_ASSERT(offsetof(MessageEnvelope, topic) == 22, "MessageEnvelope.topic");
QUEUE_STATIC_ASSERT(offsetof(MessageEnvelope, word44) == 44, "MessageEnvelope offset 44");
#else
QUEUE_STATIC_ASSERT(offsetof(TaskControlBlock, state) == 4, "TaskControlBlock.state");
QUEUE_STATIC_ASSERT(offsetof(MessageEnvelope, sender) == 4, "MessageEnvelope.sender");
QUEUE_STATIC_ASSERT(offsetof(MessageEnvelope, payload) == 16, "MessageEnvelope.payload");
#endif
QUEUE_STATIC_ASSERT(sizeof(int32_t) == 4 && sizeof(uint16_t) == 2, "32-bit integers");

#endif
