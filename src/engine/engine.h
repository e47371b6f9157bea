#ifndef QUORBIN_ENGINE_H
#define QUORBIN_ENGINE_H

// The engine: the work the walk hands to other threads, and how it comes
// back in walk order.
//
// The walk decides everything, in walk order, on its own thread.  Each
// piece of work it hands over (a tested block, or a file or a directory
// of an extraction) takes the next number of one sequence (hand_over_work,
// settle.cpp); its record is found from its number alone: the tested
// blocks in the ring of batches, the files and directories in the ring of
// file jobs.  One function, settle_through, settles the numbers below a
// given one, in order.  Invariants:
//  - every number below work_settled() has settled sound; the first fault
//    is that of the lowest number that failed, reported once every number
//    below it has settled, and nothing is settled past it;
//  - a message of the walk, or a listing line, belongs at the walk's place
//    (walk_place: the next number, or the number of the work the walk
//    itself does when settling); a message settles through it first, and a
//    line written while work is in flight is held with it, and released
//    by settle_through alone, as the numbers below it settle;
//  - a file is synced before its attribute step, and a file or directory
//    later in walk order than a failed one gets no attributes;
//  - a file is written by one worker at a time: a batch that ends inside a
//    file is followed by its continuation, which only the worker of the
//    first writes; another may inflate it ahead, into a spare buffer;
//  - no thread holds a lock while it waits or across a system call: the
//    threads wait through idle_threads.h, by spinning, then on futexes.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "image_format.h"

// The workers that inflate the stored blocks of files (block_workers.cpp),
// unless -vv traces them; without them the walk inflates every block.  A
// tested block handed over, the `length` bytes at `data`, is checked in walk
// order against `expected` bytes by settle_tested_block, which reports it,
// or the read of its bytes, when it failed.
void start_block_workers();
bool block_workers_running();
// Whether `bytes` more of address space can be had now (limits, overcommit).
bool address_space_left(size_t bytes);
void queue_tested_block(uint32_t data, uint32_t length, uint32_t expected, bool whole_block);
bool settle_tested_block(uint64_t seq);
// Once per directory entry walked: hands over and checks batches that the
// walk's own pace would leave waiting, so that a fault in one is reported
// within a bounded number of records.
void note_record_walked();
void send_filling_batch();  // the batch being filled, without waiting
// Every block handed over back from the workers, a file's written or failed.
void wait_for_handed_blocks();

// The sequence of work (settle.cpp): the number the next work takes, how
// far the numbers have settled sound, and the walk's place among them,
// which place_walk_at moves back to the work it does when settling
// (UINT64_MAX: back to the next number).  settle_through(seq) settles the
// numbers below seq, and below the walk's place, in order, releasing the
// listing lines held behind each (release_held_lines, walk_messages.cpp);
// the first fault ends the run.
uint64_t hand_over_work();
uint64_t work_handed();
uint64_t work_settled();
uint64_t walk_place();
void place_walk_at(uint64_t seq);
void settle_through(uint64_t seq);
void release_held_lines(uint64_t settled);

