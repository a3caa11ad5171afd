// The crash point mechanism as a crash trial relies on it: a point kills its process with SIGKILL
// exactly at the hit the environment names, and at no other point or hit.
#define QUEUE_CRASH_POINTS 1
#include "crash_point.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

constexpr int kHits = 5;

struct Outcome {
  bool killed;   // ended by SIGKILL
  int reached;   // hits of the point "pass-item" completed before the end
};

// Runs kHits hits of "pass-item", with a hit of "pass" before each, in a child whose
// QUEUE_CRASH_POINT is `wanted` (unset when null).
Outcome run(const char *wanted) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    if (wanted) setenv("QUEUE_CRASH_POINT", wanted, 1); else unsetenv("QUEUE_CRASH_POINT");
    for (int i = 0; i < kHits; ++i) {
      QUEUE_CRASH_POINT("pass");
      QUEUE_CRASH_POINT("pass-item");
      char done = 'x';
      if (write(pipeFds[1], &done, 1) != 1) _exit(2);
    }
    _exit(0);
  }
  close(pipeFds[1]);
  int reached = 0;
  char byte;
  while (read(pipeFds[0], &byte, 1) == 1) ++reached;
  close(pipeFds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return {WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, reached};
}

struct Case {
  const char *wanted;
  bool killed;
  int reached;
};

class CrashPointTest : public testing::TestWithParam<Case> {};

TEST_P(CrashPointTest, KillsAtTheNamedHitOnly) {
  const Case &c = GetParam();
  Outcome outcome = run(c.wanted);
  EXPECT_EQ(outcome.killed, c.killed);
  EXPECT_EQ(outcome.reached, c.reached);
}

INSTANTIATE_TEST_SUITE_P(
    Points, CrashPointTest,
    testing::Values(Case{nullptr, false, kHits},          // not asked for: never
                    Case{"pass-item", true, 0},           // the first hit
                    Case{"pass-item:3", true, 2},         // the third hit, after two complete
                    Case{"pass-item:5", true, 4},
                    Case{"pass-item:6", false, kHits},    // never reached so often
                    Case{"pass-item:0", false, kHits},    // hits count from 1
                    Case{"pass-item:", false, kHits},     // no count: not a point name
                    Case{"pass-item:2x", false, kHits},
                    Case{"pass-ite", false, kHits},       // a prefix names nothing
                    Case{"pass-items", false, kHits},
                    Case{"pass:2", true, 1}),             // another point, on its own count
    [](const testing::TestParamInfo<Case> &info) {
      std::string name = info.param.wanted ? info.param.wanted : "unset";
      for (char &c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name + "_" + std::to_string(info.index);
    });

}  // namespace
