#ifndef QUORBIN_COMMAND_LINE_H
#define QUORBIN_COMMAND_LINE_H

#include <cstdint>

// The status with which a block size that cannot be parsed ends the run.
extern int parse_failure_status;

uint32_t parse_block_size(const char *text);
[[noreturn]] void print_help();
[[noreturn]] void print_version();
void parse_command_line(int argc, char **argv);
void reserve_standard_descriptors(void);
void flush_streams_at_exit(void);

#endif
