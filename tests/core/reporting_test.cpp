/*
 * Checks what SetErrorStatus and ProgressBar send to an operator that records it. Source::None
 * marks a plain status, which is shown whatever the flags; another source marks an error, whose
 * handling depends on Running and Stop as set before the call. Outside a run the error is reported
 * alone, during a run "Process stopped" follows it, and after a stop it is dropped.
 */
#include <gtest/gtest.h>

#include "support/RecordingOperator.h"

namespace korvane {
namespace {

using test::RecordingOperator;
using test::Report;

TEST(SetErrorStatus, StatusIsShownWhateverTheFlags) {
  RecordingOperator op;
  op.Running = true;
  op.Stop = true;
  SetErrorStatus(op, Source::None, "User stopped process..");
  ASSERT_EQ(op.Reports.size(), 1u);
  EXPECT_EQ(op.Reports[0], (Report{"User stopped process..", false, Source::None}));
}

TEST(SetErrorStatus, ErrorOutsideARunLeavesTheStatusAlone) {
  RecordingOperator op;
  SetErrorStatus(op, Source::Port, "Wrong COM port");
  ASSERT_EQ(op.Reports.size(), 1u);
  EXPECT_EQ(op.Reports[0], (Report{"Wrong COM port", true, Source::Port}));
  EXPECT_EQ(op.EventRounds, 1);
}

TEST(SetErrorStatus, ErrorDuringARunAddsProcessStopped) {
  RecordingOperator op;
  op.Running = true;
  // The source makes this an error, so even an empty text is reported.
  SetErrorStatus(op, Source::Package, "");
  ASSERT_EQ(op.Reports.size(), 2u);
  EXPECT_EQ(op.Reports[0], (Report{"", true, Source::Package}));
  EXPECT_EQ(op.Reports[1], (Report{"Process stopped", false, Source::None}));
}

TEST(SetErrorStatus, ErrorAfterAStopChangesNothing) {
  RecordingOperator op;
  op.Running = true;
  op.Stop = true;
  SetErrorStatus(op, Source::Port, "Erasing flash timeout!");
  EXPECT_TRUE(op.Reports.empty());
  EXPECT_EQ(op.EventRounds, 0);
}

TEST(ProgressBar, StepStopsAtTheMaximum) {
  RecordingOperator op;
  ProgressBar bar(op, Bar::Packets);
  bar.Setup(0, 1, 0, 1);
  bar.StepIt();
  bar.StepIt();
  EXPECT_EQ(op.Bars[0].Position, 1);
  EXPECT_EQ(op.Bars[0].Max, 1);
}

}  // namespace
}  // namespace korvane