// How the making of a file failed, kept until it is reported in walk
// order: a block whose read failed (errno or WINDOW_SHORT in `code`) or
// that did not inflate as it must (at `block`), or a system call (errno in
// `code`) of the writing or of the attribute `step`.
enum {
  FILE_SOUND,
  BLOCK_READ,
  BLOCK_UNAVAILABLE,
  BLOCK_NOT_INFLATED,
  BLOCK_LENGTH,
  FILE_WRITE,
  FILE_ATTRIBUTES,
  FILE_OPEN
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
// Its two halves: sync_file (its size and fsync; a failure closes it) and,
// once synced, end_synced_file (the attribute step and close).
file_fault finish_file(int fd, const cramfs_node *node, bool ends_in_hole);
file_fault sync_file(int fd, const cramfs_node *node, bool ends_in_hole);
file_fault end_synced_file(int fd, const cramfs_node *node);
[[noreturn]] void report_file_fault(const char *path, const file_fault *fault);
// Ends the run as report_file_fault does when `fault` is a block's that
// did not inflate as it must; returns for any other (inflate_block.cpp).
void report_block_fault(const file_fault *fault);

// The files of an extraction with workers (file_jobs.cpp): the walk makes
// each, hands its stored blocks over with queue_file_block and seals
// it; the workers write them, and finishers end the file once all are
// written.  make_room_for_file waits, settling in walk order, until one
// more file may be open.  settle_file_job settles the file or directory of
// a number, false for the file the walk is making, and the finishers sync
// only while the walk settles, until stop_syncs; once syncs are seen to
// wait for nothing, a file is finished where its last block is written.
struct file_job;
void start_file_jobs();
bool file_jobs_running();
// Whether the files' syncs wait, as on a disk: until syncs are seen to
// wait for nothing.
bool syncs_wait();
void make_room_for_file();
// Before the walk makes a node of `size` bytes under `dir_fd`: waits, settling
// in walk order, until the file system's room is known to hold it beside
// the work in flight, or nothing else is in flight (disk_room.cpp).
void reserve_room(int dir_fd, uint64_t size);
// nullptr when the file's path does not fit with those in flight: the
// walk settles and makes the file itself.
file_job *begin_file_job(int fd, const char *path, const cramfs_node *node);
// The block of `length` bytes at `data` in the image.  `data_end` is
// where the file's data ends before this block: a file whose block fails
// is cut there, as the one-thread walk leaves it.
void queue_file_block(uint32_t data, uint32_t length, uint32_t expected, bool whole_block,
                      file_job *job, uint32_t index, uint64_t at, uint64_t data_end);
void seal_file_job(file_job *job, uint32_t blocks_handed, bool ends_in_hole);
// A directory whose entries are made, finished in walk order once all
// before it has settled; false when nothing is in flight or it cannot
// wait (its path does not fit with the work in flight), and the caller
// settles and finishes it.
bool defer_directory(int fd, const char *path, const cramfs_node *node);
// On a worker: sound blocks of the file written (`blocks` of them, from
// `at` on), or one block that failed.
void write_file_run(file_job *job, const unsigned char *bytes, size_t length, uint64_t at,
                    uint32_t blocks);
void note_block_failed(file_job *job, const file_fault &fault);
bool settle_file_job(uint64_t seq);
void stop_syncs();
// A file that the creator makes (file_creator.cpp) rather than the walk:
// nullptr when the walk must make it itself, as when syncs wait, its path
// does not fit with those in flight or the descriptors left could run
// short.  Its blocks are handed over and it is sealed as any other; a
// creation that fails is the file's fault, "cannot open", before any of
// its blocks'.
file_job *begin_created_file_job(int dir_fd, const char *path, const char *name,
                                 const cramfs_node *node);
// On the creator: the file of `job` made, or not (fd -1, errno `error`).
void file_created(file_job *job, int fd, int error);

// Before the walk makes a node `name` under `dir_fd` itself: a file of that
// name asked of the creator is made first, and every file asked, when
// the node is a directory whose descriptor could leave the creator short.
void before_walk_makes(int dir_fd, const char *name, bool opens_directory);

// The creator's side (file_creator.cpp).  ask_creation returns the
// creation's number, which await_creation waits for (NOT_ASKED: a file
// the walk made); await_same_name waits for the last one asked of `name`
// under `dir_fd`, await_creations for every one asked.
constexpr uint64_t NOT_ASKED = UINT64_MAX;
// prepare_file_creator readies a ring of `slots` requests; the creator
// starts when first ready (false: it cannot); running once it has.
void prepare_file_creator(unsigned slots);
bool file_creator_ready();
bool file_creator_running();
uint64_t ask_creation(file_job *job, int dir_fd, const char *name, mode_t mode);
void await_creation(uint64_t number);
void await_same_name(int dir_fd, const char *name);
void await_creations();
// The paths of the work in flight, for its messages (held_paths.cpp): a
// bounded ring, oldest given back first.  hold_path is nullptr when the
// path does not fit beside those held.
bool prepare_held_paths();
char *hold_path(const char *path);
void free_held_path(const char *path);

#endif
