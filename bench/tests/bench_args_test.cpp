// Every benchmark program answers bad command-line input with a message and exit status 2, and
// --help with its usage, before any measuring starts.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

// Result of one benchmark run: `status` is the exit status, or -1 when the program did not exit
// normally; `out` and `err` hold what it wrote to standard output and standard error.
struct BenchRun {
  int status = -1;
  std::string out, err;
};

// Runs a benchmark program with the arguments (single-quoted for the shell).
BenchRun run_bench(const std::string& name, const std::vector<std::string>& args) {
  // The temporary folder holds the two capture files, which are read back once `std::system` has
  // returned.
  TempDir dir;
  // The program path joins the build's binary folder with "velmora-bench-" and the name, so
  // "relay" runs velmora-bench-relay there; the single quotes keep any spaces in the path as one
  // shell word.
  std::string command = "'" + std::string(VELMORA_BIN_DIR) + "/velmora-bench-" + name + "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  // Standard output and standard error go to separate files so each can be checked on its own;
  // standard input comes from /dev/null, so a program that reads input meets end of file at once
  // instead of holding up the test.
  command += " > '" + (dir.path() / "out").string() + "' 2> '" + (dir.path() / "err").string() +
             "' < /dev/null";
  const int raw = std::system(command.c_str());
  BenchRun run;
  // `std::system` returns a wait status rather than an exit code; a program ended by a signal gets
  // -1 here, which fails the status checks of both tests.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = dir.read("out");
  run.err = dir.read("err");
  return run;
}

