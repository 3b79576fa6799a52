// Process entry: no arguments, nothing written at start.
#include "main.h"

int main() {
  capture = new Capture;
  capture->main();
}
