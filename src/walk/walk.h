#ifndef QUORBIN_WALK_H
#define QUORBIN_WALK_H

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "image_format.h"

// The read window and the one inflate stream.  The walk supports the block
// sizes that are powers of two from MIN_BLOCK_SIZE to MAX_BLOCK_SIZE: their
// windows hold the longest name, and their sizes stay within 32 bits.
constexpr uint32_t MIN_BLOCK_SIZE = 128;
constexpr uint32_t MAX_BLOCK_SIZE = UINT32_C(1) << 29;
bool block_size_is_supported(uint32_t size);
void prepare_read_window();
const unsigned char *read_window(uint32_t offset);
uint32_t window_bytes_from(uint32_t offset);
// A block or link pointer: a 32-bit word in the image's byte order.
uint32_t image_word(const unsigned char *bytes);
uint32_t inflate_block(const unsigned char *source, uint32_t length);
void open_inflater();  // after prepare_read_window: sized by the block size
void close_inflater();
unsigned char *inflated_bytes();  // what the last inflate_block produced
// How a block that did not inflate as it must ends the run, after
// settling.  check_block_length ends it when a block produced other than
// `expected` bytes, a whole block or the rest of the file.
[[noreturn]] void decompression_unavailable(int result);
[[noreturn]] void decompression_failed(int result);
void check_block_length(uint32_t produced, uint32_t expected, bool whole_block);
// Ends the run, after settling, when a stored block is longer than any
// sound one can be: twice the block size.
void check_stored_length(uint32_t length);

void list_node(char kind, const cramfs_node *node, const char *name);

// A name or link target from the image as it is to be printed on `stream`
// (stdout or stderr): the name itself unless the stream is a terminal, else
// an escaped copy that lasts until the next call for the same stream.
// note_terminals, once at start, finds out which of the two are terminals.
// lasting_shown_name gives a form that lasts for the whole run.
void note_terminals();
const char *shown_name(FILE *stream, const char *name);
const char *lasting_shown_name(FILE *stream, const char *name);

// Where the walk made a node on disk: the descriptor of its parent
// directory and its name there, and the node's own descriptor when the
// walk holds it open (-1 otherwise).  Every call on the node goes through
// these, so a name that someone else replaces by a link while the walk runs
// cannot redirect it.
struct created_node {
  int parent_fd;
  const char *name;
  int fd;
};

void restore_attributes(const created_node *where, const char *path, const cramfs_node *node);
// The same without a message: the step that failed, with errno, or
// ATTRIBUTES_SET; attribute_failed reports it as restore_attributes does.
enum { ATTRIBUTES_SET, OWNER_FAILED, MODE_FAILED, TIMES_FAILED };
int set_attributes(const created_node *where, const cramfs_node *node);
[[noreturn]] void attribute_failed(int step, const char *path);

// Every message of the walk, every line it writes on standard output and
// every end of it goes through these: they settle first, waiting for the
// work still with the workers and reporting the first fault in it, if any,
// before their own message (walk_messages.cpp).  Nothing else in the walk
// calls the err(3) family or writes to standard output.
[[noreturn]] void walk_err(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void walk_errx(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void walk_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void walk_image_changed();
void walk_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// settle_walk settles without a message (a no-op without workers).  The
// settling's own steps run through settling_step, so that the fault they
// report settles nothing more.
void settle_walk();
void settling_step(void (*take_back)());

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
// regular_file.cpp: the writing of a file's block at its offset (0 or
// errno), the end of its making (its size past a final hole, fsync, the
// attribute step, close) and the report of either's fault.
int write_at(int fd, const unsigned char *bytes, size_t length, uint64_t at);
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
// The descriptors the process may have while extracting (UINT64_MAX: no
// limit), for the files in flight: one is open for every directory on the
// walk path besides (tree.cpp).
uint64_t descriptor_limit();
// openat for the walk: a descriptor refused for want of descriptors, while
// files in flight hold some, is asked for again once they have settled.
int walk_openat(int dir_fd, const char *name, int flags, mode_t mode = 0);

// The directories the walk makes, each ours and private until its entries
// are made: they return a descriptor of the new directory, which makes its
// entries under it and carries its attribute calls.  make_extraction_root
// makes the extraction directory itself.  finish_directory gives one its
// attributes once its entries are made and closes it.
int make_directory(const char *path, int parent_fd, const char *name);
int make_extraction_root(const char *path);
void finish_directory(int fd, const char *path, const cramfs_node *node);

// The files a test-only walk has verified, by pointer table position and
// block count: find_verified_file gives the size one was verified at.  And
// the whole blocks it has verified, by the position of the pointer that
// ends each, the block starting where the pointer before it points.
void forget_verified_files();  // before a walk: nothing verified yet
bool find_verified_file(uint32_t offset, uint32_t blocks, uint32_t *size);
void remember_verified_file(uint32_t offset, uint32_t blocks, uint32_t size);
bool block_verified(uint32_t pointer_position);
void remember_verified_block(uint32_t pointer_position);

// The entry lists of the directories on the walk path (walk_path.cpp):
// enter_entry_list is false when the list at `entry` is on it already.
void prepare_walk_path();
void free_walk_path();
bool enter_entry_list(uint32_t entry);
void leave_entry_list(uint32_t entry);

// Ends the run when the data of the node at `path` begins at `start`,
// before the end of the superblock record (data_start.cpp).
void check_data_start(uint32_t start, const char *path);
// The directory walk's path buffer and entry copy, around the walk
// (directory.cpp); and whether the walk's stack has room for one more
// directory, which ends the run when it has not (tree.cpp).
void prepare_directory_walk();
void end_directory_walk();
void check_stack_room(const char *path);

// The walk: every node of the tree, by path.  When extracting, `parent_fd`
// and `name` say where the node is to be made.
void check_tree();
void walk_node(const char *path, const cramfs_node *node, int parent_fd, const char *name);
void check_directory(const char *path, const cramfs_node *node, int parent_fd, const char *name);
void check_file(const char *path, const cramfs_node *node, int parent_fd, const char *name);
void check_symlink(const char *path, const cramfs_node *node, int parent_fd, const char *name);
void check_special(const char *path, const cramfs_node *node, int parent_fd, const char *name);

#endif
