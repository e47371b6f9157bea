/*
 * Declares the parsing that fills the shared state before the image is opened.
 */
#ifndef QUORBIN_COMMAND_LINE_H
#define QUORBIN_COMMAND_LINE_H

#include <cstdint>

uint32_t parse_block_size(const char *text);
[[noreturn]] void print_help();
[[noreturn]] void print_version();
void parse_command_line(int argc, char **argv);

#endif
