#ifndef QUORBIN_WALK_MESSAGES_H
#define QUORBIN_WALK_MESSAGES_H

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
// settle_walk settles without a message (a no-op without workers).
void settle_walk();

#endif
