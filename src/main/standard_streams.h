#ifndef QUORBIN_STANDARD_STREAMS_H
#define QUORBIN_STANDARD_STREAMS_H

// Run first: a standard descriptor the caller left closed is held, so that
// no descriptor the program opens takes its number, and is remembered as
// closed for the flush at exit.
void reserve_standard_descriptors(void);

// Registered with atexit: a run whose output could not be written to
// standard output or error ends with EXIT_FLUSH_FAILED.
void flush_streams_at_exit(void);

#endif
