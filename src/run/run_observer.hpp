// File: run_observer.hpp
// What a generation run tells whoever follows it (the run journal's record, run/run_record.hpp)
// as it goes: the schedule's facts once the jobs are planned, the jobs left out as held, and each
// job as the render server accepts it. Every call is made on the run's own coroutine, between two
// of its steps, and must not fail it: an observer keeps its own troubles to itself.
#pragma once

#include <cstddef>

#include "jobs/job_plan.hpp"
#include "journal/journal.hpp"

namespace vestrel {

class RunObserver {
 public:
  virtual ~RunObserver() = default;

  // The jobs are planned: `planned` of them, from the schedule `facts` describe.
  virtual void planned(const PlanFacts& facts, std::size_t planned) = 0;
  // `count` jobs were left out as the render server held them already (SKIP_EXISTING_JOBS).
  virtual void skipped_existing(std::size_t count) = 0;
  // One job the render server accepted, with the uid it gave; in a dry run, each job that would
  // be submitted, its uid empty.
  virtual void submitted(journal::JobEntry job) = 0;
};

}  // namespace vestrel
