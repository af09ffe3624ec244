// ibFileIn.h: reads chunk-format (file-in) sources into the image model: classes and methods.
#pragma once

#include "ibCompiler.h"
#include "ibModel.h"

#include <string>
#include <vector>

// Files in one text: class definitions, class-side instance variables, global declarations
// (`Smalltalk at: #Name put: nil`), unary class messages such as `Foo initialize` (recorded for
// start-up) and `!Foo methodsFor: '...'!` method chunks, each method compiled, checked and
// installed. Errors name file, line and column.
bool ibFileInText(const std::string& text, const std::string& file, std::string* err);

// Files in a file from disk.
bool ibFileInPath(const std::string& path, std::string* err);

// Files in the kernel sources from dir in their fixed order (see ibKernelFiles).
bool ibFileInKernel(const std::string& dir, std::string* err);

// The kernel sources' folder in the source tree (tools/imagebuilder/kernel).
std::string ibDefaultKernelDir();

// Gives the model the compiler's special-selector table (ibFileInKernel does it too).
void ibInstallSpecialSelectors();

// The kernel's source files, in the order they must be filed in.
extern const std::vector<std::string> ibKernelFiles;

// Checks that every global any filed-in method names has been defined (a class, or a
// declared global); names the first reference of the first undefined one.
bool ibCheckGlobals(std::string* err);

// Forgets what the file-in reader recorded (declared globals and references); call with ibResetModel.
void ibResetFileIn();

// What the compiler needs to know of a class of the model (the metaclass for class-side code).
IbClassScope ibScopeOf(IbOop cls);

// Compiles one method's source for a class of the model and installs it.
IbOop ibCompileAndInstall(const std::string& text, const std::string& file, int line, int column,
                          IbOop cls, std::string* err);

// Compiles statements as a unary method of a class of the model (installed under selector);
// the method answers the value of the last statement.
IbOop ibCompileDoit(const std::string& text, IbOop cls, const std::string& selector, std::string* err);

// The unary class messages the sources sent at file-in time (`Foo initialize!`), which cannot
// run while the image is built: statements, one per line, for the entry to run first.
std::string ibStartupStatements();

// Every method installed by the file-in reader, for checks and listings.
const std::vector<IbMethod>& ibFiledInMethods();
