#include <cstdint>

#include "engine.h"

// The one sequence of the walk's work (engine.h): the numbers handed out,
// how far they have settled, and the walk's place among them.

static uint64_t handed;   // the number the next work gets
static uint64_t settled;  // every number below it settled sound
// Where the walk is in walk order while it does work of an earlier place
// (a directory's finishing, a fault's report); UINT64_MAX while it walks.
static uint64_t place = UINT64_MAX;

uint64_t hand_over_work() { return handed++; }
uint64_t work_handed() { return handed; }
uint64_t work_settled() { return settled; }
uint64_t walk_place() { return handed < place ? handed : place; }
void place_walk_at(uint64_t seq) { place = seq; }

// The record of a number is a file or a directory while the extraction's
// files are in flight, else a tested block; false when it has not settled
// (the file the walk is making).
static bool settle_record(uint64_t seq) {
  return file_jobs_running() ? settle_file_job(seq) : settle_tested_block(seq);
}

void settle_through(uint64_t seq) {
  if (seq > walk_place())
    seq = walk_place();
  if (settled >= seq)
    return;
  while (settled < seq && settle_record(settled)) {
    settled++;
    release_held_lines(settled);
  }
  stop_syncs();
}
