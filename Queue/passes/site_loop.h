// The site loop that the outbound and inbound passes share.
#ifndef QUEUE_PASSES_SITE_LOOP_H
#define QUEUE_PASSES_SITE_LOOP_H

#include <cstdint>

namespace passes {

// Takes the sites whose heads are in pendingState one at a time, until none is left, the stop
// bit is seen at the top of the loop, or finishSite says the pass ends. Never a get next over the
// heads: every site taken leaves the pending state, so looking up the first head in that state
// again finds the next site.
//
// A site the directory cannot select finishes with state 3. Otherwise workSite runs with the site
// selected, its first-stage module path and SiteInfo in place and its SiteLine built, and returns
// the site's new state. finishSite writes that state and returns whether the loop goes on.
void workSitesInState(int16_t pendingState, int32_t (*workSite)(), bool (*finishSite)(int32_t));

}  // namespace passes

#endif
