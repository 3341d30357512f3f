/*
 * Reads a window's pixels straight from the X server through its own display connection and
 * encodes them as PNG with gdk-pixbuf. Only the first top-level window whose title matches is
 * used. The image comes from XGetImage and is repacked into 3-byte RGB before encoding. The result
 * is empty when the display does not open, no window matches, its attributes or image cannot be
 * read, or encoding fails.
 */
#include "window_capture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <vector>

// Last: Xlib's macros would otherwise rewrite the headers above.
#include "x11_windows.h"

namespace zern::test {

std::string capture_window_png(const std::string& display_name, const std::string& title) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return {};
  ignore_x_errors();
  std::string png;
  for (const auto& window : top_level_windows(display)) {
    if (window.title != title) continue;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window.id, &attributes)) break;
    XImage* image = XGetImage(display, window.id, 0, 0, attributes.width, attributes.height,
                              AllPlanes, ZPixmap);
    if (!image) break;
    const int width = image->width, height = image->height;
    std::vector<guchar> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        guchar* out = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        // The fixed shifts fit masks of 0xFF0000, 0xFF00 and 0xFF; a pixel 0x336699 becomes 0x33,
        // 0x66, 0x99.
        out[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
        out[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
        out[2] = static_cast<guchar>(pixel & image->blue_mask);
      }
    }
    XDestroyImage(image);
    // With no destroy function the pixbuf borrows rgb instead of owning it, so rgb must outlive
    // it; the unref below comes while rgb is still in scope.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                                 height, width * 3, nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
      png.assign(buffer, size);
      g_free(buffer);
    }
    g_object_unref(pixbuf);
    // Stops after the first window with the title, whether or not encoding worked.
    break;
  }
  XCloseDisplay(display);
  return png;
}

}  // namespace zern::test
