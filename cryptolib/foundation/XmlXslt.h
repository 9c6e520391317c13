// Limits of the XSLT transform of XmlDocument (XmlXslt.cpp). The signed
// file's author writes the stylesheet, so every run is bounded: template
// depth and variables, stylesheet instructions and XPath operations (both
// growing with the size of the input), the depth of the result, and a wall
// time read from a replaceable clock. Any limit reached fails the transform.
#pragma once

#include <cstdint>

struct XsltLimits {
  int templateDepth = 256;
  int variables = 10000;
  unsigned long instructionsBase = 100000;
  unsigned long instructionsPerNode = 16;
  unsigned long xpathOpsBase = 1000000;
  unsigned long xpathOpsPerNode = 64;
  // Elements nested deeper in the result fail the transform.
  int resultDepth = 256;
  // Wall time of one transform in milliseconds, read from clockMillis
  // (CLOCK_MONOTONIC by default).
  uint64_t timeMillis = 500;
  uint64_t (*clockMillis)() = nullptr;
};

// The limits every transform of the process uses; tests and fuzz targets
// may change them before they run transforms.
XsltLimits& xsltLimits();
