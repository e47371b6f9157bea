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

// Characters that the locale may call printable, yet that a terminal shows
// as nothing or that change how the text around them shows: Unicode's
// Default_Ignorable_Code_Point property (zero-width characters, fillers,
// variation selectors, tags, the bidirectional marks, embeddings, overrides
// and isolates) and its General_Category Cf, the format characters, as of
// Unicode 15.0, merged into one table of ranges in code point order.  With
// them a name shows as another ("invoice" U+202E "fdp.exe"), so they are
// escaped like any control byte.
struct code_range {
  wint_t first;
  wint_t last;
};
static const code_range hidden_ranges[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian variation selectors, vowel separator
    {0x200B, 0x200F},    // zero-width space, joiners, directional marks
    {0x202A, 0x202E},    // bidirectional embeddings and overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, isolates
    {0x3164, 0x3164},    // Hangul filler
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFEFF, 0xFEFF},    // zero-width no-break space, byte order mark
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF0, 0xFFFB},    // unassigned specials, interlinear annotation
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical beam, tie, slur and phrase controls
    {0xE0000, 0xE0FFF},  // tags, variation selectors supplement
};

static bool is_hidden(wint_t code) {
  size_t low = 0;
  size_t high = sizeof hidden_ranges / sizeof hidden_ranges[0];
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (code < hidden_ranges[middle].first)
      high = middle;
    else if (code > hidden_ranges[middle].last)
      low = middle + 1;
    else
      return true;
  }
  return false;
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
    if (iswprint(static_cast<wint_t>(character)) && !is_hidden(static_cast<wint_t>(character))) {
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
