// A minimal PNG writer (8-bit RGB, one zlib stream) for the news pictures and the demo assets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace devservices {

struct Rgb {
  uint8_t r, g, b;
};

std::string MakePng(int width, int height, const std::function<Rgb(int x, int y)>& pixel);

}  // namespace devservices
