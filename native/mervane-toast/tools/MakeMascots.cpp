// Writes the mascot pictures into the program's resource folder: MakeMascots <folder>.

#include <cairo.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "MascotArt.h"
#include "Mascots.h"

int main(int argc, char** argv) {
  using namespace mervane::toast;
  if (argc != 2) {
    std::cerr << "usage: MakeMascots <resource-folder>\n";
    return 1;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  // The error_code overload keeps a failure here from throwing; a folder that cannot be made shows
  // up as a write error below.
  std::filesystem::create_directories(folder, error);
  for (const auto kind : {AlertCardKind::meetingOverrun, AlertCardKind::summaryReady}) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, mascotWidth, mascotHeight);
    cairo_t* cr = cairo_create(surface);
    // drawMascot clears the surface and paints at fixed pixel positions laid out for mascotWidth ×
    // mascotHeight.
    drawMascot(cr, kind);
    cairo_destroy(cr);
    const auto file = folder / (std::string(mascotResourceName(kind)) + ".png");
    const cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
    // The surface is freed before the status is checked, so the early return leaks nothing; the
    // first file that fails ends the run with exit code 1.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      std::cerr << "cannot write " << file << ": " << cairo_status_to_string(status) << "\n";
      return 1;
    }
  }
  return 0;
}
