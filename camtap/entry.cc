// Process entry: no arguments, nothing written at start.
#include "camtap/capture.h"

int main() {
  capture = new Capture;
  capture->main();
}
