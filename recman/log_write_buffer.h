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
// The layer also keeps where a database file's shared memory lies, for commit_watch.h.
#ifndef RECMAN_LOG_WRITE_BUFFER_H
#define RECMAN_LOG_WRITE_BUFFER_H

struct sqlite3_file;

namespace recman {

// The name of the layer for sqlite3_open_v2, registered on first use; nullptr (the system's
// default layer) when it could not be registered.
const char* logBufferingVfs();

// The first region of the shared memory of a database file that this layer opened, as SQLite
// mapped it for its log; nullptr before the first read in log mode, after the unmap, and for a
// file of another layer.
const volatile unsigned char* sharedLogIndex(sqlite3_file* database);

}  // namespace recman

#endif
