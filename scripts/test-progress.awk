# Turns the output of a test run (ctest --output-on-failure, or pytest -q)
# into one progress line and shows everything else in full: every failing
# test with its output, and the runner's own messages and summary.
# Variables: kind ("ctest" or "pytest"), tty (1: the progress line is
# rewritten in place; 0: a progress line at every tenth of the run).

function show_progress(percent, text) {
  if (tty) {
    printf "\r%s", text
    pending = 1
  } else if (int(percent / 10) > last_tenth) {
    last_tenth = int(percent / 10)
    print text
  }
  fflush()
}

# Shows a line in full, on a line of its own after a progress line.
function show(line) {
  if (pending) { printf "\n"; pending = 0 }
  print line
  fflush()
}

BEGIN { last_tenth = -1; failed = 0; in_failure = 0; after_summary = 0 }

kind == "ctest" && after_summary {
  # After ctest's summary: the list of failed tests and what follows it;
  # the time summaries are left out.
  if ($0 ~ /^The following tests/) listing = 1
  if (listing) show($0)
  next
}
kind == "ctest" && /^ *Start +[0-9]+: / { in_failure = 0; next }
kind == "ctest" && /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
  split($1, count, "/")
  if ($0 ~ / Passed +[0-9.]+ sec$/) {
    in_failure = 0
    show_progress(100 * count[1] / count[2], sprintf("C++ tests: %d of %d run, %d failed", count[1], count[2], failed))
  } else {
    # The test's output follows; the progress line comes back after it.
    failed++
    in_failure = 1
    show($0)
  }
  next
}
kind == "ctest" && /tests passed, [0-9]+ tests failed out of [0-9]+/ {
  show($0)
  after_summary = 1
  next
}
kind == "ctest" && (/^Test project / || /^$/) && !in_failure { next }

kind == "pytest" && /^[.sxXFEf]+ *\[ *[0-9]+%\]$/ {
  failed += gsub(/[FE]/, "&")
  match($0, /[0-9]+%/)
  percent = substr($0, RSTART, RLENGTH - 1)
  show_progress(percent, sprintf("Python tests: %d%% run, %d failed", percent, failed))
  next
}

{ show($0) }

END { if (pending) printf "\n" }
