// File: preview.hpp
// vestrel-preview: shows what Vestrel reads from a schedule workbook on disk, and what a run
// would make of it, without the NAS or the render server. Standard output carries the result
// only; errors go to standard error.
#pragma once

namespace vestrel::tools {

// The whole program: its command line, the workbook, and the mode asked for. Returns the exit
// status.
int run_preview(int argc, const char* const* argv);

}  // namespace vestrel::tools
