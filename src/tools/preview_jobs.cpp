/*
 * Both functions leave their tables unread, print a fixed message to stderr and return 1, so
 * stdout stays empty on this failure.
 */
#include "tools/preview_jobs.hpp"

#include <cstdio>

namespace vestrel::tools {

// Placeholder until job generation lands.
int print_job_documents(const std::vector<SheetTable>&) {
  std::fputs("error: job preview is not available in this build yet\n", stderr);
  return 1;
}

int print_job_summary(const std::vector<SheetTable>&) {
  std::fputs("error: job summary is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vestrel::tools
