#ifndef QUORBIN_ENGINE_H
#define QUORBIN_ENGINE_H

// The engine: the work the walk hands to other threads, and how it comes
// back in walk order.
//
// The walk decides everything, in walk order, on its own thread.  The work
// it hands over (the stored blocks of a tested file, or the files and the
// directories of an extraction) is counted in walk order as it goes out
// (work_handed), and settles in that order (work_settled).  Invariants:
//  - a fault in work is reported only once all work handed before it has
//    settled sound, so the first fault in walk order is the one reported;
//    every message of the walk settles first (walk_messages.h);
//  - a listing line written while work is in flight is held with the count
//    handed before it, and written once that much has settled;
//  - a file is synced before its attribute step, and a file or directory
//    later in walk order than a failed one gets no attributes.

#include <cstddef>
#include <cstdint>

#include "image_format.h"

// The workers that inflate the stored blocks of files (block_workers.cpp),
// unless -vv traces them; without them the walk inflates every block.  A
// block handed over is checked in walk order against `expected` bytes;
// settle_blocks (through settle_walk only) reports the first that failed.
void start_block_workers();
bool block_workers_running();
// Whether `bytes` more of address space can be had now (limits, overcommit).
bool address_space_left(size_t bytes);
void queue_tested_block(const unsigned char *source, uint32_t length, uint32_t expected,
                        bool whole_block);
void settle_blocks();
// Once per directory entry walked: hands over and checks batches that the
// walk's own pace would leave waiting, so that a fault in one is reported
// within a bounded number of records.
void note_record_walked();
void send_filling_batch();  // the batch being filled, without waiting

// Work handed over and work settled sound, in walk order: the blocks while
// only testing, the files while extracting.  A listing line printed while
// work is in flight is held with the count handed, and written once that
// much has settled (write_settled_output, walk_messages.cpp).
uint64_t work_handed();
uint64_t work_settled();
void write_settled_output();

// How the making of a file failed, kept until it is reported in walk
// order: a block that did not inflate as it must (at `block`), or a system
// call (errno in `code`) of the writing or of the attribute `step`.
enum {
  FILE_SOUND,
  BLOCK_UNAVAILABLE,
  BLOCK_NOT_INFLATED,
  BLOCK_LENGTH,
  FILE_WRITE,
  FILE_ATTRIBUTES
};
struct file_fault {
  int kind;
  int code;  // zlib's result or errno
  uint32_t block;
  uint32_t produced;
  uint32_t expected;
  bool whole_block;
  int step;
  uint64_t data_end;  // of the file before a failed block
};
// regular_file.cpp: the end of a file's making (its size past a final
// hole, fsync, the attribute step, close) and the report of its fault.
file_fault finish_file(int fd, const cramfs_node *node, bool ends_in_hole);
[[noreturn]] void report_file_fault(const char *path, const file_fault *fault);
// Ends the run as report_file_fault does when `fault` is a block's that
// did not inflate as it must; returns for any other (inflate_block.cpp).
void report_block_fault(const file_fault *fault);

// The files of an extraction with workers (file_jobs.cpp): the walk makes
// each, hands its stored blocks over with queue_file_block and seals
// it; the workers write them, and finishers end the file once all are
// written.  make_room_for_file waits, settling in walk order, until one
// more file may be open.
struct file_job;
void start_file_jobs();
bool file_jobs_running();
void make_room_for_file();
// nullptr when the file's path does not fit with those in flight: the
// walk settles and makes the file itself.
file_job *begin_file_job(int fd, const char *path, const cramfs_node *node);
// `data_end` is where the file's data ends before this block: a file
// whose block fails is cut there, as the one-thread walk leaves it.
void queue_file_block(const unsigned char *source, uint32_t length, uint32_t expected,
                      bool whole_block, file_job *job, uint32_t index, uint64_t at,
                      uint64_t data_end);
void seal_file_job(file_job *job, uint32_t blocks_handed, bool ends_in_hole);
// A directory whose entries are made, finished in walk order once all
// before it has settled; false when it cannot wait (its path does not fit
// with the work in flight), and the caller settles and finishes it.
bool defer_directory(int fd, const char *path, const cramfs_node *node);
// On a worker: sound blocks of the file written (`blocks` of them, from
// `at` on), or one block that failed.
void write_file_run(file_job *job, const unsigned char *bytes, size_t length, uint64_t at,
                    uint32_t blocks);
void note_block_failed(file_job *job, const file_fault &fault);
void settle_files();
uint64_t files_begun();
uint64_t files_settled();
// The paths of the work in flight, for its messages (held_paths.cpp): a
// bounded ring, oldest given back first.  hold_path is nullptr when the
// path does not fit beside those held.
bool prepare_held_paths();
char *hold_path(const char *path);
void free_held_path(const char *path);

#endif
