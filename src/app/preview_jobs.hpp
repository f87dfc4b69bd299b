// File: preview_jobs.hpp
// vestrel-preview's job modes: the documents a run would post, or a report for the operator.
#pragma once

#include <string>
#include <vector>

#include "jobs/workbook_tables.hpp"

namespace vestrel::tools {

// Prints one compact job document per line, in submission order. Returns the exit status.
int print_job_documents(const std::vector<SheetTable>& tables);

// Prints the operator's summary of what a run would do. Returns the exit status.
int print_job_summary(const std::vector<SheetTable>& tables);

}  // namespace vestrel::tools
