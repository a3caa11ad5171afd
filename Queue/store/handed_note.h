// The sites whose ready files have all been handed to their second stage: a note of the task's
// own, "<data directory><task name>.stage" (QUEUE_S.stage), read and written with POSIX calls.
//
// A ready item looks the same before its second stage and after it (state 6 with a file), so the
// outbound pass cannot tell from the queue whether a kill or a stop came between the two stages.
// A site is noted once a second stage has gone over all its items, and the note is forgotten,
// on disk, before the first stage hands over a queued item, which may make new ready files. A
// first stage that produces nothing then runs the second stage only for a site that is not noted.
//
// Every failure to read or write the note errs towards handing ready files over again: a note that
// cannot be read notes nothing, and one that cannot be written is not relied on.
#ifndef QUEUE_STORE_HANDED_NOTE_H
#define QUEUE_STORE_HANDED_NOTE_H

#include <cstdint>

// Reads the note again from the data directory. Called at the start of each outbound pass.
void loadHandedNote();

// Whether the site's ready files have all been handed to its second stage.
bool handedToSecondStage(int32_t site);

// Notes that a second stage has gone over all the site's items. Not synced: a note lost to a power
// cut costs one more run of the second stage over files it has had.
void noteHandedToSecondStage(int32_t site);

// Forgets the site's note and puts that on disk (fdatasync) before it returns, so that the ready
// files the stage may now make are never taken for handed ones after a kill or a power cut. False
// when the note still holds the site on disk.
bool forgetHandedToSecondStage(int32_t site);

#endif
