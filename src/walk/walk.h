#ifndef QUORBIN_WALK_H
#define QUORBIN_WALK_H

// The walk of the tree: the read window and the inflation of one block, the
// listing line and the names shown, and the checks of each kind of node.
// What an extraction makes is in extraction.h, the work handed to other
// threads in engine.h, and the walk's messages in walk_messages.h.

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
// A window of the image as the walk's is, for a worker that reads the
// stored blocks of a test itself: the same reads at the same offsets, so
// that each fails, or finds the image shrunk, as the walk's would.
// window_at gives 0, errno or WINDOW_SHORT, which window_read_failed
// reports as the walk reports its own read (after settling).
constexpr int WINDOW_SHORT = -1;
struct image_window {
  unsigned char *buffer;  // window_buffer_size() bytes, zeroed
  uint64_t start;         // the image offset of its first chunk; UINT64_MAX: none
  size_t filled[2];
  bool second_read;
};
size_t window_buffer_size();
void start_window(image_window *window, unsigned char *zeroed_buffer);
int window_at(image_window *window, uint32_t offset, const unsigned char **bytes);
[[noreturn]] void window_read_failed(int read_fault);
// A block or link pointer: a 32-bit word in the image's byte order.
uint32_t image_word(const unsigned char *bytes);
// The zlib stream of a stored block (block_stream.cpp): opened, reset to
// its kind once opened otherwise, and inflated in one call into `room`
// bytes at `output`, with the result zlib's inflate gives the whole stream
// and, in *produced, what came out.
struct z_stream_s;
int open_block_stream(z_stream_s *stream);
int reset_block_stream(z_stream_s *stream);
int inflate_block_stream(z_stream_s *stream, const unsigned char *source, uint32_t length,
                         unsigned char *output, uint32_t room, uint32_t *produced);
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

// The files a test-only walk has verified, by pointer table position and
// block count: find_verified_file gives the size one was verified at.  And
// the whole blocks it has verified, by the position of the pointer that
// ends each, the block starting where the pointer before it points.
void forget_verified_files();  // before a walk: nothing verified yet
// For the tests: the set emptied with `key` for the run's key, so that
// they know the places of the files; and the slots looked at since.
void forget_verified_files(uint64_t key);
uint64_t verified_file_probes();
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
