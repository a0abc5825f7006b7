#include "service/job_tracker.h"

#include "service/job_journal.h"

namespace printrelay {

JobTracker::JobTracker(const CupsStatus& cups, JobJournal* journal, int maxJobQuestions)
    : cups_(cups), journal_(journal), jobQuestionsLeft_(maxJobQuestions) {}

std::string JobTracker::Reason() const {
  return failure_.empty() ? std::string("Not asked of CUPS in this reading") : failure_;
}

JobState JobTracker::Job(const PrintedLabel& label, const std::string& known) {
  if (IsFinalJobState(known)) return JobState{known, {}, {}};
  if (Spent()) return JobState{{}, {}, Reason()};
  --jobQuestionsLeft_;
  JobState job = cups_.job(label);
  if (job.state.empty()) {
    failure_ = job.error.empty() ? std::string("CUPS did not answer") : job.error;
    return job;
  }
  if (journal_ != nullptr && job.state != known) journal_->NoteState(label, job.state);
  return job;
}

PrinterState JobTracker::Printer(const std::string& queue) {
  if (const auto found = printers_.find(queue); found != printers_.end()) return found->second;
  PrinterState printer;
  if (!failure_.empty()) {
    printer.error = failure_;
  } else {
    // A queue CUPS does not know (or cannot read) says nothing of its other queues and jobs:
    // only a job question that goes unanswered spends the reading.
    printer = cups_.printer(queue);
  }
  printer.queue = queue;
  printers_.emplace(queue, printer);
  return printer;
}

}  // namespace printrelay
