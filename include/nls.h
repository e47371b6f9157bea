#ifndef QUORBIN_NLS_H
#define QUORBIN_NLS_H

#include <libintl.h>

// Every message is looked up in the catalogue of the text domain
// "quorbin" before it is formatted.
#define _(text) gettext(text)

#endif
