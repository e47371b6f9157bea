#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <unistd.h>

#include "process_helpers.h"
#include "walk.h"

// Names and link targets are the image's bytes.  A terminal obeys the
// control bytes among them instead of showing them (a window title set, the
// screen cleared, text hidden, a listing line forged by a newline), so on a
// terminal every byte that is no printable character of the locale is shown
// as a backslash and three octal digits, and a backslash as two, which
// keeps the shown text unambiguous.  A pipe or a file gets the bytes as
// stored, neither copied nor looked at, so scripts and logs see what the
// image holds.
struct shown_stream {
  bool terminal;
  char *text;  // the escaped form last shown on this stream
  size_t capacity;
};
static shown_stream shown_out;
static shown_stream shown_err;

void note_terminals() {
  shown_out.terminal = isatty(STDOUT_FILENO) == 1;
  shown_err.terminal = isatty(STDERR_FILENO) == 1;
}

// Characters that the locale calls printable, yet that a terminal shows as
// nothing or that reorder the text after them: the bidirectional marks,
// embeddings, overrides and isolates, zero-width characters and tags.  With
// them a name shows as another ("invoice" U+202E "fdp.exe"), so they are
// escaped like any control byte.
static bool is_hidden_format(wint_t code) {
  return code == 0x061C || (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2060 && code <= 0x206F) ||
         code == 0xFEFF || (code >= 0xE0000 && code <= 0xE007F);
}

static char *escape_byte(char *to, unsigned char byte) {
  *to++ = '\\';
  *to++ = static_cast<char>('0' + (byte >> 6));
  *to++ = static_cast<char>('0' + ((byte >> 3) & 7));
  *to++ = static_cast<char>('0' + (byte & 7));
  return to;
}

static const char *escaped(shown_stream *shown, const char *name) {
  // The name is shown in messages that also give the system's error text,
  // which an invalid sequence met here must not replace.
  int saved_errno = errno;
  size_t length = strlen(name);
  size_t needed = 4 * length + 1;  // no byte takes more than four
  if (needed > shown->capacity) {
    free(shown->text);
    shown->text = static_cast<char *>(checked_alloc(needed));
    shown->capacity = needed;
  }
  char *to = shown->text;
  const char *from = name;
  const char *end = name + length;
  mbstate_t shift;
  memset(&shift, 0, sizeof shift);
  while (from < end) {
    auto byte = static_cast<unsigned char>(*from);
    if (byte == '\\') {
      *to++ = '\\';
      *to++ = '\\';
      ++from;
      continue;
    }
    if (byte >= 0x20 && byte < 0x7F) {
      *to++ = *from++;
      continue;
    }
    wchar_t character;
    size_t taken = mbrtowc(&character, from, static_cast<size_t>(end - from), &shift);
    if (taken == static_cast<size_t>(-1) || taken == static_cast<size_t>(-2)) {
      // An invalid or cut-short sequence: this byte is shown alone, and the
      // next one starts afresh.
      memset(&shift, 0, sizeof shift);
      to = escape_byte(to, byte);
      ++from;
      continue;
    }
    if (iswprint(static_cast<wint_t>(character)) &&
        !is_hidden_format(static_cast<wint_t>(character))) {
      memcpy(to, from, taken);
      to += taken;
    } else {
      for (size_t i = 0; i < taken; ++i)
        to = escape_byte(to, static_cast<unsigned char>(from[i]));
    }
    from += taken;
  }
  *to = '\0';
  errno = saved_errno;
  return shown->text;
}

const char *shown_name(FILE *stream, const char *name) {
  shown_stream *shown = stream == stdout ? &shown_out : &shown_err;
  if (!shown->terminal)
    return name;
  return escaped(shown, name);
}

const char *lasting_shown_name(FILE *stream, const char *name) {
  const char *shown = shown_name(stream, name);
  if (shown == name)
    return name;
  size_t size = strlen(shown) + 1;
  auto *copy = static_cast<char *>(checked_alloc(size));
  memcpy(copy, shown, size);
  return copy;
}
