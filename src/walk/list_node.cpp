#include <cstdio>

#include "walk.h"
#include "walk_messages.h"

// The type bits that character (0x2000) and block (0x6000) devices share,
// and their value for both: the kinds whose size field is a device number.
constexpr uint32_t DEVICE_KIND_MASK = 0xB000;
constexpr uint32_t DEVICE_KIND = 0x2000;

// The listing is the same in every locale: its formats are not looked up.
void list_node(char kind, const cramfs_node *node, const char *name) {
  char size_field[10];
  if ((node->mode & DEVICE_KIND_MASK) == DEVICE_KIND) {
    unsigned major = (node->size >> 8) & 0xFFF;
    unsigned minor = (node->size & 0xFF) | ((node->size >> 12) & 0xF00);
    snprintf(size_field, sizeof size_field, "%4d,%4d", major, minor);
  } else {
    snprintf(size_field, sizeof size_field, "%9d", static_cast<int>(node->size));
  }
  if (*name == '\0' && kind == 'd')
    name = "/";
  walk_printf("%c %04o %s %5d:%-3d %s\n", kind, node->mode & 0xFFFu, size_field,
              static_cast<int>(node->uid), static_cast<int>(node->gid), shown_name(stdout, name));
}
