/*
 * Hands the arguments to run_app and exits with its status.
 */
#include "app/app.hpp"

int main(int argc, char** argv) {
  return vestrel::run_app(argc, argv);
}
