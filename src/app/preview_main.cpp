/*
 * Hands the command line on and returns the resulting status unchanged.
 */
#include "app/preview.hpp"

int main(int argc, char** argv) {
  return vestrel::tools::run_preview(argc, argv);
}
