#pragma once
// Where printed labels stand, asked of CUPS: the one place that asks about the jobs that are
// not finished and notes each change in the records. Serves a caller who waits for its labels,
// the job records' replies and the station watch.
#include <limits>
#include <map>
#include <string>

#include "job/cups_states.h"
#include "job/printed_label.h"
#include "service/job_state.h"

namespace printrelay {

class JobJournal;

// One reading of CUPS: one per reply, per round of a waiting caller, per station reading.
// Each question may wait out the CUPS time limit, so the reading is spent as soon as CUPS
// fails to answer one (or after `maxJobQuestions` job questions): later questions are not
// asked, and answer with the reason instead. A reading never waits for a CUPS that does not
// answer longer than one time limit.
class JobTracker {
 public:
  static constexpr int kNoLimit = std::numeric_limits<int>::max();

  // Without a journal, nothing is noted.
  JobTracker(const CupsStatus& cups, JobJournal* journal, int maxJobQuestions = kNoLimit);

  // The label's state now: `known` (the state last noted; empty: none) when it is final, else
  // CUPS's answer, noted in the records when it differs from `known`. Not asked (the reading is
  // spent): an empty state and the reason.
  JobState Job(const PrintedLabel& label, const std::string& known);
  // The queue's state, asked once per reading; not asked (the reading is spent): an empty
  // state and the reason.
  PrinterState Printer(const std::string& queue);

 private:
  bool Spent() const { return !failure_.empty() || jobQuestionsLeft_ <= 0; }
  std::string Reason() const;

  const CupsStatus& cups_;
  JobJournal* journal_;
  int jobQuestionsLeft_;
  std::string failure_;  // why CUPS did not answer; empty while it does
  std::map<std::string, PrinterState> printers_;
};

}  // namespace printrelay
