#ifndef QUORBIN_NLS_H
#define QUORBIN_NLS_H

#include <libintl.h>

// Every message is looked up in the catalogue of the text domain
// "quorbin" before it is formatted; N_ marks a text for the catalogue
// where it is looked up later.
#define _(text) gettext(text)
#define N_(text) (text)

#endif
