/*
 * Embeds the PNG at the path ORLITH_ICON_PNG into read-only data when assembled, and returns it as
 * a span whose length is the distance between two labels.
 */
#include "app/shell/icon.h"

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    "orlith_window_icon:\n"
    ".incbin \"" ORLITH_ICON_PNG
    "\"\n"
    "orlith_window_icon_end:\n"
    ".previous\n");

extern "C" __attribute__((visibility("hidden"))) const unsigned char orlith_window_icon[];
extern "C" __attribute__((visibility("hidden"))) const unsigned char orlith_window_icon_end[];

namespace shell {

std::span<const unsigned char> Icon() {
  return {orlith_window_icon, static_cast<size_t>(orlith_window_icon_end - orlith_window_icon)};
}

}  // namespace shell
