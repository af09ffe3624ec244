// Benchmark of inline special sends: fib 27 and a loop of identity tests run by the console engine with the full inline limit and with the short one.
#include <windows.h>

#include <cstdio>
#include <string>

#include "imagebuilder/ibImage.h"
#include "support/runEngine.h"

namespace {

const char* const kFibSource = R"ST(Object subclass: #FibBench
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'B'!
!FibBench class methodsFor: 'b'!
fib: n
	n < 2 ifTrue: [^n].
	^(self fib: n - 1) + (self fib: n - 2)!
fib
	| r |
	50 timesRepeat: [r := self fib: 27].
	^r \\ 1000!
same
	| n x |
	n := 0. x := Object new.
	50 timesRepeat: [1 to: 1000000 do: [:i | x == nil ifFalse: [n := n + 1]]].
	^n \\ 1000!
empty
	^418! !
)ST";

// Seconds on the performance counter.
double now() {
  LARGE_INTEGER c, f;
  QueryPerformanceCounter(&c);
  QueryPerformanceFrequency(&f);
  return double(c.QuadPart) / double(f.QuadPart);
}

// Runs the image with the given options; answers the wall time in seconds (start-up included),
// or -1 when the run failed or answered other than expected.
double timeRun(const std::string& image, const std::string& options, DWORD expected) {
  DWORD status = 0;
  std::string output;
  double start = now();
  bool ran = runConsoleEngine(options + quoteWord(image), &status, &output);
  double elapsed = now() - start;
  return ran && status == expected ? elapsed : -1;
}

// An image that runs FibBench class>>selector; false when it cannot be built.
bool buildImage(const char* selector, const std::string& image) {
  IbImageSpec plan;
  plan.sources.emplace_back("fib.st", kFibSource);
  plan.runClass = "FibBench class";
  plan.runSelector = selector;
  std::string error;
  if (ibBuildImageFile(plan, image, &error)) return true;
  printf("image build failed: %s\n", error.c_str());
  return false;
}

}  // namespace

// Prints, for the inline limit at 22 and at 7 (both inline + - and <; only 22 inlines ==), the
// time of one fib 27 and of one million == tests: each program does its work 50 times, and the
// best of seven runs less the best empty run (the start-up) is divided by 50.
int main() {
  struct Program {
    const char* name;
    const char* selector;
    DWORD status;
  } programs[] = {{"start-up", "empty", 418}, {"fib 27", "fib", 418}, {"1000000 x == nil", "same", 0}};
  struct Variant {
    const char* name;
    const char* options;
  } variants[] = {{"limit 22", ""}, {"limit 7 (-o 0x100000)", "-o 0x100000 "}};
  printf("%-20s %-24s %12s\n", "program", "inline limit", "milliseconds");
  int failed = 0;
  double startup = 1e9;
  const double reps = 50;
  for (const Program& p : programs) {
    std::string image = std::string("tInlineBench_") + p.selector + "_" + std::to_string(GetCurrentProcessId()) + ".im";
    if (!buildImage(p.selector, image)) return 1;
    for (const Variant& v : variants) {
      double best = 1e9;
      for (int i = 0; i < 7 && best >= 0; i++) {
        double t = timeRun(image, v.options, p.status);
        best = t < 0 ? -1 : (t < best ? t : best);
      }
      if (best < 0) {
        failed = 1;
        printf("%-20s %-24s %12s\n", p.name, v.name, "failed");
      } else if (p.selector == programs[0].selector) {
        if (best < startup) startup = best;
        printf("%-20s %-24s %12.1f\n", p.name, v.name, best * 1e3);
      } else {
        printf("%-20s %-24s %12.1f\n", p.name, v.name, (best - startup) * 1e3 / reps);
      }
    }
    DeleteFileA(image.c_str());
  }
  return failed;
}
