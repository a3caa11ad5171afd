// The file layer under every table file's connection: the system's own, except that the frames a
// commit appends to the write-ahead log are gathered and reach the file in one write.
//
// SQLite writes each frame of a log as two writes, its 24-byte header and then its page, and syncs
// the log once at the end of a commit. A report of the outbound pass changes three pages (the
// record's, and the index pages its old and new state lie in), so six system calls where one
// does; on a machine where a system call costs microseconds, that is a good part of a report.
//
// The appended bytes wait in a buffer of the open log and go to the file before anything that
// needs them there: the sync, a read, the file's size, a truncation, a write somewhere else, a
// buffer that would overflow, the close; and, seen through the log's database file, before SQLite
// shows a commit to other connections (a barrier of the shared memory) and at the end of the
// connection's write transaction (the release of the log's write lock). So bytes wait only while
// their connection is the log's one writer and its commit is not yet shown, and every other
// connection finds the file as SQLite alone would have left it. A write of the buffer that fails
// fails the call that needed it, and the next sync too: a commit never succeeds over frames that
// did not reach the file.
//
// The layer also keeps where a database file's shared memory lies, and notes the header of the
// log index as the connection takes and gives back the log's write lock, for commit_watch.h.
#ifndef RECMAN_LOG_WRITE_BUFFER_H
#define RECMAN_LOG_WRITE_BUFFER_H

#include <cstddef>
#include <cstdint>

struct sqlite3_file;

namespace recman {

// The header SQLite keeps at the start of a log index, each commit rewriting it: one copy.
inline constexpr size_t kLogIndexHeaderBytes = 48;

// The log write lock of one database file, as its connection took and released it.
struct WriteLockMarks {
  uint64_t taken = 0;  // times taken
  bool held = false;
  bool atLockKnown = false;
  unsigned char atLock[kLogIndexHeaderBytes] = {};  // the header when last taken
  bool atUnlockKnown = false;
  unsigned char atUnlock[kLogIndexHeaderBytes] = {};  // the header when last released
};

// The name of the layer for sqlite3_open_v2, registered on first use; nullptr (the system's
// default layer) when it could not be registered.
const char* logBufferingVfs();

// The first region of the shared memory of a database file that this layer opened, as SQLite
// mapped it for its log; nullptr before the first read in log mode, after the unmap, and for a
// file of another layer.
const volatile unsigned char* sharedLogIndex(sqlite3_file* database);

// The write lock marks of a database file of this layer; nullptr for a file of another layer.
const WriteLockMarks* writeLockMarks(sqlite3_file* database);

// One consistent copy of the header from a mapped log index: false while a commit writes it, or
// before the index was built.
bool readLogIndexHeader(const volatile unsigned char* index, unsigned char* header);

}  // namespace recman

#endif
