/*
 * Wraps the test kit's process runner: the arguments fill a testkit::Program, it runs once, and
 * the outcome's fields are copied into a ProgramResult.
 */
#include "run_program.h"

#include "testkit/process.h"

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                          const std::vector<std::string>& env, int timeout_seconds) {
  testkit::Program p;
  p.argv = argv;
  p.cwd = cwd;
  p.env = env;
  // The time bound is in seconds; the header's default is 60.
  p.bound_s = timeout_seconds;
  const testkit::Outcome o = testkit::run(p);
  return ProgramResult{o.exited, o.status, o.signal, o.out, o.err};
}
