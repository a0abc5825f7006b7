/*
 * Checks how a JobTracker, called a reading here, keeps down the questions that one pass over the
 * labels puts to CUPS. Each test fills the tables of a fake CUPS, takes a CupsStatus from it,
 * builds a tracker on that and compares both the answers and the question counters. What a reading
 * has learnt ends with it: a second tracker on the same status asks afresh.
 */
#include "service/job_tracker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace printrelay {
namespace {

// A CUPS side whose answers come from a table and which counts the questions.
struct FakeCups {
  std::map<int, JobState> jobs;  // missing: CUPS does not answer
  std::map<std::string, PrinterState> printers;
  int jobQuestions = 0, printerQuestions = 0;

  // Both functions hold a pointer to this object, so the fake has to outlive the status and must
  // not be copied or moved once the status is taken.
  CupsStatus Status() {
    CupsStatus status;
    status.job = [this](const PrintedLabel& label) {
      ++jobQuestions;
      const auto found = jobs.find(label.jobId);
      return found != jobs.end() ? found->second
                                 : JobState{{}, {}, "CUPS at cups:631 did not answer within 15 s"};
    };
    status.printer = [this](const std::string& queue) {
      ++printerQuestions;
      const auto found = printers.find(queue);
      return found != printers.end() ? found->second : PrinterState{queue, {}, {}, {}, false, "x"};
    };
    return status;
  }
};

TEST(JobTracker, FinalStatesAreNotAskedAndEachQueueOncePerReading) {
  FakeCups cups;
  cups.jobs[2] = {"processing", {}, {}};
  cups.printers["Label"] = {"Label", "processing", {}, {}, true, {}};
  const CupsStatus status = cups.Status();
  JobTracker reading(status, nullptr);
  EXPECT_EQ(reading.Job({1, "Label"}, "completed").state, "completed");
  EXPECT_EQ(reading.Job({2, "Label"}, "pending").state, "processing");
  EXPECT_EQ(reading.Printer("Label").state, "processing");
  EXPECT_EQ(reading.Printer("Label").state, "processing");
  // Job 1 came in as completed and cost no question, so the count is job 2's alone.
  EXPECT_EQ(cups.jobQuestions, 1);
  EXPECT_EQ(cups.printerQuestions, 1);
}

// A CUPS that does not answer costs a reading one time limit, not one per label.
TEST(JobTracker, AReadingStopsAskingOnceCupsFailsToAnswer) {
  FakeCups cups;
  cups.jobs[3] = {"completed", {}, {}};
  const CupsStatus status = cups.Status();
  JobTracker reading(status, nullptr);
  const JobState failed = reading.Job({1, "Label"}, "");
  EXPECT_EQ(failed.state, "");
  // The table does have an answer for job 3, but the reading hands back job 1's failure instead of
  // asking, and the stored "pending" is not returned either.
  EXPECT_EQ(reading.Job({3, "Label"}, "pending").state, "");
  EXPECT_EQ(reading.Job({3, "Label"}, "pending").error, failed.error);
  EXPECT_EQ(reading.Printer("Label").error, failed.error);
  EXPECT_EQ(cups.jobQuestions, 1);
  EXPECT_EQ(cups.printerQuestions, 0);

  JobTracker next(status, nullptr);
  EXPECT_EQ(next.Job({3, "Label"}, "pending").state, "completed") << "a new reading asks again";
}

TEST(JobTracker, AReadingAsksAtMostItsShareOfJobs) {
  FakeCups cups;
  for (int id = 1; id <= 5; ++id) cups.jobs[id] = {"pending", {}, {}};
  const CupsStatus status = cups.Status();
  JobTracker reading(status, nullptr, 3);
  std::vector<std::string> states;
  // With a share of 3, ids 1 to 3 are asked about; 4 and 5 come back with an empty state and no
  // question.
  for (int id = 1; id <= 5; ++id) states.push_back(reading.Job({id, "Label"}, "").state);
  EXPECT_EQ(states, (std::vector<std::string>{"pending", "pending", "pending", "", ""}));
  EXPECT_EQ(cups.jobQuestions, 3);
}

}  // namespace
}  // namespace printrelay
