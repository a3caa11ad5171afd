// The files that the task's last run noted for deletion and may not have deleted: killed, or
// cut off by a power cut, between writing the record that forgot them and deleting them.
#ifndef QUEUE_STORE_LEFT_REMOVAL_H
#define QUEUE_STORE_LEFT_REMOVAL_H

// Deletes each noted file that no item of the noted site names, and clears the note once those
// deletions are on disk. A file that an item still names stays: the kill came before that item's record was written, and the pass that
// wrote it will write it again. Runs at start, with the tables open, before the first pass; uses
// the item and head buffers.
void finishLeftRemoval();

#endif