// Each case names a program, its arguments and the exact first line it must write to standard
// error.
TEST(BenchArguments, BadInputEndsWithStatusTwoAndAMessage) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string message;  // the first line of standard error
  };
  // The cases cover options without a value, unknown options, numbers out of range or not numbers
  // at all, too many arguments, missing or conflicting options and an unreadable input file.
  const std::vector<Case> cases = {
      {"files-scan",
       {"many"},
       "velmora-bench-files-scan: FILES must be a whole number from 1 to 1000000, not \"many\""},
      {"files-scan",
       {"10", "-5"},
       "velmora-bench-files-scan: BYTES must be a whole number from 0 to 16777216, not \"-5\""},
      {"files-scan", {"1", "2", "3"}, "velmora-bench-files-scan: too many arguments"},
      {"relay", {"--clients"}, "velmora-bench-relay: --clients needs a value"},
      {"relay", {"--bogus", "1"}, "velmora-bench-relay: unknown option --bogus"},
      {"relay",
       {"--clients", "1"},
       "velmora-bench-relay: --clients must be a whole number from 2 to 32, not \"1\""},
      {"relay",
       {"--seconds", "0"},
       "velmora-bench-relay: --seconds must be a number of seconds above 0 and at most 3600, "
       "not \"0\""},
      {"costly-updates",
       {"--inserts", "0"},
       "velmora-bench-costly-updates: --inserts must be a whole number from 1 to 2000000, not "
       "\"0\""},
      {"costly-updates",
       {"--mib", "5"},
       "velmora-bench-costly-updates: --mib must be a whole number from 1 to 4, not \"5\""},
      {"relay-files",
       {"0"},
       "velmora-bench-relay-files: MEBIBYTES must be a whole number from 1 to 512, not \"0\""},
      {"proto-codec",
       {"fast"},
       "velmora-bench-proto-codec: SECONDS must be a number of seconds above 0 and at most "
       "3600, not \"fast\""},
      {"secure-channel",
       {"-1"},
       "velmora-bench-secure-channel: SECONDS must be a number of seconds above 0 and at most "
       "3600, not \"-1\""},
      {"filesync", {"--from", "/tmp"}, "velmora-bench-filesync: --from and --into are both needed"},
      {"filesync", {"--into"}, "velmora-bench-filesync: --into needs a value"},
      {"filesync", {"--to", "x"}, "velmora-bench-filesync: unknown option --to"},
      {"filesync",
       {"--upload", "--editor", "--from", "/tmp", "--into", "/tmp/x"},
       "velmora-bench-filesync: --editor only downloads"},
      {"filesync",
       {"--from", "/nonexistent/folder", "--into", "/tmp/x"},
       "velmora-bench-filesync: --from must name a folder"},
      {"crafted-updates",
       {"--shape", "round"},
       "velmora-bench-crafted-updates: --shape must be ranges, nested or clients, not \"round\""},
      {"crafted-updates",
       {"--senders", "0"},
       "velmora-bench-crafted-updates: --senders must be a whole number from 1 to 30, not \"0\""},
      {"doc-memory",
       {"--docs", "0"},
       "velmora-bench-doc-memory: --docs must be a whole number from 1 to 1024, not \"0\""},
      {"doc-memory", {"--editors", "2"}, "velmora-bench-doc-memory: unknown option --editors"},
      {"editors",
       {"--editors", "1"},
       "velmora-bench-editors: --editors must be a whole number from 2 to 32, not \"1\""},
      {"editors", {"--rate"}, "velmora-bench-editors: --rate needs a value"},
      {"editors", {"--typing", "5"}, "velmora-bench-editors: unknown option --typing"},
      {"editors",
       {"--initial-kib", "4096"},
       "velmora-bench-editors: --initial-kib must be a whole number from 0 to 4095, not \"4096\""},
      {"intake",
       {"--connections", "0"},
       "velmora-bench-intake: --connections must be a whole number from 1 to 100000, not \"0\""},
      {"intake", {"--flood", "1"}, "velmora-bench-intake: unknown option --flood"},
      {"sync-soak",
       {"--editors", "0"},
       "velmora-bench-sync-soak: --editors must be a whole number from 1 to 16, not \"0\""},
      {"sync-soak", {"--drops"}, "velmora-bench-sync-soak: --drops needs a value"},
      {"sync-soak", {"--host-rewrites"}, "velmora-bench-sync-soak: --host-rewrites needs a value"},
      {"sync-soak",
       {"--faults", "reverts,drops"},
       "velmora-bench-sync-soak: --faults takes all, none or a comma-separated list of kinds, "
       "not \"reverts,drops\""},
      {"sync-soak",
       {"--full-backup", "65537"},
       "velmora-bench-sync-soak: --full-backup must be a whole number from 0 to 65536, not "
       "\"65537\""},
      {"sync-soak",
       {"--editors", "1", "--faults", "all"},
       "velmora-bench-sync-soak: --reverts, --download-saves, --ordinary-work, "
       "--in-place-saves and --comeback-work need at least 2 editors"},
      {"textdoc",
       {"/nonexistent/trace.json.gz"},
       "velmora-bench-textdoc: cannot read /nonexistent/trace.json.gz"},
  };
  for (const auto& c : cases) {
    // The label holds only the first argument, so two sync-soak cases both read "sync-soak
    // --editors"; the expected message tells them apart.
    SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]));
    const BenchRun run = run_bench(c.program, c.args);
    EXPECT_EQ(run.status, 2);
    // Only the text before the first newline is compared; when there is no newline, `find` gives
    // npos and `substr` takes the whole of standard error.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.message);
    // The usage must start on a later line of standard error, since the search needs a newline
    // right before "usage:".
    EXPECT_NE(run.err.find("\nusage: velmora-bench-"), std::string::npos);
    // A refused command line must write nothing at all to standard output.
    EXPECT_EQ(run.out, "");
  }
}

// Both spellings of the help flag are tried on each program in the list.
TEST(BenchArguments, HelpPrintsTheUsageAndEndsWithStatusZero) {
  for (const char* program :
       {"crafted-updates", "doc-memory", "editors", "files-scan", "filesync", "intake", "relay",
        "relay-files", "proto-codec", "secure-channel", "sync-soak", "textdoc"}) {
    SCOPED_TRACE(program);
    for (const char* help : {"--help", "-h"}) {
      const BenchRun run = run_bench(program, {help});
      EXPECT_EQ(run.status, 0);
      // The usage must open standard output and name the program; the output is streamed into the
      // failure message.
      EXPECT_TRUE(run.out.starts_with(std::string("usage: velmora-bench-") + program)) << run.out;
      // Asking for help is not an error, so nothing may go to standard error.
      EXPECT_EQ(run.err, "");
    }
  }
}

}  // namespace
}  // namespace velmora::testing
